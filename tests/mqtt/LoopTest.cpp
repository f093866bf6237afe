// The daemon's timing on a clock the tests move: the reconnect schedule,
// the QoS-1 send queue, the keep-alive and the poll loop's wake-ups.
#include "KeepAlive.h"
#include "PollLoop.h"
#include "ReconnectSchedule.h"
#include "SendQueue.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const TClock::time_point kStart{std::chrono::hours(1)};

TClock::time_point At(milliseconds ms)
{
    return kStart + ms;
}

// One step of a connection's life on a list of brokers, at a time after
// kStart, and what the schedule says after it.
struct TStep {
    enum TEvent {
        Attempt,   // an attempt starts on Broker(): Timeout is its answer
        Failed,    // the attempt failed (refused, no answer, no socket)
        Connected, // the broker accepted it
        Lost,      // the connection broke: Wait is the wait it was given
        Restart,   // a stop, then a resume
    };
    long long Ms;
    TEvent Event;
    // After the step: the broker tried next and when.
    std::size_t NextBroker;
    long long NextAttemptMs;
    // For Attempt, the attempt's timeout; for Lost, the wait; else unused.
    long long Seconds = 0;
};

struct TScheduleCase {
    const char* What;
    std::size_t Brokers;
    std::vector<TStep> Steps;
};

void RunSchedule(const TScheduleCase& c)
{
    SCOPED_TRACE(c.What);
    TReconnectSchedule schedule(c.Brokers, kStart);
    EXPECT_EQ(schedule.Broker(), 0u);
    EXPECT_EQ(schedule.NextAttempt(), kStart);
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
        const TStep& step = c.Steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.Ms) + " ms");
        const TClock::time_point now = At(milliseconds(step.Ms));
        switch (step.Event) {
        case TStep::Attempt:
            EXPECT_EQ(schedule.AttemptStarted(now), seconds(step.Seconds));
            break;
        case TStep::Failed:
            schedule.Lost(false, now);
            break;
        case TStep::Connected:
            schedule.Connected(now);
            break;
        case TStep::Lost:
            EXPECT_EQ(schedule.Lost(true, now), seconds(step.Seconds));
            break;
        case TStep::Restart:
            schedule.Restart(now);
            break;
        }
        if (step.Event != TStep::Attempt && step.Event != TStep::Connected) {
            EXPECT_EQ(schedule.Broker(), step.NextBroker);
            EXPECT_EQ(schedule.NextAttempt(), At(milliseconds(step.NextAttemptMs)));
        }
    }
}

// Attempt at ms on the broker the schedule says, with the timeout it gives,
// failed at failMs; then the next broker and attempt time.
std::vector<TStep> FailedAttempt(long long ms, long long timeout, long long failMs, std::size_t nextBroker,
                                 long long nextMs)
{
    return {{ms, TStep::Attempt, 0, 0, timeout}, {failMs, TStep::Failed, nextBroker, nextMs}};
}

