// Reading and writing of the panel's INI settings file: the file I/O around
// TIniDocument, which holds the profile rules.
//
// A read keeps the parsed document together with the file's stamp (device,
// inode, size, modification and change times). The next read uses it again
// only when the stamp is unchanged and old enough to be trusted; a file
// changed just now is read again every time.
//
// A write reads the file afresh, has the document plan the new bytes, and
// replaces the file by a new one renamed over it, so that a reader never sees
// half a file and a failed write changes nothing. The replace and where it
// lands are FileReplace's (files/), the same for a saved log: it follows a
// symbolic link only into a file and folder that no one but the user (or
// root) controls.

#include "IniFile.h"
#include "FileReplace.h"
#include "IniDocument.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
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
    try {
        // Throws std::bad_alloc when memory for the bytes runs out.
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
    } catch (...) {
        ::close(fd);
        throw;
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

[[noreturn]] void ThrowTooLarge(const QString& fileName)
{
    throw EIniFileException(
        QStringLiteral("The settings file %1 is too large to read").arg(fileName).toStdString());
}

// The file's contents, or the settings-file error when the memory for its
// bytes runs out.
TFileContents ReadFileToParse(const QString& fileName)
{
    try {
        return ReadFileContents(fileName);
    } catch (const std::bad_alloc&) {
        ThrowTooLarge(fileName);
    }
}

// The document of a file's bytes, or the settings-file error when the memory
// for its index runs out.
TIniDocument ParseFile(QByteArray bytes, const QString& fileName)
{
    try {
        return TIniDocument(std::move(bytes));
    } catch (const std::bad_alloc&) {
        ThrowTooLarge(fileName);
    }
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

// The file at a write's place as it is now.
struct TCurrentFile {
    EReadResult Result = EReadResult::Failed;
    QByteArray Bytes;
};

// Missing only when nothing is at the name (or the folder is missing); what
// the place refuses (FileReplace.h) and a file that cannot be read fail.
TCurrentFile ReadCurrentFile(const TFileReplace& place)
{
    TCurrentFile current;
    if (place.State() != TFileReplace::EState::Present) {
        if (place.State() == TFileReplace::EState::Missing)
            current.Result = EReadResult::Missing;
        return current;
    }
    const TFileHandle file = place.OpenForReading();
    QFile reader;
    if (!file.IsOpen()
        || !reader.open(file.Get(), QIODevice::ReadOnly | QIODevice::Unbuffered,
                        QFileDevice::DontCloseHandle))
        return current;
    current.Bytes = reader.readAll();
    if (reader.error() != QFileDevice::NoError)
        return current;
    current.Result = EReadResult::Ok;
    return current;
}

} // namespace

struct TIniFile::TCache {
    QMutex Mutex;
    bool Valid = false;
    bool Trusted = false;     // the stamp is old enough to tell about later changes
    bool FromOverlay = false; // the document is the per-user copy's
    TFileStamp Stamp;
    TIniDocument Document;
    // Batches alive, and whether a read in them found what the others may
    // answer from: the document (Valid) or no readable file (not Valid).
    int Batches = 0;
    bool Settled = false;
};

TIniFile::TBatch::TBatch(const TIniFile& file)
    : FCache(file.FCache)
{
    if (!FCache)
        return;
    QMutexLocker lock(&FCache->Mutex);
    ++FCache->Batches;
}

TIniFile::TBatch::~TBatch()
{
    if (!FCache)
        return;
    QMutexLocker lock(&FCache->Mutex);
    if (--FCache->Batches == 0)
        FCache->Settled = false;
}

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

    if (FCache->Batches > 0 && FCache->Settled)
        return FCache->Valid ? FCache->Document.ReadString(section, key, defaultValue) : defaultValue;

    const bool overlaid = !FOverlayFileName.isEmpty();
    if (FCache->Valid && FCache->Trusted) {
        // The cached document holds while it comes from the file that reads
        // come from now and that file has not changed.
        const bool fromOverlay = overlaid && FilePresent(QFile::encodeName(FOverlayFileName));
        struct stat st {};
        const QByteArray path = QFile::encodeName(fromOverlay ? FOverlayFileName : FFileName);
        if (fromOverlay == FCache->FromOverlay && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
            && TFileStamp::Of(st) == FCache->Stamp) {
            FCache->Settled = FCache->Batches > 0;
            return FCache->Document.ReadString(section, key, defaultValue);
        }
    }

    // Read and parse; a file that changes while it is read is read again.
    // The per-user copy, once it exists, is read instead of the file. The
    // document of the last read goes first, so that two documents are never
    // held at once. A file that does not fit in the memory left is the
    // settings-file error.
    FCache->Valid = false;
    FCache->Document = TIniDocument();
    TFileContents contents;
    bool fromOverlay = false;
    long long readStart = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        readStart = NowNanoseconds();
        fromOverlay = false;
        contents = TFileContents();
        if (overlaid) {
            contents = ReadFileToParse(FOverlayFileName);
            fromOverlay = contents.Result != EReadResult::Missing;
        }
        if (!fromOverlay)
            contents = ReadFileToParse(FFileName);
        if (contents.Result != EReadResult::Ok || contents.Stable)
            break;
    }
    if (contents.Result != EReadResult::Ok) {
        FCache->Settled = FCache->Batches > 0;
        return defaultValue;
    }

    TIniDocument document = ParseFile(std::move(contents.Bytes), fromOverlay ? FOverlayFileName : FFileName);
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
        FCache->Settled = FCache->Batches > 0;
        return FCache->Document.ReadString(section, key, defaultValue);
    }
    return document.ReadString(section, key, defaultValue);
}

