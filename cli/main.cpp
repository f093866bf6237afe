#include "RelayCtl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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

} // namespace

int main(int argc, char** argv)
{
    InstallStopHandlers();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    TCtlEnvironment env;
    env.Sleep = SleepUnlessStopped;
    env.Interrupted = [] { return StopRequested.load(); };
    env.ErrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    try {
        return RunRelayCtl(args, SystemHidApi(), std::cout, std::cerr, env);
    } catch (const std::exception& error) {
        std::cerr << "relayctl: " << error.what() << '\n';
        return kExitWriteFailed;
    }
}
