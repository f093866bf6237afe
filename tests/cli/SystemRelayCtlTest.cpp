#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TRunResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
    // Set when the program was killed as it had not ended within kGuard.
    bool TimedOut = false;
};

// How long a run is waited for at most: only a guard against a program that
// hangs, long enough for a machine whose every core is busy.
constexpr std::chrono::seconds kGuard{60};

// Whether process pid catches signal (its handler is installed), as
// /proc/<pid>/status's SigCgt mask says.
bool Catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// Waits for pid to end, at most until deadline; its wait status, or none.
std::optional<int> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string TempFile()
{
    // A writable array, because mkstemp puts the chosen name over the X's in place.
    char name[] = "/tmp/relayctl-output-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

std::string ReadAndRemove(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    return text;
}

// Runs the relayctl program with args, its output caught in files, and
// waits for it; with interrupt, sends it SIGINT once it has its handler for
// it in place (and has begun what it was told to do).
TRunResult RunProgram(std::vector<std::string> args, bool interrupt = false)
{
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    TRunResult result;
    const std::string outPath = TempFile();
    const std::string errPath = TempFile();
    if (outPath.empty() || errPath.empty())
        return result;

    args.insert(args.begin(), RELAYCTL_PROGRAM);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        std::optional<int> status;
        while (interrupt && !status && std::chrono::steady_clock::now() < deadline) {
            if (Catches(pid, SIGINT)) {
                ::kill(pid, SIGINT);
                break;
            }
            status = WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        }
        if (!status)
            status = WaitUntil(pid, deadline);
        if (!status) {
            result.TimedOut = true;
            ::kill(pid, SIGKILL);
            status = WaitUntil(pid, std::chrono::steady_clock::now() + kGuard);
        }
        if (status && WIFEXITED(*status))
            result.ExitCode = WEXITSTATUS(*status);
    }
    result.Out = ReadAndRemove(outPath);
    result.Err = ReadAndRemove(errPath);
    return result;
}

// Whether the kernel knows a HID device with the board's IDs
// (/sys/bus/hid/devices/<bus>:5131:2007.<n>).
bool RelayBoardAttached()
{
    DIR* dir = ::opendir("/sys/bus/hid/devices");
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        // An entry such as 0003:5131:2007.0004 matches; the colon and the dot around the IDs keep
        // longer numbers from matching.
        const std::string name = entry->d_name;
        found = found || name.find(":5131:2007.") != std::string::npos;
    }
    ::closedir(dir);
    return found;
}

TEST(RelayCtlProgram, PrintsTheProjectVersion)
{
    const TRunResult run = RunProgram({"--version"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "relayctl " RELAYCTL_EXPECTED_VERSION "\n");
    EXPECT_EQ(run.Err, "");
}

TEST(RelayCtlProgram, WithoutBoardExitsWithCode3)
{
    if (RelayBoardAttached())
        GTEST_SKIP() << "a relay board is attached; the test needs a machine without one";
    const TRunResult run = RunProgram({"set", "1", "off"});
    EXPECT_EQ(run.ExitCode, 3);
    // rfind with position 0 tests only the start of the text, so further lines may follow the
    // message.
    EXPECT_EQ(run.Err.rfind("relayctl: no relay board could be opened (ID 5131:2007): no such device\n", 0),
              0u)
        << run.Err;
    EXPECT_EQ(run.Out, "");
}

// Where the system gives no device monitor (no udev), waiting is refused
// with the reason before any board is opened.
bool NoMonitorRefusal(const TRunResult& run, const std::string& what)
{
    return run.ExitCode == 1 && run.Err.rfind("relayctl: " + what + ": no device monitor: ", 0) == 0;
}

// The wait ends by itself, and then it is the usual "no board" (how long it
// lasts is the unit tests', on their clock).
TEST(RelayCtlProgram, WaitsForABoardThatDoesNotCome)
{
    if (RelayBoardAttached())
        GTEST_SKIP() << "a relay board is attached; the test needs a machine without one";
    const TRunResult run = RunProgram({"--wait", "300ms", "set", "1", "off"});
    if (NoMonitorRefusal(run, "--wait"))
        GTEST_SKIP() << "no device monitor here: " << run.Err;
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.Err.rfind("relayctl: no relay board could be opened (ID 5131:2007): no such device\n", 0),
              0u)
        << run.Err;
    EXPECT_FALSE(run.TimedOut) << "timed out waiting for relayctl to end";
}

// Ctrl-C ends a wait, with 130 (not the 3 of a wait that ran out), and a
// watch, which runs until it is stopped, with 0.
TEST(RelayCtlProgram, SigintEndsWaitAndWatch)
{
    if (RelayBoardAttached())
        GTEST_SKIP() << "a relay board is attached; the test needs a machine without one";
    const TRunResult wait = RunProgram({"--wait", "600s", "set", "1", "off"}, true);
    if (NoMonitorRefusal(wait, "--wait"))
        GTEST_SKIP() << "no device monitor here: " << wait.Err;
    EXPECT_FALSE(wait.TimedOut) << "timed out waiting for relayctl --wait to end after SIGINT";
    EXPECT_EQ(wait.ExitCode, 130) << wait.Err;
    EXPECT_EQ(wait.Err, "");

    const TRunResult watch = RunProgram({"watch", "--vid", "5131"}, true);
    EXPECT_FALSE(watch.TimedOut) << "timed out waiting for relayctl watch to end after SIGINT";
    EXPECT_EQ(watch.ExitCode, 0) << watch.Err;
    EXPECT_EQ(watch.Err, "");
}

TEST(RelayCtlProgram, ListsTheDevicesAsJson)
{
    const TRunResult run = RunProgram({"list", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // The shortest array, "[]" and a newline, has 3 characters. The assertion stops the test
    // before front() and size() - 2 meet a shorter text.
    ASSERT_GE(run.Out.size(), 3u);
    EXPECT_EQ(run.Out.front(), '[');
    EXPECT_EQ(run.Out.substr(run.Out.size() - 2), "]\n");
}

} // namespace
