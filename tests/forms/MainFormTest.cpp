/*
 * Drives the main window against a scripted HID library and checks what reaches that library, the
 * log, the status bar and the error boxes. The scene has to be set before Start, because the start
 * itself lists the devices and tries to open the default ids; errors meant for a later click are
 * set after it. Hid records calls and writes in order, so comparing a whole list also proves that
 * nothing extra was sent. Without a settings file the log's device and relay texts are empty,
 * which is why some tests expect an empty line or a bare "7]: 1".
 */
#include "MainFormFixture.h"
#include "ModalWatcher.h"
#include "ResManager.h"
#include "ShownText.h"
#include "StatusPanels.h"

#include <cerrno>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <QLabel>
#include <QStatusBar>
#include <QToolButton>

namespace {

// The relay text is just the opening of a log line: the window adds the number and state, so
// "继电器[" with relay 5 ticked becomes "继电器[5]: 1".
const QByteArray kChsMessages = "[language]\nLanguage=chs\n[chs]\n"
                                "$OpenDeviceFailed=打开设备失败\n"
                                "$InitDeviceFailed=设备未打开\n"
                                "$RelayState=继电器[\n";

using MainWindowStart = MainFormFixture;

TEST_F(MainWindowStart, StartsLibraryListsDevicesAndOpensTheDefaultIds)
{
    AttachBoard();
    // A second device with other ids must be listed but not opened at start.
    Hid.AddDevice("/dev/hidraw1", 0x046d, 0xc52b);
    Start();
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "enumerate 0000 0000", "open 5131 2007"}));
    auto* paths = Find<QComboBox>("ComboBox1");
    ASSERT_EQ(paths->count(), 2);
    EXPECT_EQ(paths->itemText(0), "/dev/hidraw0");
    EXPECT_EQ(paths->itemText(1), "/dev/hidraw1");
    // Nothing is preselected in the list: the start opens by the ids, while a chosen path would
    // take precedence over them when the button is clicked.
    EXPECT_EQ(paths->currentIndex(), -1);
    EXPECT_EQ(paths->currentText(), "");
    // A successful open writes nothing.
    EXPECT_TRUE(LogLines().isEmpty());
}

// The failed open logs a text that has no value without a settings file. The expected list
// therefore holds one empty string, which is not the same as an empty log.
TEST_F(MainWindowStart, WithoutBoardOrSettingsLogsOneEmptyLine)
{
    Start();
    EXPECT_EQ(LogLines(), QStringList{QString()});
    // The file is never created at start.
    EXPECT_FALSE(QFile::exists(SettingsFile()));
}

TEST_F(MainWindowStart, ShowsTheDesignedWindow)
{
    Start();
    EXPECT_EQ(Form->objectName(), "MainForm");
    EXPECT_EQ(Form->size(), QSize(624, 442));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize());
    EXPECT_TRUE(Form->windowTitle().endsWith(QStringLiteral(") HID设备测试程序")));
    EXPECT_EQ(Find<QToolButton>("SpeedButtonAllOn")->toolTip(), QStringLiteral("打开所有继电器"));
    EXPECT_TRUE(Find<QToolButton>("SpeedButtonAllOn")->text().isEmpty());
    EXPECT_FALSE(Find<QToolButton>("SpeedButtonExit")->icon().isNull());
    EXPECT_EQ(Find<QLineEdit>("EditVID")->text(), "5131");
    EXPECT_EQ(Find<QLineEdit>("EditPID")->text(), "2007");
    EXPECT_EQ(Find<QPushButton>("ButtonOpen")->text(), QStringLiteral("打开设备"));
    // Relay boxes fill four columns top to bottom, column by column.
    for (int n = 1; n <= 16; ++n) {
        QCheckBox* box = Relay(n);
        EXPECT_EQ(box->text(), QStringLiteral("继电器%1").arg(n));
        EXPECT_EQ(box->property("Tag").toInt(), n);
        // Integer division gives the column and the remainder the row: relay 6 has 5 / 4 = 1 and 5
        // % 4 = 1, so it sits at (184, 64).
        EXPECT_EQ(box->pos(), QPoint(24 + 160 * ((n - 1) / 4), 32 + 32 * ((n - 1) % 4))) << n;
        EXPECT_FALSE(box->isChecked());
    }
    // The group box holds exactly the sixteen boxes, in relay order.
    const auto boxes = Find<QWidget>("GroupBox1")->findChildren<QCheckBox*>();
    // Stops the test on a wrong count, since the loop below indexes sixteen entries.
    ASSERT_EQ(boxes.size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(boxes[i], Relay(i + 1));
}

