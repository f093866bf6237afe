// A settings path that is a symbolic link, or something else than a plain
// file: a write goes through a link only into a file and a folder of the
// user's own that no one else may change, and anything else is refused with
// no file anywhere created or changed. The same holds for the per-user copy.

#include "FileTree.h"
#include "IniFile.h"
#include "SettingsErrors.h"
#include "TestFiles.h"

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
    for (TEntry& link : LinkChain(kSettings, count, "../own/target.ini"))
        entries.push_back(std::move(link));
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

class TSettingsSymlinkTest : public testing::TestWithParam<TParam> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FTree.IsValid());
        ASSERT_NO_FATAL_FAILURE(SetMode(FTree.Root(), 0755));
        for (const char* folder : {"place", "own", "app"})
            ASSERT_NO_FATAL_FAILURE(FTree.Make(Folder(folder, 0755), {}));
        ASSERT_NO_FATAL_FAILURE(WriteBytes(PathOf("app/relaydesk.ini"), kBefore));
    }

    QString PathOf(const std::string& path) const { return FTree.PathOf(path); }

    TFileTree FTree;
};

TEST_P(TSettingsSymlinkTest, NothingButTheIntendedFileChanges)
{
    const auto& [c, role] = GetParam();
    if (NeedsAnotherUser(c.Entries) && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user (the user nobody)";
    for (const TEntry& e : c.Entries)
        ASSERT_NO_FATAL_FAILURE(FTree.Make(e, kBefore));
    const QString settings = PathOf(kSettings);
    TIniFile ini = role == ERole::File ? TIniFile(settings) : TIniFile(PathOf("app/relaydesk.ini"), settings);
    if (role == ERole::File) {
        // Reading cannot harm: it goes through any link.
        EXPECT_EQ(ini.ReadString("s", "k", "none"), c.Readable ? "1" : "none");
    }
    std::map<std::string, std::string> before = FTree.Snapshot();

    const std::string message = WriteError(ini, "s", "k", "2");

    std::map<std::string, std::string> after = FTree.Snapshot();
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
