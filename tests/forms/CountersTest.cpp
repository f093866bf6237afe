#include "MainFormFixture.h"
#include "StatusPanels.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>

#include <cerrno>

namespace {

// Every text of the two panels in English, short enough to compare.
const QByteArray kEngPanels = "[language]\nLanguage=eng\n[eng]\n"
                              "$OpenFailedReason=open failed: %1\n"
                              "$WriteFailedReason=write failed: %1\n"
                              "$ReasonNoDevice=no device\n"
                              "$ReasonDeviceGone=gone\n"
                              "$CommandsShort=written %1, failed %2\n"
                              "$CommandsWritten=Written: %1\n"
                              "$CommandsFailed=Failed: %1 (refused %2, no board %3)\n"
                              "$ChaseShort=%1 cycles, %2\n"
                              "$ChaseRunning=running: %1 cycles in %2\n"
                              "$ChaseStopped=stopped: %1 cycles in %2\n";

class StatusCounters : public MainFormFixture {
protected:
    QLabel* Panel(int index) const { return StatusPanel(Find<QStatusBar>("MainStatusBar"), index); }
    // Long enough for the counters' coalesced repaint.
    static void WaitForRepaint() { QTest::qWait(TMainForm::kCountersRepaintMs + 60); }
};

// Panel 1 counts every relay command by its outcome; while a failure's
// reason is shown there the counts are in its tooltip, under the failure.
TEST_F(StatusCounters, CommandsAreCountedByOutcome)
{
    struct TCase {
        const char* Name;
        bool Board;
        bool FailWrites;
        bool Failure; // panel 1 shows a failure's reason
        const char* Shown;
        const char* Counts; // the tooltip's last lines
    };
    const TCase cases[] = {
        {"board takes every command", true, false, false, "written 3, failed 0",
         "Written: 3\nFailed: 0 (refused 0, no board 0)"},
        {"board refuses the writes", true, true, true, "write failed: gone",
         "Written: 0\nFailed: 3 (refused 3, no board 0)"},
        {"no board open", false, false, true, "open failed: no device",
         "Written: 0\nFailed: 3 (refused 0, no board 3)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Hid.Devices.clear();
        WriteSettings(kEngPanels);
        if (c.Board)
            AttachBoard();
        Start();
        Hid.FailWrites = c.FailWrites;
        Hid.WriteErrno = ENODEV;
        for (int n = 1; n <= 3; ++n)
            Click(Relay(n));
        WaitForRepaint();
        EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(c.Shown));
        // The failure's own lines first, then the counts.
        const QString toolTip = Panel(1)->toolTip();
        const QString counts = QString::fromUtf8(c.Counts);
        if (!c.Failure) {
            EXPECT_EQ(toolTip, counts);
        } else {
            EXPECT_TRUE(toolTip.startsWith(Panel(1)->text() + u'\n')) << toolTip.toStdString();
            EXPECT_TRUE(toolTip.endsWith(u'\n' + counts)) << toolTip.toStdString();
        }
        // No test ran: the test's panel stays as designed.
        EXPECT_EQ(Panel(2)->text(), QString());
        Form->close();
    }
}

TEST_F(StatusCounters, DesignedTextsWithoutSettingsFile)
{
    AttachBoard();
    Start();
    EXPECT_EQ(Panel(1)->text(), QString());
    EXPECT_EQ(Panel(1)->toolTip(), QString());
    Click(Relay(1));
    Click(Relay(1));
    WaitForRepaint();
    EXPECT_EQ(Panel(1)->text(), QStringLiteral("已写入 2 · 失败 0"));
    EXPECT_EQ(Panel(1)->toolTip(),
              QStringLiteral("已写入的继电器命令：2\n失败的继电器命令：0（写入失败 0，设备未打开 0）"));
}

// A burst of commands is one repaint per kCountersRepaintMs at most, not
// one per command, and the last repaint shows the last count.
TEST_F(StatusCounters, RepaintAtMostTenTimesASecond)
{
    AttachBoard();
    Start();
    Form->show();
    QLabel* panel = Panel(1);
    int paints = 0;
    struct TPaintCounter : QObject {
        int* Paints;
        explicit TPaintCounter(int* paints)
            : Paints(paints)
        {
        }
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++*Paints;
            return false;
        }
    } counter(&paints);
    panel->installEventFilter(&counter);

    constexpr int kBurstMs = 600;
    QElapsedTimer clock;
    clock.start();
    int commands = 0;
    while (clock.elapsed() < kBurstMs) {
        Click(Relay(5));
        ++commands;
        QCoreApplication::processEvents();
        QTest::qWait(1);
    }
    WaitForRepaint();
    panel->removeEventFilter(&counter);

    EXPECT_GE(paints, 2);
    EXPECT_LE(paints, kBurstMs / TMainForm::kCountersRepaintMs + 3) << commands << " commands";
    EXPECT_EQ(panel->text(), QStringLiteral("已写入 %1 · 失败 0").arg(commands));
}

// Panel 2 follows the automatic test: complete cycles and the running time
// while it runs, what it came to once it stopped.
TEST_F(StatusCounters, AutomaticTestShowsItsCyclesAndTime)
{
    WriteSettings(kEngPanels);
    AttachBoard();
    Start();
    auto* autoButton = Find<QToolButton>("SpeedButtonAuto");
    QString whileRunning;
    QString whileRunningTip;
    // Two whole cycles of 32 switches and 5 more; halfway through the
    // second the panel shows the first.
    Hid.OnWrite = [&](int attempts) {
        if (attempts == 32 + 8) {
            whileRunning = Panel(2)->text();
            whileRunningTip = Panel(2)->toolTip();
        }
        if (attempts == 2 * 32 + 5)
            QTimer::singleShot(0, autoButton, [autoButton] { autoButton->click(); });
    };
    autoButton->click();

    EXPECT_EQ(whileRunning, QStringLiteral("1 cycles, 0:00:00"));
    EXPECT_EQ(whileRunningTip, QStringLiteral("running: 1 cycles in 0:00:00"));
    // 69 steps of 20 ms.
    const QRegularExpression stopped(QStringLiteral("^2 cycles, 0:00:0[12]$"));
    EXPECT_TRUE(stopped.match(Panel(2)->text()).hasMatch()) << Panel(2)->text().toStdString();
    EXPECT_TRUE(Panel(2)->toolTip().startsWith(QStringLiteral("stopped: 2 cycles in 0:00:0")))
        << Panel(2)->toolTip().toStdString();
    // The stopped test's figures stay.
    const QString shown = Panel(2)->text();
    QTest::qWait(1100);
    EXPECT_EQ(Panel(2)->text(), shown);
    EXPECT_EQ(Panel(1)->text(), QStringLiteral("written %1, failed 0").arg(Hid.WriteAttempts()));
}

} // namespace
