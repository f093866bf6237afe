// Where the settings file lives: beside the executable, and overlaid by the
// user's own copy where the executable's folder refuses writes.

#include "SettingsLocation.h"
#include "AppConfigFolders.h"
#include "CaseName.h"
#include "IniFile.h"
#include "TestFiles.h"

#include "Unprivileged.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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

// An installed panel keeps its settings per user whoever runs it: root can
// write the package's folder, yet the package's file must stay as shipped.
// Installed is the panel's folder below an install prefix, links resolved;
// a build tree or an unpacked folder anywhere else is portable.
struct TInstalledCase {
    const char* Name;
    const char* Folder; // below the test's folder; made writable
    const char* Link;   // a link to Folder to look through; nullptr: none
    bool Installed;
};

const TInstalledCase kInstalledCases[] = {
    {"PackagesFolder", "usr/libexec/relaydesk", nullptr, true},
    {"LocalPrefix", "usr/local/libexec/relaydesk", nullptr, true},
    {"ThroughALink", "usr/libexec/relaydesk", "bin", true},
    {"OtherProgramBelowThePrefix", "usr/libexec/other", nullptr, false},
    {"PrefixItself", "usr", nullptr, false},
    {"DeeperBelowTheFolder", "usr/libexec/relaydesk/sub", nullptr, false},
    {"BuildTree", "src/relaydesk/build/app", nullptr, false},
    {"PrefixNamePrefix", "usrx/libexec/relaydesk", nullptr, false},
};

TEST_F(TConfigHomeFolders, InstalledFolderIsOverlaidEvenWhenWritable)
{
    const QStringList prefixes{FDir.filePath("usr"), FDir.filePath("usr/local")};
    for (const TInstalledCase& c : kInstalledCases) {
        ASSERT_TRUE(QDir().mkpath(FDir.filePath(QString::fromLatin1(c.Folder))));
        QString folder = FDir.filePath(QString::fromLatin1(c.Folder));
        if (c.Link) {
            const QString link = FDir.filePath(QString::fromLatin1(c.Link));
            QFile::remove(link);
            ASSERT_TRUE(QFile::link(folder, link));
            folder = link;
        }
        EXPECT_EQ(IsInstalledFolder(folder + QStringLiteral("/relaydesk.ini"), prefixes), c.Installed)
            << c.Name;
    }
    // A folder that is not there is nobody's install.
    EXPECT_FALSE(IsInstalledFolder(FDir.filePath("usr/libexec/gone/relaydesk.ini"), {FDir.filePath("gone")}));
    // The package's prefix and this build's are always looked at.
    EXPECT_TRUE(InstallPrefixes().contains(QStringLiteral("/usr")));
}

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

// ---------------------------------------------------------------------------
// The language of a first start

// The environment variables of the locale, set for the scope and put back
// after it; nullptr unsets one.
class TScopedLocale {
public:
    TScopedLocale(const char* lcAll, const char* lcMessages, const char* lang)
    {
        const char* values[] = {lcAll, lcMessages, lang};
        for (int i = 0; i < 3; ++i) {
            FSaved[i] = qgetenv(kVariables[i]);
            FHad[i] = qEnvironmentVariableIsSet(kVariables[i]);
            Set(kVariables[i], values[i], values[i] != nullptr);
        }
    }
    ~TScopedLocale()
    {
        for (int i = 0; i < 3; ++i)
            Set(kVariables[i], FSaved[i].constData(), FHad[i]);
    }
    TScopedLocale(const TScopedLocale&) = delete;
    TScopedLocale& operator=(const TScopedLocale&) = delete;

private:
    static void Set(const char* variable, const char* value, bool set)
    {
        if (set)
            qputenv(variable, value);
        else
            qunsetenv(variable);
    }
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    QByteArray FSaved[3];
    bool FHad[3] = {};
};

struct TLocaleCase {
    const char* Locale;
    const char* LangCode;
};

const TLocaleCase kLocaleCases[] = {
    {"zh_CN", "chs"},
    {"zh_CN.UTF-8", "chs"},
    {"zh_SG", "chs"},
    {"zh_SG.GBK", "chs"},
    {"zh_TW", "cht"},
    {"zh_TW.Big5", "cht"},
    {"zh_HK.UTF-8", "cht"},
    {"zh_MO", "cht"},
    {"zh-TW", "cht"},
    {"zh_Hant_TW", "cht"},
    {"zh_Hans_CN", "chs"},
    {"ZH_cn.utf8", "chs"},
    {"zh_CN@pinyin", "chs"},
    {"zh", "eng"},
    {"zh_US", "eng"},
    {"ja_JP.UTF-8", "eng"},
    {"en_US.UTF-8", "eng"},
    {"de_DE@euro", "eng"},
    {"C", "eng"},
    {"POSIX", "eng"},
    {"C.UTF-8", "eng"},
    {"", "eng"},
    {"cn_ZH", "eng"},
    {"zhx_CN", "eng"},
};

