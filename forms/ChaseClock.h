#pragma once

#include <QtGlobal>

#include <chrono>
#include <thread>

// The clock the automatic test keeps its steps on, and sleeps on between
// them: the monotonic clock. A test hands the window one of its own, on
// which time passes only as the test says, so that the schedule it checks
// does not depend on how busy the machine is.
class TChaseClock {
public:
    virtual ~TChaseClock() = default;
    // Nanoseconds since a fixed point of this clock.
    virtual qint64 NowNs() = 0;
    // Waits ns nanoseconds of this clock.
    virtual void Sleep(qint64 ns) = 0;

    // The system's monotonic clock.
    static TChaseClock& Monotonic();
};

class TMonotonicChaseClock final : public TChaseClock {
public:
    qint64 NowNs() override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Sleep(qint64 ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

inline TChaseClock& TChaseClock::Monotonic()
{
    static TMonotonicChaseClock clock;
    return clock;
}
