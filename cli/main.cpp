#include "RelayCtl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by SIGINT and SIGTERM; the running command looks at it between frames.
std::atomic<bool> StopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void StopSignalHandler(int)
{
    StopRequested.store(true);
}

// The first signal asks for a clean stop (a chase switches its relays off);
// SA_RESETHAND gives a second one its default action, so a stuck program
// still ends.
void InstallStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = StopSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps in short slices so that a stop request ends the wait at once.
void SleepUnlessStopped(std::chrono::milliseconds duration)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + duration;
    while (!StopRequested.load()) {
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

// Waits for fd to become readable, in short slices like SleepUnlessStopped.
// A signal also cuts poll short (the handlers do not restart it).
void PollUnlessStopped(int fd, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + timeout;
    while (!StopRequested.load()) {
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return;
        const auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(100));
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(
            &watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0 && (watched.revents & POLLIN) != 0)
            return;
        // A descriptor in error reads as ready at once: wait the slice out
        // rather than spin.
        if (ready > 0)
            std::this_thread::sleep_for(slice);
    }
}

} // namespace

int main(int argc, char** argv)
{
    InstallStopHandlers();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    TCtlEnvironment env;
    env.Sleep = SleepUnlessStopped;
    env.Interrupted = [] { return StopRequested.load(); };
    env.Now = [] { return std::chrono::steady_clock::now(); };
    env.WaitReadable = PollUnlessStopped;
    env.MakeMonitor = [](std::string& error) { return MakeSystemDeviceMonitor(error); };
    env.ErrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    int status = kExitWriteFailed;
    try {
        status = RunRelayCtl(args, SystemHidApi(), std::cout, std::cerr, env);
    } catch (const std::exception& error) {
        std::cerr << "relayctl: " << error.what() << '\n';
    }
    // What was printed must have reached its file: a full disk or a closed
    // pipe is a failure, not a silent success.
    errno = 0;
    if (!std::cout.flush()) {
        const int error = errno;
        std::cerr << "relayctl: cannot write the output: "
                  << (error != 0 ? std::strerror(error) : "write error") << '\n';
        if (status == kExitOk)
            status = kExitWriteFailed;
    }
    return status;
}
