// A long seeded random sequence of user actions on the real main window,
// checked after every action against a model of sixteen relays, the open
// board and the write failures: the frames sent, the log lines and the box
// states must be exactly what the model predicts.
//
// RELAYDESK_MONKEY_ACTIONS (default 10000) and RELAYDESK_MONKEY_SEED
// (default 1) set the length and the sequence; a failure names both.
#include "MainFormFixture.h"

#include <QTimer>
#include <QToolButton>

#include <random>

namespace {

const QByteArray kMessages = "[language]\nLanguage=eng\n[eng]\n"
                             "$OpenDeviceFailed=open failed\n"
                             "$InitDeviceFailed=no board\n"
                             "$RelayState=R[\n";

int EnvironmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// What the window should have done.
struct TModel {
    bool Relays[17] = {};
    std::string OpenPath; // empty: no board open
    bool FailWrites = false;
    std::vector<std::string> Frames;
    QStringList Lines;
    int ErrorBoxes = 0;

    void Switch(int relay, bool on)
    {
        if (Relays[relay] == on)
            return;
        Relays[relay] = on;
        if (OpenPath.empty()) {
            Lines.append(QStringLiteral("no board"));
            return;
        }
        if (FailWrites) {
            Lines.append(QStringLiteral("Unable to write()"));
        } else {
            Frames.push_back(OpenPath + " " + FrameFor(relay, on));
        }
        Lines.append(QStringLiteral("R[%1]: %2").arg(relay).arg(on ? 1 : 0));
    }
    void All(bool on)
    {
        for (int n = 1; n <= 16; ++n)
            Switch(n, on);
    }
};

using Monkey = MainFormFixture;

TEST_F(Monkey, RandomUserActionsMatchTheModel)
{
    const int actions = EnvironmentNumber("RELAYDESK_MONKEY_ACTIONS", 10000);
    const int seed = EnvironmentNumber("RELAYDESK_MONKEY_SEED", 1);
    SCOPED_TRACE("RELAYDESK_MONKEY_SEED=" + std::to_string(seed)
                 + " RELAYDESK_MONKEY_ACTIONS=" + std::to_string(actions));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    auto chance = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    WriteSettings(kMessages);
    // Two boards with the default IDs: open by IDs takes the first.
    Hid.AddDevice("/dev/hidraw0", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Start();
    Form->show();
    TModalWatcher watcher;
    watcher.OnDialog([](QWidget* dialog) {
        // Options: cancel; About: OK.
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("ButtonCancel"));
        if (!button)
            button = dialog->findChild<QPushButton*>(QStringLiteral("ButtonOK"));
        ASSERT_NE(button, nullptr);
        button->click();
    });

    TModel model;
    model.OpenPath = "/dev/hidraw0";
    auto* vid = Find<QLineEdit>("EditVID");
    auto* pid = Find<QLineEdit>("EditPID");
    auto* paths = Find<QComboBox>("ComboBox1");
    auto* open = Find<QPushButton>("ButtonOpen");
    QToolButton* autoButton = Find<QToolButton>("SpeedButtonAuto");

    // Counts every change of a relay box, to stop a chase after a given one.
    int toggles = 0;
    for (int n = 1; n <= 16; ++n)
        QObject::connect(Relay(n), &QCheckBox::toggled, [&toggles] { ++toggles; });

    const auto* log = Find<TLogView>("RichEdit1");
    std::size_t checkedFrames = 0;
    qsizetype checkedLines = 0;
    for (int action = 0; action < actions; ++action) {
        const int kind = chance(100);
        std::string what;
        if (kind < 45) {
            const int n = 1 + chance(16);
            what = "click relay " + std::to_string(n);
            Click(Relay(n));
            model.Switch(n, !model.Relays[n]);
        } else if (kind < 55) {
            const bool on = chance(2) == 0;
            what = on ? "all on" : "all off";
            Find<QToolButton>(on ? "SpeedButtonAllOn" : "SpeedButtonAllOff")->click();
            model.All(on);
        } else if (kind < 60) {
            // A chase stopped by a second click after the stop-th change of
            // a box; the click is handled at the chase's next step.
            const int stop = 1 + chance(6);
            what = "chase stopped after change " + std::to_string(stop);
            const int start = toggles;
            bool posted = false;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (!posted && toggles - start >= stop) {
                    posted = true;
                    autoButton->click();
                }
            });
            poll.start(0);
            autoButton->click();
            poll.stop();

            int onBefore = 0;
            for (int n = 1; n <= 16; ++n)
                onBefore += model.Relays[n] ? 1 : 0;
            model.All(false);
            // Chase switches done before the stop click got its turn: at
            // least one, since the first wait comes after the first switch.
            const int switches = std::max(stop - onBefore, 1);
            for (int i = 0; i < switches; ++i) {
                const int pos = i % 32;
                if (pos < 16)
                    model.Switch(pos + 1, true);
                else
                    model.Switch(32 - pos, false);
            }
            model.All(false);
        } else if (kind < 75) {
            const int variant = chance(6);
            paths->setCurrentIndex(-1);
            vid->setText(QStringLiteral("5131"));
            pid->setText(QStringLiteral("2007"));
            model.OpenPath.clear();
            if (variant == 0) {
                what = "open by IDs";
                model.OpenPath = "/dev/hidraw0";
            } else if (variant == 1) {
                what = "open by a wide VID";
                vid->setText(QStringLiteral("15131"));
                model.OpenPath = "/dev/hidraw0";
            } else if (variant == 2) {
                what = "open with an invalid VID";
                vid->setText(chance(2) ? QStringLiteral("0x5131") : QStringLiteral("51 31"));
                ++model.ErrorBoxes;
            } else if (variant == 3) {
                what = "open with an empty PID";
                pid->clear();
                model.Lines.append(QStringLiteral("open failed"));
            } else if (variant == 4) {
                what = "open a listed path";
                paths->setCurrentIndex(1);
                model.OpenPath = "/dev/hidraw1";
            } else {
                what = "open an edited path";
                paths->setCurrentIndex(0);
                paths->setEditText(QStringLiteral("/dev/gone"));
                model.Lines.append(QStringLiteral("open failed"));
            }
            Click(open);
        } else if (kind < 85) {
            model.FailWrites = !model.FailWrites;
            Hid.FailWrites = model.FailWrites;
            what = model.FailWrites ? "writes fail" : "writes work";
        } else if (kind < 90) {
            what = "options dialog, cancelled";
            Find<QToolButton>("SpeedButtonOption")->click();
        } else if (kind < 92) {
            what = "about dialog";
            Find<QToolButton>("SpeedButtonAbout")->click();
        } else {
            const int n = 1 + chance(16);
            what = "set relay " + std::to_string(n) + " to its own state";
            Relay(n)->setChecked(model.Relays[n]);
        }