TEST_F(MainWindowStart, StatusBarHasThreePanelsWithTheCopyrightFirst)
{
    AttachBoard();
    Start();
    auto* bar = Find<QStatusBar>("MainStatusBar");
    const auto panels = bar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(panels.size(), 3);
    EXPECT_EQ(panels[0]->width(), 250);
    // The copyright keeps its width; the relay commands' panel (the failure
    // or the counts) and the automatic test's share the rest of the window.
    EXPECT_EQ(panels[1]->width(), 210);
    EXPECT_EQ(panels[2]->width(), 150);
    // Laid out, they stand side by side within the window: none covers
    // another or lies past the window's edge.
    Form->show();
    // Lets the pending layout run; the positions read below are not settled before that.
    QCoreApplication::processEvents();
    EXPECT_EQ(panels[0]->x(), 2);
    for (int i = 0; i + 1 < 3; ++i)
        EXPECT_LE(panels[i]->geometry().right(), panels[i + 1]->x()) << i;
    // A rectangle's right edge is its last pixel, so the furthest one inside the window is at
    // width minus 1.
    EXPECT_LE(bar->mapTo(Form.get(), panels[2]->geometry().bottomRight()).x(), Form->width() - 1);
    EXPECT_FALSE(panels[0]->text().isEmpty());
    EXPECT_TRUE(panels[1]->text().isEmpty());
    EXPECT_TRUE(panels[2]->text().isEmpty());
}

TEST_F(MainWindowStart, AnErrorInTheCreationHandlerIsShownAndTheWindowStillOpens)
{
    // The HID library fails to start, so the window's creation handler
    // fails halfway.
    Hid.InitError = "the HID library cannot start";
    // Must exist before Start, because the error box comes up while the window is being created.
    TModalWatcher watcher;
    AttachBoard();
    Start();
    ASSERT_EQ(watcher.Messages, QStringList{QStringLiteral("the HID library cannot start")});
    // The later steps were skipped: no device list, no open.
    EXPECT_EQ(Hid.Calls, std::vector<std::string>{"init"});
    Form->show();
    EXPECT_TRUE(Form->isVisible());
    // Relay commands still work without a language manager.
    Click(Relay(2));
    // With no device open the click logs the not-open text, empty here, and no state line.
    EXPECT_EQ(LogLines(), QStringList{QString()});
    Form->close();
}

// ---- Why an open or a command failed, in the status bar ----

class FailureReason : public MainFormFixture {
protected:
    QLabel* ReasonPanel() const { return StatusPanel(Find<QStatusBar>("MainStatusBar"), 1); }
    // Needs a device in the list, so attach a board before Start; otherwise there is no entry 0 to
    // pick.
    void OpenPath(const QString& path)
    {
        // An entry picked, then edited: the edited text is opened.
        Find<QComboBox>("ComboBox1")->setCurrentIndex(0);
        Find<QComboBox>("ComboBox1")->setEditText(path);
        Click(Find<QPushButton>("ButtonOpen"));
    }
};

