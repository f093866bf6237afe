// The panel in a guest kernel: the real hidapi, the kernel's HID stack and
// the device monitor on the kernel's events, with the window on Qt's
// offscreen platform. On a virtual 16c0:05df board (vboard --kind 16c0:05df,
// over uhid) the panel shows the states the board reports, switches a relay
// with the kind's feature report and gives the board a new serial number,
// each byte for byte as vboard got it. On identical 5131:2007 boards
// without serial numbers on the guest's dummy USB host controllers (vboard
// --usb, behind the USB core and usbhid) the panel tells them apart by their
// ports, drives each alone, and follows the open one through a replug on
// its port.
//
//   panel_guest_driver [gtest options] VBOARD SETTINGS [SCREENSHOTS]
//
// SETTINGS is the shipped settings file, read in English. With SCREENSHOTS
// (any text) the window is printed at the end as PNG pictures on the light
// and on a dark palette, base64 between "PANEL-SCREENSHOT <name>" and
// "PANEL-SCREENSHOT-END" lines, for the host to keep.

#include "Guest.h"
#include "HidSession.h"
#include "Main.h"
#include "ModalWatcher.h"
#include "QtPrinters.h"
#include "RelayBoard.h"
#include "ShownText.h"
#include "WaitFor.h"
#include "log/LogView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

using namespace e2e;

std::string& SettingsPath()
{
    static std::string path;
    return path;
}

bool& TakeScreenshots()
{
    static bool take = false;
    return take;
}

// The shipped settings file with English chosen, in a folder of its own
// under the temporary folder, for one case's window.
QString EnglishSettings(const QString& folder)
{
    QString settings = QDir::temp().filePath(folder + QStringLiteral("/relaydesk.ini"));
    QDir().mkpath(QFileInfo(settings).path());
    QFile shipped(QString::fromStdString(SettingsPath()));
    QFile file(settings);
    if (!shipped.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly))
        ADD_FAILURE() << "cannot copy " << SettingsPath() << " to " << settings.toStdString();
    else
        file.write("[language]\nLanguage=eng\n\n" + shipped.readAll());
    return settings;
}

QStringList LogLines(const TMainForm& form)
{
    const auto* log = form.findChild<TLogView*>(QStringLiteral("RichEdit1"));
    QStringList lines;
    for (int i = 0; log && i < log->LineCount(); ++i)
        lines.append(log->Line(i));
    return lines;
}

QCheckBox* Relay(const TMainForm& form, int n)
{
    return form.findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(n));
}

// The device list's entry for the 5131:2007 board on USB port port, by the
// description the list gives it; -1 while there is none.
int EntryOnPort(const QComboBox& list, const std::string& port)
{
    const QString portLine = QStringLiteral("\nUSB port: %1\n").arg(QString::fromStdString(port));
    for (int i = 0; i < list.count(); ++i) {
        const QString description = list.itemData(i, Qt::ToolTipRole).toString();
        if (description.startsWith(QStringLiteral("Kind: 5131:2007")) && description.contains(portLine))
            return i;
    }
    return -1;
}

// Picks the list's entry at index as a user does with the keyboard: the
// list opened with Alt+Down, the entry's tooltip called up where the
// pointer rests on it, the cursor moved onto the entry and Return pressed.
// The tooltip as it showed.
QString PickEntry(QComboBox& list, int index)
{
    QTest::keyClick(&list, Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* view = list.view();
    if (!view->isVisible()) {
        ADD_FAILURE() << "the device list did not open";
        return {};
    }
    const QPoint entry = view->visualRect(list.model()->index(index, 0)).center();
    QHelpEvent help(QEvent::ToolTip, entry, view->viewport()->mapToGlobal(entry));
    QApplication::sendEvent(view->viewport(), &help);
    QString shown = Rendered(QToolTip::text());
    QToolTip::hideText();
    for (int i = 0; i <= list.count() && view->currentIndex().row() != index; ++i)
        QTest::keyClick(view, view->currentIndex().row() < index ? Qt::Key_Down : Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_FALSE(view->isVisible()) << "the device list stayed open";
    EXPECT_EQ(list.currentIndex(), index);
    return shown;
}

// A dark palette as a desktop's dark colour scheme gives it (Breeze Dark's
// colours).
QPalette DarkPalette()
{
    QPalette palette;
    const QColor window(49, 54, 59), text(239, 240, 241), base(35, 38, 41), highlight(61, 174, 233);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 140, 141));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 140, 141));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 140, 141));
    return palette;
}