// The build's copy of the settings file: packaging/PlaceSettingsFile.cmake
// run as the build runs it, with the locale in LC_ALL. Empty when there is
// no cmake to run it.
class TPlacedSettings {
public:
    TPlacedSettings()
    {
        FCmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        FScript = QFileInfo(QStringLiteral(__FILE__)).absolutePath()
                  + QStringLiteral("/../../packaging/PlaceSettingsFile.cmake");
    }
    bool Available() const { return !FCmake.isEmpty() && QFileInfo::exists(FScript); }

    // Runs the script; false when it failed.
    bool Place(const QString& source, const QString& destination, const QString& locale) const
    {
        QProcess cmake;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LC_MESSAGES"));
        environment.remove(QStringLiteral("LANG"));
        environment.insert(QStringLiteral("LC_ALL"), locale);
        cmake.setProcessEnvironment(environment);
        cmake.start(FCmake, {QStringLiteral("-DSOURCE=") + source,
                             QStringLiteral("-DDESTINATION=") + destination, QStringLiteral("-P"), FScript});
        return cmake.waitForFinished(30000) && cmake.exitStatus() == QProcess::NormalExit
               && cmake.exitCode() == 0;
    }

private:
    QString FCmake;
    QString FScript;
};

#define PLACED_SETTINGS_OR_SKIP(placed)                                                                      \
    const TPlacedSettings placed;                                                                            \
    if (!(placed).Available())                                                                               \
    GTEST_SKIP() << "no cmake to run packaging/PlaceSettingsFile.cmake"

// The panel's table and the build's give every locale the same language.
TEST(FirstStartLanguage, LocaleNamesTheLanguageCode)
{
    for (const TLocaleCase& c : kLocaleCases)
        EXPECT_EQ(LangCodeForLocale(QString::fromLatin1(c.Locale)), c.LangCode) << c.Locale;
}

TEST(FirstStartLanguage, BuildPlacesTheFileWithTheSameLanguage)
{
    PLACED_SETTINGS_OR_SKIP(placed);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("shipped.ini"));
    const QByteArray shipped = "; texts\n[chs]\nButtonOK=确定\n[eng]\nButtonOK=OK\n";
    WriteBytes(source, shipped);
    int n = 0;
    for (const TLocaleCase& c : kLocaleCases) {
        SCOPED_TRACE(c.Locale);
        const QString placedFile = dir.filePath(QStringLiteral("placed%1.ini").arg(n++));
        ASSERT_TRUE(placed.Place(source, placedFile, QString::fromLatin1(c.Locale)));
        // The shipped bytes, then the language.
        const QByteArray bytes = ReadBytes(placedFile);
        EXPECT_TRUE(bytes.startsWith(shipped)) << bytes.constData();
        EXPECT_EQ(TIniFile(placedFile).ReadString("language", "Language", "<missing>"), c.LangCode);
        EXPECT_EQ(TIniFile(placedFile).ReadString("chs", "ButtonOK", "<missing>"), QStringLiteral("确定"));
    }
    EXPECT_EQ(ReadBytes(source), shipped);
    // Only the files placed: no part file left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), n + 1);
}

