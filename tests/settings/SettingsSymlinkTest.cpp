// A settings path that is a symbolic link, or something else than a plain
// file: a write goes through a link only into a file and a folder of the
// user's own that no one else may change, and anything else is refused with
// no file anywhere created or changed. The same holds for the per-user copy.

#include "IniFile.h"
#include "SettingsErrors.h"
#include "TestFiles.h"

#include "Unprivileged.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kBefore = "[s]\nk=1\n";
const QByteArray kAfter = "[s]\nk=2\n";

enum class EEntry { Folder, File, Link };

// Something a case puts in the test's folder, in the order given.
struct TEntry {
    EEntry Kind;
    std::string Path; // below the test's folder
    // A link's target (a leading '/' stands for the test's folder); unused
    // otherwise: a file holds kBefore.
    std::string Target;
    mode_t Mode = 0;     // folders and files
    bool Nobody = false; // owned by the user nobody
};

TEntry Folder(std::string path, mode_t mode, bool nobody = false)
{
    return {EEntry::Folder, std::move(path), {}, mode, nobody};
}

TEntry File(std::string path, mode_t mode = 0644, bool nobody = false)
{
    return {EEntry::File, std::move(path), {}, mode, nobody};
}

TEntry Link(std::string path, std::string target, bool nobody = false)
{
    return {EEntry::Link, std::move(path), std::move(target), 0, nobody};
}

// The settings path of every case. The folders place/ (where it lies), own/
// (the user's own, 0755) and app/ (the file a per-user copy overlays) are
// always there.
const char* const kSettings = "place/relaydesk.ini";

struct TLinkCase {
    std::string Name;
    std::vector<TEntry> Entries;
    // The file the write changes (or creates); empty: the write is refused.
    std::string Written;
    // Whether a read through the settings path gets the file's value.
    bool Readable;
};

void PrintTo(const TLinkCase& c, std::ostream* out)
{
    *out << c.Name;
}

// place/relaydesk.ini -> place/chain1 -> … -> own/target.ini, count links in all.
std::vector<TEntry> Chain(int count)
{
    std::vector<TEntry> entries = {File("own/target.ini")};
    for (int i = 0; i < count; ++i) {
        const std::string from = i == 0 ? kSettings : "place/chain" + std::to_string(i);
        const std::string to = i + 1 == count ? "../own/target.ini" : "chain" + std::to_string(i + 1);
        entries.push_back(Link(from, to));
    }
    return entries;
}

const std::vector<TLinkCase>& LinkCases()
{
    static const std::vector<TLinkCase> cases = {
        // What a write has always done.
        {"PlainFile", {File(kSettings)}, kSettings, true},
        {"NoFile", {}, kSettings, false},
        {"FolderAtThePath", {Folder(kSettings, 0755)}, "", false},

        // Links the user made to files of their own.
        {"LinkToOwnFile",
         {File("own/target.ini"), Link(kSettings, "../own/target.ini")},
         "own/target.ini",
         true},
        {"AbsoluteLinkToOwnFile",
         {File("own/target.ini"), Link(kSettings, "/own/target.ini")},
         "own/target.ini",
         true},
        {"LinkToALink",
         {File("own/target.ini"), Link("own/hop.ini", "target.ini"), Link(kSettings, "../own/hop.ini")},
         "own/target.ini",
         true},
        {"ChainOf40Links", Chain(40), "own/target.ini", true},

        // Links that would have the write change a file someone else controls.
        {"LinkToFileOfAnotherUser",
         {File("own/theirs.ini", 0644, true), Link(kSettings, "../own/theirs.ini")},
         "",
         true},
        {"LinkOfAnotherUser", {File("own/target.ini"), Link(kSettings, "../own/target.ini", true)}, "", true},
        {"LinkToALinkOfAnotherUser",
         {File("own/target.ini"), Link("own/hop.ini", "target.ini", true), Link(kSettings, "../own/hop.ini")},
         "",
         true},
        {"TargetFolderOfAnotherUser",
         {Folder("theirs", 0755, true), File("theirs/target.ini"), Link(kSettings, "../theirs/target.ini")},
         "",
         true},
        {"TargetFolderWritableByOthers",
         {Folder("shared", 0777), File("shared/target.ini"), Link(kSettings, "../shared/target.ini")},
         "",
         true},
        {"TargetFolderWritableByGroup",
         {Folder("group", 0775), File("group/target.ini"), Link(kSettings, "../group/target.ini")},
         "",
         true},
        {"TargetInStickyFolder",
         {Folder("sticky", 01777), File("sticky/target.ini"), Link(kSettings, "../sticky/target.ini")},
         "",
         true},
        {"TargetWritableByGroup",
         {File("own/target.ini", 0664), Link(kSettings, "../own/target.ini")},
         "",
         true},

        // Links that lead to no file.
        {"DanglingLink", {Link(kSettings, "../own/missing.ini")}, "", false},
        {"DanglingLinkIntoMissingFolder", {Link(kSettings, "../gone/target.ini")}, "", false},
        {"LinkToAFolder", {Link(kSettings, "../own")}, "", false},
        {"LinkLoop", {Link(kSettings, "loop.ini"), Link("place/loop.ini", "relaydesk.ini")}, "", false},
        {"LinkToItself", {Link(kSettings, "relaydesk.ini")}, "", false},
        {"ChainOf41Links", Chain(41), "", false},
    };
    return cases;
}

