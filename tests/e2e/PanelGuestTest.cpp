// The panel on a virtual 16c0:05df board (vboard --kind 16c0:05df) in a
// guest kernel: the real hidapi, the kernel's HID stack and the device
// monitor on the kernel's events, with the window on Qt's offscreen
// platform. The panel shows the states the board reports, switches a relay
// with the kind's feature report and gives the board a new serial number,
// each byte for byte as vboard got it.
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
#include "RelayBoard.h"
#include "log/LogView.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// The first 16c0:05df device's path, once hidapi lists it.
std::string WaitForBoard()
{
    const auto deadline = TClock::now() + kDeviceTimeout;
    do {
        const std::vector<THidDeviceInfo> found = SystemHidApi().Enumerate(0x16C0, 0x05DF);
        if (!found.empty())
            return found.front().Path;
        std::this_thread::sleep_for(20ms);
    } while (TClock::now() < deadline);
    ADD_FAILURE() << "no 16c0:05df device within the time";
    return {};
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
    const std::string path = WaitForBoard();
    ASSERT_FALSE(path.empty());
    const auto frame = [&vboard] {
        const std::string line = vboard.WaitFor("frame ");
        const auto colon = line.find(": ");
        return colon == std::string::npos ? "(no frame)" : line.substr(colon + 2);
    };

    Step("relays 2 and 4 switched on before the panel starts");
    {
        THidSession session(SystemHidApi());
        session.Start();
        TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
        ASSERT_TRUE(board.OpenByPath(path));
        EXPECT_EQ(board.SendRelay(2, true), TRelayBoard::TSendResult::Sent);
        EXPECT_EQ(board.SendRelay(4, true), TRelayBoard::TSendResult::Sent);
    }
    EXPECT_EQ(frame(), "FF 02 00 00 00 00 00 00 (report ID 00 dropped): relay 2 on");
    EXPECT_EQ(frame(), "FF 04 00 00 00 00 00 00 (report ID 00 dropped): relay 4 on");

    Step("the panel opens the board by its IDs");
    const QString settings = QDir::temp().filePath(QStringLiteral("panel/relaydesk.ini"));
    QDir().mkpath(QFileInfo(settings).path());
    {
        QFile shipped(QString::fromStdString(SettingsPath()));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[language]\nLanguage=eng\n\n" + shipped.readAll());
    }
    auto form = std::make_unique<TMainForm>(SystemHidApi(), settings);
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
    EXPECT_EQ(frame(), "FF 01 00 00 00 00 00 00 (report ID 00 dropped): relay 1 on");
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
    EXPECT_EQ(frame(), "FA 4E 45 57 30 37 00 00 (report ID 00 dropped): serial NEW07");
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
