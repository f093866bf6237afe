#include "MainFormFixture.h"

#include <QTimer>
#include <QToolButton>

#include <set>
#include <vector>

namespace {

// Frames for relays from..to (either direction), all on or all off.
std::vector<std::string> Relays(int from, int to, bool on, const std::set<int>& skip = {})
{
    std::vector<std::string> frames;
    const int step = from <= to ? 1 : -1;
    // The end is one step past to, which makes both ends inclusive: 16 to 1 stops at 0, and equal
    // ends give a single frame.
    for (int n = from; n != to + step; n += step) {
        if (!skip.count(n))
            frames.push_back(FrameFor(n, on));
    }
    return frames;
}

class ToolbarFixture : public MainFormFixture {
protected:
    QToolButton* Button(const char* name) const { return Find<QToolButton>(name); }

    // Runs action from the event loop once the write-th relay command from
    // now has been attempted, as a user's click arrives while a handler is
    // busy.
    void AtWrite(int write, const std::function<void()>& action)
    {
        const int base = Hid.WriteAttempts();
        Hid.OnWrite = [base, write, action](int attempts) {
            if (attempts == base + write)
                QTimer::singleShot(0, action);
        };
    }
};

struct TGroupCase {
    const char* Name;
    std::set<int> OnBefore;
    bool On;
};

class GroupSwitching : public ToolbarFixture, public testing::WithParamInterface<TGroupCase> {};

TEST_P(GroupSwitching, SendsOneFrameForEachBoxThatChanges)
{
    const TGroupCase& c = GetParam();
    AttachBoard();
    Start();
    for (int n : c.OnBefore)
        Relay(n)->setChecked(true);
    Hid.Writes.clear();
    const int linesBefore = static_cast<int>(LogLines().size());

    Button(c.Name)->click();
    std::set<int> unchanged;
    for (int n = 1; n <= 16; ++n) {
        // A box already in the wanted state gets no frame. With 2 and 7 on, all-on skips those two
        // and sends 14 frames; with 1 and 16 on, all-off skips 2 to 15 and sends 2.
        if (c.OnBefore.count(n) == (c.On ? 1u : 0u))
            unchanged.insert(n);
    }
    const std::vector<std::string> expected = Relays(1, 16, c.On, unchanged);
    EXPECT_EQ(Frames(), expected);
    EXPECT_EQ(LogLines().size() - linesBefore, static_cast<qsizetype>(expected.size()));
    for (int n = 1; n <= 16; ++n)
        EXPECT_EQ(Relay(n)->isChecked(), c.On) << n;

    // The same command again finds every box in its state: nothing is sent.
    Hid.Writes.clear();
    Button(c.Name)->click();
    EXPECT_TRUE(Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupSwitching,
                         testing::Values(TGroupCase{"SpeedButtonAllOn", {2, 7}, true},
                                         TGroupCase{"SpeedButtonAllOn", {}, true},
                                         TGroupCase{"SpeedButtonAllOff", {1, 16}, false},
                                         TGroupCase{"SpeedButtonAllOff", {}, false}));

using AutomaticTest = ToolbarFixture;

TEST_F(AutomaticTest, SwitchesAllOffThenChasesUpAndDownUntilStopped)
{
    AttachBoard();
    Start();
    Relay(3)->setChecked(true);
    Relay(9)->setChecked(true);
    Hid.Writes.clear();
    Hid.Calls.clear();
    QToolButton* autoButton = Button("SpeedButtonAuto");
    // Stop one and a half cycles in, right after relay 8 went on.
    AtWrite(2 + 32 + 8, [autoButton] { autoButton->click(); });

    // Returns only when the chase has ended.
    autoButton->click();

    // Boxes 3 and 9 go off first (2 frames), a full cycle takes 32, and the next climb reaches
    // relay 8 at write 42. Stopping then switches 1 to 8 off again, 50 frames in all.
    const auto expected = Relays(3, 3, false) + Relays(9, 9, false) + Relays(1, 16, true)
                          + Relays(16, 1, false) + Relays(1, 8, true) + Relays(1, 8, false);
    EXPECT_EQ(Frames(), expected);
    EXPECT_EQ(autoButton->property("Tag").toInt(), 0);
    // The outer handler has returned and nothing more is switched.
    QTest::qWait(60);
    EXPECT_EQ(Frames().size(), expected.size());
    for (int n = 1; n <= 16; ++n)
        EXPECT_FALSE(Relay(n)->isChecked());
}

TEST_F(AutomaticTest, RelayBoxClickedDuringTheTestSwitchesAtOnceAndTheChaseGoesOn)
{
    AttachBoard();
    Start();
    QToolButton* autoButton = Button("SpeedButtonAuto");
    QCheckBox* box10 = Relay(10);
    // After relay 4 went on, the user ticks relay 10; later the test is stopped.
    Hid.OnWrite = [&](int attempts) {
        if (attempts == 4)
            QTimer::singleShot(0, [this, box10] { Click(box10); });
        // The first climb still takes 16 writes: relay 10 goes on early and is skipped in its
        // turn. After 16 more going down, write 34 is relay 2 of the second climb.
        if (attempts == 16 + 16 + 2)
            QTimer::singleShot(0, [autoButton] { autoButton->click(); });
    };

    autoButton->click();

    const auto expected = Relays(1, 4, true) + Relays(10, 10, true) + Relays(5, 16, true, {10})
                          + Relays(16, 1, false) + Relays(1, 2, true) + Relays(1, 2, false);
    EXPECT_EQ(Frames(), expected);
}

TEST_F(AutomaticTest, WithoutBoardEverySwitchLogsOnlyTheNotOpenText)
{
    WriteSettings("[language]\nLanguage=chs\n[chs]\n$InitDeviceFailed=no board\n$RelayState=R[\n");
    Start();
    QToolButton* autoButton = Button("SpeedButtonAuto");
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        // Without a board no frame is written, so progress is read from the log: one line from the
        // start plus 20 switches.
        if (LogLines().size() >= 1 + 20)
            autoButton->click();
    });
    stopper.start(1);