std::vector<TStep> Join(std::initializer_list<std::vector<TStep>> parts)
{
    std::vector<TStep> steps;
    for (const auto& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

TEST(ReconnectSchedule, RoundsOverTheBrokersBackOffAndAttemptTimeouts)
{
    const TScheduleCase cases[] = {
        {"one broker that refuses: rounds start 1, 2, 4 s apart, doubling to 60 s; attempts wait 10 s", 1,
         Join({FailedAttempt(0, 10, 5, 0, 1000), FailedAttempt(1000, 10, 1005, 0, 3000),
               FailedAttempt(3000, 10, 3005, 0, 7000), FailedAttempt(7000, 10, 7005, 0, 15000),
               FailedAttempt(15000, 10, 15005, 0, 31000), FailedAttempt(31000, 10, 31005, 0, 63000),
               FailedAttempt(63000, 10, 63005, 0, 123000), FailedAttempt(123000, 10, 123005, 0, 183000),
               FailedAttempt(183000, 10, 183005, 0, 243000)})},
        {"one broker that never answers: a round that waited its 10 s is followed by the next at once", 1,
         Join({FailedAttempt(0, 10, 10000, 0, 10000), FailedAttempt(10000, 10, 20000, 0, 20000),
               FailedAttempt(20000, 10, 30000, 0, 30000), FailedAttempt(30000, 10, 40000, 0, 40000),
               FailedAttempt(40000, 10, 50000, 0, 56000), FailedAttempt(56000, 10, 66000, 0, 88000)})},
        {"two brokers, the first away: the second at once, in the same round", 2,
         Join({FailedAttempt(0, 2, 3, 1, 3), {{3, TStep::Attempt, 0, 0, 2}, {5, TStep::Connected, 0, 0}}})},
        {"a broker that holds the connection unanswered is left after 2 s for the next", 2,
         Join({FailedAttempt(0, 2, 2000, 1, 2000),
               {{2000, TStep::Attempt, 0, 0, 2}, {2001, TStep::Connected, 0, 0}}})},
        {"brokers slower than 2 s: three rounds of 2 s attempts, then one of 4 s, which one answers in 3 s",
         2,
         Join({FailedAttempt(0, 2, 2000, 1, 2000),
               FailedAttempt(2000, 2, 4000, 0, 4000),
               FailedAttempt(4000, 2, 6000, 1, 6000),
               FailedAttempt(6000, 2, 8000, 0, 8000),
               FailedAttempt(8000, 2, 10000, 1, 10000),
               FailedAttempt(10000, 2, 12000, 0, 12000),
               // Connected: attempts after the next loss are short again.
               {{12000, TStep::Attempt, 0, 0, 4},
                {15000, TStep::Connected, 0, 0},
                {200000, TStep::Lost, 0, 201000, 1},
                {201000, TStep::Attempt, 0, 0, 2}}})},
        {"brokers that never answer: 2, 4, 8, then 10 s attempts; rounds apart by the backoff once it is "
         "longer",
         2,
         Join({FailedAttempt(0, 2, 2000, 1, 2000), FailedAttempt(2000, 2, 4000, 0, 4000),
               FailedAttempt(4000, 2, 6000, 1, 6000), FailedAttempt(6000, 2, 8000, 0, 8000),
               FailedAttempt(8000, 2, 10000, 1, 10000), FailedAttempt(10000, 2, 12000, 0, 12000),
               FailedAttempt(12000, 4, 16000, 1, 16000), FailedAttempt(16000, 4, 20000, 0, 20000),
               FailedAttempt(20000, 8, 28000, 1, 28000), FailedAttempt(28000, 8, 36000, 0, 36000),
               FailedAttempt(36000, 10, 46000, 1, 46000), FailedAttempt(46000, 10, 56000, 0, 68000),
               FailedAttempt(68000, 10, 78000, 1, 78000), FailedAttempt(78000, 10, 88000, 0, 128000)})},
        {"two brokers that refuse at once: rounds 1, 2, 4 s apart from the start of each", 2,
         Join({FailedAttempt(0, 2, 1, 1, 1), FailedAttempt(1, 2, 2, 0, 1000),
               FailedAttempt(1000, 2, 1001, 1, 1001), FailedAttempt(1001, 2, 1002, 0, 3000),
               FailedAttempt(3000, 2, 3001, 1, 3001), FailedAttempt(3001, 2, 3002, 0, 7000),
               // The fourth round's attempts wait 4 s.
               FailedAttempt(7000, 4, 7001, 1, 7001)})},
        {"the broker stopped and started again: 1 s, then 1 s, then 2 s between attempts", 1,
         Join({{{0, TStep::Attempt, 0, 0, 10},
                {10, TStep::Connected, 0, 0},
                {60000, TStep::Lost, 0, 61000, 1}},
               FailedAttempt(61000, 10, 61001, 0, 62000),
               FailedAttempt(62000, 10, 62001, 0, 64000),
               {{64000, TStep::Attempt, 0, 0, 10}, {64002, TStep::Connected, 0, 0}}})},
        {"a lost connection starts again from the first broker, after 1 s", 3,
         Join({FailedAttempt(0, 2, 1, 1, 1),
               {{1, TStep::Attempt, 0, 0, 2}, {2, TStep::Connected, 0, 0}, {90000, TStep::Lost, 0, 91000, 1}},
               FailedAttempt(91000, 2, 91001, 1, 91001)})},
        {"a restart after a stop: the first broker at once, attempts short again", 2,
         Join({FailedAttempt(0, 2, 2000, 1, 2000),
               FailedAttempt(2000, 2, 4000, 0, 4000),
               FailedAttempt(4000, 2, 6000, 1, 6000),
               FailedAttempt(6000, 2, 8000, 0, 8000),
               FailedAttempt(8000, 2, 10000, 1, 10000),
               FailedAttempt(10000, 2, 12000, 0, 12000),
               {{12000, TStep::Attempt, 0, 0, 4},
                {13000, TStep::Restart, 0, 13000},
                {13000, TStep::Attempt, 0, 0, 2}}})},
    };
    for (const TScheduleCase& c : cases)
        RunSchedule(c);
}

TEST(ReconnectSchedule, ConnectionsBrokenSoonAfterTheyCameUp)
{
    // Up at ms, lost at lostMs with the wait given, then the next attempt
    // on the first broker; connected on broker (its attempts failing before
    // it in the round).
    const auto upAndLost = [](long long ms, long long lostMs, long long wait, long long timeout = 10) {
        return std::vector<TStep>{{ms, TStep::Attempt, 0, 0, timeout},
                                  {ms, TStep::Connected, 0, 0},
                                  {lostMs, TStep::Lost, 0, lostMs + wait * 1000, wait}};
    };
    const TScheduleCase cases[] = {
        {"the same broker closing it again and again (another client with the client id): 1, 2, 4 ... 60 s",
         1,
         Join({upAndLost(0, 1000, 1), upAndLost(2000, 3000, 2), upAndLost(5000, 6000, 4),
               upAndLost(10000, 11000, 8), upAndLost(19000, 20000, 16), upAndLost(36000, 37000, 32),
               upAndLost(69000, 70000, 60), upAndLost(130000, 131000, 60),
               // One that lasts 30 s ends it: 1 s again, then 1 s, then 2 s.
               upAndLost(191000, 221000, 1), upAndLost(222000, 223000, 1), upAndLost(224000, 225000, 2)})},
        {"nodes of a cluster stopped one after the other, each soon after the bridge came: 1 s each time", 2,
         Join({upAndLost(0, 5000, 1, 2),
               FailedAttempt(6000, 2, 6001, 1, 6001),
               {{6001, TStep::Attempt, 0, 0, 2},
                {6002, TStep::Connected, 0, 0},
                {9000, TStep::Lost, 0, 10000, 1}},
               upAndLost(10000, 14000, 1, 2),
               FailedAttempt(15000, 2, 15001, 1, 15001),
               {{15001, TStep::Attempt, 0, 0, 2},
                {15002, TStep::Connected, 0, 0},
                {18000, TStep::Lost, 0, 19000, 1}},
               // Back on the first, and lost soon after there twice in a row:
               // that one waits longer.
               upAndLost(19000, 20000, 1, 2),
               upAndLost(21000, 22000, 2, 2)})},
    };
    for (const TScheduleCase& c : cases)
        RunSchedule(c);
}

TEST(ReconnectSchedule, ABoardsConnectionGoesToTheBrokerItIsGiven)
{
    TReconnectSchedule schedule(3, kStart);
    schedule.UseBroker(2);
    EXPECT_EQ(schedule.Broker(), 2u);
    schedule.AttemptStarted(kStart);
    // Refused there: the round goes on over the others, the next one from
    // where it began.
    schedule.Lost(false, kStart);
    EXPECT_EQ(schedule.Broker(), 0u);
    schedule.Lost(false, kStart);
    EXPECT_EQ(schedule.Broker(), 1u);
    schedule.Lost(false, kStart);
    EXPECT_EQ(schedule.Broker(), 2u);
    EXPECT_EQ(schedule.NextAttempt(), kStart + seconds(1));
    schedule.RetryNow(kStart + milliseconds(1500));
    EXPECT_EQ(schedule.NextAttempt(), kStart + milliseconds(1500));
    EXPECT_EQ(schedule.Broker(), 2u);
}

TEST(SendQueue, KeepsTheLatestOfATopicInTheOrderTheTopicsCameAndDropsNoTopic)
{
    TSendQueue queue(2);
    int mid = 0;
    const auto offer = [&](const std::string& topic, const std::string& payload, bool retain = true) {
        const bool now = queue.Offer(topic, payload, retain);
        if (now)
            queue.Sent(++mid, topic);
        return now;
    };
    EXPECT_TRUE(offer("a", "1"));
    EXPECT_TRUE(offer("b", "1"));
    EXPECT_EQ(queue.OnTheirWay(), 2u);
    // Past the bound: held back, the latest of each topic.
    EXPECT_FALSE(offer("c", "1"));
    EXPECT_FALSE(offer("a", "2"));
    EXPECT_FALSE(offer("c", "2", false));
    EXPECT_FALSE(offer("d", "1"));
    EXPECT_FALSE(offer("a", "3"));
    EXPECT_EQ(queue.HeldBack(), 3u);
    EXPECT_FALSE(queue.Next()) << "nothing goes while the bound is reached";
    EXPECT_EQ(queue.Acknowledged(1), std::optional<std::string>("a"));
    EXPECT_EQ(queue.Acknowledged(1), std::nullopt) << "acknowledged once";
    EXPECT_EQ(queue.Acknowledged(99), std::nullopt) << "not one of its own";
    // One goes for the one acknowledged, in the order the topics came.
    std::optional<TSendQueue::TMessage> next = queue.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Topic, "c");
    EXPECT_EQ(next->Payload, "2");
    EXPECT_FALSE(next->Retain);
    queue.Sent(++mid, next->Topic);
    EXPECT_FALSE(queue.Next());
    // While some are held back a new one waits behind them, even with room.
    queue.Acknowledged(2);
    EXPECT_FALSE(offer("e", "1"));
    next = queue.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Topic + "=" + next->Payload, "a=3");
    queue.Sent(++mid, next->Topic);
    queue.Acknowledged(3);
    queue.Acknowledged(4);
    std::vector<std::string> rest;
    while ((next = queue.Next())) {
        rest.push_back(next->Topic + "=" + next->Payload);
        queue.Sent(++mid, next->Topic);
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"d=1", "e=1"}));
    EXPECT_FALSE(queue.AllAcknowledged());
    queue.Acknowledged(5);
    queue.Acknowledged(6);
    EXPECT_TRUE(queue.AllAcknowledged());
    EXPECT_TRUE(offer("f", "1")) << "room again: at once";
}