        SCOPED_TRACE("action " + std::to_string(action) + ": " + what);
        // Only what this action added is compared; earlier lines were
        // checked before and are never removed.
        ASSERT_EQ(Hid.Writes.size(), model.Frames.size());
        for (std::size_t i = checkedFrames; i < model.Frames.size(); ++i)
            ASSERT_EQ(Hid.Writes[i].Path + " " + HexBytes(Hid.Writes[i].Bytes), model.Frames[i])
                << "frame " << i;
        checkedFrames = model.Frames.size();
        ASSERT_EQ(log->LineCount(), model.Lines.size());
        for (qsizetype i = checkedLines; i < model.Lines.size(); ++i)
            ASSERT_EQ(log->Line(static_cast<int>(i)), model.Lines[i]) << "line " << i;
        checkedLines = model.Lines.size();
        ASSERT_EQ(watcher.Messages.size(), model.ErrorBoxes);
        for (int n = 1; n <= 16; ++n)
            ASSERT_EQ(Relay(n)->isChecked(), model.Relays[n]) << "relay " << n;
        ASSERT_EQ(Hid.OpenCount(), model.OpenPath.empty() ? 0u : 1u);
    }

    Form->close();
    EXPECT_EQ(Hid.Count("exit"), 1);
    EXPECT_EQ(Hid.OpenCount(), 0u);
    EXPECT_EQ(Hid.Calls.back(), "exit");
}

} // namespace
