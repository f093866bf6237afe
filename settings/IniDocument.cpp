// The panel's INI settings document: parsing, lookup and the planning of
// one change, on bytes in memory.
//
// The rules follow the Windows profile functions (GetPrivateProfileString /
// WritePrivateProfileString), so that a settings file written on Windows
// reads and writes the same here:
//
// * "[name]" opens a section: blanks (space, tab) inside the brackets are
//   trimmed, text after the first ']' is ignored. A line whose first non-blank
//   character is '[' but that has no ']' opens nothing and is no key.
// * "key=value" is a key, split at the first '='; blanks around key and value
//   are trimmed, and a value enclosed in a matching pair of ' or " loses that
//   one pair. Lines without '=' are no keys; an empty key name is never found
//   (and never written).
//   ';' is not special: ";x=1" is simply the key ";x". A comment line is
//   never asked for, so it needs no rule of its own.
// * Keys before the first section header belong to no section; "[]" is the
//   section with the empty name.
// * Section and key names match without regard to case (Unicode case
//   folding); blanks around the names asked for are ignored as they are in
//   the file.
// * With duplicates, the first section of a name and the first key of a name
//   in it win. A later copy of a section is ignored entirely, so a key that
//   only that copy holds is not found (and a write adds it to the first copy).
// * LF, CRLF and a lone CR each end a line.
// * A value read is cut to its first 2047 code points.
// * The bytes are UTF-8 (an optional BOM is skipped) when they are valid
//   UTF-8, otherwise GB18030, which is what Windows writes on a Chinese
//   system. A write keeps the encoding, the BOM and every byte of the
//   file except the one line it changes or adds.
//
// Structure is found on the raw bytes: CR, LF, '=', blanks and quotes never
// occur inside a multi-byte character of either encoding, so splitting lines,
// keys and values on bytes is exact. ']' can be the second byte of a GB18030
// character, so a section name is looked up after decoding.

#include "IniDocument.h"
#include "Utf8.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

constexpr char kGb18030Name[] = "GB18030";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}
bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString TrimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The first kMaxValueLength code points of value; a surrogate pair counts as
// one and is never split.
QString CutValue(QString value)
{
    qsizetype units = 0;
    qsizetype points = 0;
    while (units < value.size() && points < TIniDocument::kMaxValueLength) {
        if (value[units].isHighSurrogate() && units + 1 < value.size() && value[units + 1].isLowSurrogate())
            units += 2;
        else
            units += 1;
        ++points;
    }
    value.truncate(units);
    return value;
}

QString FoldName(const QString& name)
{
    return TrimBlanks(name).toCaseFolded();
}

bool IsAscii(const QByteArray& bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes pieces of a line. A U+FEFF at the start of a piece is a character
// of the text like any other: only the file's first bytes can be its BOM,
// and those are skipped before any line is read.
class TTextDecoder {
public:
    explicit TTextDecoder(bool utf8)
        : FDecoder(QStringConverter::Utf8, kFlags)
    {
        if (!utf8) {
            QStringDecoder gb18030(kGb18030Name, kFlags);
            // Without it (a Qt built without ICU) the bytes read as UTF-8,
            // invalid sequences as U+FFFD.
            if (gb18030.isValid())
                FDecoder = std::move(gb18030);
        }
    }

    QString operator()(const QByteArray& bytes, qsizetype begin, qsizetype end)
    {
        return FDecoder.decode(QByteArrayView(bytes.constData() + begin, end - begin));
    }

private:
    static constexpr QStringDecoder::Flags kFlags =
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;

    QStringDecoder FDecoder;
};

// The text in the document's encoding; empty when it cannot be written in it.
QByteArray EncodeText(const QString& text, bool utf8)
{
    if (utf8)
        return text.toUtf8();
    QStringEncoder encoder(kGb18030Name, QStringEncoder::Flag::Stateless);
    if (!encoder.isValid())
        return {};
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return {};
    return bytes;
}

// A value that would not read back as written (blanks at either end, or a
// matching pair of quotes around it) is stored in double quotes; a read
// removes exactly that pair again.
QString ValueAsWritten(const QString& value)
{
    const bool blankEnds = !value.isEmpty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool quoted = value.size() >= 2 && value.front() == value.back()
                        && (value.front() == u'"' || value.front() == u'\'');
    if (blankEnds || quoted)
        return QLatin1Char('"') + value + QLatin1Char('"');
    return value;
}

} // namespace

TIniDocument::TIniDocument()
    : TIniDocument(QByteArray())
{
}

