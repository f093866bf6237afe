// Where a write lands, and the write itself.
//
// A write replaces the file by renaming a new file over it, and renaming
// replaces a symbolic link itself, never what it points to. Everything after
// the folder is opened is done relative to that folder's descriptor, with
// O_NOFOLLOW or O_EXCL on the names in it: once the folder has been opened
// (and, through a link, checked), no change to the paths that led there (a
// link swapped, a folder renamed) can move the write elsewhere, and a link
// that turns up at the file's name is refused rather than followed. Nothing
// resolves links by path when it opens and renames by path when it commits,
// which would leave the time between the two for a link to be put in place,
// in a folder that others may write.
//
// A path that is a link is followed here, one link at a time, each held by
// an O_PATH descriptor while its owner is checked and its text read, so that
// the text read is that of the link checked. The write goes through only
// when every link of the chain belongs to the user or root, and the file it
// ends in and that file's folder belong to the user or root and can be
// written by no one else (a sticky folder writable by all is no exception:
// others may still create names in it). Then no one else can have chosen
// where the write lands. Anything else is refused before any file is made:
// a link of someone else, one that leads to no file (a new file is never
// made through a link), to something that is no regular file, a loop, or a
// chain longer than the kernel itself follows. Links among the folders of a
// path (~/.config pointing into a folder of dotfiles) are left to the kernel,
// as for a plain file: whose file is changed is decided by the folder the
// write goes into, and that is what is checked, on the descriptor the write
// uses.

#include "FileReplace.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most links followed from one path, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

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
void SplitPath(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder = path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a chain of links ends, or why it may not be followed.
struct TChainEnd {
    std::string Path; // exists and is no link
    EReplaceRefusal Refusal = EReplaceRefusal::None;
    int Error = 0; // the chain could not be examined
};

// Follows the chain of links starting at path, the link at path included,
// to the path of what it ends in.
TChainEnd FollowOwnLinks(std::string path)
{
    TChainEnd end;
    for (int hops = 0;; ++hops) {
        const TFileHandle link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link.IsOpen() || ::fstat(link.Get(), &st) != 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR)
                end.Refusal = EReplaceRefusal::LinkToNothing;
            else if (error == ELOOP)
                end.Refusal = EReplaceRefusal::LinkLoop;
            else
                end.Error = error;
            return end;
        }
        if (!S_ISLNK(st.st_mode)) {
            end.Path = std::move(path);
            return end;
        }
        if (hops == kMaxLinkHops) {
            end.Refusal = EReplaceRefusal::LinkLoop;
            return end;
        }
        if (!OwnedByUserOrRoot(st)) {
            end.Refusal = EReplaceRefusal::LinkOfAnother;
            return end;
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(link.Get(), "", text, sizeof text);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof text)) {
            end.Error = length < 0 ? errno : ENAMETOOLONG;
            return end;
        }
        const std::string target(text, static_cast<std::size_t>(length));
        if (target.front() == '/') {
            path = target;
        } else {
            // Relative to the folder the link is in, as the kernel takes it.
            std::string folder, name;
            SplitPath(path, folder, name);
            path = std::move(folder);
            if (path != "/")
                path += '/';
            path += target;
        }
    }
}

// A name for the new file beside name that is not likely to be there.
std::string TemporaryName(const std::string& name)
{
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        random ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL
                  ^ static_cast<std::uint64_t>(::getpid());
    }
    std::string suffix;
    do {
        suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[random % 36];
        random /= 36;
    } while (random != 0);
    return name + '.' + suffix;
}

} // namespace

TFileHandle::TFileHandle(TFileHandle&& other) noexcept
    : FFd(std::exchange(other.FFd, -1))
{
}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept
{
    if (this != &other) {
        Close();
        FFd = std::exchange(other.FFd, -1);
    }
    return *this;
}

bool TFileHandle::Close()
{
    if (FFd < 0)
        return true;
    // Linux releases the descriptor even when close is interrupted.
    return ::close(std::exchange(FFd, -1)) == 0 || errno == EINTR;
}

int WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

