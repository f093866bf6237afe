// Reading and writing of the panel's INI settings file.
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

#include "IniFile.h"
#include "Utf8.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest value a read gives, in code points (a Windows read fills a
// buffer of 2048 characters including the terminating NUL).
constexpr qsizetype kMaxValueLength = 2047;

// How long after its last change a file's timestamps are not trusted to tell
// whether it has changed again (covers the kernel's coarse clock and file
// systems with 2-second timestamps).
constexpr long long kRacyNanoseconds = 2'000'000'000LL;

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
    while (units < value.size() && points < kMaxValueLength) {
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

enum class ELineKind { Blank, Header, Key, Other };

struct TLine {
    qsizetype Begin = 0; // first byte of the line
    qsizetype End = 0;   // end of the text, where the line end starts
    qsizetype Next = 0;  // first byte after the line end
    ELineKind Kind = ELineKind::Other;
    QString Name;           // section or key name as written, blanks trimmed
    qsizetype KeyBegin = 0; // bytes of the key name as written
    qsizetype KeyEnd = 0;
    QString Value; // value unquoted, not yet cut
};

// A file split into lines, with the encoding it was read in.
struct TDocument {
    QByteArray Bytes;
    bool Utf8 = true;
    qsizetype BodyBegin = 0; // after the BOM, if any
    QByteArray LineEnd;      // the first line end in the file, or "\n"
    std::vector<TLine> Lines;
};

class TTextDecoder {
public:
    explicit TTextDecoder(bool utf8)
        : FUtf8(utf8)
    {
        if (!utf8)
            FDecoder = QStringDecoder(kGb18030Name, QStringDecoder::Flag::Stateless);
    }

    QString operator()(const QByteArray& bytes, qsizetype begin, qsizetype end)
    {
        const QByteArrayView view(bytes.constData() + begin, end - begin);
        if (FUtf8 || !FDecoder.isValid())
            return QString::fromUtf8(view);
        return FDecoder.decode(view);
    }

private:
    bool FUtf8;
    QStringDecoder FDecoder;
};

void ClassifyLine(const QByteArray& b, TLine& line, TTextDecoder& decode)
{
    qsizetype first = line.Begin;
    while (first < line.End && IsBlank(b[first]))
        ++first;
    if (first == line.End) {
        line.Kind = ELineKind::Blank;
        return;
    }
    if (b[first] == '[') {
        const QString text = decode(b, first + 1, line.End);
        const qsizetype close = text.indexOf(u']');
        if (close >= 0) {
            line.Kind = ELineKind::Header;
            line.Name = TrimBlanks(text.left(close));
        }
        return;
    }
    const qsizetype equals = b.indexOf('=', first);
    if (equals < 0 || equals >= line.End)
        return;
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
    line.Name = decode(b, first, keyEnd);
    line.Value = decode(b, valueBegin, valueEnd);
}

TDocument ParseDocument(QByteArray bytes)
{
    TDocument doc;
    doc.Bytes = std::move(bytes);
    const QByteArray& b = doc.Bytes;
    doc.Utf8 = IsValidUtf8(std::string_view(b.constData(), static_cast<std::size_t>(b.size())));
    doc.BodyBegin = doc.Utf8 && b.startsWith(kUtf8Bom) ? kUtf8Bom.size() : 0;
    const qsizetype n = b.size();

    TTextDecoder decode(doc.Utf8);
    qsizetype pos = doc.BodyBegin;
    while (pos < n) {
        TLine line;
        line.Begin = pos;
        qsizetype end = pos;
        while (end < n && !IsLineBreak(b[end]))
            ++end;
        line.End = end;
        line.Next = end;
        if (end < n)
            line.Next += (b[end] == '\r' && end + 1 < n && b[end + 1] == '\n') ? 2 : 1;
        if (doc.LineEnd.isEmpty() && line.Next > end)
            doc.LineEnd = b.mid(end, line.Next - end);
        ClassifyLine(b, line, decode);
        doc.Lines.push_back(std::move(line));
        pos = doc.Lines.back().Next;
    }
    if (doc.LineEnd.isEmpty())
        doc.LineEnd = "\n";
    return doc;
}

// folded section name -> folded key name -> value (cut)
using TSections = QHash<QString, QHash<QString, QString>>;

TSections CollectSections(const TDocument& doc)
{
    TSections sections;
    QString current;
    bool active = false; // false before the first header and in duplicate sections
    for (const TLine& line : doc.Lines) {
        if (line.Kind == ELineKind::Header) {
            current = line.Name.toCaseFolded();
            active = !sections.contains(current);
            if (active)
                sections.insert(current, {});
        } else if (line.Kind == ELineKind::Key && active) {
            QHash<QString, QString>& keys = sections[current];
            const QString key = line.Name.toCaseFolded();
            if (!keys.contains(key))
                keys.insert(key, CutValue(line.Value));
        }
    }
    return sections;
}

// What a file looked like on disk; a change of any part means the file changed.
struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};

    static TFileStamp Of(const struct stat& st)
    {
        TFileStamp s;
        s.Device = st.st_dev;
        s.Inode = st.st_ino;
        s.Size = st.st_size;
        s.Modified = st.st_mtim;
        s.Changed = st.st_ctim;
        return s;
    }

    bool operator==(const TFileStamp& o) const
    {
        return Device == o.Device && Inode == o.Inode && Size == o.Size
               && Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec
               && Changed.tv_sec == o.Changed.tv_sec && Changed.tv_nsec == o.Changed.tv_nsec;
    }
};