TEST(SendQueue, HoldsAtMostOnePerTopicHoweverManyCome)
{
    TSendQueue queue(256);
    int mid = 0;
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(queue.Offer("t" + std::to_string(i), "x", true));
        queue.Sent(++mid, "t" + std::to_string(i));
    }
    for (int i = 0; i < 64000; ++i)
        EXPECT_FALSE(queue.Offer("s" + std::to_string(i % 64), std::to_string(i), true));
    EXPECT_EQ(queue.OnTheirWay(), 256u);
    EXPECT_EQ(queue.HeldBack(), 64u);
    for (int i = 1; i <= 256; ++i)
        queue.Acknowledged(i);
    for (int i = 0; i < 64; ++i) {
        const std::optional<TSendQueue::TMessage> next = queue.Next();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Topic, "s" + std::to_string(i));
        EXPECT_EQ(next->Payload, std::to_string(64000 - 64 + i));
    }
}

TEST(SendQueue, ForgetDropsOnlyWhatIsHeldBackAndClearStartsAnew)
{
    TSendQueue queue(1);
    ASSERT_TRUE(queue.Offer("a", "1", true));
    queue.Sent(7, "a");
    EXPECT_FALSE(queue.Offer("b", "1", true));
    EXPECT_FALSE(queue.Offer("c", "1", true));
    queue.Forget("b");
    queue.Forget("a"); // on its way: still to be acknowledged
    queue.Forget("nosuch");
    EXPECT_EQ(queue.HeldBack(), 1u);
    EXPECT_EQ(queue.Acknowledged(7), std::optional<std::string>("a"));
    const std::optional<TSendQueue::TMessage> next = queue.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Topic, "c");
    queue.Sent(8, "c");
    EXPECT_FALSE(queue.Offer("d", "1", true));
    queue.DropHeldBack();
    EXPECT_EQ(queue.HeldBack(), 0u);
    EXPECT_FALSE(queue.AllAcknowledged()) << "what is on its way still counts";
    queue.Clear();
    EXPECT_TRUE(queue.AllAcknowledged());
    EXPECT_TRUE(queue.Offer("d", "1", true));
}