    autoButton->click();

    const QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 21);
    // The failed open at start logs the empty default; then one line per switch.
    EXPECT_EQ(lines[0], QString());
    for (qsizetype i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "no board") << i;
    EXPECT_TRUE(Hid.Writes.empty());
}

// The steps keep their schedule on the clock the window is handed: the n-th
// relay command of a test goes out n steps after the first, whether the
// window's events take no time or each of them takes 5 ms, instead of
// adding the events' time (and each sleep's lateness) to every pass. The
// clock is the test's: a sleep moves it on by its length, and each event of
// the window moves it on by the time the case says the event takes.
struct TScheduleCase {
    const char* Name;
    int EventMs; // a timer fires at every pass and takes this long; 0: no timer
};

class ChaseSchedule : public ToolbarFixture, public testing::WithParamInterface<TScheduleCase> {};

TEST_P(ChaseSchedule, StepsEndOnTheirDeadlines)
{
    const TScheduleCase& c = GetParam();
    AttachBoard();
    Start();
    Form->SetChaseClock(ChaseClock);
    QToolButton* autoButton = Button("SpeedButtonAuto");
    QTimer slowEvents;
    int events = 0;
    QObject::connect(&slowEvents, &QTimer::timeout, [&] {
        ++events;
        ChaseClock.AdvanceMs(c.EventMs);
    });
    if (c.EventMs > 0)
        slowEvents.start(0);
    // More than one cycle of 32 steps.
    constexpr int kSteps = 40;
    std::vector<qint64> sentAt;
    Hid.OnWrite = [&](int) {
        sentAt.push_back(ChaseClock.Now);
        if (sentAt.size() == kSteps + 1)
            QTimer::singleShot(0, autoButton, [autoButton] { autoButton->click(); });
    };

    autoButton->click();
    slowEvents.stop();

    ASSERT_GE(sentAt.size(), std::size_t{kSteps + 1});
    if (c.EventMs > 0) {
        EXPECT_GE(events, kSteps) << "the events did not take their time in every step";
    }
    // Everything below is on ChaseClock, the test's own clock, which moves
    // only by the chase's sleeps and the events the case makes.
    constexpr qint64 kTicksPerMs = qint64{1000} * 1000;
    const qint64 oneEventTicks = c.EventMs * kTicksPerMs;
    for (int k = 1; k <= kSteps; ++k) {
        // Past its deadline by at most one event, never by the sum of the
        // steps before.
        const qint64 pastDeadlineTicks =
            sentAt[k] - sentAt[0] - qint64{k} * TMainForm::kChaseStepMs * kTicksPerMs;
        EXPECT_GE(pastDeadlineTicks, 0) << "step " << k;
        EXPECT_LE(pastDeadlineTicks, oneEventTicks) << "step " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChaseSchedule,
                         testing::Values(TScheduleCase{"NoOtherEvents", 0},
                                         TScheduleCase{"EveryEventTakes5ms", 5}),
                         [](const testing::TestParamInfo<TScheduleCase>& param) { return param.param.Name; });

struct TCloseCase {
    const char* How;
};

class CloseDuringTest : public ToolbarFixture, public testing::WithParamInterface<TCloseCase> {};

TEST_P(CloseDuringTest, EndsTheTestAndReleasesTheBoardOnce)
{
    AttachBoard();
    Start();
    Form->show();
    QToolButton* autoButton = Button("SpeedButtonAuto");
    QToolButton* exitButton = Button("SpeedButtonExit");
    TMainForm* form = Form.get();
    const std::string how = GetParam().How;
    AtWrite(20, [=] {
        if (how == "exit button")
            exitButton->click();
        else
            form->close();
    });

    autoButton->click();

    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Hid.Count("close /dev/hidraw0"), 1);
    EXPECT_EQ(Hid.Count("exit"), 1);
    EXPECT_EQ(Hid.Calls.back(), "exit");
    // Write 20 is the fourth step down, with relays still on. Closing sends no frames to switch
    // them off, unlike stopping with the button.
    EXPECT_EQ(Hid.Writes.size(), 20u);
    EXPECT_EQ(Form->ResManager, nullptr);
    // Later events send nothing either.
    QTest::qWait(50);
    EXPECT_EQ(Hid.Calls.back(), "exit");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringTest,
                         testing::Values(TCloseCase{"exit button"}, TCloseCase{"close box"}));

TEST_F(AutomaticTest, ExitButtonClosesTheWindow)
{
    Start();
    Form->show();
    Button("SpeedButtonExit")->click();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Hid.Count("exit"), 1);
}

} // namespace
