// Where the settings file lives: beside the executable, and overlaid by the
// user's own copy where the executable's folder refuses writes.

#include "SettingsLocation.h"
#include "AppConfigFolders.h"
#include "CaseName.h"
#include "TestFiles.h"

#include "Unprivileged.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct TSettingsFileCase {
    const char* Executable;
    const char* Expected;
};

const TSettingsFileCase kSettingsFileCases[] = {
    {"/a/b/relaydesk", "/a/b/relaydesk.ini"}, {"/a/b/x.exe", "/a/b/x.ini"},
    {"/a/b.c/prog", "/a/b.c/prog.ini"},       {"/a/b/x.tar.gz", "/a/b/x.tar.ini"},
    {"/a/b/.hidden", "/a/b/.hidden.ini"},     {"relaydesk", "relaydesk.ini"},
};

TEST(SettingsFileForTest, ReplacesTheLastExtension)
{
    for (const TSettingsFileCase& c : kSettingsFileCases)
        EXPECT_EQ(SettingsFileFor(c.Executable), c.Expected) << c.Executable;
}

// ---------------------------------------------------------------------------
// The per-user copy

struct TLocationCase {
    const char* Name;
    mode_t AppMode; // 0: no folder app/
    bool Overlaid;
};

void PrintTo(const TLocationCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TLocationCase kLocationCases[] = {
    {"WritableFolder", 0777, false},
    {"ReadOnlyFolder", 0555, true},
    // A missing folder is no installed program's folder: its writes fail
    // as designed, with no copy to take them.
    {"MissingFolder", 0, false},
};

class TSettingsLocationTest : public TConfigHomeFolders, public testing::WithParamInterface<TLocationCase> {};

TEST_P(TSettingsLocationTest, OverlaidWhereTheFolderRefusesWrites)
{
    const TLocationCase& c = GetParam();
    if (c.AppMode == 0)
        ASSERT_TRUE(QDir(FDir.filePath("app")).removeRecursively());
    else
        SetMode(FDir.filePath("app"), c.AppMode);
    const QString file = FDir.filePath("app/relaydesk.ini");

    TSettingsLocation location;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        location = SettingsLocationFor(file);
    }
    EXPECT_EQ(location.File, file);
    EXPECT_EQ(location.Overlay, c.Overlaid ? PerUser() : QString());
    // Deciding makes nothing: the copy is made by the first write.
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
}

INSTANTIATE_TEST_SUITE_P(Settings, TSettingsLocationTest, testing::ValuesIn(kLocationCases), TCaseName());

// Without XDG_CONFIG_HOME the user's configuration folder is ~/.config.
TEST_F(TConfigHomeFolders, PerUserCopyDefaultsToTheHomeConfigFolder)
{
    const QByteArray savedHome = qgetenv("HOME");
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(FDir.filePath("home")));
    const QString copy = PerUserSettingsFile();
    if (hadHome)
        qputenv("HOME", savedHome);
    else
        qunsetenv("HOME");
    EXPECT_EQ(copy, FDir.filePath("home/.config/relaydesk/relaydesk.ini"));
}

} // namespace
