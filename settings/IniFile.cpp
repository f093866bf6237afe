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
// half a file and a failed write changes nothing. It follows a symbolic link
// only into a file and folder that no one but the user (or root) controls;
// see "Where a write lands" below.

#include "IniFile.h"
#include "IniDocument.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <optional>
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

// ---------------------------------------------------------------------------
// Where a write lands
//
// A write replaces the file by renaming a new file over it, and renaming
// replaces a symbolic link itself, never what it points to. Everything after
// the folder is opened is done relative to that folder's descriptor, with
// O_NOFOLLOW or O_EXCL on the names in it: once the folder has been opened
// (and, through a link, checked), no change to the paths that led there (a
// link swapped, a folder renamed) can move the write elsewhere, and a link
// that turns up at the file's name is refused rather than followed. QSaveFile
// is not used: it resolves links by path when it opens and renames by path
// when it commits, which leaves the time between the two for a link to be put
// in place, in a folder that others may write.
//
// A settings path that is a link is followed here, one link at a time, each
// held by an O_PATH descriptor while its owner is checked and its text read,
// so that the text read is that of the link checked. The write goes through
// only when every link of the chain belongs to the user or root, and the file
// it ends in and that file's folder belong to the user or root and can be
// written by no one else (a sticky folder writable by all is no exception:
// others may still create names in it). Then no one else can have chosen
// where the write lands. Anything else is refused before any file is made:
// a link of someone else, one that leads to no file (a new file is never made
// through a link), to something that is no regular file, a loop, or a chain
// longer than the kernel itself follows. Links among the folders of a path
// (~/.config pointing into a folder of dotfiles) are left to the kernel, as
// for a plain file: whose file is changed is decided by the folder the write
// goes into, and that is what is checked, on the descriptor the write uses.
// A plain file, not reached through a link, is written as it always was:
// wherever the user's permissions allow.

// The most links followed from one path, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

// A file descriptor, closed with its owner.
class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd)
        : FFd(fd)
    {
    }
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    TFileHandle(TFileHandle&& other) noexcept
        : FFd(std::exchange(other.FFd, -1))
    {
    }
    TFileHandle& operator=(TFileHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            FFd = std::exchange(other.FFd, -1);
        }
        return *this;
    }

    int Get() const { return FFd; }
    bool IsOpen() const { return FFd >= 0; }

    // False when the close reports an error (the data may not be written).
    bool Close()
    {
        if (FFd < 0)
            return true;
        // Linux releases the descriptor even when close is interrupted.
        const bool ok = ::close(std::exchange(FFd, -1)) == 0 || errno == EINTR;
        return ok;
    }

private:
    int FFd = -1;
};

bool OwnedByUserOrRoot(const struct stat& st)
{
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Belongs to the user or root and can be written by no one else.
bool ControlledByUser(const struct stat& st)
{
    return OwnedByUserOrRoot(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of path ("." for a bare name) and the last part of it.
void SplitPath(const QByteArray& path, QByteArray& folder, QByteArray& name)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder = path.left(slash);
    name = path.mid(slash + 1);
}

// Follows the chain of links starting at path, the link at path included,
// to the path of what it ends in, which exists and is no link. False for a
// link that belongs to someone else, a chain that leads to nothing, a loop,
// or more than kMaxLinkHops links.
bool FollowOwnLinks(QByteArray path, QByteArray& end)
{
    for (int hops = 0;; ++hops) {
        const TFileHandle link(::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link.IsOpen() || ::fstat(link.Get(), &st) != 0)
            return false;
        if (!S_ISLNK(st.st_mode)) {
            end = path;
            return true;
        }
        if (hops == kMaxLinkHops || !OwnedByUserOrRoot(st))
            return false;
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(link.Get(), "", text, sizeof text);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof text))
            return false;
        const QByteArray target(text, static_cast<qsizetype>(length));
        if (target.startsWith('/')) {
            path = target;
        } else {
            // Relative to the folder the link is in, as the kernel takes it.
            QByteArray folder, name;
            SplitPath(path, folder, name);
            path = (folder == "/" ? folder : folder + '/') + target;
        }
    }
}

// The folder a write goes into and the file's name in it.
struct TWritePlace {
    QByteArray FolderPath;
    QByteArray Name;
    TFileHandle Folder; // not open while the folder is missing
    bool ThroughLink = false;