long long Nanoseconds(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

long long NowNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

enum class EReadResult { Ok, Missing, Failed };

struct TFileContents {
    EReadResult Result = EReadResult::Failed;
    QByteArray Bytes;
    TFileStamp Stamp;
    bool Stable = false; // the file did not change while it was read
};

// Reads the whole regular file. Missing means the file (not its folder's
// access) is absent; anything else that is not a readable regular file fails.
TFileContents ReadFileContents(const QString& fileName)
{
    TFileContents contents;
    const QByteArray path = QFile::encodeName(fileName);
    if (path.isEmpty())
        return contents;
    // Non-blocking, so that a FIFO at the path cannot hang the caller.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            contents.Result = EReadResult::Missing;
        return contents;
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        return contents;
    }
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(before.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return contents;
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<qsizetype>(got));
    }
    struct stat after {};
    const bool statted = ::fstat(fd, &after) == 0;
    ::close(fd);
    contents.Result = EReadResult::Ok;
    contents.Bytes = std::move(bytes);
    contents.Stamp = TFileStamp::Of(before);
    contents.Stable = statted && TFileStamp::Of(after) == contents.Stamp
                      && contents.Bytes.size() == static_cast<qsizetype>(before.st_size);
    return contents;
}

bool AccessibleForWriting(const QByteArray& path)
{
    // Effective ids, as the kernel checks them when the file is written.
    return ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0;
}

// Whether a file is at path. Only a path that names nothing counts as no
// file; one that cannot be examined counts as a file, which then fails to read.
bool FilePresent(const QByteArray& path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 || errno != ENOENT;
}

