// The settings file shipped with the panel: a text in every language for
// every component the translation reaches in the real windows, and nothing
// for components that are gone.

#include "About.h"
#include "CaseName.h"
#include "IniFile.h"
#include "MainFormFixture.h"
#include "Option.h"
#include "ResManager.h"
#include "StatusPanels.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QStatusBar>
#include <QToolButton>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Sets two sides against each other: what the windows show, gathered by TranslatableTexts through
// Qt's object tree, and what the shipped file says, read through TIniFile or by a plain split into
// lines. The fixture starts the panel on a writable copy of the file, while expected texts come
// from the shipped file itself, so a language written to the copy never alters what a test
// expects. A test that needs a language or no board must arrange that before Start(). Both dialogs
// are built on the running form and its ResManager, so they can be read only after the start.
const QString kShippedFile = QStringLiteral(RELAYDESK_SHIPPED_SETTINGS);
// Compared as a list with the sections in file order, so a section added, removed or moved in the
// file fails until this list agrees.
const QStringList kSections = {QStringLiteral("chs"), QStringLiteral("cht"), QStringLiteral("eng")};
// Texts that belong to no component, so walking the windows cannot find their keys. The list works
// both ways: a key here without a text in one of the languages is reported as missing, and a key
// in the file that is neither here, in kBoardKeys nor a component is reported as unknown. A new
// message therefore needs its key in one of these lists and in all three sections.
const QStringList kMessageKeys = {QStringLiteral("$OpenDeviceFailed"),
                                  QStringLiteral("$InitDeviceFailed"),
                                  QStringLiteral("$RelayState"),
                                  QStringLiteral("$OpenFailedReason"),
                                  QStringLiteral("$WriteFailedReason"),
                                  QStringLiteral("$ReasonPermissionDenied"),
                                  QStringLiteral("$ReasonNoDevice"),
                                  QStringLiteral("$ReasonDeviceGone"),
                                  QStringLiteral("$AccessHint"),
                                  QStringLiteral("$DeviceRemoved"),
                                  QStringLiteral("$DeviceArrived"),
                                  QStringLiteral("$CommandsShort"),
                                  QStringLiteral("$CommandsWritten"),
                                  QStringLiteral("$CommandsFailed"),
                                  QStringLiteral("$ChaseShort"),
                                  QStringLiteral("$ChaseRunning"),
                                  QStringLiteral("$ChaseStopped"),
                                  QStringLiteral("$LogCopy"),
                                  QStringLiteral("$LogSelectAll"),
                                  QStringLiteral("$LogShowTimes"),
                                  QStringLiteral("$LogSave"),
                                  QStringLiteral("$LogFind"),
                                  QStringLiteral("$LogFindPlaceholder"),
                                  QStringLiteral("$LogFindNext"),
                                  QStringLiteral("$LogFindPrevious"),
                                  QStringLiteral("$LogMatchCase"),
                                  QStringLiteral("$LogMatchOf"),
                                  QStringLiteral("$LogNoMatch"),
                                  QStringLiteral("$LogCloseFind"),
                                  QStringLiteral("$LogSaveTitle"),
                                  QStringLiteral("$LogTextFilter"),
                                  QStringLiteral("$LogCsvFilter"),
                                  QStringLiteral("$LogSaving"),
                                  QStringLiteral("$LogCancel"),
                                  QStringLiteral("$LogSaveFailed"),
                                  QStringLiteral("$LogRefusedLinkOfAnother"),
                                  QStringLiteral("$LogRefusedLinkToNothing"),
                                  QStringLiteral("$LogRefusedLinkLoop"),
                                  QStringLiteral("$LogRefusedNotAFile"),
                                  QStringLiteral("$LogRefusedFileOfAnother"),
                                  QStringLiteral("$LogRefusedFolderOfAnother"),
                                  QStringLiteral("$LogName"),
                                  QStringLiteral("$CommandsPanel"),
                                  QStringLiteral("$ChasePanel"),
                                  QStringLiteral("$LogSaved")};
