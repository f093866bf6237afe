// The panel on every kind of board: the reports each kind gets for what the
// user does, the boxes showing what a board that reads its state reports,
// the boxes of relays a board lacks, which board is open, and the serial
// number of a board that takes one.
#include "CaseName.h"
#include "ContextMenu.h"
#include "IniFile.h"
#include "MainFormFixture.h"
#include "ModalWatcher.h"
#include "ShownText.h"
#include "StatusPanels.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <string>
#include <vector>

namespace {

const std::string kPath = "/dev/hidraw0";

// A board of one kind at kPath, on USB port 1-1.
struct TKind {
    const char* Name;
    std::uint16_t VendorId;
    std::uint16_t ProductId;
    // For a 16c0:05df board, its product string; null for the others.
    const wchar_t* Product;
    int Relays;
};

const TKind kFrame5131{"Frame5131", 0x5131, 0x2007, nullptr, 16};
const TKind kUnknownIds{"UnknownIds", 0x1209, 0xC0DE, nullptr, 16};
const TKind kFeature4{"Feature16c0Of4", 0x16C0, 0x05DF, L"USBRelay4", 4};
const TKind kFeature2{"Feature16c0Of2", 0x16C0, 0x05DF, L"USBRelay2", 2};

// A report as the double got it: "out" for hid_write, "feature" for
// hid_send_feature_report, then its bytes.
std::string Out(int relay, bool on)
{
    return "out " + FrameFor(relay, on);
}

// A 16c0:05df feature report: report ID 00, command, argument, six zeros.
std::string Feature(unsigned command, unsigned argument = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, "feature 00 %02X %02X 00 00 00 00 00 00", command, argument);
    return text;
}

// Relays from..to (either direction) switched as the kind's reports.
std::vector<std::string> Switches(const TKind& kind, int from, int to, bool on)
{
    std::vector<std::string> reports;
    const int step = from <= to ? 1 : -1;
    for (int n = from; n != to + step; n += step)
        reports.push_back(kind.Product ? Feature(on ? 0xFF : 0xFD, static_cast<unsigned>(n)) : Out(n, on));
    return reports;
}

// Every relay of the kind on or off: the one report of a kind that has it,
// else one per relay.
std::vector<std::string> All(const TKind& kind, bool on)
{
    if (kind.Product)
        return {Feature(on ? 0xFE : 0xFC)};
    return Switches(kind, 1, kind.Relays, on);
}

class BoardKinds : public MainFormFixture {
public:
    // What the cases of the table do through the window.
    using MainFormFixture::Click;
    using MainFormFixture::Relay;
    QToolButton* Button(const char* name) const { return Find<QToolButton>(name); }
    // Runs the automatic test on the test's clock and stops it once writes
    // reports have been sent.
    void ChaseFor(int writes)
    {
        Form->SetChaseClock(ChaseClock);
        QToolButton* autoButton = Button("SpeedButtonAuto");
        const int base = Hid.WriteAttempts();
        Hid.OnWrite = [base, writes, autoButton](int attempts) {
            if (attempts == base + writes)
                QTimer::singleShot(0, autoButton, [autoButton] { autoButton->click(); });
        };
        autoButton->click();
        Hid.OnWrite = nullptr;
    }

protected:
    // The panel started with a board of kind attached, opened by its IDs
    // typed in the ID boxes, with nothing sent or logged so far.
    void StartWith(const TKind& kind, std::uint8_t states = 0)
    {
        if (kind.Product)
            Hid.AddFeatureBoard(kPath, kind.Product).States = states;
        else
            Hid.AddDevice(kPath, kind.VendorId, kind.ProductId);
        Monitor.AlreadyThere(TFakeDeviceMonitor::Board(kPath, "1-1", {}, kind.VendorId, kind.ProductId));
        Start();
        OpenByIds(kind.VendorId, kind.ProductId);
        Hid.Writes.clear();
        Hid.Calls.clear();
        FLinesBefore = LogLines().size();
    }
    void OpenByIds(std::uint16_t vendorId, std::uint16_t productId)
    {
        Find<QLineEdit>("EditVID")->setText(QString::fromStdString(TFakeHidApi::Hex(vendorId)));
        Find<QLineEdit>("EditPID")->setText(QString::fromStdString(TFakeHidApi::Hex(productId)));
        Click(Find<QPushButton>("ButtonOpen"));
    }
    // The reports sent since StartWith.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const TFakeHidApi::TWrite& write : Hid.Writes)
            sent.push_back((write.Kind == TFakeHidApi::TReportKind::Feature ? "feature " : "out ")
                           + HexBytes(write.Bytes));
        return sent;
    }
    QStringList NewLines() const { return LogLines().mid(FLinesBefore); }
    QLabel* Panel1() const { return StatusPanel(Find<QStatusBar>("MainStatusBar"), 1); }
    // Which relay boxes are ticked, 1 to 16.
    std::vector<int> Ticked() const
    {
        std::vector<int> ticked;
        for (int n = 1; n <= 16; ++n) {
            if (Relay(n)->isChecked())
                ticked.push_back(n);
        }
        return ticked;
    }
    qsizetype FLinesBefore = 0;
};