TEST(KeepAlive, IsDueAWholeIntervalAfterTheLastPacketInWholeSeconds)
{
    const TClock::time_point start = kStart + milliseconds(400);
    TKeepAlive keepAlive(seconds(30), start);
    EXPECT_EQ(keepAlive.Due(), kStart + seconds(30));
    keepAlive.Sent(kStart + milliseconds(12900));
    EXPECT_EQ(keepAlive.Due(), kStart + seconds(30)) << "nothing read since the start";
    keepAlive.Received(kStart + milliseconds(12950));
    EXPECT_EQ(keepAlive.Due(), kStart + seconds(42));
    // Served before it is due: libmosquitto did nothing.
    keepAlive.Served(kStart + seconds(41));
    EXPECT_EQ(keepAlive.Due(), kStart + seconds(42));
    keepAlive.Served(kStart + milliseconds(49500));
    EXPECT_EQ(keepAlive.Due(), kStart + seconds(79));
    EXPECT_EQ(keepAlive.Slack(), milliseconds(7500));
}

TEST(KeepAlive, IsDoneOnAWholeMultipleOfTheIntervalWhenThatIsWithinItsSlack)
{
    const struct {
        long long DueMs;
        long long LatestMs;
    } cases[] = {
        {0, 0},         // on a multiple
        {30000, 30000}, // on the next
        {23000, 30000}, // 7 s before one: waits for it
        {22000, 29500}, // further: a quarter interval late
        {1000, 8500},
    };
    for (const auto& c : cases) {
        // The keep-alive is due a whole interval after the last packet, in
        // whole seconds.
        const TClock::time_point epoch = kStart; // a multiple of 30 s
        TKeepAlive keepAlive(seconds(30), epoch + milliseconds(c.DueMs) - seconds(30));
        ASSERT_EQ(keepAlive.Due(), epoch + milliseconds(c.DueMs));
        EXPECT_EQ(keepAlive.Latest(), epoch + milliseconds(c.LatestMs)) << c.DueMs;
    }
}

