// Reading and writing of the panel's INI settings file: the file I/O around
// TIniDocument, which holds the profile rules.
//
// A read keeps the parsed document together with the file's stamp (device,
// inode, size, modification and change times). The next read uses it again
// only when the stamp is unchanged and old enough to be trusted; a file
// changed just now is read again every time.
//
// A write reads the file afresh, has the document plan the new bytes, and
// replaces the file through QSaveFile (a new file renamed over the old one),
// so that a reader never sees half a file and a failed write changes nothing.

#include "IniFile.h"
#include "IniDocument.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long after its last change a file's timestamps are not trusted to tell
// whether it has changed again (covers the kernel's coarse clock and file
// systems with 2-second timestamps).
constexpr long long kRacyNanoseconds = 2'000'000'000LL;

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

[[noreturn]] void ThrowBadSetting(const QString& fileName, const QString& reason)
{
    throw EIniFileException(
        QStringLiteral("Cannot store the setting in %1: %2.").arg(fileName, reason).toStdString());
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

} // namespace

struct TIniFile::TCache {
    QMutex Mutex;
    bool Valid = false;
    bool Trusted = false;     // the stamp is old enough to tell about later changes
    bool FromOverlay = false; // the document is the per-user copy's
    TFileStamp Stamp;
    TIniDocument Document;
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
    if (!FCache) // moved-from
        return defaultValue;
    QMutexLocker lock(&FCache->Mutex);

    const bool overlaid = !FOverlayFileName.isEmpty();
    if (FCache->Valid && FCache->Trusted) {
        // The cached document holds while it comes from the file that reads
        // come from now and that file has not changed.
        const bool fromOverlay = overlaid && FilePresent(QFile::encodeName(FOverlayFileName));
        struct stat st {};
        const QByteArray path = QFile::encodeName(fromOverlay ? FOverlayFileName : FFileName);
        if (fromOverlay == FCache->FromOverlay && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
            && TFileStamp::Of(st) == FCache->Stamp)
            return FCache->Document.ReadString(section, key, defaultValue);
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

    TIniDocument document(std::move(contents.Bytes));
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
        FCache->Document = std::move(document);
        return FCache->Document.ReadString(section, key, defaultValue);
    }
    return document.ReadString(section, key, defaultValue);
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    const QString& target = TargetFileName();
    // A setting that would corrupt any file is refused before the file is
    // looked at.
    if (const QString why = TIniDocument::CheckSetting(section, key, value); !why.isEmpty())
        ThrowBadSetting(target, why);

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

    const TIniEdit edit = TIniDocument(std::move(current.Bytes)).WithValue(section, key, value);
    if (!edit.Ok())
        ThrowBadSetting(target, edit.Error);
    const QByteArray& contents = edit.Bytes;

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
