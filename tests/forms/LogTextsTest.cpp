// The log in the main window: its own texts in the chosen language, the
// "Show times" choice kept in the settings file, and the window-wide keys
// that find in and save the log.
#include "ContextMenu.h"
#include "IniFile.h"
#include "MainFormFixture.h"
#include "ModalWatcher.h"
#include "StatusPanels.h"
#include "TestFiles.h"
#include "WaitFor.h"
#include "log/LogFindBar.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>

namespace {

// Every text of the log under its key in the shipped file.
struct TLogKey {
    QString TLogViewTexts::*Field;
    const char* Key;
};

const TLogKey kLogKeys[] = {
    {&TLogViewTexts::Copy, "$LogCopy"},
    {&TLogViewTexts::SelectAll, "$LogSelectAll"},
    {&TLogViewTexts::ShowTimes, "$LogShowTimes"},
    {&TLogViewTexts::SaveLog, "$LogSave"},
    {&TLogViewTexts::Find, "$LogFind"},
    {&TLogViewTexts::FindPlaceholder, "$LogFindPlaceholder"},
    {&TLogViewTexts::FindNext, "$LogFindNext"},
    {&TLogViewTexts::FindPrevious, "$LogFindPrevious"},
    {&TLogViewTexts::MatchCase, "$LogMatchCase"},
    {&TLogViewTexts::MatchOf, "$LogMatchOf"},
    {&TLogViewTexts::NoMatch, "$LogNoMatch"},
    {&TLogViewTexts::CloseFind, "$LogCloseFind"},
    {&TLogViewTexts::SaveTitle, "$LogSaveTitle"},
    {&TLogViewTexts::TextFilter, "$LogTextFilter"},
    {&TLogViewTexts::CsvFilter, "$LogCsvFilter"},
    {&TLogViewTexts::Saving, "$LogSaving"},
    {&TLogViewTexts::Cancel, "$LogCancel"},
    {&TLogViewTexts::SaveFailed, "$LogSaveFailed"},
    {&TLogViewTexts::RefusedLinkOfAnother, "$LogRefusedLinkOfAnother"},
    {&TLogViewTexts::RefusedLinkToNothing, "$LogRefusedLinkToNothing"},
    {&TLogViewTexts::RefusedLinkLoop, "$LogRefusedLinkLoop"},
    {&TLogViewTexts::RefusedNotAFile, "$LogRefusedNotAFile"},
    {&TLogViewTexts::RefusedFileOfAnother, "$LogRefusedFileOfAnother"},
    {&TLogViewTexts::RefusedFolderOfAnother, "$LogRefusedFolderOfAnother"},
};

class MainWindowLog : public MainFormFixture {
protected:
    TLogView* Log() const { return Find<TLogView>("RichEdit1"); }
    QString Shipped(const char* section, const char* key) const
    {
        return TIniFile(QStringLiteral(RELAYDESK_SHIPPED_SETTINGS))
            .ReadString(QString::fromLatin1(section), QString::fromLatin1(key), QStringLiteral("<missing>"));
    }
    // The shipped file as the settings file, with langCode chosen (empty:
    // none).
    void UseShipped(const QByteArray& langCode)
    {
        QByteArray bytes = ReadBytes(QStringLiteral(RELAYDESK_SHIPPED_SETTINGS));
        if (!langCode.isEmpty())
            bytes += "\n[language]\nLanguage=" + langCode + "\n";
        WriteSettings(bytes);
    }
    QString ShowTimesSetting(const char* section = "log") const
    {
        return TIniFile(SettingsFile())
            .ReadString(QString::fromLatin1(section), QStringLiteral("ShowTimes"),
                        QStringLiteral("<missing>"));
    }
    // The log's context menu, opened by a right click as the window system
    // sends it.
    QMenu* OpenContextMenu()
    {
        return OpenContextMenuOf(Log()->viewport(), QPoint(10, 5), "the log's context menu");
    }
    void ToggleShowTimes()
    {
        QMenu* menu = OpenContextMenu();
        ASSERT_NE(menu, nullptr);
        QAction* showTimes = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == Log()->Texts().ShowTimes)
                showTimes = action;
        }
        ASSERT_NE(showTimes, nullptr);
        showTimes->trigger();
        menu->close();
    }
};