// The window as a PNG picture, base64 in lines of 76 characters.
void PrintScreenshot(QWidget& window, const char* name)
{
    QCoreApplication::processEvents();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(window.grab().save(&buffer, "PNG"));
    const QByteArray text = png.toBase64();
    std::printf("PANEL-SCREENSHOT %s\n", name);
    for (qsizetype at = 0; at < text.size(); at += 76)
        std::printf("%s\n", text.mid(at, 76).constData());
    std::printf("PANEL-SCREENSHOT-END\n");
    std::fflush(stdout);
}

TEST(PanelGuest, ShowsSwitchesAndRenamesAVirtualFeatureBoard)
{
    TGuestProcess vboard("vboard 16c0:05df",
                         {VboardPath(), "--kind", "16c0:05df", "--relays", "4", "--serial", "KA001"});
    const std::string path = WaitForFeatureBoard();
    ASSERT_FALSE(path.empty());

    Step("relays 2 and 4 switched on before the panel starts");
    {
        THidSession session(SystemHidApi());
        session.Start();
        TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
        ASSERT_TRUE(board.OpenByPath(path));
        EXPECT_EQ(board.SendRelay(2, true), TRelayBoard::TSendResult::Sent);
        EXPECT_EQ(board.SendRelay(4, true), TRelayBoard::TSendResult::Sent);
    }
    EXPECT_EQ(NextFrame(vboard), "FF 02 00 00 00 00 00 00 (report ID 00 dropped): relay 2 on");
    EXPECT_EQ(NextFrame(vboard), "FF 04 00 00 00 00 00 00 (report ID 00 dropped): relay 4 on");

    Step("the panel opens the board by its IDs");
    auto form = std::make_unique<TMainForm>(SystemHidApi(), EnglishSettings(QStringLiteral("panel")));
    form->show();
    form->findChild<QLineEdit*>(QStringLiteral("EditVID"))->setText(QStringLiteral("16c0"));
    form->findChild<QLineEdit*>(QStringLiteral("EditPID"))->setText(QStringLiteral("05df"));
    const int linesBefore = static_cast<int>(LogLines(*form).size());
    QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("ButtonOpen")), Qt::LeftButton);
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Relay(*form, n)->isChecked(), n == 2 || n == 4);
        EXPECT_EQ(Relay(*form, n)->isEnabled(), n <= 4);
    }
    EXPECT_EQ(Relay(*form, 5)->toolTip().toStdString(), "The board has 4 relays");
    // vboard's device has no USB parent: no port to tell.
    EXPECT_EQ(form->findChild<QComboBox*>(QStringLiteral("ComboBox1"))->toolTip().toStdString(),
              "Kind: 16c0:05df (USBRelay4)\nSerial number: KA001\nUSB port: none\nRelays: 4");
    // The open read the board and sent nothing.
    EXPECT_EQ(vboard.WaitFor("frame ", kQuietTime), "");
    EXPECT_EQ(LogLines(*form).mid(linesBefore), QStringList());

    Step("relay 1 ticked");
    QTest::mouseClick(Relay(*form, 1), Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_EQ(NextFrame(vboard), "FF 01 00 00 00 00 00 00 (report ID 00 dropped): relay 1 on");
    EXPECT_TRUE(Relay(*form, 1)->isChecked());
    EXPECT_EQ(LogLines(*form).mid(linesBefore), QStringList{QStringLiteral("Relay[1]: 1")});

    Step("the board renamed through the serial number's dialog");
    {
        TModalWatcher watcher;
        int shown = 0;
        watcher.OnDialog([&shown](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (++shown > 1 || !dialog) {
                ADD_FAILURE() << "the serial number's dialog was not closed";
                modal->close();
                return;
            }
            TModalWatcher confirmer; // the confirmation inside the dialog's OK
            dialog->findChild<QLineEdit*>(QStringLiteral("EditNewSerial"))->setText(QStringLiteral("NEW07"));
            dialog->findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
            EXPECT_EQ(confirmer.Messages,
                      QStringList{QStringLiteral("Change the board's serial number from KA001 to NEW07?")});
        });
        form->ActionSetSerialNumberClick();
        EXPECT_EQ(shown, 1);
    }
    EXPECT_EQ(NextFrame(vboard), "FA 4E 45 57 30 37 00 00 (report ID 00 dropped): serial NEW07");
    EXPECT_EQ(LogLines(*form).mid(linesBefore),
              (QStringList{QStringLiteral("Relay[1]: 1"),
                           QStringLiteral("Serial number changed from KA001 to NEW07")}));
    EXPECT_TRUE(form->findChild<QComboBox*>(QStringLiteral("ComboBox1"))
                    ->toolTip()
                    .contains(QStringLiteral("Serial number: NEW07")));

    Step("another reading of the board shows its new number and states");
    {
        // Not started: the library runs for the panel, which stops it.
        THidSession session(SystemHidApi());
        TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
        ASSERT_TRUE(board.OpenByPath(path));
        ASSERT_TRUE(board.State().has_value());
        EXPECT_EQ(board.State()->Serial, "NEW07");
        EXPECT_EQ(board.State()->States, 0b1011u);
    }

    if (TakeScreenshots()) {
        PrintScreenshot(*form, "light");
        QApplication::setPalette(DarkPalette());
        PrintScreenshot(*form, "dark");
    }
    form->close();
}

