#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>

// The one way the program replaces a file the user named: the settings file
// and a saved log both go through it.
//
// A file is replaced whole or not at all: a new file is written beside it,
// in the same folder, with the permissions of the file it replaces (the usual
// ones for a new file), flushed to disk and renamed over the name. A failed
// or stopped write removes the new file and leaves whatever was at the name
// as it was.
//
// The path may be a symbolic link (or a chain of them). A write goes through
// it only into a file that is there, when every link of the chain, that file
// and that file's folder belong to the user running the program (or root)
// and no one else may write the file or the folder; the file it ends in is
// then replaced and the links stay as they are. Any other link is refused
// (Refusal() says why) before anything is made: otherwise whoever may put a
// link at the path could have the program overwrite any file of its user,
// and the program often runs as root. A plain path (no link at it) is
// written wherever the user's permissions allow.
//
// Plain C++ on the system's calls; one TFileReplace is used by one thread at
// a time, and any number of them may run at once.

// Why a write is refused before anything is written.
enum class EReplaceRefusal {
    None,
    // A link of the chain belongs to someone else than the user or root.
    LinkOfAnother,
    // The chain leads to no file: a new file is never made through a link.
    LinkToNothing,
    // The links go round in a loop, or there are more than the kernel follows.
    LinkLoop,
    // What is at the path, or at the chain's end, is no regular file.
    NotAFile,
    // Through a link: the file belongs to someone else, or others may write it.
    FileOfAnother,
    // Through a link: the file's folder belongs to someone else, or others
    // may write it.
    FolderOfAnother,
};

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
    TFileHandle(TFileHandle&& other) noexcept;
    TFileHandle& operator=(TFileHandle&& other) noexcept;

    int Get() const { return FFd; }
    bool IsOpen() const { return FFd >= 0; }
    // False when the close reports an error (the data may not be written).
    bool Close();

private:
    int FFd = -1;
};

class TFileReplace {
public:
    // What is at the name a write replaces.
    enum class EState {
        Missing, // nothing (or the folder is missing, for a plain path)
        Present, // a regular file the write may replace
        Failed,  // refused, or it cannot be examined: Refusal(), Error()
    };

    // Finds where a write of path lands, following a link by the rules
    // above, opens the folder it goes into and looks at the file there.
    // Nothing is created or changed.
    explicit TFileReplace(const std::string& path);
    TFileReplace(const TFileReplace&) = delete;
    TFileReplace& operator=(const TFileReplace&) = delete;

    EState State() const { return FState; }
    // Why the write is refused; None when it is not (it may still fail).
    EReplaceRefusal Refusal() const { return FRefusal; }
    // For a Failed state that is no refusal, and after Replace: the errno
    // value of what failed.
    int Error() const { return FError; }
    // Whether the path is a link, the file it ends in being the one written.
    bool ThroughLink() const { return FThroughLink; }

    // The present file opened for reading (the same file that was looked
    // at); not open, errno set, when it cannot be.
    TFileHandle OpenForReading() const;
    // Whether the user may write the present file: renaming would replace it
    // even when it is read-only, so that is asked here.
    bool Writable() const;

    // Writes the new file through write, which is handed its descriptor and
    // returns 0 or an errno value (ECANCELED to stop), and renames it over
    // the name. A missing folder is opened again first (a caller may have
    // made it meanwhile). Returns 0, or the errno value of what failed (that
    // of write included); in the Failed state it writes nothing and returns
    // Error() (EPERM for a refusal). Nothing is left behind when it fails.
    int Replace(const std::function<int(int fd)>& write);

private:
    void Refuse(EReplaceRefusal why);
    void Fail(int error);
    bool OpenFolder();
    void Examine();

    std::string FFolderPath;
    std::string FName;
    TFileHandle FFolder; // not open while the folder is missing
    bool FThroughLink = false;
    EState FState = EState::Failed;
    EReplaceRefusal FRefusal = EReplaceRefusal::None;
    int FError = 0;
    // The present file as looked at.
    dev_t FDevice = 0;
    ino_t FInode = 0;
    mode_t FMode = 0;
};

// Writes all of size bytes at data to fd; returns 0, or the errno value of
// the write that failed.
int WriteAll(int fd, const char* data, std::size_t size);