TEST_F(FailureReason, FailedOpenSaysWhyBesideTheDesignedLogLine)
{
    struct TCase {
        const char* Name;
        int RefusedWith; // 0: no board at all
        const char* Shown;
    };
    // The first two reasons have texts of the window's own. EBUSY has none, so the system's own
    // error text appears after the same prefix.
    const TCase cases[] = {
        {"no board", 0, "打开失败：没有此设备"},
        {"node closed to the user", EACCES, "打开失败：无权访问"},
        {"busy node", EBUSY, "打开失败：Device or resource busy"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fixture is shared by the rounds, so the devices and refusals of the previous case
        // are removed before the next start.
        Hid.Devices.clear();
        Hid.OpenErrnos.clear();
        if (c.RefusedWith != 0) {
            AttachBoard();
            Hid.OpenErrnos["/dev/hidraw0"] = c.RefusedWith;
        }
        Start();
        EXPECT_EQ(StatusPanelText(ReasonPanel()), QString::fromUtf8(c.Shown));
        EXPECT_EQ(LogLines(), QStringList{QString()}); // "$OpenDeviceFailed", no text without a file
        EXPECT_TRUE(ReasonPanel()->toolTip().contains(QString::fromUtf8(c.Shown)))
            << ReasonPanel()->toolTip().toStdString();
        Form->close();
    }
}

// The start without a board leaves a reason in the panel; the later open by the same ids must
// empty both the text and the tooltip.
TEST_F(FailureReason, OpenThatWorksClearsTheReason)
{
    Start();
    ASSERT_FALSE(ReasonPanel()->text().isEmpty());
    AttachBoard();
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(ReasonPanel()->text(), QString());
    EXPECT_EQ(ReasonPanel()->toolTip(), QString());
}

TEST_F(FailureReason, FailedWriteSaysWhyAndKeepsTheDesignedLine)
{
    // The percent sign after the placeholder checks that filling in %1 leaves the rest of the text
    // alone.
    WriteSettings("[language]\nLanguage=eng\n[eng]\n$RelayState=Relay[\n"
                  "$WriteFailedReason=Write failed: %1 (100%)\n$ReasonDeviceGone=board unplugged\n");
    AttachBoard();
    Start();
    Hid.FailWrites = true;
    Hid.WriteErrno = ENODEV;
    Click(Relay(3));
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("Unable to write()"), QStringLiteral("Relay[3]: 1")}));
    EXPECT_EQ(StatusPanelText(ReasonPanel()), QStringLiteral("Write failed: board unplugged (100%)"));
    // EIO has no text in these settings, so the system's wording is used. The second click also
    // shows that a new failure replaces the reason already displayed.
    Hid.WriteErrno = EIO;
    Click(Relay(3));
    EXPECT_EQ(StatusPanelText(ReasonPanel()), QStringLiteral("Write failed: Input/output error (100%)"));
}

// Device paths and library texts go into the tooltip as they are: markup
// in them is shown, never rendered.
TEST_F(FailureReason, TooltipShowsMarkupAsText)
{
    WriteSettings("[language]\nLanguage=eng\n[eng]\n$OpenFailedReason=<b>Open</b> failed: %1\n");
    AttachBoard();
    Start();
    Form->show();
    // No such device is attached, so the open fails and the path, markup included, ends up in the
    // reason's tooltip.
    OpenPath(QStringLiteral("/dev/<img src=/tmp/x.png><b>bold</b>"));
    const QString shown = ShownToolTip(ReasonPanel());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("<b>Open</b> failed: "))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("/dev/<img src=/tmp/x.png><b>bold</b>")))
        << shown.toStdString();
    EXPECT_EQ(ShownLabel(ReasonPanel()), ReasonPanel()->text());
}

using RelayBoxes = MainFormFixture;

// The last byte of a frame is the sum of the three before it: A0 + 05 + 01 = A6 when ticked, A0 +
// 05 + 00 = A5 when unticked.
TEST_F(RelayBoxes, TickingABoxSendsItsFrameAndLogsTheState)
{
    WriteSettings(kChsMessages);
    AttachBoard();
    Start();
    Click(Relay(5));
    EXPECT_EQ(Frames(), (std::vector<std::string>{"00 A0 05 01 A6"}));
    EXPECT_EQ(LogLines(), QStringList{QStringLiteral("继电器[5]: 1")});
    Click(Relay(5));
    EXPECT_EQ(Frames(), (std::vector<std::string>{"00 A0 05 01 A6", "00 A0 05 00 A5"}));
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("继电器[5]: 1"), QStringLiteral("继电器[5]: 0")}));
}