TIniDocument::TIniDocument(QByteArray bytes)
    : FBytes(std::move(bytes))
{
    const QByteArray& b = FBytes;
    FUtf8 = IsValidUtf8(std::string_view(b.constData(), static_cast<std::size_t>(b.size())));
    const qsizetype n = b.size();
    TTextDecoder decode(FUtf8);

    TKeys* keys = nullptr; // null before the first header and in duplicate sections
    for (qsizetype pos = FUtf8 && b.startsWith(kUtf8Bom) ? kUtf8Bom.size() : 0; pos < n;) {
        TLine line;
        line.Begin = pos;
        qsizetype end = pos;
        while (end < n && !IsLineBreak(b[end]))
            ++end;
        line.End = end;
        line.Next = end;
        if (end < n)
            line.Next += (b[end] == '\r' && end + 1 < n && b[end + 1] == '\n') ? 2 : 1;
        if (FLineEnd.isEmpty() && line.Next > end)
            FLineEnd = b.mid(end, line.Next - end);
        pos = line.Next;

        qsizetype first = line.Begin;
        while (first < line.End && IsBlank(b[first]))
            ++first;
        if (first == line.End) {
            line.Kind = ELineKind::Blank;
        } else if (b[first] == '[') {
            const QString text = decode(b, first + 1, line.End);
            const qsizetype close = text.indexOf(u']');
            if (close >= 0) {
                line.Kind = ELineKind::Header;
                line.FoldedName = FoldName(text.left(close));
                keys = FSections.contains(line.FoldedName) ? nullptr : &FSections[line.FoldedName];
            }
        } else if (const qsizetype equals = b.indexOf('=', first); equals >= 0 && equals < line.End) {
            qsizetype keyEnd = equals;
            while (keyEnd > first && IsBlank(b[keyEnd - 1]))
                --keyEnd;
            qsizetype valueBegin = equals + 1;
            qsizetype valueEnd = line.End;
            while (valueBegin < valueEnd && IsBlank(b[valueBegin]))
                ++valueBegin;
            while (valueEnd > valueBegin && IsBlank(b[valueEnd - 1]))
                --valueEnd;
            if (valueEnd - valueBegin >= 2 && b[valueBegin] == b[valueEnd - 1]
                && (b[valueBegin] == '"' || b[valueBegin] == '\'')) {
                ++valueBegin;
                --valueEnd;
            }
            line.Kind = ELineKind::Key;
            line.KeyBegin = first;
            line.KeyEnd = keyEnd;
            line.FoldedName = decode(b, first, keyEnd).toCaseFolded();
            if (keys && !keys->contains(line.FoldedName))
                keys->insert(line.FoldedName, CutValue(decode(b, valueBegin, valueEnd)));
        }
        FLines.push_back(std::move(line));
    }
    if (FLineEnd.isEmpty())
        FLineEnd = "\n";
}

std::optional<QString> TIniDocument::Value(const QString& section, const QString& key) const
{
    const QString foldedKey = FoldName(key);
    if (foldedKey.isEmpty())
        return std::nullopt;
    const auto s = FSections.constFind(FoldName(section));
    if (s == FSections.constEnd())
        return std::nullopt;
    const auto k = s->constFind(foldedKey);
    if (k == s->constEnd())
        return std::nullopt;
    return *k;
}

QString TIniDocument::ReadString(const QString& section, const QString& key,
                                 const QString& defaultValue) const
{
    return Value(section, key).value_or(defaultValue);
}

QString TIniDocument::CheckSetting(const QString& section, const QString& key, const QString& value)
{
    auto hasLineBreak = [](const QString& text) { return text.contains(u'\n') || text.contains(u'\r'); };
    if (hasLineBreak(section))
        return QStringLiteral("the section name contains a line break");
    if (hasLineBreak(key))
        return QStringLiteral("the key contains a line break");
    if (hasLineBreak(value))
        return QStringLiteral("the value of key \"%1\" contains a line break").arg(key);
    if (section.contains(u']'))
        return QStringLiteral("the section name \"%1\" contains \"]\"").arg(section);
    const QString trimmedKey = TrimBlanks(key);
    if (trimmedKey.isEmpty())
        return QStringLiteral("the key is empty");
    if (key.contains(u'='))
        return QStringLiteral("the key \"%1\" contains \"=\"").arg(key);
    if (trimmedKey.startsWith(u'['))
        return QStringLiteral("the key \"%1\" starts with \"[\" and would read as a section header").arg(key);
    if (!section.isValidUtf16() || !key.isValidUtf16() || !value.isValidUtf16())
        return QStringLiteral("the text is not valid Unicode");
    return {};
}

