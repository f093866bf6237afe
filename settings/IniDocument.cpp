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
// character, so a section name ends at the first ']' of the decoded text
// (before any byte that is not ASCII, a ']' byte is that character).
//
// The document keeps its bytes and one sorted table of 64-bit entries, one
// for each header and each key line in a section (see IniDocument.h): no
// text is held per section or key. A name that is all ASCII is compared and
// hashed on the bytes, folded byte by byte (ASCII letters are the only ASCII
// characters that case folding changes); any other name is decoded and
// folded as text. Both hash the folded name's UTF-16 code units, so the two
// agree for the same folded name. A value is decoded when it is read.

#include "IniDocument.h"
#include "Utf8.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

constexpr char kGb18030Name[] = "GB18030";

// The index holds 32-bit offsets.
constexpr qsizetype kMaxBytes = std::numeric_limits<std::uint32_t>::max();

// A line this long or longer has its end held by the document
// (FLongLines); a lookup reads no more than this to find a line's end.
constexpr qsizetype kLongLine = 16384;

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
bool IsAsciiByte(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}
char16_t FoldAscii(char c)
{
    return static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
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

// The name trimmed of blanks and case folded. ASCII letters are the only
// ASCII characters that folding changes, and a name of ASCII alone is folded
// here: Qt's folding looks every character up.
QString FoldName(const QString& name)
{
    QString folded = TrimBlanks(name);
    if (!std::all_of(folded.cbegin(), folded.cend(), [](QChar c) { return c.unicode() < 0x80; }))
        return folded.toCaseFolded();
    const auto isUpper = [](QChar c) { return c >= u'A' && c <= u'Z'; };
    if (std::any_of(folded.cbegin(), folded.cend(), isUpper)) {
        for (QChar& c : folded) {
            if (isUpper(c))
                c = QChar(c.unicode() - u'A' + u'a');
        }
    }
    return folded;
}

bool IsAscii(const QByteArray& bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(), IsAsciiByte);
}

// IsValidUtf8, with runs of ASCII skipped eight bytes at a time.
bool IsUtf8Text(const QByteArray& bytes)
{
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::uint64_t eight = 0;
        if (text.size() - pos >= sizeof eight) {
            std::memcpy(&eight, text.data() + pos, sizeof eight);
            if ((eight & 0x8080808080808080ULL) == 0) {
                pos += sizeof eight;
                continue;
            }
        }
        if (!NextUtf8(text, pos))
            return false;
    }
    return true;
}

// The bytes of the UTF-8 sequence that starts with lead (valid UTF-8).
qsizetype Utf8SequenceLength(char lead)
{
    const auto byte = static_cast<unsigned char>(lead);
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    return 4;
}

// Decodes pieces of a line. A U+FEFF at the start of a piece is a character
// of the text like any other: only the file's first bytes can be its BOM,
// and those are skipped before any line is read.
class TTextDecoder {
public:
    explicit TTextDecoder(bool utf8, bool stateless = true)
        : FDecoder(QStringConverter::Utf8, Flags(stateless))
    {
        if (!utf8) {
            QStringDecoder gb18030(kGb18030Name, Flags(stateless));
            // Without it (a Qt built without ICU) the bytes read as UTF-8,
            // invalid sequences as U+FFFD.
            if (gb18030.isValid())
                FDecoder = std::move(gb18030);
        }
    }

    QString operator()(const char* bytes, qsizetype begin, qsizetype end)
    {
        return FDecoder.decode(QByteArrayView(bytes + begin, end - begin));
    }

private:
    static QStringDecoder::Flags Flags(bool stateless)
    {
        QStringDecoder::Flags flags = QStringDecoder::Flag::ConvertInitialBom;
        if (stateless)
            flags |= QStringDecoder::Flag::Stateless;
        return flags;
    }

    QStringDecoder FDecoder;
};

// A TTextDecoder made on first use: names that are all ASCII need none.
class TLazyDecoder {
public:
    explicit TLazyDecoder(bool utf8)
        : FUtf8(utf8)
    {
    }

    QString operator()(const char* bytes, qsizetype begin, qsizetype end)
    {
        if (!FDecoder)
            FDecoder.emplace(FUtf8);
        return (*FDecoder)(bytes, begin, end);
    }

private:
    bool FUtf8;
    std::optional<TTextDecoder> FDecoder;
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

// A hash of a folded name, over its UTF-16 code units (FNV-1a, then a
// final mix so that every bit of the 32 kept depends on every unit).
class TNameHash {
public:
    void Add(char16_t unit) { FState = (FState ^ unit) * 0x100000001B3ULL; }