// A poll() that sleeps on the fake clock: it reports no descriptor ready
// and moves the clock on by the timeout it is given.
struct TFakeTime {
    TClock::time_point Now = kStart;
    std::vector<int> Timeouts;
    TPollLoop Loop{[this] { return Now; },
                   [this](pollfd*, nfds_t, int timeout) {
                       Timeouts.push_back(timeout);
                       if (timeout < 0)
                           throw std::runtime_error("the loop would sleep for ever");
                       Now += milliseconds(timeout);
                       return 0;
                   }};
};

TEST(PollLoop, SleepsUntilTheEarliestDeadline)
{
    TFakeTime time;
    TPollLoop& loop = time.Loop;
    EXPECT_EQ(loop.Timeout(), -1) << "nothing to wait for: no timeout";
    loop.Due(kStart + milliseconds(1500));
    loop.Due(kStart + milliseconds(1300));
    EXPECT_EQ(loop.Timeout(), 1300);
    loop.Due(kStart + std::chrono::microseconds(200));
    EXPECT_EQ(loop.Timeout(), 1) << "rounded up, never early";
    loop.Pass();
    EXPECT_EQ(loop.Timeout(), -1) << "a pass clears its deadlines";
    loop.Due(kStart - seconds(5));
    EXPECT_EQ(loop.Timeout(), 0);
    loop.Pass();
    loop.Due(TClock::time_point::max());
    EXPECT_EQ(loop.Timeout(), -1);
    loop.Due(time.Now + std::chrono::hours(2));
    EXPECT_EQ(loop.Timeout(), 7'200'000) << "no wake-up before it for nothing";
    loop.Pass();
    loop.Due(time.Now + std::chrono::hours(24 * 365));
    EXPECT_EQ(loop.Timeout(), std::numeric_limits<int>::max());
    EXPECT_EQ(loop.TimedOut(), 3u);
}