// Boards alike without serial numbers on ports 1-1, 2-1 and 3-1 (vboard
// --usb on the dummy host controllers), each picked in the device list by
// the port its entry tells, opened by its path and switched alone. Board B
// is pulled out and put back on its port while it is open: the panel, which
// follows the open board by who it is, opens it again there and drives it.
// Board A is pulled out while it is open: a third board plugged in
// meanwhile is not taken for it, and A is opened again when it is put back
// on its port.
TEST(PanelGuest, TellsIdenticalUsbBoardsApartByPortThroughReplugs)
{
    if (access("/sys/class/udc/dummy_udc.2", F_OK) != 0)
        GTEST_SKIP()
            << "no dummy USB host controllers in the guest: the kernel lacks a module of a USB board";

    auto form = std::make_unique<TMainForm>(SystemHidApi(), EnglishSettings(QStringLiteral("panel-usb")));
    form->show();
    // Board A's second frame pulls its plug, board B's pulls it and puts it
    // back.
    std::optional<TUsbBoard> boardA;
    boardA.emplace("A", "dummy_udc.0", std::vector<std::string>{"--unplug-after", "2"});
    TUsbBoard boardB("B", "dummy_udc.1", {"--replug-after", "2", "--replug-delay", "300"});
    ASSERT_NE(boardA->Port(), boardB.Port());
    auto* list = form->findChild<QComboBox*>(QStringLiteral("ComboBox1"));
    ASSERT_TRUE(WaitFor("both boards in the device list", [&] {
        return EntryOnPort(*list, boardA->Port()) >= 0 && EntryOnPort(*list, boardB.Port()) >= 0;
    }));
    const auto description = [](const TUsbBoard& board, const QString& product) {
        return QStringLiteral("Kind: 5131:2007%1\nSerial number: none\nUSB port: %2\nRelays: 16")
            .arg(product, QString::fromStdString(board.Port()));
    };
    // The open board, its entry too, is described with the product string
    // it was opened with; an entry that came with the monitor's event
    // without it.
    const QString product = QStringLiteral(" (vboard virtual relay board)");
    const auto quiet = [](const std::vector<TUsbBoard*>& others) {
        for (TUsbBoard* other : others)
            EXPECT_EQ(other->NextFrame(kQuietTime), "(no frame)") << "board on port " << other->Port();
    };
    const auto open = [&](TUsbBoard& board, const std::vector<TUsbBoard*>& others) -> std::string {
        const int index = EntryOnPort(*list, board.Port());
        if (index < 0) {
            ADD_FAILURE() << "no entry for port " << board.Port();
            return {};
        }
        EXPECT_EQ(PickEntry(*list, index), description(board, {}));
        std::string path = list->currentText().toStdString();
        Step("the board on port " + board.Port() + " picked in the device list: " + path + ", opened");
        QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("ButtonOpen")), Qt::LeftButton);
        EXPECT_EQ(ShownToolTip(list), description(board, product));
        quiet(others);
        return path;
    };
    const auto tick = [&](TUsbBoard& board, int relay, const std::vector<TUsbBoard*>& others) {
        QTest::mouseClick(Relay(*form, relay), Qt::LeftButton, {}, QPoint(5, 8));
        EXPECT_TRUE(Relay(*form, relay)->isChecked());
        EXPECT_EQ(board.NextFrame(), OnTheWire(relay, true));
        quiet(others);
    };
    const int linesBefore = static_cast<int>(LogLines(*form).size());
    QStringList expected;
    const QString removed = QStringLiteral("Device removed: ");
    const QString back = QStringLiteral("Device back, opened again: ");
    // The log, once it has as many lines as expected, holds them.
    const auto logHolds = [&](const std::string& what) {
        EXPECT_TRUE(WaitFor(what, [&] { return LogLines(*form).size() >= linesBefore + expected.size(); }));
        EXPECT_EQ(LogLines(*form).mid(linesBefore), expected);
    };
    // The panel opens the board on port again, at whatever node it got:
    // the entry there and the path box describe that board, and every relay
    // box is unticked.
    const auto reopened = [&](const TUsbBoard& board) {
        const int at = linesBefore + static_cast<int>(expected.size());
        ASSERT_TRUE(WaitFor("the board on port " + board.Port() + " opened again",
                            [&] { return LogLines(*form).size() > at; }));
        const QString line = LogLines(*form).at(at);
        ASSERT_TRUE(line.startsWith(back)) << line.toStdString();
        const QString path = line.mid(back.size());
        Step("opened again: " + path.toStdString());
        expected += line;
        EXPECT_EQ(list->itemData(list->findText(path, Qt::MatchExactly), Qt::ToolTipRole).toString(),
                  description(board, product));
        EXPECT_EQ(ShownToolTip(list), description(board, product));
        for (int n = 1; n <= 16; ++n)
            EXPECT_FALSE(Relay(*form, n)->isChecked()) << n;
    };

    const std::string pathA = open(*boardA, {&boardB});
    tick(*boardA, 3, {&boardB});
    const std::string pathB = open(boardB, {&*boardA});
    tick(boardB, 5, {&*boardA});
    expected << QStringLiteral("Relay[3]: 1") << QStringLiteral("Relay[5]: 1");

    Step("board B's plug pulled and put back: opened again on its port");
    tick(boardB, 6, {&*boardA});
    expected << QStringLiteral("Relay[6]: 1") << removed + QString::fromStdString(pathB);
    // Its return may be in the same events as its removal.
    reopened(boardB);
    logHolds("board B's return");
    tick(boardB, 7, {&*boardA});
    expected << QStringLiteral("Relay[7]: 1");

    Step("board A's plug pulled; a third board alike, plugged in meanwhile, is not taken for it");
    EXPECT_EQ(open(*boardA, {&boardB}), pathA);
    tick(*boardA, 8, {&boardB});
    expected << QStringLiteral("Relay[8]: 1") << removed + QString::fromStdString(pathA);
    logHolds("board A's removal");
    TUsbBoard boardC("C", "dummy_udc.2");
    // The panel decides on a board as it lists it.
    ASSERT_TRUE(
        WaitFor("board C in the device list", [&] { return EntryOnPort(*list, boardC.Port()) >= 0; }));
    EXPECT_EQ(LogLines(*form).mid(linesBefore), expected);

    Step("board A put back on its port: opened again there");
    const std::string portA = boardA->Port();
    boardA.reset();
    boardA.emplace("A", "dummy_udc.0");
    EXPECT_EQ(boardA->Port(), portA);
    reopened(*boardA);
    tick(*boardA, 9, {&boardB, &boardC});
    expected << QStringLiteral("Relay[9]: 1");
    logHolds("the last relay's line");
    form->close();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaydesk"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [gtest options] VBOARD SETTINGS [SCREENSHOTS]\n", argv[0]);
        return 2;
    }
    e2e::VboardPath() = argv[1];
    SettingsPath() = argv[2];
    TakeScreenshots() = argc > 3;
    return RUN_ALL_TESTS();
}