    std::uint32_t Value() const
    {
        std::uint64_t h = FState;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 33;
        return static_cast<std::uint32_t>(h);
    }

private:
    std::uint64_t FState = 0xCBF29CE484222325ULL;
};

std::uint32_t HashOf(const QString& folded)
{
    TNameHash hash;
    for (const QChar c : folded)
        hash.Add(c.unicode());
    return hash.Value();
}

// The name of a header or key line as the file holds it, folded: its bytes
// when they are all ASCII (folded as they are compared and hashed),
// otherwise its folded text.
struct TFoldedName {
    const char* Ascii = nullptr;
    qsizetype Size = 0;
    QString Text;

    std::uint32_t Hash() const
    {
        if (!Ascii)
            return HashOf(Text);
        TNameHash hash;
        for (qsizetype i = 0; i < Size; ++i)
            hash.Add(FoldAscii(Ascii[i]));
        return hash.Value();
    }

    bool Matches(const QString& folded) const
    {
        if (!Ascii)
            return Text == folded;
        if (Size != folded.size())
            return false;
        for (qsizetype i = 0; i < Size; ++i) {
            if (FoldAscii(Ascii[i]) != folded[i].unicode())
                return false;
        }
        return true;
    }
};

// One line of the bytes: [Begin, Next) with its line end, [Begin, End)
// without; First is its first byte that is not a blank (End on a blank line).
struct TLineSpan {
    qsizetype Begin = 0;
    qsizetype First = 0;
    qsizetype End = 0;
    qsizetype Next = 0;

    bool IsBlank() const { return First == End; }
};

// The first CR or LF at or after from; size when there is none. Eight
// bytes at a time while none of them is one.
qsizetype FindLineBreak(const char* bytes, qsizetype from, qsizetype size)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    qsizetype p = from;
    for (; size - p >= 8; p += 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, bytes + p, sizeof eight);
        const std::uint64_t lf = eight ^ (kOnes * '\n');
        const std::uint64_t cr = eight ^ (kOnes * '\r');
        if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHighs) // a zero byte in lf or cr
            break;
    }
    while (p < size && !IsLineBreak(bytes[p]))
        ++p;
    return p;
}

// Where the line whose text ends at end goes on: after its line end.
qsizetype NextLine(const char* bytes, qsizetype size, qsizetype end)
{
    if (end == size)
        return end;
    return end + ((bytes[end] == '\r' && end + 1 < size && bytes[end + 1] == '\n') ? 2 : 1);
}

// The line that starts at begin (below size).
TLineSpan LineAt(const char* bytes, qsizetype size, qsizetype begin)
{
    TLineSpan line;
    line.Begin = begin;
    qsizetype p = begin;
    while (p < size && IsBlank(bytes[p]))
        ++p;
    line.First = p;
    line.End = FindLineBreak(bytes, p, size);
    line.Next = NextLine(bytes, size, line.End);
    return line;
}

// The line whose first character that is not a blank is at first and whose
// text ends at end.
TLineSpan LineFrom(const char* bytes, qsizetype size, qsizetype first, qsizetype end)
{
    TLineSpan line;
    line.Begin = first;
    while (line.Begin > 0 && IsBlank(bytes[line.Begin - 1]))
        --line.Begin;
    line.First = first;
    line.End = end;
    line.Next = NextLine(bytes, size, end);
    return line;
}

// Whether line, whose first character that is not a blank is '[', is a
// section header; its folded name is then in name. Its name ends at the
// first ']' of the decoded text: ']' can be the second byte of a GB18030
// character. Before any byte that is not ASCII, a ']' byte is a ']'.
bool ReadHeaderName(const char* bytes, const TLineSpan& line, TLazyDecoder& decode, TFoldedName& name)
{
    const qsizetype open = line.First;
    qsizetype p = open + 1;
    while (p < line.End && bytes[p] != ']' && IsAsciiByte(bytes[p]))
        ++p;
    if (p == line.End)
        return false;
    if (bytes[p] == ']') {
        qsizetype begin = open + 1;
        qsizetype end = p;
        while (begin < end && IsBlank(bytes[begin]))
            ++begin;
        while (end > begin && IsBlank(bytes[end - 1]))
            --end;
        name.Ascii = bytes + begin;
        name.Size = end - begin;
        return true;
    }
    const QString text = decode(bytes, open + 1, line.End);
    const qsizetype close = text.indexOf(u']');
    if (close < 0)
        return false;
    name.Text = FoldName(text.left(close));
    return true;
}

