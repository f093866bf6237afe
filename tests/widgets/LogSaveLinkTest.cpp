// Saving the log to a path that is a symbolic link, or something else than a
// plain file, through the view as the user saves (Ctrl+S, the path, the
// error box): the save goes through a link only into a file and a folder of
// the user's own that no one else may change; anything else is refused with
// the reason in the view's texts, and no file anywhere is created or
// changed. The rules are the settings file's (SettingsSymlinkTest).
#include "FileTree.h"
#include "LogViewFixture.h"
#include "ModalWatcher.h"
#include "TestFiles.h"

#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kBefore = "the old file\n";
const QByteArray kLog = "line 0\nline 1\n";

// The path saved to in every case. The folders place/ (where it lies, the
// user's own, 0755) and own/ (likewise) are always there.
const char* const kSaved = "place/log.txt";

struct TSaveCase {
    std::string Name;
    std::vector<TEntry> Entries;
    // The file the save changes (or creates); empty: the save is refused
    // with Refusal, the reason shown.
    std::string Written;
    QString TLogViewTexts::*Refusal = nullptr;
};

void PrintTo(const TSaveCase& c, std::ostream* out)
{
    *out << c.Name;
}

// place/log.txt -> place/chain1 -> … -> own/target.txt, count links in all.
std::vector<TEntry> Chain(int count)
{
    std::vector<TEntry> entries = {File("own/target.txt")};
    for (TEntry& link : LinkChain(kSaved, count, "../own/target.txt"))
        entries.push_back(std::move(link));
    return entries;
}

const std::vector<TSaveCase>& SaveCases()
{
    using T = TLogViewTexts;
    static const std::vector<TSaveCase> cases = {
        // What a save has always done.
        {"PlainFile", {File(kSaved, 0640)}, kSaved},
        {"NewFile", {}, kSaved},
        {"FolderAtThePath", {Folder(kSaved, 0755)}, "", &T::RefusedNotAFile},

        // Links the user made to files of their own.
        {"LinkToOwnFile",
         {File("own/target.txt", 0600), Link(kSaved, "../own/target.txt")},
         "own/target.txt"},
        {"AbsoluteLinkToOwnFile",
         {File("own/target.txt"), Link(kSaved, "/own/target.txt")},
         "own/target.txt"},
        {"LinkToALink",
         {File("own/target.txt"), Link("own/hop.txt", "target.txt"), Link(kSaved, "../own/hop.txt")},
         "own/target.txt"},
        {"ChainOf40Links", Chain(40), "own/target.txt"},

        // Links that would have the save replace a file someone else controls.
        {"LinkToFileOfAnotherUser",
         {File("own/theirs.txt", 0644, true), Link(kSaved, "../own/theirs.txt")},
         "",
         &T::RefusedFileOfAnother},
        // Another user's file in their own folder, the link in a folder
        // everyone may write (as /tmp): the way another user could aim the
        // save at a file of theirs, or at one of root's.
        {"LinkInSharedFolderToFileInFolderOfAnotherUser",
         {Folder("theirs", 0755, true), File("theirs/victim.txt", 0644, true), Folder("shared", 01777),
          Link("shared/link.txt", "../theirs/victim.txt", true), Link(kSaved, "../shared/link.txt")},
         "",
         &T::RefusedLinkOfAnother},
        {"LinkToFileInFolderOfAnotherUser",
         {Folder("theirs", 0755, true), File("theirs/victim.txt", 0644, true),
          Link(kSaved, "../theirs/victim.txt")},
         "",
         &T::RefusedFolderOfAnother},
        {"LinkOfAnotherUser",
         {File("own/target.txt"), Link(kSaved, "../own/target.txt", true)},
         "",
         &T::RefusedLinkOfAnother},
        {"LinkToALinkOfAnotherUser",
         {File("own/target.txt"), Link("own/hop.txt", "target.txt", true), Link(kSaved, "../own/hop.txt")},
         "",
         &T::RefusedLinkOfAnother},
        {"TargetFolderOfAnotherUser",
         {Folder("theirs", 0755, true), File("theirs/target.txt"), Link(kSaved, "../theirs/target.txt")},
         "",
         &T::RefusedFolderOfAnother},
        {"TargetFolderWritableByOthers",
         {Folder("shared", 0777), File("shared/target.txt"), Link(kSaved, "../shared/target.txt")},
         "",
         &T::RefusedFolderOfAnother},
        {"TargetFolderWritableByGroup",
         {Folder("group", 0775), File("group/target.txt"), Link(kSaved, "../group/target.txt")},
         "",
         &T::RefusedFolderOfAnother},
        {"TargetInStickyFolder",
         {Folder("sticky", 01777), File("sticky/target.txt"), Link(kSaved, "../sticky/target.txt")},
         "",
         &T::RefusedFolderOfAnother},
        {"TargetWritableByGroup",
         {File("own/target.txt", 0664), Link(kSaved, "../own/target.txt")},
         "",
         &T::RefusedFileOfAnother},
        {"TargetWritableByOthers",
         {File("own/target.txt", 0666), Link(kSaved, "../own/target.txt")},
         "",
         &T::RefusedFileOfAnother},

        // Links that lead to no file: a new file is never made through one.
        {"DanglingLink", {Link(kSaved, "../own/missing.txt")}, "", &T::RefusedLinkToNothing},
        {"DanglingLinkIntoMissingFolder", {Link(kSaved, "../gone/target.txt")}, "", &T::RefusedLinkToNothing},
        {"LinkToAFolder", {Link(kSaved, "../own")}, "", &T::RefusedNotAFile},
        {"LinkIntoAFolderOfAnotherUserWithNoFile",
         {Folder("theirs", 0755, true), Link(kSaved, "../theirs/new.txt")},
         "",
         &T::RefusedLinkToNothing},
        {"LinkLoop", {Link(kSaved, "loop.txt"), Link("place/loop.txt", "log.txt")}, "", &T::RefusedLinkLoop},
        {"LinkToItself", {Link(kSaved, "log.txt")}, "", &T::RefusedLinkLoop},
        {"ChainOf41Links", Chain(41), "", &T::RefusedLinkLoop},
    };
    return cases;
}