// Creates folder and each missing folder above it, readable and writable by
// the user alone, as a per-user configuration folder should be. True when
// folder is a folder afterwards.
bool MakePrivateFolders(const QString& folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    struct stat st {};
    for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? path : path.left(slash);
        if (::stat(part.constData(), &st) != 0) {
            if (errno != ENOENT)
                return false;
            if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        if (slash < 0)
            break;
    }
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

// The first header line of the section, or -1.
qsizetype FindSection(const TDocument& doc, const QString& foldedSection)
{
    for (qsizetype i = 0; i < static_cast<qsizetype>(doc.Lines.size()); ++i) {
        const TLine& line = doc.Lines[static_cast<size_t>(i)];
        if (line.Kind == ELineKind::Header && line.Name.toCaseFolded() == foldedSection)
            return i;
    }
    return -1;
}

[[noreturn]] void ThrowBadSetting(const QString& fileName, const QString& reason)
{
    throw EIniFileException(
        QStringLiteral("Cannot store the setting in %1: %2.").arg(fileName, reason).toStdString());
}

QByteArray BuildNewContents(const TDocument& doc, const QString& section, const QString& key,
                            const QString& value, const QString& fileName)
{
    const QByteArray& b = doc.Bytes;
    const QString storedValue = ValueAsWritten(value);
    const QString foldedSection = section.toCaseFolded();
    const QString foldedKey = key.toCaseFolded();

    auto encode = [&](const QString& text) {
        QByteArray bytes = EncodeText(text, doc.Utf8);
        if (bytes.isEmpty() && !text.isEmpty())
            ThrowBadSetting(fileName,
                            QStringLiteral("the text cannot be written in the file's encoding (GB18030)"));
        return bytes;
    };

    const qsizetype header = FindSection(doc, foldedSection);
    if (header >= 0) {
        const auto lineCount = static_cast<qsizetype>(doc.Lines.size());
        qsizetype sectionEnd = header + 1;
        while (sectionEnd < lineCount && doc.Lines[static_cast<size_t>(sectionEnd)].Kind != ELineKind::Header)
            ++sectionEnd;

        for (qsizetype i = header + 1; i < sectionEnd; ++i) {
            const TLine& line = doc.Lines[static_cast<size_t>(i)];
            if (line.Kind == ELineKind::Key && line.Name.toCaseFolded() == foldedKey) {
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
            if (doc.Lines[static_cast<size_t>(i)].Kind != ELineKind::Blank)
                last = i;
        }
        const TLine& after = doc.Lines[static_cast<size_t>(last)];
        const QByteArray newLine = encode(key) + '=' + encode(storedValue);
        QByteArray out = b.left(after.Next);
        if (after.Next == after.End) // the last line of the file, without a line end
            out += doc.LineEnd + newLine;
        else
            out += newLine + doc.LineEnd;
        out += b.mid(after.Next);
        return out;
    }

    // New section at the end of the file.
    QByteArray out = b;
    if (!doc.Lines.empty()) {
        if (!IsLineBreak(b.back()))
            out += doc.LineEnd;
        if (doc.Lines.back().Kind != ELineKind::Blank)
            out += doc.LineEnd;
    }
    out += '[' + encode(section) + ']' + doc.LineEnd;
    out += encode(key) + '=' + encode(storedValue) + doc.LineEnd;
    return out;
}

[[noreturn]] void ThrowUnableToWrite(const QString& fileName)
{
    throw EIniFileException(("Unable to write to " + fileName).toStdString());
}

[[noreturn]] void ThrowUnreadableOriginal(const QString& overlayFileName, const QString& fileName)
{
    throw EIniFileException(QStringLiteral("Unable to write to %1: %2 cannot be read to start it from")
                                .arg(overlayFileName, fileName)
                                .toStdString());
}

void CheckSetting(const QString& fileName, const QString& section, const QString& key, const QString& value)
{
    auto hasLineBreak = [](const QString& text) { return text.contains(u'\n') || text.contains(u'\r'); };
    if (hasLineBreak(section))
        ThrowBadSetting(fileName, QStringLiteral("the section name contains a line break"));
    if (hasLineBreak(key))
        ThrowBadSetting(fileName, QStringLiteral("the key contains a line break"));
    if (hasLineBreak(value))
        ThrowBadSetting(fileName, QStringLiteral("the value of key \"%1\" contains a line break").arg(key));
    if (section.contains(u']'))
        ThrowBadSetting(fileName, QStringLiteral("the section name \"%1\" contains \"]\"").arg(section));
    const QString trimmedKey = TrimBlanks(key);
    if (trimmedKey.isEmpty())
        ThrowBadSetting(fileName, QStringLiteral("the key is empty"));
    if (key.contains(u'='))
        ThrowBadSetting(fileName, QStringLiteral("the key \"%1\" contains \"=\"").arg(key));
    if (trimmedKey.startsWith(u'['))
        ThrowBadSetting(fileName, QStringLiteral("the key \"%1\" starts with \"[\" and would read as a "
                                                 "section header")
                                      .arg(key));
    if (!section.isValidUtf16() || !key.isValidUtf16() || !value.isValidUtf16())
        ThrowBadSetting(fileName, QStringLiteral("the text is not valid Unicode"));
}

} // namespace

struct TIniFile::TCache {
    QMutex Mutex;
    bool Valid = false;
    bool Trusted = false;     // the stamp is old enough to tell about later changes
    bool FromOverlay = false; // the sections are the per-user copy's
    TFileStamp Stamp;
    TSections Sections;
};

TIniFile::TIniFile(const QString& fileName)
    : FFileName(fileName)
    , FCache(std::make_shared<TCache>())
{
}

TIniFile::TIniFile(const QString& fileName, const QString& overlayFileName)
    : FFileName(fileName)
    , FOverlayFileName(overlayFileName)
    , FCache(std::make_shared<TCache>())
{
}

QString TIniFile::FileName() const
{
    if (!FOverlayFileName.isEmpty() && FilePresent(QFile::encodeName(FOverlayFileName)))
        return FOverlayFileName;
    return FFileName;
}

const QString& TIniFile::TargetFileName() const
{
    return FOverlayFileName.isEmpty() ? FFileName : FOverlayFileName;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const
{
    const QString foldedSection = FoldName(section);
    const QString foldedKey = FoldName(key);
    if (foldedKey.isEmpty())
        return defaultValue;

    auto lookUp = [&](const TSections& sections) {
        const auto s = sections.constFind(foldedSection);
        if (s == sections.constEnd())
            return defaultValue;
        const auto k = s->constFind(foldedKey);
        return k == s->constEnd() ? defaultValue : *k;
    };

    if (!FCache) // moved-from
        return defaultValue;
    QMutexLocker lock(&FCache->Mutex);

    const bool overlaid = !FOverlayFileName.isEmpty();
    if (FCache->Valid && FCache->Trusted) {
        // The cached sections hold while they come from the file that reads
        // come from now and that file has not changed.
        const bool fromOverlay = overlaid && FilePresent(QFile::encodeName(FOverlayFileName));
        struct stat st {};
        const QByteArray path = QFile::encodeName(fromOverlay ? FOverlayFileName : FFileName);
        if (fromOverlay == FCache->FromOverlay && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
            && TFileStamp::Of(st) == FCache->Stamp)
            return lookUp(FCache->Sections);
    }

    // Read and parse; a file that changes while it is read is read again.
    // The per-user copy, once it exists, is read instead of the file.
    FCache->Valid = false;
    TFileContents contents;
    bool fromOverlay = false;
    long long readStart = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        readStart = NowNanoseconds();
        fromOverlay = false;
        if (overlaid) {
            contents = ReadFileContents(FOverlayFileName);
            fromOverlay = contents.Result != EReadResult::Missing;
        }
        if (!fromOverlay)
            contents = ReadFileContents(FFileName);
        if (contents.Result != EReadResult::Ok || contents.Stable)
            break;
    }
    if (contents.Result != EReadResult::Ok)
        return defaultValue;

    TSections sections = CollectSections(ParseDocument(std::move(contents.Bytes)));
    if (contents.Stable) {
        // A change made after this read gets a timestamp no earlier than about
        // readStart; the stamp can only reveal it when the file's own
        // timestamps are clearly older than that.
        const long long stamp =
            std::max(Nanoseconds(contents.Stamp.Modified), Nanoseconds(contents.Stamp.Changed));
        FCache->Valid = true;
        FCache->Trusted = stamp < readStart - kRacyNanoseconds;
        FCache->FromOverlay = fromOverlay;
        FCache->Stamp = contents.Stamp;
        FCache->Sections = std::move(sections);
        return lookUp(FCache->Sections);
    }
    return lookUp(sections);
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    const QString& target = TargetFileName();
    CheckSetting(target, section, key, value);
    const QString trimmedSection = TrimBlanks(section);
    const QString trimmedKey = TrimBlanks(key);

    if (FCache) {
        QMutexLocker lock(&FCache->Mutex);
        FCache->Valid = false;
    }

    const QByteArray path = QFile::encodeName(target);
    if (path.isEmpty())
        ThrowUnableToWrite(target);
    TFileContents current = ReadFileContents(target);
    // The first write into a per-user copy starts it from the file it
    // overlays, byte for byte; without that file it starts empty.
    const bool startsOverlay = !FOverlayFileName.isEmpty() && current.Result == EReadResult::Missing;
    if (startsOverlay) {
        const TFileContents original = ReadFileContents(FFileName);
        if (original.Result == EReadResult::Failed)
            ThrowUnreadableOriginal(target, FFileName);
        current.Bytes = original.Bytes;
    }
    // QSaveFile replaces the file even when the file itself is read-only, so
    // that is checked here; a folder that refuses the new file fails the open.
    if (current.Result == EReadResult::Failed
        || (current.Result == EReadResult::Ok && !AccessibleForWriting(path)))
        ThrowUnableToWrite(target);

    const TDocument doc = ParseDocument(current.Bytes);
    const QByteArray contents = BuildNewContents(doc, trimmedSection, trimmedKey, value, target);

    // The written value must read back unchanged. Only a GB18030 file can fail
    // this: when its new bytes happen to be valid UTF-8 they would be read as
    // UTF-8 next time.
    {
        const TSections after = CollectSections(ParseDocument(contents));
        const auto s = after.constFind(trimmedSection.toCaseFolded());
        const bool readsBack = s != after.constEnd() && s->contains(trimmedKey.toCaseFolded())
                               && s->value(trimmedKey.toCaseFolded()) == CutValue(value);
        if (!readsBack)
            ThrowBadSetting(target, QStringLiteral("the value of key \"%1\" would not read back unchanged "
                                                   "in the file's encoding")
                                        .arg(trimmedKey));
    }

    // The copy and the change are written in one step, so the copy never
    // exists without the value that made it.
    if (startsOverlay && !MakePrivateFolders(QFileInfo(target).absolutePath()))
        ThrowUnableToWrite(target);
    QSaveFile out(target);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        ThrowUnableToWrite(target);
    if (out.write(contents) != contents.size()) {
        out.cancelWriting();
        ThrowUnableToWrite(target);
    }
    if (!out.commit())
        ThrowUnableToWrite(target);
}

QString SettingsFileFor(const QString& executablePath)
{
    const qsizetype nameStart = executablePath.lastIndexOf(u'/') + 1;
    const qsizetype dot = executablePath.lastIndexOf(u'.');
    // A dot in a folder name or leading a hidden file's name is no extension.
    if (dot > nameStart)
        return executablePath.left(dot) + QStringLiteral(".ini");
    return executablePath + QStringLiteral(".ini");
}
