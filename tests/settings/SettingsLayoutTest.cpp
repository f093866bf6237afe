// Where the language manager keeps its settings: in the file beside the
// executable where that folder can be written (a build tree, an unpacked
// folder), else in a per-user copy in the user's configuration folder (an
// installed program).

#include "AppConfigFolders.h"
#include "ResManager.h"
#include "SettingsErrors.h"
#include "TestFiles.h"

#include "Unprivileged.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/stat.h>

namespace {

const QByteArray kShipped = "; texts\n[eng]\nButtonOK=OK\n";

// The program's folder app/ with its settings file, and the user's
// configuration folder config/, which XDG_CONFIG_HOME names while the test
// runs.
class TSettingsLayoutTest : public TConfigHomeFolders {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TConfigHomeFolders::SetUp());
        // nobody makes its copy in here, too.
        SetMode(FDir.filePath("config"), 0777);
        WriteBytes(Shipped(), kShipped);
    }

    QString Shipped() const { return FDir.filePath("app/relaydesk.ini"); }
};

TEST_F(TSettingsLayoutTest, WritableFolderKeepsTheFileBesideTheExecutable)
{
    {
        TResManager manager(Shipped());
        manager.WriteValue("language", "Language", "eng");
        EXPECT_EQ(manager.SettingsFile(), Shipped());
        EXPECT_EQ(manager.ReadValue("language", "Language"), "eng");
    }
    EXPECT_EQ(ReadBytes(Shipped()), kShipped + "\n[language]\nLanguage=eng\n");
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

// The designed error where the folder can be written but the file cannot:
// no copy takes over.
TEST_F(TSettingsLayoutTest, ReadOnlyFileInWritableFolderIsRefused)
{
    SetMode(FDir.filePath("app"), 0777);
    SetMode(Shipped(), 0444);
    std::string message;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        TResManager manager(Shipped());
        message = ErrorOf([&] { manager.WriteValue("language", "Language", "eng"); });
        EXPECT_EQ(manager.SettingsFile(), Shipped());
    }
    EXPECT_EQ(message, UnableToWrite(Shipped()));
    EXPECT_EQ(ReadBytes(Shipped()), kShipped);
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

TEST_F(TSettingsLayoutTest, UnwritableFolderGetsAPerUserCopy)
{
    SetMode(FDir.filePath("app"), 0555);
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        {
            TResManager manager(Shipped());
            manager.LangCode = "eng";
            EXPECT_EQ(manager.SettingsFile(), Shipped());
            EXPECT_EQ(manager.GetString("ButtonOK", "none"), "OK");

            manager.WriteValue("language", "Language", "eng");
            EXPECT_EQ(manager.SettingsFile(), PerUser());
            EXPECT_EQ(manager.ReadValue("language", "Language"), "eng");
            EXPECT_EQ(manager.GetString("ButtonOK", "none"), "OK");
        }
        // The next start reads the user's choice from the copy.
        TResManager restarted(Shipped());
        EXPECT_EQ(restarted.SettingsFile(), PerUser());
        EXPECT_EQ(restarted.ReadValue("language", "Language"), "eng");
    }
    EXPECT_EQ(ReadBytes(Shipped()), kShipped);
    EXPECT_EQ(ReadBytes(PerUser()), kShipped + "\n[language]\nLanguage=eng\n");
}

TEST_F(TSettingsLayoutTest, CopyThatCannotBeWrittenEitherIsNamedInTheError)
{
    SetMode(FDir.filePath("app"), 0555);
    SetMode(FDir.filePath("config"), 0555);
    std::string message;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        TResManager manager(Shipped());
        message = ErrorOf([&] { manager.WriteValue("language", "Language", "eng"); });
        EXPECT_EQ(manager.SettingsFile(), Shipped());
    }
    EXPECT_EQ(message, UnableToWrite(PerUser()));
    EXPECT_EQ(ReadBytes(Shipped()), kShipped);
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

// The folder is looked at once, when the language manager is made: one that
// was writable then keeps the designed behaviour, even when it is read-only
// by the time of the write.
TEST_F(TSettingsLayoutTest, FolderIsCheckedWhenTheManagerIsMade)
{
    SetMode(FDir.filePath("app"), 0777);
    TResManager manager(Shipped());
    SetMode(FDir.filePath("app"), 0555);
    std::string message;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        message = ErrorOf([&] { manager.WriteValue("language", "Language", "eng"); });
    }
    EXPECT_EQ(message, UnableToWrite(Shipped()));
    EXPECT_EQ(ReadBytes(Shipped()), kShipped);
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

// A missing folder is no installed program's folder: the write fails as
// designed, and nothing appears in the configuration folder.
TEST_F(TSettingsLayoutTest, MissingFolderIsRefusedWithoutCopy)
{
    const QString missing = FDir.filePath("gone/relaydesk.ini");
    TResManager manager(missing);
    EXPECT_EQ(ErrorOf([&] { manager.WriteValue("language", "Language", "eng"); }), UnableToWrite(missing));
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

// Each manager owns its settings file object: two can live at once (the
// main window's and another), and each reads what the other wrote.
TEST_F(TSettingsLayoutTest, TwoManagersAtOnceSeeEachOthersWrites)
{
    TResManager first(Shipped());
    TResManager second(Shipped());
    EXPECT_EQ(first.ReadValue("language", "Language"), "");
    EXPECT_EQ(second.ReadValue("language", "Language"), "");
    first.WriteValue("language", "Language", "chs");
    EXPECT_EQ(second.ReadValue("language", "Language"), "chs");
    second.WriteValue("language", "Language", "eng");
    EXPECT_EQ(first.ReadValue("language", "Language"), "eng");
    EXPECT_EQ(ReadBytes(Shipped()), kShipped + "\n[language]\nLanguage=eng\n");
}

} // namespace