// ---- What each kind gets for what the user does ----

struct TActionCase {
    std::string Name;
    TKind Kind;
    std::function<void(BoardKinds&)> Act;
    std::vector<std::string> Reports;
};

void PrintTo(const TActionCase& c, std::ostream* out)
{
    *out << c.Name;
}

std::vector<TActionCase> ActionCases()
{
    std::vector<TActionCase> cases;
    for (const TKind& kind : {kFrame5131, kUnknownIds, kFeature4, kFeature2}) {
        const std::string name = kind.Name;
        const auto click = [](int relay) { return [relay](BoardKinds& t) { t.Click(t.Relay(relay)); }; };
        const auto button = [](const char* buttonName) {
            return [buttonName](BoardKinds& t) { t.Button(buttonName)->click(); };
        };
        cases.push_back({name + "_Tick2", kind, click(2), Switches(kind, 2, 2, true)});
        cases.push_back({name + "_Tick2ThenUntick", kind,
                         [](BoardKinds& t) {
                             t.Click(t.Relay(2));
                             t.Click(t.Relay(2));
                         },
                         Switches(kind, 2, 2, true) + Switches(kind, 2, 2, false)});
        cases.push_back({name + "_AllOn", kind, button("SpeedButtonAllOn"), All(kind, true)});
        cases.push_back({name + "_AllOnThenAllOff", kind,
                         [](BoardKinds& t) {
                             t.Button("SpeedButtonAllOn")->click();
                             t.Button("SpeedButtonAllOff")->click();
                         },
                         All(kind, true) + All(kind, false)});
        // Stopped right after one whole cycle: every relay is off already.
        cases.push_back({name + "_ChaseOneCycle", kind,
                         [relays = kind.Relays](BoardKinds& t) { t.ChaseFor(2 * relays); },
                         Switches(kind, 1, kind.Relays, true) + Switches(kind, kind.Relays, 1, false)});
    }
    return cases;
}

class BoardKindActions : public BoardKinds, public testing::WithParamInterface<TActionCase> {};

