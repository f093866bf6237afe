#pragma once

#include "TestFiles.h"
#include "Unprivileged.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// A folder of the test's own with folders, files and symbolic links put in
// it, some owned by the user nobody, and every entry below it as it is on
// disk: what tests of a write through links compare before and after.

enum class EEntry { Folder, File, Link };

// Something a case puts in the test's folder, in the order given.
struct TEntry {
    EEntry Kind;
    std::string Path; // below the test's folder
    // A link's target (a leading '/' stands for the test's folder); unused
    // otherwise.
    std::string Target;
    mode_t Mode = 0;     // folders and files
    bool Nobody = false; // owned by the user nobody
};

inline TEntry Folder(std::string path, mode_t mode, bool nobody = false)
{
    return {EEntry::Folder, std::move(path), {}, mode, nobody};
}

inline TEntry File(std::string path, mode_t mode = 0644, bool nobody = false)
{
    return {EEntry::File, std::move(path), {}, mode, nobody};
}

inline TEntry Link(std::string path, std::string target, bool nobody = false)
{
    return {EEntry::Link, std::move(path), std::move(target), 0, nobody};
}

// from -> <folder of from>/chain1 -> … -> target, count links in all.
inline std::vector<TEntry> LinkChain(const std::string& from, int count, const std::string& target)
{
    std::vector<TEntry> entries;
    const std::string folder = from.substr(0, from.rfind('/') + 1);
    for (int i = 0; i < count; ++i) {
        const std::string at = i == 0 ? from : folder + "chain" + std::to_string(i);
        entries.push_back(Link(at, i + 1 == count ? target : "chain" + std::to_string(i + 1)));
    }
    return entries;
}

// Whether any entry belongs to nobody: only root can give it to them.
inline bool NeedsAnotherUser(const std::vector<TEntry>& entries)
{
    for (const TEntry& e : entries) {
        if (e.Nobody)
            return true;
    }
    return false;
}

class TFileTree {
public:
    bool IsValid() const { return FDir.isValid(); }
    QString Root() const { return FDir.path(); }
    QString PathOf(const std::string& path) const { return FDir.filePath(QString::fromStdString(path)); }

    // Puts e in the tree; a file holds bytes.
    void Make(const TEntry& e, const QByteArray& bytes)
    {
        const QString path = PathOf(e.Path);
        const QByteArray name = QFile::encodeName(path);
        switch (e.Kind) {
        case EEntry::Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            ASSERT_NO_FATAL_FAILURE(SetMode(path, e.Mode));
            break;
        case EEntry::File:
            ASSERT_NO_FATAL_FAILURE(WriteBytes(path, bytes));
            ASSERT_NO_FATAL_FAILURE(SetMode(path, e.Mode));
            break;
        case EEntry::Link: {
            const QByteArray target = e.Target.front() == '/'
                                          ? QFile::encodeName(FDir.path()) + e.Target.c_str()
                                          : QByteArray(e.Target.c_str());
            ASSERT_EQ(::symlink(target.constData(), name.constData()), 0) << e.Path;
            break;
        }
        }
        if (e.Nobody) {
            ASSERT_EQ(
                ::lchown(name.constData(), TScopedUnprivileged::kNobodyUid, TScopedUnprivileged::kNobodyGid),
                0)
                << e.Path;
        }
    }

    // Every entry below the test's folder, by its path there, as it is on
    // disk: its owner, kind and mode, and a file's bytes or a link's target.
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> entries;
        AddEntries(FDir.path(), entries);
        return entries;
    }

    // The owner, kind and mode of what is at path below the test's folder,
    // as a snapshot shows them; "<gone>" when nothing is there.
    std::string OwnerAndMode(const std::string& path) const
    {
        struct stat st {};
        if (::lstat(QFile::encodeName(PathOf(path)).constData(), &st) != 0)
            return "<gone>";
        return OwnerAndMode(st);
    }

private:
    static std::string OwnerAndMode(const struct stat& st)
    {
        return QStringLiteral("uid %1 mode %2 ")
            .arg(st.st_uid)
            .arg(static_cast<unsigned>(st.st_mode), 0, 8)
            .toStdString();
    }

    void AddEntries(const QString& folder, std::map<std::string, std::string>& entries) const
    {
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString path = folder + '/' + name;
            const QByteArray encoded = QFile::encodeName(path);
            const std::string key = QDir(FDir.path()).relativeFilePath(path).toStdString();
            struct stat st {};
            if (::lstat(encoded.constData(), &st) != 0) {
                entries[key] = "<gone>";
                continue;
            }
            std::string what = OwnerAndMode(st);
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                const ssize_t length = ::readlink(encoded.constData(), target, sizeof target);
                what += "-> " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
            } else if (S_ISREG(st.st_mode)) {
                what += ReadBytes(path).toStdString();
            }
            entries[key] = what;
            if (S_ISDIR(st.st_mode))
                AddEntries(path, entries);
        }
    }

    QTemporaryDir FDir;
};