// The log's texts come from the chosen language's section; without a
// language (the designed empty code) they are the designed Simplified
// Chinese ones, which are also what the shipped file holds for chs.
TEST_F(MainWindowLog, TextsAreTheChosenLanguages)
{
    for (const char* section : {"chs", "cht", "eng", ""}) {
        SCOPED_TRACE(section);
        UseShipped(section);
        Start();
        const TLogViewTexts& texts = Log()->Texts();
        const char* expected = *section ? section : "chs";
        for (const TLogKey& key : kLogKeys) {
            EXPECT_EQ(texts.*key.Field, Shipped(expected, key.Key)) << key.Key;
            EXPECT_FALSE((texts.*key.Field).isEmpty()) << key.Key;
        }
        Form->close();
    }
    // A file without the texts: the designed ones are the shipped chs ones.
    WriteSettings("[language]\nLanguage=chs\n");
    Start();
    for (const TLogKey& key : kLogKeys)
        EXPECT_EQ(Log()->Texts().*key.Field, Shipped("chs", key.Key)) << key.Key;
}

// The status bar's counters likewise: the designed texts are the shipped
// chs ones, and each language has its own.
TEST_F(MainWindowLog, CounterTextsAreTheChosenLanguages)
{
    QStringList shownBy;
    for (const char* section : {"", "chs", "cht", "eng"}) {
        SCOPED_TRACE(section);
        Hid.Devices.clear();
        if (*section)
            UseShipped(section);
        else
            WriteSettings("");
        AttachBoard();
        Start();
        Click(Relay(1));
        QLabel* panel = StatusPanel(Find<QStatusBar>("MainStatusBar"), 1);
        EXPECT_TRUE(WaitFor("the counters' repaint", [panel] { return !panel->text().isEmpty(); }));
        shownBy.append(panel->text() + u'|' + panel->toolTip());
        Form->close();
    }
    EXPECT_EQ(shownBy[0], shownBy[1]) << "the designed texts differ from the shipped chs ones";
    EXPECT_NE(shownBy[1], shownBy[2]);
    EXPECT_NE(shownBy[1], shownBy[3]);
    EXPECT_EQ(shownBy[3], QStringLiteral("Written 1 · failed 0|Relay commands written: 1\n"
                                         "Relay commands failed: 0 (write failed: 0, no device open: 0)"));
}

// A language chosen in the Options dialog reaches the log's lines at once;
// what the window shows of its own (the counters, the reason of a failure,
// the log's menu and find bar) waits for the next start, as the captions do.
TEST_F(MainWindowLog, TheWindowsOwnTextsChangeAtTheNextStartAsTheCaptions)
{
    UseShipped("chs");
    AttachBoard();
    Start();
    QLabel* panel = StatusPanel(Find<QStatusBar>("MainStatusBar"), 1);
    TModalWatcher watcher;
    ClickAndAnswer(watcher, "SpeedButtonOption", [](QDialog& dialog) {
        dialog.findChild<QComboBox*>(QStringLiteral("ComboBoxLanguage"))->setCurrentIndex(2);
        Press(dialog, "ButtonOK");
    });
    Click(Relay(1));
    EXPECT_TRUE(WaitFor("the counters' repaint", [panel] { return !panel->text().isEmpty(); }));
    const QString chsCounts = Shipped("chs", "$CommandsShort");
    EXPECT_EQ(panel->text(), chsCounts.arg(1).arg(0)) << "the counters stay in the start's language";
    EXPECT_EQ(LogLines().last(), Shipped("eng", "$RelayState") + QStringLiteral("1]: 1"))
        << "the log's lines follow at once";
    EXPECT_EQ(Log()->Texts().Copy, Shipped("chs", "$LogCopy"));
    EXPECT_EQ(Log()->Texts().MatchOf, Shipped("chs", "$LogMatchOf"));
    // A failure after the change: the designed line in the new language, its
    // reason in the status bar in the window's.
    Hid.Devices.clear();
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(LogLines().last(), Shipped("eng", "$OpenDeviceFailed"));
    EXPECT_TRUE(StatusPanelText(panel).startsWith(Shipped("chs", "$OpenFailedReason").section(u'%', 0, 0)))
        << StatusPanelText(panel).toStdString();

    // The next start shows them all in the chosen language.
    Form->close();
    AttachBoard();
    Start();
    EXPECT_EQ(Log()->Texts().Copy, Shipped("eng", "$LogCopy"));
    Click(Relay(1));
    EXPECT_TRUE(WaitFor("the counters' repaint", [this] {
        return StatusPanel(Find<QStatusBar>("MainStatusBar"), 1)->text()
               == Shipped("eng", "$CommandsShort").arg(1).arg(0);
    }));
}