// Memory that runs out on the way is a refused write too: the file is
// replaced only at the very end, so nothing has changed then.
void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
try {
    const QString& target = TargetFileName();
    // A setting that would corrupt any file is refused before the file is
    // looked at.
    if (const QString why = TIniDocument::CheckSetting(section, key, value); !why.isEmpty())
        ThrowBadSetting(target, why);

    if (FCache) {
        QMutexLocker lock(&FCache->Mutex);
        FCache->Valid = false;
        FCache->Settled = false;
    }

    // Where the write lands and what is there: FileReplace.h decides which
    // links a write may go through.
    const QByteArray path = QFile::encodeName(target);
    TFileReplace place(path.toStdString());
    TCurrentFile current = ReadCurrentFile(place);
    // Through a link only a file that is there is written.
    if (place.ThroughLink() && current.Result != EReadResult::Ok)
        ThrowUnableToWrite(target);
    // The first write into a per-user copy starts it from the file it
    // overlays, byte for byte; without that file it starts empty.
    const bool startsOverlay = !FOverlayFileName.isEmpty() && current.Result == EReadResult::Missing;
    if (startsOverlay) {
        const TFileContents original = ReadFileContents(FFileName);
        if (original.Result == EReadResult::Failed)
            ThrowUnreadableOriginal(target, FFileName);
        current.Bytes = original.Bytes;
    }
    // Renaming replaces the file even when the file itself is read-only, so
    // that is checked here; a folder that refuses the new file fails its
    // creation.
    if (current.Result == EReadResult::Failed || !place.Writable())
        ThrowUnableToWrite(target);

    const TIniEdit edit = TIniDocument(std::move(current.Bytes)).WithValue(section, key, value);
    if (!edit.Ok())
        ThrowBadSetting(target, edit.Error);

    // The copy and the change are written in one step, so the copy never
    // exists without the value that made it.
    if (startsOverlay && !MakePrivateFolders(QFileInfo(target).absolutePath()))
        ThrowUnableToWrite(target);
    const int error = place.Replace([&edit](int fd) {
        return WriteAll(fd, edit.Bytes.constData(), static_cast<std::size_t>(edit.Bytes.size()));
    });
    if (error != 0)
        ThrowUnableToWrite(target);
} catch (const std::bad_alloc&) {
    ThrowUnableToWrite(TargetFileName());
}