TEST_P(BoardKindActions, SendTheKindsReports)
{
    const TActionCase& c = GetParam();
    StartWith(c.Kind);
    c.Act(*this);
    EXPECT_EQ(Sent(), c.Reports);
    EXPECT_FALSE(NewLines().contains(QStringLiteral("Unable to write()")))
        << NewLines().join(u'|').toStdString();
    EXPECT_EQ(StatusPanelText(Panel1()).startsWith(QStringLiteral("写入失败")), false)
        << StatusPanelText(Panel1()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardKindActions, testing::ValuesIn(ActionCases()), TCaseName());

// The designed log lines stay for every kind: one state line for each box
// that changed, all on with one report included.
TEST_F(BoardKinds, EachChangedBoxLogsItsStateLineOnEveryKind)
{
    for (const TKind& kind : {kFrame5131, kFeature4}) {
        SCOPED_TRACE(kind.Name);
        Hid = TFakeHidApi();
        StartWith(kind);
        Click(Relay(2));
        Button("SpeedButtonAllOn")->click();
        QStringList expected{QStringLiteral("2]: 1")};
        for (int n = 1; n <= kind.Relays; ++n) {
            if (n != 2)
                expected.append(QStringLiteral("%1]: 1").arg(n));
        }
        EXPECT_EQ(NewLines(), expected);
        Form->close();
    }
}

// ---- The truth where the board can tell it ----

TEST_F(BoardKinds, OpenShowsTheBoardsStatesWithoutSendingAnything)
{
    StartWith(kFeature4, 0b1010);
    EXPECT_EQ(Ticked(), (std::vector<int>{2, 4}));
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(Hid.Count("send_feature " + kPath), 0);
    // No handler ran: nothing logged, nothing counted.
    EXPECT_EQ(LogLines(), QStringList{QString()}); // the failed open by the default IDs at start
    EXPECT_EQ(StatusPanelText(Panel1()), QString());
}

TEST_F(BoardKinds, ADesignedBoardsBoxesStayAsTheyWereOnOpen)
{
    StartWith(kFrame5131);
    Click(Relay(5));
    Hid.Writes.clear();
    OpenByIds(0x5131, 0x2007);
    EXPECT_EQ(Ticked(), std::vector<int>{5});
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(Hid.Count("get_feature " + kPath), 0);
}

struct TReadBackCase {
    const char* Name;
    // What the board does with the command, or answers when read.
    std::function<void(TFakeHidApi&)> Board;
    QStringList Log;
    const char* Panel1; // UTF-8
    std::vector<int> Ticked;
};

void PrintTo(const TReadBackCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TReadBackCase kReadBackCases[] = {
    {"Agreeing", [](TFakeHidApi&) {}, {"3]: 1"}, "已写入 1 · 失败 0", {3}},
    // The board takes the report and does nothing: the box shows it off.
    {"Disagreeing",
     [](TFakeHidApi& hid) { hid.FeatureBoards[kPath].Ignores = true; },
     {"Unable to write()", "3]: 1"},
     "写入失败：设备未切换继电器 3",
     {}},
    // Nothing to tell the relay's state by: the box keeps the command's.
    {"Short",
     [](TFakeHidApi& hid) {
         hid.FeatureAnswers[kPath].Bytes = {0x00, 0x41, 0x42};
     },
     {"Unable to write()", "3]: 1"},
     "读取失败：short answer: 3 bytes, the report has 9",
     {3}},
    {"Failing",
     [](TFakeHidApi& hid) { hid.FeatureAnswers[kPath].Errno = EIO; },
     {"Unable to write()", "3]: 1"},
     "读取失败：Input/output error",
     {3}},
};

class ReadBack : public BoardKinds, public testing::WithParamInterface<TReadBackCase> {};

TEST_P(ReadBack, EverySwitchIsReadBack)
{
    const TReadBackCase& c = GetParam();
    StartWith(kFeature4);
    c.Board(Hid);
    Click(Relay(3));
    EXPECT_EQ(Sent(), Switches(kFeature4, 3, 3, true));
    EXPECT_EQ(Hid.Count("get_feature " + kPath), 1);
    EXPECT_EQ(NewLines(), c.Log);
    EXPECT_TRUE(WaitFor("panel 1", [&] { return StatusPanelText(Panel1()) == QString::fromUtf8(c.Panel1); }))
        << StatusPanelText(Panel1()).toStdString();
    EXPECT_EQ(Ticked(), c.Ticked);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBack, testing::ValuesIn(kReadBackCases), TCaseName());

// All on with one report, read back: a relay that stayed off is shown off
// and named.
TEST_F(BoardKinds, AllOnReadBackNamesTheRelaysThatStayed)
{
    StartWith(kFeature4);
    Hid.FeatureAnswers[kPath].Bytes = {0x00, 'A', 'B', '1', '2', '3', 0x00, 0x00, 0b0101};
    Button("SpeedButtonAllOn")->click();
    EXPECT_EQ(Sent(), All(kFeature4, true));
    EXPECT_EQ(NewLines(), (QStringList{"Unable to write()", "1]: 1", "2]: 1", "3]: 1", "4]: 1"}));
    EXPECT_EQ(StatusPanelText(Panel1()), QStringLiteral("写入失败：设备未切换继电器 2, 4"));
    EXPECT_EQ(Ticked(), (std::vector<int>{1, 3}));
}

TEST_F(BoardKinds, AReadThatFailsOnOpenIsShownAndTheBoxesStay)
{
    Hid.FeatureAnswers[kPath].Errno = EIO;
    StartWith(kFeature4);
    EXPECT_EQ(StatusPanelText(Panel1()), QStringLiteral("读取失败：Input/output error"));
    EXPECT_TRUE(Ticked().empty());
    EXPECT_TRUE(Relay(4)->isEnabled());
}

TEST_F(BoardKinds, AfterAReplugTheBoxesShowWhatTheBoardReports)
{
    StartWith(kFeature4, 0b0001);
    Click(Relay(2));
    ASSERT_EQ(Ticked(), (std::vector<int>{1, 2}));

    Monitor.Remove(kPath);
    const int reads = Monitor.Reads;
    ASSERT_TRUE(WaitFor("the removal", [&] { return Monitor.Reads > reads; }));
    // Back under another node, with relay 3 on and the others released.
    const std::string back = "/dev/hidraw5";
    Hid.Devices.clear();
    Hid.AddFeatureBoard(back, L"USBRelay4").States = 0b0100;
    Monitor.Add(TFakeDeviceMonitor::Board(back, "1-1", {}, 0x16C0, 0x05DF));
    ASSERT_TRUE(WaitFor("the board opened again", [&] { return Hid.Count("open_path " + back) == 1; }));
    EXPECT_EQ(Ticked(), std::vector<int>{3});
    EXPECT_EQ(Hid.Count("send_feature " + back), 0);
}

// ---- Its relays only ----

TEST_F(BoardKinds, BoxesPastTheRelayCountAreDisabledAndSayWhy)
{
    StartWith(kFeature4);
    Form->show();
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Relay(n)->isEnabled(), n <= 4);
        EXPECT_EQ(Relay(n)->toolTip(), n <= 4 ? QString() : QStringLiteral("此设备只有 4 个继电器"));
    }
    EXPECT_EQ(ShownToolTip(Relay(9)), QStringLiteral("此设备只有 4 个继电器"));

    // A designed board, and no board at all: all sixteen, as designed.
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    OpenByIds(0x5131, 0x2007);
    for (int n = 1; n <= 16; ++n) {
        EXPECT_TRUE(Relay(n)->isEnabled()) << n;
        EXPECT_EQ(Relay(n)->toolTip(), QString()) << n;
    }
    OpenByIds(0x16C0, 0x05DF);
    ASSERT_FALSE(Relay(5)->isEnabled());
    OpenByIds(0x0001, 0x0001);
    for (int n = 1; n <= 16; ++n)
        EXPECT_TRUE(Relay(n)->isEnabled()) << n;
}