std::string CaseName(const testing::TestParamInfo<TSaveCase>& info)
{
    return info.param.Name;
}

class LogSaveLink : public LogViewFixture, public testing::WithParamInterface<TSaveCase> {
public:
    void SetUp() override
    {
        LogViewFixture::SetUp();
        ASSERT_TRUE(FTree.IsValid());
        ASSERT_NO_FATAL_FAILURE(SetMode(FTree.Root(), 0755));
        for (const char* folder : {"place", "own"})
            ASSERT_NO_FATAL_FAILURE(FTree.Make(Folder(folder, 0755), {}));
        TLogView::FAskSavePath = [this](QWidget*, const QString&, const QString&, QString*) {
            return FTree.PathOf(kSaved);
        };
    }
    void TearDown() override { TLogView::FAskSavePath = nullptr; }

    TFileTree FTree;
};

TEST_P(LogSaveLink, NothingButTheIntendedFileChanges)
{
    const TSaveCase& c = GetParam();
    if (NeedsAnotherUser(c.Entries) && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user (the user nobody)";
    for (const TEntry& e : c.Entries)
        ASSERT_NO_FATAL_FAILURE(FTree.Make(e, kBefore));
    Fill(2);
    std::map<std::string, std::string> before = FTree.Snapshot();
    const std::string ownerAndMode = c.Written.empty() ? "" : FTree.OwnerAndMode(c.Written);

    // Ctrl+S, the path answered, and the end of the save.
    TModalWatcher watcher;
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    Key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(finished.first().at(1).toBool(), !c.Written.empty());
    // A failed save's error box opens as the save ends.
    for (int i = 0; i < 200 && c.Written.empty() && watcher.Messages.isEmpty(); ++i)
        QTest::qWait(10);

    std::map<std::string, std::string> after = FTree.Snapshot();
    if (c.Written.empty()) {
        const TLogViewTexts& texts = View.Texts();
        EXPECT_EQ(watcher.Messages.size(), 1);
        EXPECT_EQ(watcher.Messages.value(0),
                  texts.SaveFailed.arg(QDir::toNativeSeparators(FTree.PathOf(kSaved)), texts.*c.Refusal));
    } else {
        EXPECT_TRUE(watcher.Messages.isEmpty()) << watcher.Messages.join(u'\n').toStdString();
        EXPECT_EQ(ReadBytes(FTree.PathOf(c.Written)), kLog);
        if (before.count(c.Written)) {
            // The owner and the mode stay; only the bytes change.
            EXPECT_EQ(FTree.OwnerAndMode(c.Written), ownerAndMode);
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(ModeOf(FTree.PathOf(c.Written)), 0666u & ~mask);
        }
        before.erase(c.Written);
        after.erase(c.Written);
    }
    EXPECT_EQ(after, before) << "something else than the intended file changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSaveLink, testing::ValuesIn(SaveCases()), CaseName);

// The reasons are the view's texts, as the window sets them from the
// settings file: a refusal shows the text given, never a built-in one.
TEST_F(LogSaveLink, TheReasonIsTheViewsText)
{
    ASSERT_NO_FATAL_FAILURE(FTree.Make(Link(kSaved, "../own/missing.txt"), {}));
    TLogViewTexts texts;
    texts.SaveFailed = QStringLiteral("无法保存 %1：%2");
    texts.RefusedLinkToNothing = QStringLiteral("<b>指向</b>不存在的文件");
    View.SetTexts(texts);
    Fill(1);
    TModalWatcher watcher;
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    View.SaveLog();
    ASSERT_TRUE(finished.wait(20000));
    for (int i = 0; i < 200 && watcher.Messages.isEmpty(); ++i)
        QTest::qWait(10);
    ASSERT_EQ(watcher.Messages.size(), 1);
    EXPECT_EQ(watcher.Messages.first(), QStringLiteral("无法保存 %1：<b>指向</b>不存在的文件")
                                            .arg(QDir::toNativeSeparators(FTree.PathOf(kSaved))));
}

} // namespace