TEST_F(RelayBoxes, EveryBoxSendsTheFrameOfItsRelay)
{
    AttachBoard();
    Start();
    std::vector<std::string> expected;
    QStringList lines;
    for (int n = 1; n <= 16; ++n) {
        Click(Relay(n));
        expected.push_back(FrameFor(n, true));
        lines.append(QStringLiteral("%1]: 1").arg(n));
    }
    for (int n = 16; n >= 1; --n) {
        // Changes the state without a click, so the frame must follow from the box's change of
        // state and not from the mouse.
        Relay(n)->setChecked(false);
        expected.push_back(FrameFor(n, false));
        lines.append(QStringLiteral("%1]: 0").arg(n));
    }
    EXPECT_EQ(Frames(), expected);
    EXPECT_EQ(LogLines(), lines);
    // Written out by hand so that a mistake in FrameFor cannot hide: relay 16 is 10 in
    // hexadecimal, and A0 + 10 + 01 = B1.
    EXPECT_EQ(Frames().front(), "00 A0 01 01 A2");
    EXPECT_EQ(Frames()[15], "00 A0 10 01 B1");
}

// A check box signals a change only when its state differs, so the second tick of relay 3 and the
// untick of relay 4 cause no frame and no log line.
TEST_F(RelayBoxes, SettingTheStateABoxHasSendsNothing)
{
    AttachBoard();
    Start();
    Relay(3)->setChecked(true);
    Relay(3)->setChecked(true);
    Relay(4)->setChecked(false);
    EXPECT_EQ(Frames(), (std::vector<std::string>{"00 A0 03 01 A4"}));
    EXPECT_EQ(LogLines().size(), 1);
}

// The first line comes from the failed open at start, the second from the click. No state line
// follows, unlike after a write that was tried and failed.
TEST_F(RelayBoxes, WithoutBoardOnlyTheNotOpenTextIsLogged)
{
    WriteSettings(kChsMessages);
    Start();
    Click(Relay(1));
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("打开设备失败"), QStringLiteral("设备未打开")}));
}

// The state is logged as ticked even though the write failed; the error line comes before it.
TEST_F(RelayBoxes, FailedWriteLogsTheErrorThenTheState)
{
    AttachBoard();
    Start();
    Hid.FailWrites = true;
    Click(Relay(7));
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("Unable to write()"), QStringLiteral("7]: 1")}));
}

using OpenButton = MainFormFixture;

TEST_F(OpenButton, SelectedPathIsOpenedEvenWithEmptyIds)
{
    AttachBoard();
    Hid.AddDevice("/dev/hidraw1", 0x1234, 0x5678);
    Start();
    Find<QLineEdit>("EditVID")->clear();
    Find<QLineEdit>("EditPID")->clear();
    Find<QComboBox>("ComboBox1")->setCurrentIndex(1);
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(Hid.Calls.back(), "open_path /dev/hidraw1");
    Click(Relay(1));
    ASSERT_EQ(Hid.Writes.size(), 1u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw1");
}

// Editing the text leaves index 1 current, so opening the item at the current index would pick
// hidraw1 instead of the path typed.
TEST_F(OpenButton, EditedEntryOpensTheEditedPath)
{
    AttachBoard();
    Hid.AddDevice("/dev/hidraw1", 0x1234, 0x5678);
    Start();
    auto* paths = Find<QComboBox>("ComboBox1");
    paths->setCurrentIndex(1);
    paths->setEditText(QStringLiteral("/dev/hidraw0"));
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(Hid.Calls.back(), "open_path /dev/hidraw0");
}

// The old board is closed before the new open is tried. When that open fails nothing is restored,
// and the next relay click finds no device.
TEST_F(OpenButton, OpenWhileOpenClosesFirstAndAFailedReopenLeavesNoneOpen)
{
    WriteSettings(kChsMessages);
    AttachBoard();
    Start();
    Find<QLineEdit>("EditPID")->setText(QStringLiteral("9999"));
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "enumerate 0000 0000", "open 5131 2007",
                                                   "close /dev/hidraw0", "open 5131 9999"}));
    EXPECT_EQ(Hid.OpenCount(), 0u);
    Click(Relay(1));
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("打开设备失败"), QStringLiteral("设备未打开")}));
}

