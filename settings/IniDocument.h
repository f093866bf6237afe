#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// One change of a settings document: the whole document's bytes after it, or
// why it cannot be made.
struct TIniEdit {
    // The new bytes; empty when the change is refused.
    QByteArray Bytes;
    // Empty when the change can be made; otherwise what stands in its way,
    // as a phrase that completes "Cannot store the setting in <file>: ...".
    QString Error;

    bool Ok() const { return Error.isEmpty(); }
};

// The bytes of a Windows-style INI (profile) file, parsed with the rules of
// the Windows profile functions (see IniDocument.cpp for the exact rules):
// looking up a value, and planning the bytes of the file after one
// key=value change, which keep every other byte as it was.
//
// A pure value: it works on the bytes it is given and nothing else (no file,
// no clock, no environment). Reading and writing the file is TIniFile's job.
//
// Besides the bytes it holds one compact index: 8 bytes for each section
// header and each key line, whatever the shape of the file, so that a file
// of n bytes takes at most about 3.7 n in all (about 2.2 n for a file of
// small sections of one key each, less for longer lines). Each lookup is a
// binary search in it.
class TIniDocument {
public:
    // The longest value a read gives, in code points (a Windows read fills a
    // buffer of 2048 characters including the terminating NUL).
    static constexpr qsizetype kMaxValueLength = 2047;

    // The empty document: what a missing file reads as.
    TIniDocument();
    // The document of a file's bytes. Any bytes are accepted: UTF-8 (with or
    // without a BOM) when they are valid UTF-8, otherwise GB18030.
    // Throws std::bad_alloc when the memory for the index runs out, and for
    // bytes of 4 GiB or more, which the index cannot address.
    explicit TIniDocument(QByteArray bytes);

    const QByteArray& Bytes() const { return FBytes; }
    // Whether the bytes read as UTF-8; otherwise they read as GB18030.
    bool IsUtf8() const { return FUtf8; }

    // The value of key in section, cut to kMaxValueLength code points; empty
    // when the section or the key is missing (and always for an empty key
    // name). A key that is present with an empty value gives the empty text.
    std::optional<QString> Value(const QString& section, const QString& key) const;
    // The same, defaultValue when missing.
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;

    // Why key=value may not be stored in section of any document (a line
    // break, an empty key, a key that would read as a header, text that is
    // not valid Unicode, ...); empty when it may. The phrase completes
    // "Cannot store the setting in <file>: ...".
    static QString CheckSetting(const QString& section, const QString& key, const QString& value);

    // The document's bytes after storing key=value in section (names trimmed
    // of blanks, as the file's own names are). The key's line is changed, or
    // a line is added to the section, or the section is added at the end;
    // every other byte, the encoding and the BOM stay as they are. Refused
    // when CheckSetting refuses the setting, when the text cannot be written
    // in the document's encoding, or when the new bytes would not read back
    // the value stored and every other value as before.
    // Throws std::bad_alloc as the constructor does.
    TIniEdit WithValue(const QString& section, const QString& key, const QString& value) const;

private:
    // The offset of the '[' of the first header of the section (folded
    // name), or -1.
    qsizetype FindSection(const QString& foldedSection) const;
    // The offset of the first character of the first key (folded name) in
    // the section whose header's '[' is at header, or -1.
    qsizetype FindKey(qsizetype header, const QString& foldedKey) const;
    // Where the text of the line of an entry ends (its line end or the end
    // of the bytes); first is the entry's offset.
    qsizetype LineEnd(qsizetype first) const;
    QByteArray BuildEdit(const QString& section, const QString& key, const QString& value,
                         QString& error) const;

    QByteArray FBytes;
    bool FUtf8 = true;
    QByteArray FLineEnd; // the first line end in the bytes, or "\n"
    // One entry for each section header and each key line after the first
    // header: (hash << 32) | offset, sorted. The offset is that of the
    // line's first character that is not a blank: the '[' of a header, the
    // first character of a key's name. The hash of a header is that of its
    // folded name; that of a key is the hash of its folded name exclusive-or
    // the offset of its section's '[', so that a key whose name matches the
    // one asked for and whose entry has the hash asked for is in the section
    // asked for. Lookups check the names of the entries they find against the
    // bytes, and take the first in the file, as the rules say.
    std::vector<std::uint64_t> FIndex;
    // (offset << 32) | end for the entries whose line is kLongLine bytes or
    // longer, by offset, so that a lookup never looks for the end of a long
    // line; there are few of them, and most files have none.
    std::vector<std::uint64_t> FLongLines;
};