// Whether line, whose first character that is not a blank is not '[', is a
// key line with a name (an empty name is never found); its folded name is
// then in name and the offset of its '=' in equals.
bool ReadKeyName(const char* bytes, const TLineSpan& line, TLazyDecoder& decode, TFoldedName& name,
                 qsizetype& equals)
{
    const auto* found = static_cast<const char*>(
        std::memchr(bytes + line.First, '=', static_cast<std::size_t>(line.End - line.First)));
    if (!found)
        return false;
    equals = found - bytes;
    qsizetype keyEnd = equals;
    while (keyEnd > line.First && IsBlank(bytes[keyEnd - 1]))
        --keyEnd;
    if (keyEnd == line.First)
        return false;
    if (std::all_of(bytes + line.First, bytes + keyEnd, IsAsciiByte)) {
        name.Ascii = bytes + line.First;
        name.Size = keyEnd - line.First;
    } else {
        name.Text = decode(bytes, line.First, keyEnd).toCaseFolded();
    }
    return true;
}

// Whether line is a section header (any copy of one).
bool IsHeader(const char* bytes, const TLineSpan& line, TLazyDecoder& decode)
{
    TFoldedName name;
    return !line.IsBlank() && bytes[line.First] == '[' && ReadHeaderName(bytes, line, decode, name);
}

// The value of the key line whose '=' is at equals and that ends at end:
// blanks trimmed, one pair of matching quotes removed, cut to
// kMaxValueLength code points. Only the bytes the cut keeps are decoded,
// so that a long value costs no more than a short one.
QString ReadValue(const char* bytes, qsizetype equals, qsizetype end, bool utf8)
{
    qsizetype begin = equals + 1;
    while (begin < end && IsBlank(bytes[begin]))
        ++begin;
    while (end > begin && IsBlank(bytes[end - 1]))
        --end;
    if (end - begin >= 2 && bytes[begin] == bytes[end - 1] && (bytes[begin] == '"' || bytes[begin] == '\'')) {
        ++begin;
        --end;
    }
    constexpr qsizetype kMax = TIniDocument::kMaxValueLength;
    if (utf8) {
        // Valid UTF-8, and the value starts and ends at a character: the
        // first kMax characters are the first kMax sequences.
        qsizetype cut = begin;
        for (qsizetype points = 0; cut < end && points < kMax; ++points)
            cut += Utf8SequenceLength(bytes[cut]);
        return CutValue(TTextDecoder(true)(bytes, begin, std::min(cut, end)));
    }
    // A GB18030 character takes at most four bytes, so a value this short is
    // decoded whole; a longer one piece by piece, with a decoder that carries
    // a character split between pieces over, until the text holds more than
    // the cut keeps.
    constexpr qsizetype kWhole = 4 * (kMax + 2) + 64;
    constexpr qsizetype kPiece = 4096;
    if (end - begin > kWhole) {
        TTextDecoder pieces(false, false);
        QString text;
        for (qsizetype p = begin; p < end; p += kPiece) {
            text += pieces(bytes, p, std::min(p + kPiece, end));
            if (text.size() >= 2 * (kMax + 2))
                return CutValue(text);
        }
    }
    return CutValue(TTextDecoder(false)(bytes, begin, end));
}

std::uint64_t Entry(std::uint32_t hash, qsizetype offset)
{
    return (static_cast<std::uint64_t>(hash) << 32) | static_cast<std::uint32_t>(offset);
}

// Sorts the entries without a second table: first in place into buckets by
// the top bits of the hash (each entry is moved once, to its bucket; the
// hashes are spread evenly), then each bucket by itself, small enough to
// stay in the cache.
void SortEntries(std::vector<std::uint64_t>& entries)
{
    constexpr std::size_t kPerBucket = 32;
    int bits = 0;
    while (bits < 10 && (kPerBucket << (bits + 1)) <= entries.size())
        ++bits;
    if (bits < 4) {
        std::sort(entries.begin(), entries.end());
        return;
    }
    const std::size_t buckets = std::size_t{1} << bits;
    const auto bucketOf = [bits](std::uint64_t entry) {
        return static_cast<std::size_t>(entry >> (64 - bits));
    };
    std::vector<std::size_t> next(buckets + 1, 0); // next[b]: where bucket b's next entry goes
    for (const std::uint64_t entry : entries)
        ++next[bucketOf(entry) + 1];
    for (std::size_t b = 0; b < buckets; ++b)
        next[b + 1] += next[b];
    std::vector<std::size_t> end(next.begin() + 1, next.end()); // end[b]: where bucket b ends
    for (std::size_t b = 0; b < buckets; ++b) {
        while (next[b] < end[b]) {
            std::uint64_t entry = entries[next[b]];
            for (std::size_t to = bucketOf(entry); to != b; to = bucketOf(entry))
                std::swap(entry, entries[next[to]++]);
            entries[next[b]++] = entry;
        }
    }
    auto begin = entries.begin();
    for (std::size_t b = 0; b < buckets; ++b) {
        const auto bucketEnd = entries.begin() + static_cast<std::ptrdiff_t>(end[b]);
        std::sort(begin, bucketEnd);
        begin = bucketEnd;
    }
}

} // namespace