// The chase over a board of four relays: all off with the one report, then
// up and down over relays 1 to 4 only, every switch read back.
TEST_F(BoardKinds, ChaseRunsOverTheBoardsFourRelays)
{
    StartWith(kFeature4, 0b0100);
    ASSERT_EQ(Ticked(), std::vector<int>{3});
    // All off, one cycle of 8 switches, then stopped right after relay 2
    // went on: all off again.
    ChaseFor(1 + 8 + 2);
    EXPECT_EQ(Sent(), std::vector<std::string>{Feature(0xFC)} + Switches(kFeature4, 1, 4, true)
                          + Switches(kFeature4, 4, 1, false) + Switches(kFeature4, 1, 2, true)
                          + std::vector<std::string>{Feature(0xFC)});
    EXPECT_EQ(Hid.Count("get_feature " + kPath), 1 + 8 + 2 + 1);
    EXPECT_TRUE(Ticked().empty());
    EXPECT_EQ(Hid.FeatureBoards[kPath].States, 0);
}

// ---- Which board is open, and which is which ----

TEST_F(BoardKinds, ThePathBoxAndItsEntriesDescribeTheirDevices)
{
    Hid.AddDevice("/dev/hidraw1", 0x046D, 0xC52B, L"M<b>1</b>");
    Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007);
    Monitor.AlreadyThere(TFakeDeviceMonitor::Board("/dev/hidraw2", "3-2.1"));
    StartWith(kFeature4);
    Form->show();
    const QString feature =
        QStringLiteral("类型：16c0:05df (USBRelay4)\n序列号：AB123\nUSB 端口：1-1\n继电器数：4");
    auto* list = Find<QComboBox>("ComboBox1");
    EXPECT_EQ(list->toolTip(), feature);
    EXPECT_EQ(ShownToolTip(list), feature);
    EXPECT_EQ(ItemTexts(list), (QStringList{"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw0"}));
    EXPECT_EQ(
        list->itemData(0, Qt::ToolTipRole).toString(),
        QStringLiteral(
            "类型：未知（ID 046d:c52b），按 5131:2007 驱动\n序列号：M<b>1</b>\nUSB 端口：无\n继电器数：16"));
    EXPECT_EQ(list->itemData(1, Qt::ToolTipRole).toString(),
              QStringLiteral("类型：5131:2007\n序列号：无\nUSB 端口：3-2.1\n继电器数：16"));
    EXPECT_EQ(list->itemData(2, Qt::ToolTipRole).toString(), feature);
    // An entry's tooltip shows as plain text too.
    list->showPopup();
    const QRect first = list->view()->visualRect(list->model()->index(0, 0));
    EXPECT_EQ(ShownToolTip(list->view()->viewport(), first.center()),
              list->itemData(0, Qt::ToolTipRole).toString());
    list->hidePopup();

    // A board that comes is described as it arrives; none open, no tooltip.
    Hid.AddFeatureBoard("/dev/hidraw7", L"USBRelay2", "ZZ999");
    Monitor.Add(TFakeDeviceMonitor::Board("/dev/hidraw7", "1-4", {}, 0x16C0, 0x05DF));
    ASSERT_TRUE(WaitFor("the arrival", [&] { return list->count() == 4; }));
    EXPECT_EQ(list->itemData(3, Qt::ToolTipRole).toString(),
              QStringLiteral("类型：16c0:05df (USBRelay2)\n序列号：无\nUSB 端口：1-4\n继电器数：2"));
    OpenByIds(0x0001, 0x0001);
    EXPECT_EQ(list->toolTip(), QString());
}

