// The first start of an installed panel: the user's copy names the language
// of the user's locale, so the window's first look is in words the user
// reads; a copy that is there already is left as it is.
#include "IniFile.h"
#include "MainFormFixture.h"
#include "Unprivileged.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>

#include <sys/stat.h>

namespace {

const QByteArray kShipped =
    "[chs]\nButtonOpen=打开设备\n[cht]\nButtonOpen=打開設備\n[eng]\nButtonOpen=Open\n";

struct TFirstStartCase {
    const char* Name;
    const char* Locale;  // LC_ALL while the window starts
    const char* Copy;    // the user's copy before the start; nullptr: none yet
    const char* Shown;   // ButtonOpen's text
    const char* CopyNow; // the copy after the start
};

class InstalledFirstStart : public MainFormFixture {
protected:
    void SetUp() override
    {
        SetMode(Dir.path(), 0755);
        ASSERT_TRUE(QDir(Dir.path()).mkpath(QStringLiteral("app")));
        ASSERT_TRUE(QDir(Dir.path()).mkpath(QStringLiteral("config/relaydesk")));
        WriteBytes(Shipped(), kShipped);
        SetMode(Dir.filePath(QStringLiteral("config")), 0777);
        SetMode(Dir.filePath(QStringLiteral("config/relaydesk")), 0777);
        // The program's folder, as installed: no one but root writes there.
        SetMode(Dir.filePath(QStringLiteral("app")), 0555);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Dir.filePath(QStringLiteral("config"))));
    }
    void TearDown() override
    {
        Form.reset();
        SetMode(Dir.filePath(QStringLiteral("app")), 0755);
        Restore("XDG_CONFIG_HOME", FConfigHome, FHadConfigHome);
        Restore("LC_ALL", FLcAll, FHadLcAll);
    }
    static void Restore(const char* variable, const QByteArray& value, bool had)
    {
        if (had)
            qputenv(variable, value);
        else
            qunsetenv(variable);
    }

    QString Shipped() const { return Dir.filePath(QStringLiteral("app/relaydesk.ini")); }
    QString Copy() const { return Dir.filePath(QStringLiteral("config/relaydesk/relaydesk.ini")); }

    const QByteArray FConfigHome = qgetenv("XDG_CONFIG_HOME");
    const bool FHadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const QByteArray FLcAll = qgetenv("LC_ALL");
    const bool FHadLcAll = qEnvironmentVariableIsSet("LC_ALL");
};

TEST_F(InstalledFirstStart, ShowsTheLocalesLanguageAndKeepsAnExistingCopy)
{
    const TFirstStartCase cases[] = {
        {"English locale", "en_US.UTF-8", nullptr, "Open", "eng"},
        {"Taiwan", "zh_TW.UTF-8", nullptr, "打開設備", "cht"},
        {"mainland", "zh_CN.UTF-8", nullptr, "打开设备", "chs"},
        // A copy without the key still means the designed texts.
        {"copy without a language", "en_US.UTF-8", "[eng]\nButtonOpen=Open\n", "打开设备", nullptr},
        {"copy with a language", "zh_CN.UTF-8", "[language]\nLanguage=eng\n[eng]\nButtonOpen=Open\n", "Open",
         "eng"},
    };
    for (const TFirstStartCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(Copy());
        if (c.Copy) {
            WriteBytes(Copy(), c.Copy);
            SetMode(Copy(), 0666);
        }
        qputenv("LC_ALL", c.Locale);
        QString shown;
        {
            AS_NOBODY_OR_SKIP(unprivileged);
            Form = std::make_unique<TMainForm>(Hid, Shipped(), &Monitor);
            shown = Find<QPushButton>("ButtonOpen")->text();
            Form.reset();
        }
        EXPECT_EQ(shown, QString::fromUtf8(c.Shown));
        EXPECT_EQ(ReadBytes(Shipped()), kShipped);
        if (c.Copy) {
            EXPECT_EQ(ReadBytes(Copy()), c.Copy) << "a copy that is there is never changed at start";
        }
        EXPECT_EQ(TIniFile(Copy()).ReadString(QStringLiteral("language"), QStringLiteral("Language"),
                                              QStringLiteral("<missing>")),
                  c.CopyNow ? QString::fromLatin1(c.CopyNow) : QStringLiteral("<missing>"));
    }
}

} // namespace