TIniDocument::TIniDocument()
    : TIniDocument(QByteArray())
{
}

TIniDocument::TIniDocument(QByteArray bytes)
    : FBytes(std::move(bytes))
{
    const char* const b = FBytes.constData();
    const qsizetype n = FBytes.size();
    if (n > kMaxBytes)
        throw std::bad_alloc();
    FUtf8 = IsUtf8Text(FBytes);
    for (qsizetype p = 0; p < n; ++p) {
        if (IsLineBreak(b[p])) {
            FLineEnd = FBytes.mid(p, b[p] == '\r' && p + 1 < n && b[p + 1] == '\n' ? 2 : 1);
            break;
        }
    }
    if (FLineEnd.isEmpty())
        FLineEnd = "\n";
    const qsizetype start = FUtf8 && FBytes.startsWith(kUtf8Bom) ? kUtf8Bom.size() : 0;

    // The entries are counted first, so that the table is allocated once at
    // its size: growing it would hold the old and the new table at once. The
    // count may be a little high (a "[" line that is no header, a key line
    // without a name).
    std::size_t count = 0;
    std::size_t longCount = 0;
    bool afterBracket = false;
    for (qsizetype pos = start; pos < n;) {
        const TLineSpan line = LineAt(b, n, pos);
        pos = line.Next;
        if (line.IsBlank())
            continue;
        if (b[line.First] == '[') {
            afterBracket = true;
        } else if (!afterBracket
                   || !std::memchr(b + line.First, '=', static_cast<std::size_t>(line.End - line.First))) {
            continue;
        }
        ++count;
        if (line.End - line.First >= kLongLine)
            ++longCount;
    }
    FIndex.reserve(count);
    FLongLines.reserve(longCount);

    TLazyDecoder decode(FUtf8);
    qsizetype header = -1; // the '[' of the section the lines are in
    for (qsizetype pos = start; pos < n;) {
        const TLineSpan line = LineAt(b, n, pos);
        pos = line.Next;
        if (line.IsBlank())
            continue;
        TFoldedName name;
        if (b[line.First] == '[') {
            if (!ReadHeaderName(b, line, decode, name))
                continue;
            header = line.First;
            FIndex.push_back(Entry(name.Hash(), header));
        } else if (qsizetype equals = 0; header >= 0 && ReadKeyName(b, line, decode, name, equals)) {
            FIndex.push_back(Entry(name.Hash() ^ static_cast<std::uint32_t>(header), line.First));
        } else {
            continue;
        }
        if (line.End - line.First >= kLongLine)
            FLongLines.push_back((static_cast<std::uint64_t>(line.First) << 32)
                                 | static_cast<std::uint64_t>(line.End));
    }
    SortEntries(FIndex);
}

qsizetype TIniDocument::LineEnd(qsizetype first) const
{
    const std::uint64_t from = static_cast<std::uint64_t>(first) << 32;
    const auto found = std::lower_bound(FLongLines.begin(), FLongLines.end(), from);
    if (found != FLongLines.end() && (*found >> 32) == static_cast<std::uint64_t>(first))
        return static_cast<qsizetype>(*found & 0xFFFFFFFFU);
    return FindLineBreak(FBytes.constData(), first, FBytes.size());
}

qsizetype TIniDocument::FindSection(const QString& foldedSection) const
{
    const char* const b = FBytes.constData();
    const qsizetype n = FBytes.size();
    TLazyDecoder decode(FUtf8);
    const std::uint32_t hash = HashOf(foldedSection);
    for (auto e = std::lower_bound(FIndex.begin(), FIndex.end(), Entry(hash, 0));
         e != FIndex.end() && (*e >> 32) == hash; ++e) {
        const auto offset = static_cast<qsizetype>(*e & 0xFFFFFFFFU);
        if (b[offset] != '[')
            continue;
        TFoldedName name;
        if (ReadHeaderName(b, LineFrom(b, n, offset, LineEnd(offset)), decode, name)
            && name.Matches(foldedSection))
            return offset;
    }
    return -1;
}