TEST_F(BoardKinds, DescriptionsAreInTheChosenLanguage)
{
    WriteSettings(ReadBytes(QStringLiteral(RELAYDESK_SHIPPED_SETTINGS)) + "\n[language]\nLanguage=eng\n");
    StartWith(kFeature4);
    EXPECT_EQ(Find<QComboBox>("ComboBox1")->toolTip(),
              QStringLiteral("Kind: 16c0:05df (USBRelay4)\nSerial number: AB123\nUSB port: 1-1\nRelays: 4"));
    EXPECT_EQ(Relay(5)->toolTip(), QStringLiteral("The board has 4 relays"));
}

// An Open that ends in the conversion error leaves no board open: all
// sixteen boxes are there again.
TEST_F(BoardKinds, AFailedIdTextLeavesAllSixteenBoxes)
{
    StartWith(kFeature4);
    ASSERT_FALSE(Relay(5)->isEnabled());
    TModalWatcher watcher;
    Find<QLineEdit>("EditVID")->setText(QStringLiteral("16c0x"));
    Click(Find<QPushButton>("ButtonOpen"));
    ASSERT_EQ(watcher.Messages.size(), 1);
    for (int n = 1; n <= 16; ++n)
        EXPECT_TRUE(Relay(n)->isEnabled()) << n;
    EXPECT_EQ(Find<QComboBox>("ComboBox1")->toolTip(), QString());
}