struct TIdTextCase {
    const char* Vid;
    const char* Pid;
    const char* Opened; // the open call made, or "" for none
    const char* Error;  // the error box's text, or "" for none
};

// "0x" is put before the text and the result must convert as a whole, so a typed "0x" or a space
// is an error. 0x15131 converts but keeps its low 16 bits, giving 5131; 0x100000000 needs 33 bits
// and is refused. An empty id opens nothing and raises no error box.
const TIdTextCase kIdTexts[] = {
    {"5131", "2007", "open 5131 2007", ""},
    {"15131", "2007", "open 5131 2007", ""},
    {"0x5131", "2007", "", "'0x0x5131' is not a valid integer value"},
    {" 5131", "2007", "", "'0x 5131' is not a valid integer value"},
    {"5131", "12345678 ", "", "'0x12345678 ' is not a valid integer value"},
    {"100000000", "2007", "", "'0x100000000' is not a valid integer value"},
    {"", "2007", "", ""},
    {"5131", "", "", ""},
};

class OpenByIdText : public MainFormFixture, public testing::WithParamInterface<TIdTextCase> {};

TEST_P(OpenByIdText, ConvertsTheTextsOrShowsTheError)
{
    const TIdTextCase& c = GetParam();
    WriteSettings(kChsMessages);
    AttachBoard();
    Start();
    // Drops the calls made by the start, leaving those of the click to compare.
    Hid.Calls.clear();
    Find<QLineEdit>("EditVID")->setText(QString::fromUtf8(c.Vid));
    Find<QLineEdit>("EditPID")->setText(QString::fromUtf8(c.Pid));
    TModalWatcher watcher;
    Click(Find<QPushButton>("ButtonOpen"));

    // Expected in all rows: the open board is closed before the texts are looked at, so even a bad
    // id costs the connection.
    std::vector<std::string> calls{"close /dev/hidraw0"};
    if (*c.Opened)
        calls.push_back(c.Opened);
    EXPECT_EQ(Hid.Calls, calls);
    if (*c.Error) {
        EXPECT_EQ(watcher.Messages, QStringList{QString::fromUtf8(c.Error)});
        // The error ends the handler: no log line, the old board closed.
        EXPECT_TRUE(LogLines().isEmpty());
    } else {
        EXPECT_TRUE(watcher.Messages.isEmpty());
        // An empty id logs the same line as a failed open, although no open call is made.
        EXPECT_EQ(LogLines(), *c.Opened ? QStringList{} : QStringList{QStringLiteral("打开设备失败")});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenByIdText, testing::ValuesIn(kIdTexts));

using MainWindowClose = MainFormFixture;

TEST_F(MainWindowClose, ClosesTheBoardThenStopsTheLibrary)
{
    AttachBoard();
    Start();
    Form->show();
    Form->close();
    EXPECT_EQ(Hid.Count("close /dev/hidraw0"), 1);
    EXPECT_EQ(Hid.Calls.back(), "exit");
    // The language manager is gone after the close, while the form object itself still exists.
    EXPECT_EQ(Form->ResManager, nullptr);
}

// The second close must not stop the library again. With no board open, the list has no close call
// before "exit".
TEST_F(MainWindowClose, WithoutBoardStillStopsTheLibraryOnce)
{
    Start();
    Form->show();
    Form->close();
    Form->close();
    EXPECT_EQ(Hid.Count("exit"), 1);
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "enumerate 0000 0000", "open 5131 2007", "exit"}));
}

// The closed window's boxes can still change state in code; their handler must then neither write
// to the device nor add to the log.
TEST_F(MainWindowClose, NothingIsSentAfterTheClose)
{
    AttachBoard();
    Start();
    Form->show();
    Form->close();
    const auto lines = LogLines();
    Relay(4)->setChecked(true);
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(LogLines(), lines);
}

} // namespace
