#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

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
class TIniDocument {
public:
    // The longest value a read gives, in code points (a Windows read fills a
    // buffer of 2048 characters including the terminating NUL).
    static constexpr qsizetype kMaxValueLength = 2047;

    // The empty document: what a missing file reads as.
    TIniDocument();
    // The document of a file's bytes. Any bytes are accepted: UTF-8 (with or
    // without a BOM) when they are valid UTF-8, otherwise GB18030.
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
    TIniEdit WithValue(const QString& section, const QString& key, const QString& value) const;

private:
    enum class ELineKind { Blank, Header, Key, Other };

    struct TLine {
        qsizetype Begin = 0; // first byte of the line
        qsizetype End = 0;   // end of the text, where the line end starts
        qsizetype Next = 0;  // first byte after the line end
        ELineKind Kind = ELineKind::Other;
        QString FoldedName;     // section or key name, blanks trimmed, case folded
        qsizetype KeyBegin = 0; // bytes of the key name as written
        qsizetype KeyEnd = 0;
    };

    // folded key name -> value (cut)
    using TKeys = QHash<QString, QString>;

    // The first header line of the section (folded name), or -1.
    qsizetype FindSection(const QString& foldedSection) const;
    QByteArray BuildEdit(const QString& section, const QString& key, const QString& value,
                         QString& error) const;

    QByteArray FBytes;
    bool FUtf8 = true;
    QByteArray FLineEnd; // the first line end in the bytes, or "\n"
    std::vector<TLine> FLines;
    // folded section name -> its keys. Only the first section of a name and
    // the first key of a name in it are held.
    QHash<QString, TKeys> FSections;
};