// The settings path as the file itself, or as the per-user copy overlaying
// app/relaydesk.ini.
enum class ERole { File, Copy };

void PrintTo(ERole role, std::ostream* out)
{
    *out << (role == ERole::File ? "the file" : "the per-user copy");
}

using TParam = std::tuple<TLinkCase, ERole>;

std::string ParamName(const testing::TestParamInfo<TParam>& info)
{
    return std::get<0>(info.param).Name + (std::get<1>(info.param) == ERole::File ? "_File" : "_Copy");
}

bool NeedsAnotherUser(const TLinkCase& c)
{
    for (const TEntry& e : c.Entries) {
        if (e.Nobody)
            return true;
    }
    return false;
}

class TSettingsSymlinkTest : public testing::TestWithParam<TParam> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_NO_FATAL_FAILURE(SetMode(FDir.path(), 0755));
        for (const char* folder : {"place", "own", "app"}) {
            ASSERT_TRUE(QDir(FDir.path()).mkdir(folder));
            ASSERT_NO_FATAL_FAILURE(SetMode(FDir.filePath(folder), 0755));
        }
        ASSERT_NO_FATAL_FAILURE(WriteBytes(FDir.filePath("app/relaydesk.ini"), kBefore));
    }

    QString PathOf(const std::string& path) const { return FDir.filePath(QString::fromStdString(path)); }

    void Make(const TEntry& e)
    {
        const QString path = PathOf(e.Path);
        const QByteArray name = QFile::encodeName(path);
        switch (e.Kind) {
        case EEntry::Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            ASSERT_NO_FATAL_FAILURE(SetMode(path, e.Mode));
            break;
        case EEntry::File:
            ASSERT_NO_FATAL_FAILURE(WriteBytes(path, kBefore));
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
            std::string what = QStringLiteral("uid %1 mode %2 ")
                                   .arg(st.st_uid)
                                   .arg(static_cast<unsigned>(st.st_mode), 0, 8)
                                   .toStdString();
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

TEST_P(TSettingsSymlinkTest, NothingButTheIntendedFileChanges)
{
    const auto& [c, role] = GetParam();
    if (NeedsAnotherUser(c) && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user (the user nobody)";
    for (const TEntry& e : c.Entries)
        ASSERT_NO_FATAL_FAILURE(Make(e));
    const QString settings = PathOf(kSettings);
    TIniFile ini = role == ERole::File ? TIniFile(settings) : TIniFile(PathOf("app/relaydesk.ini"), settings);
    if (role == ERole::File) {
        // Reading cannot harm: it goes through any link.
        EXPECT_EQ(ini.ReadString("s", "k", "none"), c.Readable ? "1" : "none");
    }
    std::map<std::string, std::string> before = Snapshot();

    const std::string message = WriteError(ini, "s", "k", "2");

    std::map<std::string, std::string> after = Snapshot();
    if (c.Written.empty()) {
        EXPECT_EQ(message, UnableToWrite(settings));
    } else {
        EXPECT_EQ(message, "");
        EXPECT_EQ(ReadBytes(PathOf(c.Written)), kAfter);
        EXPECT_EQ(ini.ReadString("s", "k", "none"), "2");
        if (before.count(c.Written)) {
            // The owner and the mode stay; only the bytes change.
            const std::string& was = before[c.Written];
            const std::string& is = after[c.Written];
            EXPECT_EQ(is.substr(0, is.size() - static_cast<size_t>(kAfter.size())),
                      was.substr(0, was.size() - static_cast<size_t>(kBefore.size())));
        }
        before.erase(c.Written);
        after.erase(c.Written);
    }
    EXPECT_EQ(after, before) << "something else than the intended file changed";
}

INSTANTIATE_TEST_SUITE_P(Settings, TSettingsSymlinkTest,
                         testing::Combine(testing::ValuesIn(LinkCases()),
                                          testing::Values(ERole::File, ERole::Copy)),
                         ParamName);

} // namespace
