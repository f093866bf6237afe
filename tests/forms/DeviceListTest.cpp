#include "MainFormFixture.h"
#include "StatusPanels.h"

#include <QComboBox>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <cerrno>

namespace {

using TBoard = TFakeDeviceMonitor;

// The panel following boards that come and go, told by the monitor's double
// through its real descriptor, so the window's event loop sees each event
// as it sees the kernel's.
class DeviceList : public MainFormFixture {
protected:
    QComboBox* List() const { return Find<QComboBox>("ComboBox1"); }

    // Lets the event loop handle what the monitor has waiting.
    void Deliver()
    {
        const int before = Monitor.Reads;
        ASSERT_TRUE(
            WaitFor("the window to read the monitor's events", [&] { return Monitor.Reads > before; }));
    }

    int CountOf(const QString& line) const { return static_cast<int>(LogLines().count(line)); }
};

TEST_F(DeviceList, OtherBoardsComingAndGoingLeaveTheTextAndTheOpenBoardAlone)
{
    AttachBoard();
    Start();
    List()->setEditText(QStringLiteral("/dev/typed by hand"));
    const QStringList linesBefore = LogLines();

    Plug(TBoard::Board("/dev/hidraw5", "1-2"));
    Plug(TBoard::Board("/dev/hidraw6", "1-3"));
    Deliver();
    EXPECT_EQ(ItemTexts(List()), (QStringList{"/dev/hidraw0", "/dev/hidraw5", "/dev/hidraw6"}));
    EXPECT_EQ(List()->currentIndex(), -1);
    EXPECT_EQ(List()->currentText(), "/dev/typed by hand");

    Unplug("/dev/hidraw5");
    Deliver();
    EXPECT_EQ(ItemTexts(List()), (QStringList{"/dev/hidraw0", "/dev/hidraw6"}));
    EXPECT_EQ(List()->currentText(), "/dev/typed by hand");

    // Nothing logged, and the open board still takes commands.
    EXPECT_EQ(LogLines(), linesBefore);
    Click(Relay(2));
    ASSERT_EQ(Hid.Writes.size(), 1u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw0");
}

TEST_F(DeviceList, PickedEntryStaysPickedAndItsTextStaysWhenItGoes)
{
    AttachBoard();
    Plug(TBoard::Board("/dev/hidraw4", "1-2"));
    Start();
    Deliver(); // the arrival made before the window's list was filled adds nothing twice
    ASSERT_EQ(ItemTexts(List()), (QStringList{"/dev/hidraw0", "/dev/hidraw4"}));
    List()->setCurrentIndex(1);

    // An entry before the picked one goes: the same entry stays picked.
    Unplug("/dev/hidraw0");
    Plug(TBoard::Board("/dev/hidraw9", "1-4"));
    Deliver();
    EXPECT_EQ(ItemTexts(List()), (QStringList{"/dev/hidraw4", "/dev/hidraw9"}));
    EXPECT_EQ(List()->currentIndex(), 0);
    EXPECT_EQ(List()->currentText(), "/dev/hidraw4");

    // The picked entry goes: its text stays, no entry is picked.
    Unplug("/dev/hidraw4");
    Deliver();
    EXPECT_EQ(ItemTexts(List()), QStringList{"/dev/hidraw9"});
    EXPECT_EQ(List()->currentIndex(), -1);
    EXPECT_EQ(List()->currentText(), "/dev/hidraw4");
}

// Qt picks the first entry added to an empty list; the panel must not let
// that replace what the user typed.
TEST_F(DeviceList, FirstArrivalInAnEmptyListKeepsTheTypedText)
{
    Start();
    ASSERT_EQ(List()->count(), 0);
    List()->setEditText(QStringLiteral("/dev/hidraw3"));
    Plug(TBoard::Board("/dev/hidraw1", "1-1"));
    Deliver();
    EXPECT_EQ(ItemTexts(List()), QStringList{"/dev/hidraw1"});
    EXPECT_EQ(List()->currentIndex(), -1);
    EXPECT_EQ(List()->currentText(), "/dev/hidraw3");
}

TEST_F(DeviceList, OpenBoardUnpluggedAndBackIsOpenedAgain)
{
    AttachBoard();
    Start();
    Click(Relay(3));
    const QStringList before = LogLines();

    Unplug("/dev/hidraw0");
    Hid.FailWrites = true;
    Hid.WriteErrno = ENODEV;
    Deliver();
    EXPECT_EQ(LogLines().mid(before.size()), QStringList{QStringLiteral("设备已拔出：/dev/hidraw0")});

    // Meanwhile relay commands fail as designed.
    Click(Relay(4));
    EXPECT_EQ(LogLines().mid(before.size() + 1),
              (QStringList{QStringLiteral("Unable to write()"), QStringLiteral("4]: 1")}));

    // Back on the same port, under another node.
    Hid.FailWrites = false;
    Hid.Writes.clear();
    Plug(TBoard::Board("/dev/hidraw7", "1-1"));
    Deliver();
    EXPECT_EQ(LogLines().back(), QStringLiteral("设备已重新连接：/dev/hidraw7"));
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw7"), 1);
    // Its relays start released: every box unticked, and nothing sent for it.
    for (int n = 1; n <= 16; ++n)
        EXPECT_FALSE(Relay(n)->isChecked()) << n;
    EXPECT_TRUE(Hid.Writes.empty());
    // The write's failure is cleared: the panel is back to the counts.
    EXPECT_EQ(StatusPanel(Find<QStatusBar>("MainStatusBar"), 1)->text(), QStringLiteral("已写入 1 · 失败 1"));

    Click(Relay(1));
    ASSERT_EQ(Hid.Writes.size(), 1u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw7");
    EXPECT_EQ(HexBytes(Hid.Writes[0].Bytes), FrameFor(1, true));
}

TEST_F(DeviceList, TheSameBoardIsKnownBySerialNumberBeforePort)
{
    struct TCase {
        const char* Name;
        TDeviceIdentity Open;
        TDeviceIdentity Back;
        bool Reopened;
    };
    const TCase cases[] = {
        {"same serial, other port", TBoard::Board("/dev/hidraw0", "1-1", "A1"),
         TBoard::Board("/dev/hidraw3", "1-4", "A1"), true},
        {"other serial, same port", TBoard::Board("/dev/hidraw0", "1-1", "A1"),
         TBoard::Board("/dev/hidraw3", "1-1", "B2"), false},
        {"no serial, other port", TBoard::Board("/dev/hidraw0", "1-1"), TBoard::Board("/dev/hidraw3", "1-2"),
         false},
        {"no serial, same port", TBoard::Board("/dev/hidraw0", "1-1"), TBoard::Board("/dev/hidraw3", "1-1"),
         true},
        {"other IDs, same port", TBoard::Board("/dev/hidraw0", "1-1"),
         TBoard::Board("/dev/hidraw3", "1-1", "", 0x16c0, 0x05df), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Hid = TFakeHidApi();
        Hid.AddDevice(c.Open.Path, c.Open.VendorId, c.Open.ProductId,
                      std::wstring(c.Open.Serial.begin(), c.Open.Serial.end()));
        Monitor.AlreadyThere(c.Open);
        Start();
        Unplug(c.Open.Path);
        Deliver();
        Plug(c.Back);
        Deliver();
        EXPECT_EQ(Hid.Count("open_path " + c.Back.Path), c.Reopened ? 1 : 0);
        EXPECT_EQ(LogLines().contains(QStringLiteral("设备已重新连接：/dev/hidraw3")), c.Reopened);
        EXPECT_TRUE(ItemTexts(List()).contains(QString::fromStdString(c.Back.Path)));
        Form->close();
        Form.reset();
        Unplug(c.Back.Path);
        Monitor.ReadEvents();
    }
}

TEST_F(DeviceList, OpenRefusedRightAfterTheArrivalIsTriedAgain)
{
    AttachBoard();
    Start();
    Unplug("/dev/hidraw0");
    Deliver();

    // udev's access rule reaches the node a little after the board: the
    // open at its arrival is refused, the next one is not.
    Hid.OpenErrnos["/dev/hidraw2"] = EACCES;
    Plug(TBoard::Board("/dev/hidraw2", "1-1"));
    Deliver();
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw2"), 1);
    Hid.OpenErrnos.clear();
    EXPECT_TRUE(WaitFor("the board to be opened again", [this] {
        return LogLines().contains(QStringLiteral("设备已重新连接：/dev/hidraw2"));
    }));
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw2"), 2);
    EXPECT_EQ(CountOf(QString()), 0); // no "$OpenDeviceFailed" line (empty without a settings file)
}

TEST_F(DeviceList, OpenStillRefusedGivesUpAsAFailedOpen)
{
    AttachBoard();
    Start();
    Unplug("/dev/hidraw0");
    Deliver();
    Hid.OpenErrnos["/dev/hidraw2"] = EACCES;
    Plug(TBoard::Board("/dev/hidraw2", "1-1"));
    Deliver();
    // Tried again on the retry step's timer, not at once: the events the
    // refusal posted bring no other open.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw2"), 1);
    // Given up once kArrivalRetryMs have gone by, as an open that failed.
    QLabel* panel = StatusPanel(Find<QStatusBar>("MainStatusBar"), 1);
    ASSERT_TRUE(WaitFor("the window to give the board up",
                        [panel] { return panel->text() == QStringLiteral("打开失败：无权访问"); }));
    const int opens = Hid.Count("open_path /dev/hidraw2");
    EXPECT_GT(opens, 1);
    EXPECT_EQ(LogLines().back(), QString()); // the designed open-failed line, empty without a file
    QTest::qWait(4 * TMainForm::kArrivalRetryStepMs);
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw2"), opens) << "still trying after the time was up";
}

// The chase goes on through the removal and drives the board again once it
// is back; a second click still stops it.
TEST_F(DeviceList, ChaseRunsAcrossARemoval)
{
    AttachBoard();
    Start();
    auto* chase = Find<QToolButton>("SpeedButtonAuto");
    int attempts = 0;
    Hid.OnWrite = [&](int) {
        ++attempts;
        if (attempts == 5) {
            QTimer::singleShot(0, [this] {
                Unplug("/dev/hidraw0");
                Hid.FailWrites = true;
                Hid.WriteErrno = ENODEV;
            });
        } else if (attempts == 12) {
            QTimer::singleShot(0, [this] {
                Hid.FailWrites = false;
                Plug(TBoard::Board("/dev/hidraw8", "1-1"));
            });
        } else if (attempts == 40) {
            QTimer::singleShot(0, [chase] { chase->click(); });
        }
    };
    Click(chase);
    EXPECT_EQ(chase->property("Tag").toInt(), 0);
    const QStringList lines = LogLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("设备已拔出：/dev/hidraw0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("设备已重新连接：/dev/hidraw8")));
    EXPECT_GE(lines.count(QStringLiteral("Unable to write()")), 1);
    // Frames reached the board that came back.
    int toNewBoard = 0;
    for (const TFakeHidApi::TWrite& write : Hid.Writes)
        toNewBoard += write.Path == "/dev/hidraw8" ? 1 : 0;
    EXPECT_GT(toNewBoard, 10);
}

} // namespace