qsizetype TIniDocument::FindSection(const QString& foldedSection) const
{
    for (qsizetype i = 0; i < static_cast<qsizetype>(FLines.size()); ++i) {
        const TLine& line = FLines[static_cast<size_t>(i)];
        if (line.Kind == ELineKind::Header && line.FoldedName == foldedSection)
            return i;
    }
    return -1;
}

QByteArray TIniDocument::BuildEdit(const QString& section, const QString& key, const QString& value,
                                   QString& error) const
{
    const QByteArray& b = FBytes;
    const QString storedValue = ValueAsWritten(value);
    const QString foldedKey = key.toCaseFolded();

    auto encode = [&](const QString& text) {
        QByteArray bytes = EncodeText(text, FUtf8);
        if (bytes.isEmpty() && !text.isEmpty())
            error = QStringLiteral("the text cannot be written in the file's encoding (GB18030)");
        return bytes;
    };

    const qsizetype header = FindSection(section.toCaseFolded());
    if (header >= 0) {
        const auto lineCount = static_cast<qsizetype>(FLines.size());
        qsizetype sectionEnd = header + 1;
        while (sectionEnd < lineCount && FLines[static_cast<size_t>(sectionEnd)].Kind != ELineKind::Header)
            ++sectionEnd;

        for (qsizetype i = header + 1; i < sectionEnd; ++i) {
            const TLine& line = FLines[static_cast<size_t>(i)];
            if (line.Kind == ELineKind::Key && line.FoldedName == foldedKey) {
                // The key keeps its spelling from the file; the line keeps its line end.
                QByteArray out = b.left(line.Begin);
                out += b.mid(line.KeyBegin, line.KeyEnd - line.KeyBegin);
                out += '=';
                out += encode(storedValue);
                out += b.mid(line.End);
                return out;
            }
        }

        // New key after the section's last non-blank line, so that blank lines
        // separating it from the next section stay where they are.
        qsizetype last = header;
        for (qsizetype i = header + 1; i < sectionEnd; ++i) {
            if (FLines[static_cast<size_t>(i)].Kind != ELineKind::Blank)
                last = i;
        }
        const TLine& after = FLines[static_cast<size_t>(last)];
        const QByteArray newLine = encode(key) + '=' + encode(storedValue);
        QByteArray out = b.left(after.Next);
        if (after.Next == after.End) // the last line of the file, without a line end
            out += FLineEnd + newLine;
        else
            out += newLine + FLineEnd;
        out += b.mid(after.Next);
        return out;
    }

    // New section at the end of the file.
    QByteArray out = b;
    if (!FLines.empty()) {
        if (!IsLineBreak(b.back()))
            out += FLineEnd;
        if (FLines.back().Kind != ELineKind::Blank)
            out += FLineEnd;
    }
    out += '[' + encode(section) + ']' + FLineEnd;
    out += encode(key) + '=' + encode(storedValue) + FLineEnd;
    return out;
}

TIniEdit TIniDocument::WithValue(const QString& section, const QString& key, const QString& value) const
{
    TIniEdit edit;
    edit.Error = CheckSetting(section, key, value);
    if (!edit.Ok())
        return edit;
    const QString trimmedSection = TrimBlanks(section);
    const QString trimmedKey = TrimBlanks(key);
    QByteArray bytes = BuildEdit(trimmedSection, trimmedKey, value, edit.Error);
    if (!edit.Ok())
        return edit;

    // The written value must read back unchanged. Only a GB18030 document can
    // fail this: when its new bytes happen to be valid UTF-8 they would be
    // read as UTF-8 next time.
    const TIniDocument after(bytes);
    if (after.Value(trimmedSection, trimmedKey) != CutValue(value)) {
        edit.Error = QStringLiteral("the value of key \"%1\" would not read back unchanged in the file's "
                                    "encoding")
                         .arg(trimmedKey);
        return edit;
    }
    // So must every other value. The bytes of the other lines are kept, so
    // they read the same unless the encoding they are read in changes: a
    // GB18030 document whose only bytes that are not UTF-8 were in the line
    // replaced turns into UTF-8, and its other non-ASCII texts would read as
    // different characters. Pure ASCII reads the same either way.
    if (after.IsUtf8() != FUtf8 && !IsAscii(bytes)) {
        edit.Error = QStringLiteral("the file's other texts would not read back unchanged (they would be "
                                    "read as UTF-8, not GB18030)");
        return edit;
    }
    edit.Bytes = std::move(bytes);
    return edit;
}