// A settings file already beside the executable (the language a run chose,
// or a link the user put there) is never replaced; a shipped file that
// names a language itself is placed as it is.
TEST(FirstStartLanguage, BuildKeepsWhatIsThere)
{
    PLACED_SETTINGS_OR_SKIP(placed);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("shipped.ini"));
    WriteBytes(source, "[eng]\nButtonOK=OK\n");

    const QString existing = dir.filePath(QStringLiteral("existing.ini"));
    const QByteArray chosen = "[eng]\nButtonOK=Okay\n[language]\nLanguage=cht\n";
    WriteBytes(existing, chosen);
    ASSERT_TRUE(placed.Place(source, existing, QStringLiteral("en_US.UTF-8")));
    EXPECT_EQ(ReadBytes(existing), chosen);

    const QString noLanguage = dir.filePath(QStringLiteral("nolanguage.ini"));
    WriteBytes(noLanguage, "[eng]\nButtonOK=OK\n");
    ASSERT_TRUE(placed.Place(source, noLanguage, QStringLiteral("zh_TW")));
    EXPECT_EQ(ReadBytes(noLanguage), "[eng]\nButtonOK=OK\n") << "a missing key stays missing";

    const QString link = dir.filePath(QStringLiteral("link.ini"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere.ini")), link));
    ASSERT_TRUE(placed.Place(source, link, QStringLiteral("zh_CN")));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nowhere.ini"))));

    const QString ownSection = dir.filePath(QStringLiteral("own.ini"));
    const QByteArray withLanguage = "[eng]\nButtonOK=OK\n[ LANGUAGE ]\nLanguage=\n";
    WriteBytes(source, withLanguage);
    ASSERT_TRUE(placed.Place(source, ownSection, QStringLiteral("zh_CN")));
    EXPECT_EQ(ReadBytes(ownSection), withLanguage);
}

struct TUserLocaleCase {
    const char* LcAll;
    const char* LcMessages;
    const char* Lang;
    const char* Expected;
};

TEST(FirstStartLanguage, UserLocaleFollowsThePosixOrder)
{
    const TUserLocaleCase cases[] = {
        {"zh_TW.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "zh_TW.UTF-8"},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8"},
        {"", "", "zh_HK", "zh_HK"}, // set but empty is unset
        {nullptr, nullptr, "en_GB.UTF-8", "en_GB.UTF-8"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const TUserLocaleCase& c : cases) {
        SCOPED_TRACE(c.Expected);
        const TScopedLocale locale(c.LcAll, c.LcMessages, c.Lang);
        EXPECT_EQ(UserLocaleName(), QString::fromLatin1(c.Expected));
    }
}

// An installed panel's first start makes the user's copy, naming the
// language; every file that is there already is left byte for byte, and so
// is a file the user can change (there is no copy to make).
struct TFirstStartCase {
    const char* Name;
    mode_t AppMode;      // the program's folder
    bool Makes;          // the start makes the copy
    const char* Shipped; // the file beside the executable; nullptr: none
    const char* Copy;    // the user's copy before the start; nullptr: none
};

void PrintTo(const TFirstStartCase& c, std::ostream* out)
{
    *out << c.Name;
}

const char* const kShippedTexts = "; texts\n[chs]\nButtonOK=确定\n[eng]\nButtonOK=OK\n";

const TFirstStartCase kFirstStartCases[] = {
    {"InstalledFirstStart", 0555, true, kShippedTexts, nullptr},
    {"InstalledWithoutShippedFile", 0555, true, nullptr, nullptr},
    {"InstalledCopyThere", 0555, false, kShippedTexts, "[language]\nLanguage=chs\n"},
    {"InstalledCopyWithoutLanguage", 0555, false, kShippedTexts, "[eng]\nButtonOK=OK\n"},
    {"InstalledEmptyCopy", 0555, false, kShippedTexts, ""},
    {"ShippedFileNamesALanguage", 0555, false, "[language]\nLanguage=\n[eng]\nButtonOK=OK\n", nullptr},
    {"WritableFolder", 0777, false, kShippedTexts, nullptr},
    {"WritableFolderWithoutFile", 0777, false, nullptr, nullptr},
};

class TFirstStartTest : public TConfigHomeFolders, public testing::WithParamInterface<TFirstStartCase> {};

TEST_P(TFirstStartTest, MakesOnlyTheMissingCopy)
{
    const TFirstStartCase& c = GetParam();
    const QString shipped = FDir.filePath("app/relaydesk.ini");
    if (c.Shipped)
        WriteBytes(shipped, c.Shipped);
    if (c.Copy) {
        ASSERT_TRUE(QDir().mkpath(FDir.filePath("config/relaydesk")));
        SetMode(FDir.filePath("config/relaydesk"), 0777);
        WriteBytes(PerUser(), c.Copy);
        SetMode(PerUser(), 0666);
    }
    SetMode(FDir.filePath("app"), c.AppMode);
    SetMode(FDir.filePath("config"), 0777);

    bool made = false;
    QString readsFrom;
    QString language;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        const TSettingsLocation location = SettingsLocationFor(shipped);
        TIniFile file(location.File, location.Overlay);
        made = StartPerUserCopy(file, QStringLiteral("cht"));
        readsFrom = file.FileName();
        language = file.ReadString("language", "Language", "<missing>");
        // A second start finds the copy and leaves it.
        TIniFile again(location.File, location.Overlay);
        EXPECT_FALSE(StartPerUserCopy(again, QStringLiteral("eng")));
    }

    EXPECT_EQ(made, c.Makes);
    EXPECT_EQ(ReadBytes(shipped), c.Shipped ? QByteArray(c.Shipped) : QByteArray("<unreadable>"));
    if (c.Makes) {
        EXPECT_EQ(readsFrom, PerUser());
        EXPECT_EQ(language, "cht");
        // The shipped bytes, then the language.
        EXPECT_TRUE(ReadBytes(PerUser()).startsWith(c.Shipped ? c.Shipped : ""))
            << ReadBytes(PerUser()).constData();
        EXPECT_EQ(TIniFile(PerUser()).ReadString("chs", "ButtonOK", "<missing>"),
                  c.Shipped ? QStringLiteral("确定") : QStringLiteral("<missing>"));
    } else if (c.Copy) {
        EXPECT_EQ(ReadBytes(PerUser()), c.Copy);
    } else {
        EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk")));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TFirstStartTest, testing::ValuesIn(kFirstStartCases), TCaseName());

// A copy that cannot be made (the configuration folder refuses writes) is
// the settings file's error, and nothing is left behind.
TEST_F(TConfigHomeFolders, FirstStartCopyRefusedLeavesNothing)
{
    const QString shipped = FDir.filePath("app/relaydesk.ini");
    WriteBytes(shipped, kShippedTexts);
    SetMode(FDir.filePath("app"), 0555);
    SetMode(FDir.filePath("config"), 0555);
    bool threw = false;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        const TSettingsLocation location = SettingsLocationFor(shipped);
        TIniFile file(location.File, location.Overlay);
        try {
            StartPerUserCopy(file, QStringLiteral("eng"));
        } catch (const EIniFileException&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(ReadBytes(shipped), kShippedTexts);
    EXPECT_EQ(QDir(FDir.filePath("config")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList());
}

} // namespace