    // False with errno set when the folder cannot be opened. O_PATH asks no
    // permission of the folder itself: what the write may do in it is
    // decided by the calls made through it.
    bool OpenFolder()
    {
        const int fd = ::open(FolderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        Folder = TFileHandle(fd);
        errno = error;
        return fd >= 0;
    }
};

// Where a write of the file at path lands; false when it may not be written
// (see above). A missing folder is no refusal here: the folder of a per-user
// copy is made by its first write, and otherwise the write fails later.
bool FindWritePlace(const QByteArray& path, TWritePlace& place)
{
    QByteArray file = path;
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!FollowOwnLinks(path, file))
            return false;
        place.ThroughLink = true;
    }
    SplitPath(file, place.FolderPath, place.Name);
    if (place.Name.isEmpty() || place.Name == "." || place.Name == "..")
        return false;
    if (!place.OpenFolder())
        return errno == ENOENT && !place.ThroughLink;
    if (place.ThroughLink) {
        struct stat folder {};
        if (::fstat(place.Folder.Get(), &folder) != 0 || !ControlledByUser(folder))
            return false;
    }
    return true;
}

// The file at a write's place as it is now.
struct TCurrentFile {
    EReadResult Result = EReadResult::Failed;
    QByteArray Bytes;
    mode_t Mode = 0;
};

// Missing only when nothing is at the name (or the folder is missing); a link
// that turned up at the name, anything that is no regular file, and through a
// link a file that others control, fail.
TCurrentFile ReadCurrentFile(const TWritePlace& place)
{
    TCurrentFile current;
    if (!place.Folder.IsOpen()) {
        current.Result = EReadResult::Missing;
        return current;
    }
    // Non-blocking, so that a FIFO at the name cannot hang the caller.
    const TFileHandle file(::openat(place.Folder.Get(), place.Name.constData(),
                                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!file.IsOpen()) {
        if (errno == ENOENT)
            current.Result = EReadResult::Missing;
        return current;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (place.ThroughLink && !ControlledByUser(st)))
        return current;
    QFile reader;
    if (!reader.open(file.Get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        return current;
    current.Bytes = reader.readAll();
    if (reader.error() != QFileDevice::NoError)
        return current;
    current.Result = EReadResult::Ok;
    current.Mode = st.st_mode;
    return current;
}

bool AccessibleForWriting(const TWritePlace& place)
{
    // Effective ids, as the kernel checks them when the file is written.
    return ::faccessat(place.Folder.Get(), place.Name.constData(), W_OK, AT_EACCESS) == 0;
}

bool WriteAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Makes bytes the file at the place in one step: a new file beside it, with
// the permissions of the file it replaces (keepMode) or the usual ones for a
// new file, flushed to disk and renamed over the name. Nothing is left behind
// when that fails.
bool ReplaceFile(const TWritePlace& place, const QByteArray& bytes, std::optional<mode_t> keepMode)
{
    const int folder = place.Folder.Get();
    const bool keep = keepMode.has_value();
    const mode_t keptMode = keep ? (*keepMode & 0777) : 0;
    QByteArray tempName;
    TFileHandle out;
    // O_EXCL makes a new file or fails; it never opens what is at the name.
    for (int attempt = 0; attempt < 100 && !out.IsOpen(); ++attempt) {
        tempName = place.Name + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        out = TFileHandle(::openat(folder, tempName.constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : 0666));
        if (!out.IsOpen() && errno != EEXIST)
            return false;
    }
    if (!out.IsOpen())
        return false;
    bool ok = !keep || ::fchmod(out.Get(), keptMode) == 0;
    ok = ok && WriteAll(out.Get(), bytes) && ::fsync(out.Get()) == 0;
    ok = out.Close() && ok;
    ok = ok && ::renameat(folder, tempName.constData(), folder, place.Name.constData()) == 0;
    if (!ok)
        ::unlinkat(folder, tempName.constData(), 0);
    return ok;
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

    const QByteArray path = QFile::encodeName(target);
    TWritePlace place;
    if (path.isEmpty() || !FindWritePlace(path, place))
        ThrowUnableToWrite(target);
    TCurrentFile current = ReadCurrentFile(place);
    // Through a link only a file that is there is written.
    if (place.ThroughLink && current.Result != EReadResult::Ok)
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
    if (current.Result == EReadResult::Failed
        || (current.Result == EReadResult::Ok && !AccessibleForWriting(place)))
        ThrowUnableToWrite(target);

    const TIniEdit edit = TIniDocument(std::move(current.Bytes)).WithValue(section, key, value);
    if (!edit.Ok())
        ThrowBadSetting(target, edit.Error);

    // The copy and the change are written in one step, so the copy never
    // exists without the value that made it.
    if (startsOverlay && !MakePrivateFolders(QFileInfo(target).absolutePath()))
        ThrowUnableToWrite(target);
    if (!place.Folder.IsOpen() && !place.OpenFolder())
        ThrowUnableToWrite(target);
    const std::optional<mode_t> keepMode =
        current.Result == EReadResult::Ok ? std::optional<mode_t>(current.Mode) : std::nullopt;
    if (!ReplaceFile(place, edit.Bytes, keepMode))
        ThrowUnableToWrite(target);
} catch (const std::bad_alloc&) {
    ThrowUnableToWrite(TargetFileName());
}