// "Show times" is read from [log] at start; [language] holds the language
// alone, so a ShowTimes there means nothing.
TEST_F(MainWindowLog, ShowTimesIsReadFromItsOwnSection)
{
    struct TCase {
        const char* Settings;
        bool Shown;
    };
    const TCase cases[] = {
        {"[log]\nShowTimes=1\n", true},
        {"[log]\nShowTimes=0\n", false},
        {"[log]\n", false},
        {"", false},
        {"[language]\nShowTimes=1\n", false},
        {"[log]\nShowTimes=yes\n", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Settings);
        WriteSettings(c.Settings);
        Start();
        EXPECT_EQ(Log()->ShowTimes(), c.Shown);
        Form->close();
    }
}

TEST_F(MainWindowLog, ShowTimesChosenInTheMenuIsKeptForTheNextStart)
{
    WriteSettings("[language]\nLanguage=eng\n");
    Start();
    Form->show();
    ASSERT_NO_FATAL_FAILURE(ToggleShowTimes());
    EXPECT_TRUE(Log()->ShowTimes());
    EXPECT_EQ(ShowTimesSetting(), "1");
    EXPECT_EQ(ShowTimesSetting("language"), "<missing>");
    EXPECT_EQ(TIniFile(SettingsFile()).ReadString("language", "Language", "<missing>"), "eng");

    Form->close();
    Start();
    EXPECT_TRUE(Log()->ShowTimes());
    Form->show();
    ASSERT_NO_FATAL_FAILURE(ToggleShowTimes());
    EXPECT_FALSE(Log()->ShowTimes());
    EXPECT_EQ(ShowTimesSetting(), "0");
    Form->close();
    Start();
    EXPECT_FALSE(Log()->ShowTimes());
}

// A choice that cannot be written is the settings file's error box; the
// times stay as the user set them for this run.
TEST_F(MainWindowLog, ShowTimesThatCannotBeKeptIsReported)
{
    // A folder where the settings file belongs: every write is refused.
    ASSERT_TRUE(QDir().mkpath(SettingsFile()));
    Start();
    Form->show();
    TModalWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(ToggleShowTimes());
    ASSERT_TRUE(WaitFor("the settings file's error box", [&watcher] { return !watcher.Messages.isEmpty(); }));
    ASSERT_EQ(watcher.Messages.size(), 1);
    EXPECT_TRUE(watcher.Messages[0].contains(SettingsFile())) << watcher.Messages[0].toStdString();
    EXPECT_TRUE(Log()->ShowTimes());
}

// Saving the log through the window: the status bar says where it went, and
// the next save's dialog starts in that folder, this run and the next.
class MainWindowSave : public MainWindowLog {
protected:
    void TearDown() override { TLogView::FAskSavePath = nullptr; }
    QStatusBar* Bar() const { return Find<QStatusBar>("MainStatusBar"); }
    QString FolderSetting() const
    {
        return TIniFile(SettingsFile()).ReadString("log", "SaveFolder", QStringLiteral("<missing>"));
    }
    // Saves the log to path as the user would pick it, and waits for the end.
    void SaveTo(const QString& path)
    {
        TLogView::FAskSavePath = [path](QWidget*, const QString&, const QString&, QString*) { return path; };
        QSignalSpy finished(Log(), &TLogView::SaveFinished);
        Log()->SaveLog();
        ASSERT_TRUE(WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }));
    }
};