// The open board's texts: its description, the relays it lacks, a command
// it did not carry out, its serial number.
const QStringList kBoardKeys = {QStringLiteral("$BoardKind"),         QStringLiteral("$BoardKindUnknown"),
                                QStringLiteral("$BoardSerial"),       QStringLiteral("$BoardNoSerial"),
                                QStringLiteral("$BoardPort"),         QStringLiteral("$BoardNoPort"),
                                QStringLiteral("$BoardRelays"),       QStringLiteral("$RelayNotOnBoard"),
                                QStringLiteral("$ReasonNotSwitched"), QStringLiteral("$ReadFailedReason"),
                                QStringLiteral("$SetSerialNumber"),   QStringLiteral("$SerialTitle"),
                                QStringLiteral("$SerialOld"),         QStringLiteral("$SerialNew"),
                                QStringLiteral("$SerialLength"),      QStringLiteral("$SerialNotAscii"),
                                QStringLiteral("$SerialConfirm"),     QStringLiteral("$SerialSet"),
                                QStringLiteral("$SerialNotSet"),      QStringLiteral("$SerialReportsOther"),
                                QStringLiteral("$SerialNotTaken"),    QStringLiteral("$SerialUnknown")};
// The device-path list is filled from the bus; a translation must never
// replace it.
const QString kDeviceList = QStringLiteral("ComboBox1");

// The text each kind of component takes from its translation, read back the
// way the user sees it. The kinds are the translation's: exact class names.
using TTextOf = std::function<QString(const QObject*)>;

// A bar with fewer than two panels is read by its current message, one with two or more by the
// text of its first panel.
QString StatusText(const QStatusBar* bar)
{
    return StatusPanelCount(bar) < 2 ? bar->currentMessage() : StatusPanelText(StatusPanel(bar, 0));
}

// Looked up by class name; a class that is not in the map is one the walk passes over. The map is
// built on the first call and lives on, so an iterator from one call can be compared with
// constEnd() from another.
const QMap<QString, TTextOf>& Kinds()
{
    // Each cast relies on the key being the object's exact class, so a wrong pairing here would be
    // undefined behaviour. A tool button is read by its tooltip, not its text. A combo box gives
    // its items joined by commas, the form its value has in the file, so three languages compare
    // as one string such as "Simplified Chinese,Traditional Chinese,English".
    static const QMap<QString, TTextOf> kinds = {
        {"QLabel", [](const QObject* o) { return static_cast<const QLabel*>(o)->text(); }},
        {"QAction", [](const QObject* o) { return static_cast<const QAction*>(o)->text(); }},
        {"QPushButton", [](const QObject* o) { return static_cast<const QAbstractButton*>(o)->text(); }},
        {"QToolButton", [](const QObject* o) { return static_cast<const QWidget*>(o)->toolTip(); }},
        {"QGroupBox", [](const QObject* o) { return static_cast<const QGroupBox*>(o)->title(); }},
        {"QCheckBox", [](const QObject* o) { return static_cast<const QAbstractButton*>(o)->text(); }},
        {"QStatusBar", [](const QObject* o) { return StatusText(static_cast<const QStatusBar*>(o)); }},
        {"QComboBox",
         [](const QObject* o) { return ItemTexts(static_cast<const QComboBox*>(o)).join(QLatin1Char(',')); }},
    };
    return kinds;
}

// The window's caption and every named component the translation reaches,
// under its key, with the text it shows now.
QMap<QString, QString> TranslatableTexts(const QWidget& window)
{
    // Keyed by object name: two components of one window with the same name leave a single entry,
    // that of the later one.
    QMap<QString, QString> texts;
    // findChildren does not return the window itself, so its caption is entered apart, under the
    // window's own object name.
    texts.insert(window.objectName(), window.windowTitle());
    for (const QObject* component : window.findChildren<QObject*>()) {
        // A component without a name has no key to be translated by, and the prefix qt_ marks
        // parts that Qt makes inside its own widgets.
        const QString name = component->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || name == kDeviceList)
            continue;
        // className() gives the object's own class, not a base: a subclass of QLabel with its own
        // Q_OBJECT is not found under "QLabel" and is left out.
        const auto kind = Kinds().constFind(QString::fromLatin1(component->metaObject()->className()));
        if (kind != Kinds().constEnd())
            texts.insert(name, (*kind)(component));
    }
    return texts;
}

