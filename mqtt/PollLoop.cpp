/*
 * Waits in poll() for descriptors or the earliest deadline, then runs the handlers of those that
 * are ready. Watch, WatchStop and Due gather for one pass only: Pass takes the lists and resets
 * them, so everything is registered again before the next. It returns true only when the stop
 * descriptor is ready.
 */
#include "PollLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// poll() takes an int of milliseconds: some 24 days.
constexpr std::chrono::milliseconds kLongestWait{std::numeric_limits<int>::max()};

} // namespace

TPollLoop::TPollLoop(TNow now, TPoll poll)
    : FNow(std::move(now))
    , FPoll(std::move(poll))
{
}

void TPollLoop::Watch(int fd, short events, TReady ready)
{
    if (fd < 0)
        return;
    FFds.push_back({fd, events, 0});
    FReady.push_back(std::move(ready));
}

void TPollLoop::WatchStop(int fd)
{
    if (fd < 0)
        return;
    // The index Watch is about to fill, not the descriptor's number.
    FStopAt = static_cast<int>(FFds.size());
    Watch(fd, POLLIN, {});
}

void TPollLoop::Due(TClock::time_point when)
{
    FWakeAt = std::min(FWakeAt, when);
}

int TPollLoop::Timeout() const
{
    const TClock::time_point until = WakeAt();
    if (until == TClock::time_point::max())
        return -1;
    const TClock::time_point now = FNow();
    if (until <= now)
        return 0;
    // Rounded up: with 0.3 ms left, rounding down would give 0 and spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::min(wait, kLongestWait).count());
}

bool TPollLoop::Pass()
{
    const int timeout = Timeout();
    // Moved to locals, so that a handler calling Watch adds to the next pass without disturbing
    // the loop below.
    std::vector<pollfd> fds = std::move(FFds);
    std::vector<TReady> ready = std::move(FReady);
    const int stopAt = FStopAt;
    FFds.clear();
    FReady.clear();
    FStopAt = -1;
    FWakeAt = TClock::time_point::max();
    const int count = FPoll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (count < 0) {
        if (errno == EINTR)
            return false;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (count == 0) {
        ++FTimedOut;
        return false;
    }
    // Stop comes first: no handler runs in that pass.
    if (stopAt >= 0 && (fds[static_cast<std::size_t>(stopAt)].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        return true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ready[i])
            ready[i](fds[i].revents);
    }
    return false;
}