TFileReplace::TFileReplace(const std::string& path)
{
    if (path.empty()) {
        Fail(ENOENT);
        return;
    }
    std::string file = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        FThroughLink = true;
        TChainEnd end = FollowOwnLinks(path);
        if (end.Refusal != EReplaceRefusal::None) {
            Refuse(end.Refusal);
            return;
        }
        if (end.Error != 0) {
            Fail(end.Error);
            return;
        }
        file = std::move(end.Path);
    }
    SplitPath(file, FFolderPath, FName);
    if (FName.empty() || FName == "." || FName == "..") {
        Refuse(EReplaceRefusal::NotAFile);
        return;
    }
    if (!OpenFolder()) {
        const int error = errno;
        // A missing folder is no refusal of a plain path: a caller may make
        // it, or the write fails when it comes to it. A link's chain ended
        // at something that is there, so its folder is.
        if (error == ENOENT && !FThroughLink) {
            FState = EState::Missing;
            FError = error;
        } else if (FThroughLink && (error == ENOENT || error == ENOTDIR)) {
            Refuse(EReplaceRefusal::LinkToNothing);
        } else {
            Fail(error);
        }
        return;
    }
    if (FThroughLink) {
        struct stat folder {};
        if (::fstat(FFolder.Get(), &folder) != 0) {
            Fail(errno);
            return;
        }
        if (!ControlledByUser(folder)) {
            Refuse(EReplaceRefusal::FolderOfAnother);
            return;
        }
    }
    Examine();
}

void TFileReplace::Refuse(EReplaceRefusal why)
{
    FState = EState::Failed;
    FRefusal = why;
    FError = EPERM;
    FFolder = TFileHandle();
}

void TFileReplace::Fail(int error)
{
    FState = EState::Failed;
    FError = error;
    FFolder = TFileHandle();
}

// O_PATH asks no permission of the folder itself: what the write may do in
// it is decided by the calls made through it. False with errno set when the
// folder cannot be opened.
bool TFileReplace::OpenFolder()
{
    const int fd = ::open(FFolderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    FFolder = TFileHandle(fd);
    errno = error;
    return fd >= 0;
}

// Missing only when nothing is at the name; anything that is no regular file
// is refused (a link that turned up at the name included: O_NOFOLLOW with
// O_PATH opens the link itself), and through a link so is a file that
// others control.
void TFileReplace::Examine()
{
    // O_PATH: neither a FIFO at the name can hang the caller nor a file the
    // user may write but not read stop the write.
    const TFileHandle file(::openat(FFolder.Get(), FName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) {
        if (errno == ENOENT && FThroughLink)
            Refuse(EReplaceRefusal::LinkToNothing);
        else if (errno == ENOENT)
            FState = EState::Missing;
        else
            Fail(errno);
        return;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        Fail(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Refuse(EReplaceRefusal::NotAFile);
        return;
    }
    if (FThroughLink && !ControlledByUser(st)) {
        Refuse(EReplaceRefusal::FileOfAnother);
        return;
    }
    FState = EState::Present;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    FMode = st.st_mode;
}

TFileHandle TFileReplace::OpenForReading() const
{
    if (FState != EState::Present) {
        errno = ENOENT;
        return TFileHandle();
    }
    // Non-blocking, so that a FIFO swapped in at the name cannot hang the
    // caller; it is refused as another file than the one looked at.
    TFileHandle file(
        ::openat(FFolder.Get(), FName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat st {};
    if (file.IsOpen() && (::fstat(file.Get(), &st) != 0 || st.st_dev != FDevice || st.st_ino != FInode)) {
        file = TFileHandle();
        errno = ESTALE;
    }
    return file;
}

bool TFileReplace::Writable() const
{
    if (FState != EState::Present)
        return FState == EState::Missing;
    // Effective ids, as the kernel checks them when the file is written.
    return ::faccessat(FFolder.Get(), FName.c_str(), W_OK, AT_EACCESS) == 0;
}

int TFileReplace::Replace(const std::function<int(int fd)>& write)
{
    if (FState == EState::Failed)
        return FError;
    if (!Writable())
        return FError = EACCES;
    if (!FFolder.IsOpen() && !OpenFolder())
        return FError = errno;
    const int folder = FFolder.Get();
    const bool keep = FState == EState::Present;
    std::string tempName;
    TFileHandle out;
    // O_EXCL makes a new file or fails; it never opens what is at the name.
    for (int attempt = 0; attempt < 100 && !out.IsOpen(); ++attempt) {
        tempName = TemporaryName(FName);
        out = TFileHandle(::openat(folder, tempName.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : 0666));
        if (!out.IsOpen() && errno != EEXIST)
            return FError = errno;
    }
    if (!out.IsOpen())
        return FError = EEXIST;
    int error = keep && ::fchmod(out.Get(), FMode & 0777) != 0 ? errno : 0;
    if (error == 0) {
        try {
            error = write(out.Get());
        } catch (...) {
            out.Close();
            ::unlinkat(folder, tempName.c_str(), 0);
            throw;
        }
    }
    if (error == 0 && ::fsync(out.Get()) != 0)
        error = errno;
    if (!out.Close() && error == 0)
        error = errno;
    if (error == 0 && ::renameat(folder, tempName.c_str(), folder, FName.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(folder, tempName.c_str(), 0);
    return FError = error;
}