// The keys of a section as written in the file, by a plain reading of it
// (sections and keys only, no profile rules beyond those).
QStringList KeysIn(const QString& fileName, const QString& section)
{
    QFile file(fileName);
    // An empty list stands for a file that cannot be opened; the caller expects keys in each
    // section, so this shows up as a failure there.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList keys;
    QString current;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        // Trimming also takes off the '\r' that a file with Windows line ends leaves after the
        // split at '\n'.
        const QString line = QString::fromUtf8(raw).trimmed();
        // For "[eng]" the closing bracket is at 4, so mid(1, 3) gives "eng". Headers are tested
        // first, so a line that starts with '[' and holds a ']' is never taken for a key, even
        // with a '=' in it.
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']')))
            current = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed();
        else if (current == section && line.contains(QLatin1Char('=')) && !line.startsWith(QLatin1Char(';')))
            keys.append(line.left(line.indexOf(QLatin1Char('='))).trimmed());
    }
    return keys;
}

// Keeps file order and repeats, so a section written twice is seen as well.
QStringList SectionsIn(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList sections;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']')))
            sections.append(line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed());
    }
    return sections;
}

// The main window and its two dialogs on a copy of the shipped file.
class ShippedSettings : public MainFormFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(kShippedFile)) << kShippedFile.toStdString();
        // QFile::copy does not overwrite: the assertion fails if a file is already at the
        // destination.
        ASSERT_TRUE(QFile::copy(kShippedFile, SettingsFile()));
        // The copy takes over the permissions of its source, and a shipped file may be read-only;
        // the tests that choose a language have to write to the copy.
        QFile::setPermissions(SettingsFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        AttachBoard();
    }

    // Starts the panel and returns what each window shows to the translation,
    // window by window.
    QList<QMap<QString, QString>> StartAndCollect()
    {
        Start();
        QList<QMap<QString, QString>> windows;
        // Read before the dialogs are built on the form: the walk takes in all descendants, so
        // parts of these two dialogs cannot get into the main window's map.
        windows.append(TranslatableTexts(*Form));
        const TOptionForm options(Form->ResManager.get(), Form.get());
        windows.append(TranslatableTexts(options));
        const TAboutForm about(Form->ResManager.get(), Form.get());
        windows.append(TranslatableTexts(about));
        return windows;
    }

    // Reads the shipped file, not the copy the panel runs on. The fallback "<missing>" tells an
    // absent key from one with an empty text.
    QString Shipped(const QString& section, const QString& key) const
    {
        return TIniFile(kShippedFile).ReadString(section, key, QStringLiteral("<missing>"));
    }
};

TEST_F(ShippedSettings, HoldsTheThreeLanguagesAndNoLanguageChoice)
{
    EXPECT_EQ(SectionsIn(kShippedFile), kSections);
    // The same absence asked through TIniFile, the reader the tests take their texts from, rather
    // than through the plain split into lines.
    EXPECT_EQ(Shipped(QStringLiteral("language"), QStringLiteral("Language")), "<missing>");
}

TEST_F(ShippedSettings, EveryComponentOfEveryWindowHasATextInEveryLanguage)
{
    const QList<QMap<QString, QString>> windows = StartAndCollect();
    ASSERT_EQ(windows.size(), 3);
    // The caption is always entered, so a size of 1 means that no component was found, and the
    // checks below would pass with next to nothing compared.
    for (const auto& window : windows)
        EXPECT_GT(window.size(), 1) << "a window without components: the walk found nothing";
    // Gathered over all languages and windows, so one failure lists every gap, as in
    // "cht/ButtonOpen".
    QStringList missing;
    for (const QString& section : kSections) {
        for (const auto& window : windows) {
            for (const QString& key : window.keys()) {
                const QString text = Shipped(section, key);
                if (text == "<missing>" || text.isEmpty())
                    missing.append(section + QLatin1Char('/') + key);
            }
        }
        for (const QString& key : kMessageKeys + kBoardKeys) {
            if (Shipped(section, key) == "<missing>" || Shipped(section, key).isEmpty())
                missing.append(section + QLatin1Char('/') + key);
        }
    }
    EXPECT_EQ(missing, QStringList());
}