TEST(PollLoop, HandlesTheDescriptorsReadyInOrderAndNothingOnceStopIsReadable)
{
    std::vector<std::string> served;
    short stopEvents = 0;
    TPollLoop loop(TClock::now, [&stopEvents](pollfd* fds, nfds_t count, int) {
        for (nfds_t i = 0; i < count; ++i)
            fds[i].revents = fds[i].fd == 5 ? stopEvents : fds[i].events;
        return static_cast<int>(count);
    });
    const auto watch = [&] {
        loop.Watch(-1, POLLIN, [&](short) { served.push_back("none"); });
        loop.Watch(3, POLLIN | POLLOUT, [&](short got) { served.push_back("3:" + std::to_string(got)); });
        loop.WatchStop(5);
        loop.Watch(4, POLLIN, [&](short got) { served.push_back("4:" + std::to_string(got)); });
    };
    watch();
    EXPECT_FALSE(loop.Pass());
    EXPECT_EQ(served, (std::vector<std::string>{"3:" + std::to_string(POLLIN | POLLOUT),
                                                "4:" + std::to_string(POLLIN)}));
    served.clear();
    stopEvents = POLLIN;
    watch();
    EXPECT_TRUE(loop.Pass());
    EXPECT_TRUE(served.empty());
}

// Connections whose keep-alives fall due at times of their own (boards
// plugged in one after the other), each served by the loop when it wakes
// after its keep-alive is due, as the daemon serves them.
TEST(PollLoop, ManyKeepAlivesFallIntoStepAndWakeTheLoopOnceAnInterval)
{
    for (const std::size_t connections : {std::size_t(1), std::size_t(2), std::size_t(65)}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        TFakeTime time;
        const seconds interval(30);
        std::mt19937 random(7);
        std::vector<TKeepAlive> keepAlives;
        for (std::size_t i = 0; i < connections; ++i)
            keepAlives.emplace_back(interval, kStart + milliseconds(random() % 30000));
        // The times each was served at, to see that none is late past the
        // broker's one and a half intervals.
        std::vector<TClock::time_point> lastServed(connections, kStart + milliseconds(30000));
        std::size_t wakeUps = 0;
        std::vector<std::size_t> wakeUpsByInterval;
        const TClock::time_point end = kStart + interval * 40;
        TClock::time_point intervalEnd = kStart + interval;
        wakeUpsByInterval.push_back(0);
        while (time.Now < end) {
            for (const TKeepAlive& keepAlive : keepAlives)
                time.Loop.Due(keepAlive.Latest());
            time.Loop.Pass();
            ++wakeUps;
            while (time.Now >= intervalEnd) {
                intervalEnd += interval;
                wakeUpsByInterval.push_back(0);
            }
            ++wakeUpsByInterval.back();
            bool served = false;
            for (std::size_t i = 0; i < connections; ++i) {
                if (time.Now >= keepAlives[i].Due()) {
                    served = true;
                    EXPECT_LT(time.Now - lastServed[i], interval * 3 / 2) << "connection " << i;
                    lastServed[i] = time.Now;
                    keepAlives[i].Served(time.Now);
                }
            }
            EXPECT_TRUE(served) << "a wake-up for nothing after " << time.Timeouts.back() << " ms";
        }
        EXPECT_LE(wakeUps, 40u + 4u * connections);
        // Once in step (a few intervals), one wake-up an interval at most,
        // whatever the number of connections.
        for (std::size_t i = 6; i + 1 < wakeUpsByInterval.size(); ++i)
            EXPECT_LE(wakeUpsByInterval[i], 1u) << "interval " << i;
    }
}

} // namespace