qsizetype TIniDocument::FindKey(qsizetype header, const QString& foldedKey) const
{
    const char* const b = FBytes.constData();
    const qsizetype n = FBytes.size();
    TLazyDecoder decode(FUtf8);
    const std::uint32_t hash = HashOf(foldedKey) ^ static_cast<std::uint32_t>(header);
    for (auto e = std::lower_bound(FIndex.begin(), FIndex.end(), Entry(hash, 0));
         e != FIndex.end() && (*e >> 32) == hash; ++e) {
        const auto offset = static_cast<qsizetype>(*e & 0xFFFFFFFFU);
        if (b[offset] == '[')
            continue;
        TFoldedName name;
        qsizetype equals = 0;
        if (ReadKeyName(b, LineFrom(b, n, offset, LineEnd(offset)), decode, name, equals)
            && name.Matches(foldedKey))
            return offset;
    }
    return -1;
}

std::optional<QString> TIniDocument::Value(const QString& section, const QString& key) const
{
    const QString foldedKey = FoldName(key);
    if (foldedKey.isEmpty())
        return std::nullopt;
    const qsizetype header = FindSection(FoldName(section));
    if (header < 0)
        return std::nullopt;
    const qsizetype first = FindKey(header, foldedKey);
    if (first < 0)
        return std::nullopt;
    const char* const b = FBytes.constData();
    const TLineSpan line = LineFrom(b, FBytes.size(), first, LineEnd(first));
    const auto* equals =
        static_cast<const char*>(std::memchr(b + first, '=', static_cast<std::size_t>(line.End - first)));
    return ReadValue(b, equals - b, line.End, FUtf8);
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

QByteArray TIniDocument::BuildEdit(const QString& section, const QString& key, const QString& value,
                                   QString& error) const
{
    const QByteArray& b = FBytes;
    const char* const d = b.constData();
    const qsizetype n = b.size();
    const QString storedValue = ValueAsWritten(value);

    auto encode = [&](const QString& text) {
        QByteArray bytes = EncodeText(text, FUtf8);
        if (bytes.isEmpty() && !text.isEmpty())
            error = QStringLiteral("the text cannot be written in the file's encoding (GB18030)");
        return bytes;
    };

    const qsizetype header = FindSection(section.toCaseFolded());
    if (header >= 0) {
        if (const qsizetype first = FindKey(header, key.toCaseFolded()); first >= 0) {
            // The key keeps its spelling from the file; the line keeps its line end.
            const TLineSpan line = LineFrom(d, n, first, LineEnd(first));
            qsizetype keyEnd = static_cast<const char*>(
                                   std::memchr(d + first, '=', static_cast<std::size_t>(line.End - first)))
                               - d;
            while (keyEnd > first && IsBlank(d[keyEnd - 1]))
                --keyEnd;
            QByteArray out = b.left(line.Begin);
            out += b.mid(first, keyEnd - first);
            out += '=';
            out += encode(storedValue);
            out += b.mid(line.End);
            return out;
        }

        // New key after the section's last non-blank line, so that blank lines
        // separating it from the next section stay where they are. The
        // section ends at the next header, a later copy of one included.
        TLazyDecoder decode(FUtf8);
        TLineSpan after = LineFrom(d, n, header, LineEnd(header));
        for (qsizetype pos = after.Next; pos < n;) {
            const TLineSpan line = LineAt(d, n, pos);
            pos = line.Next;
            if (line.IsBlank())
                continue;
            if (IsHeader(d, line, decode))
                break;
            after = line;
        }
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
    const qsizetype start = FUtf8 && b.startsWith(kUtf8Bom) ? kUtf8Bom.size() : 0;
    if (start < n) {
        // The last line: the text before the file's last line end, if it
        // ends with one (CR LF is one line end).
        qsizetype lastEnd = n;
        if (d[n - 1] == '\n')
            lastEnd = n >= 2 && d[n - 2] == '\r' ? n - 2 : n - 1;
        else if (d[n - 1] == '\r')
            lastEnd = n - 1;
        qsizetype p = lastEnd;
        while (p > start && IsBlank(d[p - 1]))
            --p;
        const bool lastBlank = p == start || IsLineBreak(d[p - 1]);
        if (!IsLineBreak(b.back()))
            out += FLineEnd;
        if (!lastBlank)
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