// A key that names no component is the trace of a renamed one, whose new
// name then goes untranslated.
TEST_F(ShippedSettings, EveryKeyNamesAComponentOrAMessage)
{
    const QList<QMap<QString, QString>> windows = StartAndCollect();
    QStringList known = kMessageKeys + kBoardKeys;
    for (const auto& window : windows)
        known.append(window.keys());
    QStringList unknown;
    for (const QString& section : kSections) {
        const QStringList keys = KeysIn(kShippedFile, section);
        EXPECT_FALSE(keys.isEmpty()) << section.toStdString();
        for (const QString& key : keys) {
            if (!known.contains(key))
                unknown.append(section + QLatin1Char('/') + key);
            // Runs for each occurrence, so a key written twice in [eng] is listed two times as
            // "eng/<key> (twice)".
            if (keys.count(key) > 1)
                unknown.append(section + QLatin1Char('/') + key + QStringLiteral(" (twice)"));
        }
    }
    EXPECT_EQ(unknown, QStringList());
}

// The Options dialog maps positions in its list to language codes, so every
// translated list holds the three languages in the designed order.
TEST_F(ShippedSettings, LanguageListsNameTheThreeLanguagesInOrder)
{
    for (const QString& section : kSections) {
        // split keeps empty parts, so "A,B," counts as three items; the check on each item below
        // catches the empty one.
        const QStringList items =
            Shipped(section, QStringLiteral("ComboBoxLanguage")).split(QLatin1Char(','));
        ASSERT_EQ(items.size(), 3) << section.toStdString();
        for (const QString& item : items)
            EXPECT_FALSE(item.trimmed().isEmpty()) << section.toStdString();
    }
    // The order is checked by text for chs and eng; for cht only the number of items and that none
    // is blank.
    EXPECT_EQ(Shipped(QStringLiteral("chs"), QStringLiteral("ComboBoxLanguage")), "简体中文,繁体中文,英语");
    EXPECT_EQ(Shipped(QStringLiteral("eng"), QStringLiteral("ComboBoxLanguage")),
              "Simplified Chinese,Traditional Chinese,English");
}

// Without a language chosen, a fresh install shows the designed texts and
// logs the empty defaults, as with no settings file at all.
TEST_F(ShippedSettings, WithoutALanguageChoiceTheWindowsKeepTheirDesignedTexts)
{
    const QList<QMap<QString, QString>> shipped = StartAndCollect();
    const QStringList shippedLog = LogLines();
    // The first panel has to be gone before its settings file is removed and a second one starts;
    // its texts and log were taken above for that reason.
    Form.reset();
    ASSERT_TRUE(QFile::remove(SettingsFile()));
    const QList<QMap<QString, QString>> designed = StartAndCollect();
    // Compares window by window both the names and the texts, so a component present in only one
    // of the two starts fails too.
    EXPECT_EQ(shipped, designed);
    EXPECT_EQ(shippedLog, LogLines());
}

TEST_F(ShippedSettings, WithEnglishChosenEveryTextIsTheEnglishOneAfterStart)
{
    // Adds the choice to the copy, which has no [language] section yet. It must be there before
    // the start, as the texts are collected right after it.
    TIniFile(SettingsFile())
        .WriteString(QStringLiteral("language"), QStringLiteral("Language"), QStringLiteral("eng"));
    const QList<QMap<QString, QString>> windows = StartAndCollect();
    for (const auto& window : windows) {
        for (auto text = window.constBegin(); text != window.constEnd(); ++text)
            EXPECT_EQ(text.value(), Shipped(QStringLiteral("eng"), text.key())) << text.key().toStdString();
    }
    // The device-path list keeps the devices found.
    EXPECT_EQ(Find<QComboBox>("ComboBox1")->count(), 1);
    // TranslatableTexts leaves this list out, so the loop above says nothing about it.
    EXPECT_EQ(Find<QComboBox>("ComboBox1")->itemText(0), "/dev/hidraw0");
}

