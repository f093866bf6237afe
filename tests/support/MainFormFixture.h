#pragma once

#include "FakeDeviceMonitor.h"
#include "FakeHidApi.h"
#include "Main.h"
#include "ModalWatcher.h"
#include "QtPrinters.h"
#include "TestFiles.h"
#include "WaitFor.h"
#include "log/LogView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

// The texts of the list's items, in order.
inline QStringList ItemTexts(const QComboBox* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items.append(list->itemText(i));
    return items;
}

// The report that switches relay on or off, as "00 A0 05 01 A6": 00 A0, the
// relay's number, 01 for on or 00 for off, and the low byte of the sum of
// A0, the number and the state. Worked out here from that layout, not by the
// board code, so that a fault in the board code shows in the window's tests.
inline std::string FrameFor(int relay, bool on)
{
    const unsigned number = static_cast<unsigned>(relay) & 0xFFu;
    const unsigned state = on ? 1u : 0u;
    char text[sizeof "00 A0 05 01 A6"];
    std::snprintf(text, sizeof text, "00 A0 %02X %02X %02X", number, state, (0xA0u + number + state) & 0xFFu);
    return text;
}

// Clicks the dialog's push button named button.
inline void Press(QDialog& dialog, const char* button)
{
    auto* pushButton = dialog.findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(pushButton, nullptr) << button;
    pushButton->click();
}

// A clock for the automatic test on which time passes only as the test
// says: a sleep passes at once and moves the clock on by its length.
class TFakeChaseClock final : public TChaseClock {
public:
    qint64 NowNs() override { return Now; }
    void Sleep(qint64 ns) override { Now += ns; }
    void AdvanceMs(qint64 ms) { Now += ms * 1000 * 1000; }

    qint64 Now = 0;
};

// A main window on the HID double, with its settings file in a fresh folder.
class MainFormFixture : public testing::Test {
protected:
    TFakeHidApi Hid;
    // The automatic test's clock, for a test that hands it to the window.
    TFakeChaseClock ChaseClock;
    // Boards come and go only when a test says so.
    TFakeDeviceMonitor Monitor;
    QTemporaryDir Dir;

    QString SettingsFile() const { return Dir.filePath(QStringLiteral("relaydesk.ini")); }

    void WriteSettings(const QByteArray& bytes) { WriteBytes(SettingsFile(), bytes); }

    // The board the window opens at start, on USB port 1-1.
    void AttachBoard()
    {
        Hid.AddDevice("/dev/hidraw0", 0x5131, 0x2007);
        Monitor.AlreadyThere(TFakeDeviceMonitor::Board("/dev/hidraw0", "1-1"));
    }

    // A board plugged in: the library lists it and the monitor tells of it.
    void Plug(const TDeviceIdentity& board)
    {
        Hid.AddDevice(board.Path, board.VendorId, board.ProductId,
                      std::wstring(board.Serial.begin(), board.Serial.end()));
        Monitor.Add(board);
    }
    // A board pulled out: gone from the library's list, and the monitor
    // tells of it.
    void Unplug(const std::string& path)
    {
        for (auto it = Hid.Devices.begin(); it != Hid.Devices.end(); ++it) {
            if (it->Path == path) {
                Hid.Devices.erase(it);
                break;
            }
        }
        Monitor.Remove(path);
    }

    TMainForm& Start()
    {
        Form = std::make_unique<TMainForm>(Hid, SettingsFile(), &Monitor);
        return *Form;
    }

    template <typename T>
    T* Find(const char* name) const
    {
        T* child = Form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QCheckBox* Relay(int n) const { return Find<QCheckBox>(("CheckBox" + std::to_string(n)).c_str()); }

    QStringList LogLines() const
    {
        const auto* log = Find<TLogView>("RichEdit1");
        QStringList lines;
        for (int i = 0; i < log->LineCount(); ++i)
            lines.append(log->Line(i));
        return lines;
    }

    // The reports written so far, as "00 A0 05 01 A6".
    std::vector<std::string> Frames() const { return Hid.WrittenHex(); }

    void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

    // Whether a dialog whose frame had its centre at centre sat on the centre
    // of the main window's frame, within 2 pixels.
    testing::AssertionResult CentredOnMainWindow(const QPoint& centre) const
    {
        const QPoint mainCentre = Form->frameGeometry().center();
        if ((centre - mainCentre).manhattanLength() <= 2)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "dialog centre " << centre.x() << "," << centre.y() << " main window centre "
               << mainCentre.x() << "," << mainCentre.y();
    }

    // Clicks the toolbar button named toolButton, which shows a modal dialog,
    // and hands that dialog to answer once it is on screen; answer must close
    // it. Returns when the button's handler has returned. Message boxes shown
    // meanwhile are confirmed and their texts kept in watcher.Messages. A
    // dialog that never appears, or that answer leaves open, fails the test
    // (the dialog is then rejected, so the test does not hang).
    void ClickAndAnswer(TModalWatcher& watcher, const char* toolButton,
                        const std::function<void(QDialog&)>& answer)
    {
        int shown = 0;
        watcher.OnDialog([&shown, &answer, toolButton](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (++shown > 1 || !dialog) {
                ADD_FAILURE() << toolButton << ": the dialog was not closed by its answer";
                modal->close();
                return;
            }
            answer(*dialog);
        });
        Click(Find<QToolButton>(toolButton));
        watcher.OnDialog(nullptr);
        EXPECT_GE(shown, 1) << toolButton << " showed no dialog";
    }

    std::unique_ptr<TMainForm> Form;
};
