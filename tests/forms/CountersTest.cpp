#include "MainFormFixture.h"
#include "StatusPanels.h"
#include "WaitFor.h"

#include <QLabel>
#include <QStatusBar>
#include <QTest>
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
    // Waits for the counters' coalesced repaint to show text in panel 1.
    testing::AssertionResult Shows(const QString& text) const
    {
        return WaitFor("panel 1 to show \"" + text.toStdString() + "\"",
                       [&] { return Panel(1)->text() == text; });
    }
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
        // A failure's reason is shown at once, the counts with the repaint.
        const QString counts = QString::fromUtf8(c.Counts);
        EXPECT_TRUE(
            WaitFor("the counts in panel 1's tooltip", [&] { return Panel(1)->toolTip().endsWith(counts); }));
        EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(c.Shown));
        // The failure's own lines first, then the counts.
        const QString toolTip = Panel(1)->toolTip();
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
    EXPECT_TRUE(Shows(QStringLiteral("已写入 2 · 失败 0")));
    EXPECT_EQ(Panel(1)->toolTip(),
              QStringLiteral("已写入的继电器命令：2\n失败的继电器命令：0（写入失败 0，设备未打开 0）"));
}

// A burst of commands is one repaint of the counters, not one per command,
// and that repaint shows the last count. Between the commands the events
// they post are handled (a label changed then would be painted then), the
// timers are not: the burst takes no time on the window's timers, however
// slow the machine.
TEST_F(StatusCounters, ABurstOfCommandsIsOneRepaint)
{
    AttachBoard();
    Start();
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), kEventGuardMs));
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

    int commands = 0;
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        QCoreApplication::sendPostedEvents();
        paints = 0;
        for (int i = 0; i < 20; ++i) {
            Click(Relay(5));
            ++commands;
            QCoreApplication::sendPostedEvents();
        }
        EXPECT_EQ(paints, 0) << "panel 1 was repainted during the burst";
        EXPECT_TRUE(Shows(QStringLiteral("已写入 %1 · 失败 0").arg(commands)));
        EXPECT_TRUE(WaitFor("panel 1 to be painted", [&] { return paints > 0; }));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(paints, 1);
    }
    panel->removeEventFilter(&counter);
}

// Panel 2 follows the automatic test: complete cycles and the running time
// while it runs, what it came to once it stopped. The test runs on the
// fixture's clock, on which each step takes its 20 ms exactly.
TEST_F(StatusCounters, AutomaticTestShowsItsCyclesAndTime)
{
    WriteSettings(kEngPanels);
    AttachBoard();
    Start();
    Form->SetChaseClock(ChaseClock);
    auto* autoButton = Find<QToolButton>("SpeedButtonAuto");
    QString whileRunning;
    QString whileRunningTip;
    // Two whole cycles of 32 switches and 5 more; halfway through the
    // second (39 steps: 0.78 s) the panel's repaint shows the first.
    Hid.OnWrite = [&](int attempts) {
        if (attempts == 32 + 8) {
            EXPECT_TRUE(WaitFor("panel 2 to show the first cycle",
                                [&] { return Panel(2)->text().startsWith(QStringLiteral("1 cycles")); }));
            whileRunning = Panel(2)->text();
            whileRunningTip = Panel(2)->toolTip();
        }
        if (attempts == 2 * 32 + 5)
            QTimer::singleShot(0, autoButton, [autoButton] { autoButton->click(); });
    };
    autoButton->click();

    EXPECT_EQ(whileRunning, QStringLiteral("1 cycles, 0:00:00"));
    EXPECT_EQ(whileRunningTip, QStringLiteral("running: 1 cycles in 0:00:00"));
    // Stopped at the 68th step's wait: 1.36 s.
    EXPECT_EQ(Panel(2)->text(), QStringLiteral("2 cycles, 0:00:01"));
    EXPECT_EQ(Panel(2)->toolTip(), QStringLiteral("stopped: 2 cycles in 0:00:01"));
    // The stopped test's figures stay while its clock goes on: a later
    // repaint of the counters shows them again.
    ChaseClock.AdvanceMs(5000);
    Click(Relay(1));
    EXPECT_TRUE(Shows(QStringLiteral("written %1, failed 0").arg(Hid.WriteAttempts())));
    EXPECT_EQ(Panel(2)->text(), QStringLiteral("2 cycles, 0:00:01"));
}

// A failure's reason longer than panel 1 is cut where a word ends, with
// "…" after it, never in the middle of a word, and the panel shows it again
// whole once the reason is short; the tooltip has it whole throughout.
TEST_F(StatusCounters, ALongReasonIsCutAtAWordsEndWithAnEllipsis)
{
    struct TCase {
        const char* Name;
        const char* Reason; // $OpenFailedReason, UTF-8
        bool Cut;
    };
    const TCase cases[] = {
        {"English words", "The board could not be opened this time, because: %1", true},
        {"Chinese, no spaces", "无法打开设备，因为系统报告了以下错误，请检查连接和权限：%1", true},
        {"short", "open failed: %1", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteSettings(
            QByteArray("[language]\nLanguage=eng\n[eng]\n$ReasonNoDevice=no device\n$OpenFailedReason=")
            + c.Reason + "\n");
        Start();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), kEventGuardMs));
        QLabel* panel = Panel(1);
        const QString whole = QString::fromUtf8(c.Reason).arg(QStringLiteral("no device"));
        EXPECT_EQ(StatusPanelText(panel), whole);
        EXPECT_TRUE(panel->toolTip().startsWith(whole + u'\n')) << panel->toolTip().toStdString();
        const QString shown = panel->text();
        const int room = panel->contentsRect().width() - panel->indent();
        EXPECT_LE(panel->fontMetrics().horizontalAdvance(shown), room) << shown.toStdString();
        if (!c.Cut) {
            EXPECT_EQ(shown, whole);
        } else {
            ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            const QString kept = shown.chopped(1);
            ASSERT_FALSE(kept.isEmpty());
            EXPECT_TRUE(whole.startsWith(kept)) << shown.toStdString();
            // The cut falls where a word ends: the next character is no
            // letter of a word it would split (a Chinese character is a
            // word of its own).
            const QChar last = kept.back();
            const QChar next = whole.at(kept.size());
            EXPECT_FALSE(last.isLetterOrNumber() && next.isLetterOrNumber() && next.unicode() < 0x2E80)
                << shown.toStdString();
        }
        Form->close();
    }
}

} // namespace