// The texts the code holds for a file without them are the shipped
// Simplified Chinese ones.
TEST_F(BoardKinds, DesignedTextsAreTheShippedSimplifiedChineseOnes)
{
    QStringList shownBy;
    for (const char* section : {"", "chs"}) {
        SCOPED_TRACE(section);
        Hid = TFakeHidApi();
        WriteSettings(*section ? ReadBytes(QStringLiteral(RELAYDESK_SHIPPED_SETTINGS))
                                     + "\n[language]\nLanguage=chs\n"
                               : QByteArray());
        StartWith(kFeature4);
        QStringList texts{Find<QComboBox>("ComboBox1")->toolTip(), Relay(5)->toolTip()};
        Hid.FeatureBoards[kPath].Ignores = true;
        Click(Relay(1));
        texts.append(StatusPanelText(Panel1()));
        Hid.FeatureAnswers[kPath].Errno = EIO;
        Click(Relay(1));
        texts.append(StatusPanelText(Panel1()));
        TModalWatcher watcher;
        watcher.OnDialog([&texts](QWidget* modal) {
            texts.append(modal->windowTitle());
            for (const QLabel* label : modal->findChildren<QLabel*>())
                texts.append(label->text());
            TModalWatcher confirmer;
            auto* edit = modal->findChild<QLineEdit*>(QStringLiteral("EditNewSerial"));
            const auto* problem = modal->findChild<QLabel*>(QStringLiteral("LabelSerialProblem"));
            edit->setText(QStringLiteral("ABC"));
            texts.append(problem->text());
            edit->setText(QStringLiteral("ABCD\t"));
            texts.append(problem->text());
            edit->setText(QStringLiteral("ABCDE"));
            modal->findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
            texts.append(confirmer.Messages);
        });
        Hid.FeatureAnswers.clear();
        Form->ActionSetSerialNumberClick();
        texts.append(LogLines().back());
        Form->close();
        Hid = TFakeHidApi();
        StartWith(kUnknownIds);
        texts.append(Find<QComboBox>("ComboBox1")->toolTip());
        Form->ActionSetSerialNumberClick();
        texts.append(LogLines().back());
        Form->close();
        shownBy.append(texts.join(u'|'));
    }
    EXPECT_EQ(shownBy[0].toStdString(), shownBy[1].toStdString());
    // Every one of them was there to compare.
    EXPECT_EQ(shownBy[0].count(u'|'), 14) << shownBy[0].toStdString();
}

// ---- The serial number ----

class SerialNumber : public BoardKinds {
protected:
    // The path box's context menu, opened as the window system asks for it.
    QMenu* OpenPathMenu()
    {
        return OpenContextMenuOf(Find<QComboBox>("ComboBox1")->lineEdit(), QPoint(5, 5),
                                 "the path box's menu");
    }
    static QAction* SetSerialAction(QMenu* menu)
    {
        return menu ? menu->findChild<QAction*>(QStringLiteral("ActionSetSerialNumber")) : nullptr;
    }

    // Runs the command with answer given the dialog; the confirmation, when
    // it comes, is confirmed and its text kept in Confirmation.
    void SetSerial(const std::function<void(QDialog&)>& answer)
    {
        TModalWatcher watcher;
        int shown = 0;
        watcher.OnDialog([&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (++shown > 1 || !dialog) {
                ADD_FAILURE() << "the dialog was not closed by its answer";
                modal->close();
                return;
            }
            // The watcher does not run again while its action runs: the
            // confirmation inside the dialog's OK gets one of its own.
            TModalWatcher confirmer;
            answer(*dialog);
            Confirmations += confirmer.Messages;
        });
        Form->ActionSetSerialNumberClick();
    }
    // Types text into the dialog and presses OK when it may be pressed.
    static void Type(QDialog& dialog, const QString& text)
    {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("EditNewSerial"));
        ASSERT_NE(edit, nullptr);
        edit->setText(text);
    }

    QStringList Confirmations;
};

