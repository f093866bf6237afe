#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// The daemon's one-thread loop: a pass watches the descriptors it is given
// and sleeps until one is ready or the earliest deadline comes, then runs
// the handlers of those ready. Nothing wakes it at a fixed rate: only the
// deadlines it is given (a pulse ends, an attempt is given up, a keep-alive
// is due: TKeepAlive::Latest()). The clock and poll() are handed in, so a
// test runs it on a fake clock.
class TPollLoop final {
public:
    using TClock = std::chrono::steady_clock;
    using TNow = std::function<TClock::time_point()>;
    using TPoll = std::function<int(pollfd* fds, nfds_t count, int timeoutMs)>;

    // Ready: the descriptor's revents.
    using TReady = std::function<void(short revents)>;

    explicit TPollLoop(TNow now = TClock::now, TPoll poll = ::poll);

    TClock::time_point Now() const { return FNow(); }

    // For the next pass: a descriptor to watch (none when fd < 0), and a
    // deadline to wake at; these are cleared by the pass.
    void Watch(int fd, short events, TReady ready);
    // The descriptor a signal makes readable (InstallStopSignals): once it
    // is, the pass serves nothing else.
    void WatchStop(int fd);
    void Due(TClock::time_point when);

    // When the next pass wakes at the latest (time_point::max: only for a
    // descriptor), and the poll() timeout for it from now, in milliseconds
    // rounded up (-1: none).
    TClock::time_point WakeAt() const { return FWakeAt; }
    int Timeout() const;

    // One pass: the poll() (EINTR is a pass with nothing ready), then the
    // handlers of the descriptors ready, in the order they were watched;
    // true, with nothing served, when the stop descriptor is readable.
    // Throws std::runtime_error on another poll() failure.
    bool Pass();

    // Passes that ended because of a deadline, not a descriptor.
    std::uint64_t TimedOut() const { return FTimedOut; }

private:
    TNow FNow;
    TPoll FPoll;
    std::vector<pollfd> FFds;
    std::vector<TReady> FReady;
    int FStopAt = -1;
    TClock::time_point FWakeAt = TClock::time_point::max();
    std::uint64_t FTimedOut = 0;
};
