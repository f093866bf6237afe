#pragma once

#include <QString>

#include <memory>
#include <stdexcept>

// The settings-file error; what() is the message shown to the user (UTF-8).
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings file on disk: a TIniDocument (the profile rules, the lookup
// and the planning of a change) read from and written to one file.
// Every read sees the file as it is on disk (a file unchanged for a while is
// read from memory, as long as its size, times and identity say it has not
// changed); every write replaces the file atomically and changes nothing but
// the one value it stores.
//
// The path may be a symbolic link (or a chain of them). Reads follow it
// freely. A write goes through it only into a file that is there, when every
// link of the chain, that file and that file's folder belong to the user
// running the program (or root) and no one else may write the file or the
// folder; the file it ends in is then replaced and the links stay as they
// are. Any other link is refused, like any write that cannot be made, and
// nothing anywhere is created or changed: otherwise whoever may put a link
// at the path could have the program overwrite any file of its user. A
// plain file (no link at the path) is written wherever the user's
// permissions allow, as before. The replace and these rules are
// TFileReplace's (files/FileReplace.h), the same for a saved log.
//
// A file its user may not change (the one an installed program ships beside
// its executable) can be overlaid by a per-user copy: reads come from the
// copy once it exists, otherwise from the file; the first write starts the
// copy from the file, byte for byte, and every write goes into the copy. The
// file itself is then never written. Where the copy lives is decided by
// SettingsLocation.h, not here.
//
// Copies of a TIniFile name the same file and share what was read of it.
class TIniFile {
    // The document of the last read and what the file looked like on disk
    // then; shared by copies, which name the same file.
    struct TCache;

public:
    explicit TIniFile(const QString& fileName);
    // fileName overlaid by the per-user copy overlayFileName (empty: not
    // overlaid). Any folder of the copy's path that is missing is created,
    // private to the user, by the first write. The copy's path follows the
    // same rules for links as the file's; the file it overlays is only read.
    TIniFile(const QString& fileName, const QString& overlayFileName);

    // The file reads come from now: the per-user copy once it exists,
    // otherwise the file given.
    QString FileName() const;
    // The per-user copy; empty when the file is not overlaid.
    const QString& OverlayFileName() const { return FOverlayFileName; }

    // The value of key in section; defaultValue when the file, the section or
    // the key is missing, or the file cannot be read. A key that is present
    // with an empty value gives the empty text. Values are cut to 2047
    // characters. Throws EIniFileException("The settings file <path> is too
    // large to read") when the file does not fit in the memory left (its
    // bytes, or the document's index of them).
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;

    // Stores key=value in section, creating the file, the section and the key
    // as needed. Throws EIniFileException("Unable to write to <path>") when
    // the file (for an overlaid file: the per-user copy) cannot be written,
    // is no regular file, or is reached through a link the rules above refuse
    // (one of someone else, one that leads to no file, a loop, more than 40
    // links, a file or folder others control), and
    // EIniFileException("Cannot store the setting in <path>: <why>.") when
    // the setting would corrupt the file (TIniDocument::WithValue); every
    // file is then left as it was. <path> is the path as given, not where a
    // link leads.
    void WriteString(const QString& section, const QString& key, const QString& value);

    // A run of reads that belong together (a window translated at start):
    // while a batch of the file lives, the first read looks at the disk and
    // the reads after it answer from what it found, the file's document or
    // its absence, without looking again; a write in between is seen by the
    // next read. Batches may nest; copies of a TIniFile share them.
    class TBatch {
    public:
        explicit TBatch(const TIniFile& file);
        ~TBatch();
        TBatch(const TBatch&) = delete;
        TBatch& operator=(const TBatch&) = delete;

    private:
        std::shared_ptr<TCache> FCache;
    };

private:
    // The file that writes go to.
    const QString& TargetFileName() const;

    QString FFileName;
    QString FOverlayFileName;
    std::shared_ptr<TCache> FCache;
};