TEST_F(SerialNumber, IsWrittenAfterTheConfirmationAndReadBack)
{
    StartWith(kFeature4);
    QString oldShown;
    SetSerial([&](QDialog& dialog) {
        oldShown = dialog.findChild<QLabel*>(QStringLiteral("LabelOldSerial"))->text();
        Type(dialog, QStringLiteral("XY789"));
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"));
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    EXPECT_EQ(oldShown, "AB123");
    EXPECT_EQ(Confirmations, QStringList{QStringLiteral("将序列号由 AB123 改为 XY789？")});
    EXPECT_EQ(Sent(), std::vector<std::string>{"feature 00 FA 58 59 37 38 39 00 00"});
    EXPECT_EQ(Hid.FeatureBoards[kPath].Serial, "XY789");
    EXPECT_EQ(NewLines(), QStringList{QStringLiteral("序列号已由 AB123 改为 XY789")});
    EXPECT_TRUE(Find<QComboBox>("ComboBox1")->toolTip().contains(QStringLiteral("序列号：XY789")));
    EXPECT_EQ(Find<QComboBox>("ComboBox1")->itemData(0, Qt::ToolTipRole).toString(),
              Find<QComboBox>("ComboBox1")->toolTip());
}

TEST_F(SerialNumber, ABadNumberIsRefusedBeforeAnythingIsWritten)
{
    struct TCase {
        const char* Text; // UTF-8
        const char* Problem;
    };
    const TCase cases[] = {
        {"", ""}, // nothing typed says nothing, and OK waits
        {"ABCD", "序列号须为 5 个字符，现为 4 个"},
        {"ABCDEF", "序列号须为 5 个字符，现为 6 个"},
        {"AB\t12", "序列号只能包含可打印的 ASCII 字符"},
        {"AB\xC3\xA9"
         "12",
         "序列号只能包含可打印的 ASCII 字符"},
        {"继电器12", "序列号只能包含可打印的 ASCII 字符"},
    };
    StartWith(kFeature4);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        SetSerial([&](QDialog& dialog) {
            Type(dialog, QString::fromUtf8(c.Text));
            auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"));
            EXPECT_FALSE(ok->isEnabled());
            EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("LabelSerialProblem"))->text(),
                      QString::fromUtf8(c.Problem));
            // Even accepted, nothing passes the check.
            dialog.accept();
            if (dialog.isVisible())
                dialog.reject();
        });
        EXPECT_TRUE(Confirmations.isEmpty());
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(NewLines().isEmpty());
    EXPECT_EQ(Hid.FeatureBoards[kPath].Serial, "AB123");
}

TEST_F(SerialNumber, ABoardThatKeepsItsNumberIsAFailedWrite)
{
    StartWith(kFeature4);
    Hid.FeatureBoards[kPath].Ignores = true;
    SetSerial([&](QDialog& dialog) {
        Type(dialog, QStringLiteral("XY789"));
        dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
    });
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(NewLines(), QStringList{QStringLiteral("序列号未能改为 XY789：设备报告的序列号为 AB123")});
    EXPECT_EQ(StatusPanelText(Panel1()), QStringLiteral("写入失败：设备报告的序列号为 AB123"));
}

TEST_F(SerialNumber, IsOfferedFromThePathBoxOnlyForABoardThatTakesOne)
{
    for (const TKind& kind : {kFeature4, kFrame5131, kUnknownIds}) {
        SCOPED_TRACE(kind.Name);
        Hid = TFakeHidApi();
        StartWith(kind);
        Form->show();
        QMenu* menu = OpenPathMenu();
        QAction* action = SetSerialAction(menu);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QStringLiteral("设置序列号..."));
        EXPECT_EQ(action->isEnabled(), kind.Product != nullptr);
        // The line edit's own commands are still there.
        EXPECT_GT(menu->actions().size(), 2);
        menu->close();
        Form->close();
    }
}

TEST_F(SerialNumber, TheMenuCommandOpensTheDialog)
{
    StartWith(kFeature4);
    Form->show();
    QMenu* menu = OpenPathMenu();
    ASSERT_NE(SetSerialAction(menu), nullptr);
    TModalWatcher watcher;
    QString title;
    watcher.OnDialog([&title](QWidget* modal) {
        title = modal->windowTitle();
        modal->close();
    });
    SetSerialAction(menu)->trigger();
    menu->close();
    ASSERT_TRUE(WaitFor("the dialog", [&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, QStringLiteral("设置序列号"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SerialNumber, IsRefusedForAKindThatTakesNone)
{
    for (const TKind& kind : {kFrame5131, kUnknownIds}) {
        SCOPED_TRACE(kind.Name);
        Hid = TFakeHidApi();
        StartWith(kind);
        TModalWatcher watcher;
        bool asked = false;
        watcher.OnDialog([&asked](QWidget* modal) {
            asked = true;
            modal->close();
        });
        Form->ActionSetSerialNumberClick();
        EXPECT_FALSE(asked);
        EXPECT_EQ(NewLines(), QStringList{QStringLiteral("此设备不能设置序列号")});
        EXPECT_TRUE(Sent().empty());
        Form->close();
    }
}

} // namespace