// Log is the complete log, not a part of it: one line more or less fails the case.
struct TMessageCase {
    const char* Name;
    const char* LangCode;
    bool Board;
    QStringList Log; // after the start and a click on CheckBox5
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure would show the case as raw bytes.
void PrintTo(const TMessageCase& c, std::ostream* out)
{
    *out << c.Name;
}

// With a board the start must log nothing, which leaves the state line of the click alone. Without
// one, two lines are expected.
const TMessageCase kMessageCases[] = {
    {"EnglishStateLine", "eng", true, {"Relay[5]: 1"}},
    {"SimplifiedStateLine", "chs", true, {"继电器[5]: 1"}},
    {"TraditionalStateLine", "cht", true, {"繼電器[5]: 1"}},
    {"EnglishWithoutBoard", "eng", false, {"Failed to open the device", "No device is open"}},
    {"SimplifiedWithoutBoard", "chs", false, {"打开设备失败", "设备未打开"}},
    {"TraditionalWithoutBoard", "cht", false, {"打開設備失敗", "設備未打開"}},
};

class ShippedMessages : public ShippedSettings, public testing::WithParamInterface<TMessageCase> {};

TEST_P(ShippedMessages, LogLinesUseTheChosenLanguage)
{
    const TMessageCase& c = GetParam();
    // SetUp has already attached a board, so a case without one takes it away again before the
    // panel starts.
    if (!c.Board)
        Hid.Devices.clear();
    TIniFile(SettingsFile())
        .WriteString(QStringLiteral("language"), QStringLiteral("Language"), QString::fromLatin1(c.LangCode));
    Start();
    Click(Relay(5));
    EXPECT_EQ(LogLines(), c.Log);
}

INSTANTIATE_TEST_SUITE_P(Lang, ShippedMessages, testing::ValuesIn(kMessageCases), TCaseName());

// The lines of a board unplugged and plugged in again, in each language:
// the shipped texts keep the blank before the path.
TEST_F(ShippedSettings, ReplugLinesUseTheChosenLanguage)
{
    struct TCase {
        const char* LangCode;
        QStringList Lines;
    };
    const TCase cases[] = {
        {"eng", {"Device removed: /dev/hidraw0", "Device back, opened again: /dev/hidraw4"}},
        {"chs", {"设备已拔出：/dev/hidraw0", "设备已重新连接：/dev/hidraw4"}},
        {"cht", {"裝置已拔出：/dev/hidraw0", "裝置已重新連接：/dev/hidraw4"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.LangCode);
        // SetUp runs once for all three rounds, so each round renews the fake, attaches the board
        // again and overwrites the language the round before left in the copy.
        Hid = TFakeHidApi();
        Monitor.ReadEvents();
        AttachBoard();
        TIniFile(SettingsFile())
            .WriteString(QStringLiteral("language"), QStringLiteral("Language"),
                         QString::fromLatin1(c.LangCode));
        Start();
        // Whatever the start itself logged is left out of the comparison by counting from here.
        const qsizetype before = LogLines().size();
        Unplug("/dev/hidraw0");
        // The board returns under another path than it left, so the second line shows whether the
        // new path is the one logged.
        Plug(TFakeDeviceMonitor::Board("/dev/hidraw4", "1-1"));
        // The lines are waited for, not expected at once. A timeout does not end the test: the
        // comparison below still shows which lines came, and the clean-up for the next round still
        // runs.
        EXPECT_TRUE(WaitFor("the removal's and the return's log lines",
                            [&] { return LogLines().size() >= before + 2; }));
        EXPECT_EQ(LogLines().mid(before), c.Lines);
        Form->close();
        Form.reset();
        // Takes the returned board out again, so that the next language does not begin with it
        // still plugged in.
        Monitor.Remove("/dev/hidraw4");
    }
}

} // namespace