TEST_F(MainWindowSave, SaysWhereTheLogWentAndStartsTheNextDialogThere)
{
    UseShipped("eng");
    Start();
    Form->show();
    const QString folder = Dir.filePath(QStringLiteral("records"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/run.txt");
    ASSERT_NO_FATAL_FAILURE(SaveTo(path));
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(Bar()->currentMessage(), Shipped("eng", "$LogSaved").arg(QDir::toNativeSeparators(path)));
    EXPECT_EQ(FolderSetting(), folder);
    // The panels are back after the message's time; meanwhile they are kept.
    EXPECT_EQ(StatusPanel(Bar(), 0)->isVisible(), false);
    Bar()->clearMessage();
    EXPECT_TRUE(StatusPanel(Bar(), 0)->isVisible());

    // The next start: the dialog (the real one) opens in that folder.
    Form->close();
    Start();
    Form->show();
    EXPECT_EQ(Log()->SaveStartPath(), folder);
    TLogView::FAskSavePath = nullptr;
    Log()->SaveLog();
    auto* dialog = Log()->findChild<QFileDialog*>(QStringLiteral("SaveLogDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QFileInfo(dialog->directory().absolutePath()).canonicalFilePath(),
              QFileInfo(folder).canonicalFilePath());
    dialog->reject();
}

// A path too long for the bar loses its middle: the message's start and the
// file's name stay, on the bar's one line.
TEST_F(MainWindowSave, ALongPathLosesItsMiddle)
{
    UseShipped("eng");
    Start();
    Form->show();
    QString folder = Dir.path();
    for (int i = 0; i < 6; ++i)
        folder += QStringLiteral("/a-rather-long-folder-name-%1").arg(i);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_NO_FATAL_FAILURE(SaveTo(folder + QStringLiteral("/end.csv")));
    const QString message = Bar()->currentMessage();
    EXPECT_TRUE(message.startsWith(Shipped("eng", "$LogSaved").section(u'%', 0, 0))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("end.csv"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QChar(0x2026))) << message.toStdString();
    EXPECT_LE(Bar()->fontMetrics().horizontalAdvance(message), Bar()->width());
}

// A save that failed says nothing in the bar and keeps the folder as it
// was; a folder the settings file cannot hold (a line break in its name) is
// the dialog's start for this run only, with no error.
TEST_F(MainWindowSave, OnlyASaveThatWorkedIsToldAndKept)
{
    WriteSettings("[log]\nSaveFolder=/kept\n");
    Start();
    Form->show();
    TModalWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(SaveTo(Dir.filePath(QStringLiteral("missing/folder/run.txt"))));
    ASSERT_TRUE(WaitFor("the save's error box", [&watcher] { return !watcher.Messages.isEmpty(); }));
    EXPECT_EQ(Bar()->currentMessage(), QString());
    EXPECT_EQ(FolderSetting(), "/kept");

    watcher.Messages.clear();
    const QString odd = Dir.filePath(QStringLiteral("line\nbreak"));
    ASSERT_TRUE(QDir().mkpath(odd));
    ASSERT_NO_FATAL_FAILURE(SaveTo(odd + QStringLiteral("/run.txt")));
    EXPECT_TRUE(QFileInfo::exists(odd + QStringLiteral("/run.txt")));
    EXPECT_FALSE(Bar()->currentMessage().isEmpty());
    EXPECT_EQ(FolderSetting(), "/kept");
    EXPECT_EQ(Log()->SaveStartPath(), odd + QStringLiteral("/run.txt"));
    QTest::qWait(0);
    EXPECT_TRUE(watcher.Messages.isEmpty()) << watcher.Messages.join(", ").toStdString();
}

// In the main window the find bar opens between the log's frame and the
// status bar, over neither; closed, the log is as designed again.
TEST_F(MainWindowLog, TheFindBarOpensBetweenTheLogAndTheStatusBar)
{
    Start();
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), kEventGuardMs));
    const QRect designed(0, 272, 624, 151);
    ASSERT_EQ(Log()->geometry(), designed);
    Log()->OpenFindBar();
    const QWidget* bar = Log()->FindBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->parentWidget(), Form.get());
    EXPECT_EQ(bar->geometry().top(), Log()->geometry().bottom() + 1);
    EXPECT_EQ(bar->geometry().bottom(), designed.bottom());
    EXPECT_FALSE(bar->geometry().intersects(Find<QStatusBar>("MainStatusBar")->geometry()));
    EXPECT_FALSE(bar->geometry().intersects(Find<QWidget>("GroupBox1")->geometry()));
    Log()->CloseFindBar();
    EXPECT_EQ(Log()->geometry(), designed);
}

// Ctrl+F and Ctrl+S work wherever the focus is in the window, not only in
// the log.
TEST_F(MainWindowLog, FindAndSaveKeysWorkAnywhereInTheWindow)
{
    AttachBoard();
    Start();
    Form->show();
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get(), kEventGuardMs));
    int asked = 0;
    const TLogView::TAskSavePath saved = TLogView::FAskSavePath;
    TLogView::FAskSavePath = [&asked](QWidget*, const QString&, const QString&, QString*) {
        ++asked;
        return QString(); // cancelled
    };
    for (const char* focus : {"CheckBox1", "EditVID", "RichEdit1"}) {
        SCOPED_TRACE(focus);
        if (Log()->FindBarOpen())
            Log()->CloseFindBar();
        QWidget* widget = Find<QWidget>(focus);
        widget->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
        EXPECT_TRUE(Log()->FindBarOpen());
        const int before = asked;
        widget->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
        EXPECT_TRUE(WaitFor("the save to ask for a file", [&] { return asked != before; }));
        EXPECT_EQ(asked, before + 1);
    }
    TLogView::FAskSavePath = saved;
}

} // namespace
