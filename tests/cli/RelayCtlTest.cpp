#include "RelayCtl.h"
#include "FakeDeviceMonitor.h"
#include "FakeHidApi.h"
#include "FakeSysfs.h"
#include "Unprivileged.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;
using TArgs = std::vector<std::string>;

// The frame for one relay, worked out here from the board's command layout
// (report ID 0, lead A0, relay, on/off, sum of the three) rather than by the
// code under test.
std::string Frame(int relay, bool on)
{
    char text[32];
    std::snprintf(text, sizeof text, "00 A0 %02X %02X %02X", relay, on ? 1 : 0,
                  (0xA0 + relay + (on ? 1 : 0)) & 0xFF);
    return text;
}

// Frames for relays from..to, in that direction, all on or all off.
std::vector<std::string> Frames(int from, int to, bool on)
{
    std::vector<std::string> frames;
    const int step = from <= to ? 1 : -1;
    for (int relay = from; relay != to + step; relay += step)
        frames.push_back(Frame(relay, on));
    return frames;
}

std::vector<std::string> Repeated(const std::vector<std::string>& frames, int times)
{
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i)
        all = all + frames;
    return all;
}

const std::vector<std::string> kChaseCycle = Frames(1, 16, true) + Frames(16, 1, false);
const std::vector<std::string> kAllOff = Frames(1, 16, false);

// relayctl run against the HID double and the device monitor's double,
// with a clock that moves only by the waits asked for, and a Ctrl-C the test
// presses from inside a wait.
class RelayCtlTest : public testing::Test {
protected:
    using TClock = std::chrono::steady_clock;

    RelayCtlTest()
    {
        Env.Sleep = [this](milliseconds duration) {
            Sleeps.push_back(duration);
            Clock += duration;
            if (OnSleep)
                OnSleep(static_cast<int>(Sleeps.size()));
            if (static_cast<int>(Sleeps.size()) == InterruptAtSleep)
                Stop = true;
        };
        Env.Interrupted = [this] { return Stop; };
        Env.DeviceDirectory = "/nonexistent-relayctl-test";
        Env.SysfsRoot = Sysfs.Root();
        Env.Now = [this] { return Clock; };
        // A wait for the monitor's events: whatever the test lets happen
        // meanwhile happens at its end.
        Env.WaitReadable = [this](int fd, milliseconds timeout) {
            EXPECT_EQ(fd, Monitor ? Monitor->Fd() : -2);
            Polls.push_back(timeout);
            Clock += timeout;
            const int count = static_cast<int>(Polls.size());
            if (OnPoll)
                OnPoll(count);
            // A loop that never ends fails its test instead of hanging it.
            if (count == InterruptAtPoll || count == kMostPolls)
                Stop = true;
        };
        // The monitor's making is a call in Hid.Calls, so a test sees it
        // come before the library's.
        Env.MakeMonitor = [this](std::string& error) -> std::unique_ptr<TDeviceMonitor> {
            Hid.Calls.push_back("monitor");
            if (MonitorError) {
                error = *MonitorError;
                return nullptr;
            }
            auto monitor = std::make_unique<TFakeDeviceMonitor>();
            Monitor = monitor.get();
            if (OnMonitorMade)
                OnMonitorMade();
            return monitor;
        };
    }

    int Run(const TArgs& args) { return RunRelayCtl(args, Hid, Out, Err, Env); }

    void AttachBoard(const std::string& path = "/dev/hidraw1", std::wstring serial = {})
    {
        Hid.AddDevice(path, 0x5131, 0x2007, std::move(serial));
    }

    // Fails exactly the writes with these numbers, counted from the next
    // one (1).
    void FailWrites(const std::set<int>& attempts)
    {
        const int before = Hid.WriteAttempts();
        Hid.FailWrites = attempts.count(1) > 0;
        Hid.OnWrite = [this, attempts, before](int done) {
            Hid.FailWrites = attempts.count(done - before + 1) > 0;
        };
    }

    std::vector<std::string> Written() const { return Hid.WrittenHex(); }

    // A board that shows up: the monitor announces it, and the library
    // lists it from now on.
    void PlugIn(const std::string& path, const std::string& port, std::uint16_t vendorId = 0x5131,
                std::uint16_t productId = 0x2007)
    {
        Hid.AddDevice(path, vendorId, productId);
        Monitor->Add(TFakeDeviceMonitor::Board(path, port, {}, vendorId, productId));
    }

    milliseconds Waited() const
    {
        return std::chrono::duration_cast<milliseconds>(Clock - TClock::time_point{});
    }

    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    std::ostringstream Out;
    std::ostringstream Err;
    TCtlEnvironment Env;
    std::vector<milliseconds> Sleeps;
    int InterruptAtSleep = 0; // the wait during which Ctrl-C is pressed; 0: never
    bool Stop = false;
    TClock::time_point Clock{};
    // The waits for the monitor's events, and what happens during one
    // (called with its number, from 1).
    std::vector<milliseconds> Polls;
    std::function<void(int)> OnPoll;
    std::function<void(int)> OnSleep;
    int InterruptAtPoll = 0;
    static constexpr int kMostPolls = 10000;
    // The monitor of the running command; null before it is made. Not used
    // after Run: the command owns it.
    TFakeDeviceMonitor* Monitor = nullptr;
    std::function<void()> OnMonitorMade;
    // When set, no monitor is made, for this reason.
    std::optional<std::string> MonitorError;
};

// ---- The command line ----

struct TArgsCase {
    TArgs Args;
    int ExitCode;
    std::string Message; // the start of stderr; for exit 0, a part of stdout
};

void PrintTo(const TArgsCase& c, std::ostream* os)
{
    *os << '{';
    for (const std::string& a : c.Args)
        *os << " '" << a << '\'';
    *os << " }";
}

class CommandLine : public RelayCtlTest, public testing::WithParamInterface<TArgsCase> {};

// A bad command line sends nothing and does not even start the library.
TEST_P(CommandLine, GivesExitCodeAndMessage)
{
    const TArgsCase& c = GetParam();
    AttachBoard("/dev/hidraw1", L"A1");
    const int code = Run(c.Args);
    EXPECT_EQ(code, c.ExitCode) << Err.str();
    if (c.ExitCode == kExitUsage) {
        EXPECT_TRUE(Hid.Calls.empty());
        EXPECT_EQ(Err.str().rfind("relayctl: " + c.Message, 0), 0u) << Err.str();
        EXPECT_NE(Err.str().find("Usage: relayctl"), std::string::npos);
        EXPECT_EQ(Out.str(), "");
    } else {
        EXPECT_EQ(Err.str(), "");
        EXPECT_NE(Out.str().find(c.Message), std::string::npos) << Out.str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadForms, CommandLine,
    testing::Values(
        TArgsCase{{}, kExitUsage, "no command given"},
        TArgsCase{{"switch", "1", "on"}, kExitUsage, "unknown command 'switch'"},
        TArgsCase{{"--bogus", "list"}, kExitUsage, "unknown option '--bogus'"},
        TArgsCase{{"-x", "list"}, kExitUsage, "unknown option '-x'"},
        TArgsCase{{"--json=yes", "list"}, kExitUsage, "--json takes no value"},
        TArgsCase{{"list", "now"}, kExitUsage, "list takes 0 arguments, not 1"},
        TArgsCase{{"set"}, kExitUsage, "set takes pairs of RELAY on|off"},
        TArgsCase{{"set", "1", "on", "2"}, kExitUsage, "set takes pairs of RELAY on|off"},
        TArgsCase{{"set", "0", "on"}, kExitUsage, "'0' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "17", "on"}, kExitUsage, "'17' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "-1", "on"}, kExitUsage, "'-1' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "+1", "on"}, kExitUsage, "'+1' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "1x", "on"}, kExitUsage, "'1x' is not a relay number (1 to 16)"},
        // One way to write a relay, as the bridge takes it in a topic.
        TArgsCase{{"set", "01", "off", "16", "on"}, kExitUsage, "'01' is not a relay number (1 to 16)"},
        TArgsCase{{"set", " 1", "on"}, kExitUsage, "' 1' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "", "on"}, kExitUsage, "'' is not a relay number (1 to 16)"},
        TArgsCase{{"set", "\x1b[2J", "on"}, kExitUsage, "'\\x1b[2J' is not a relay number (1 to 16)"},
        // One bad pair anywhere stops the whole command before any frame.
        TArgsCase{{"set", "1", "on", "2", "ON"}, kExitUsage, "'ON' is neither on nor off"},
        TArgsCase{{"all"}, kExitUsage, "all takes 1 argument, not 0"},
        TArgsCase{{"all", "on", "off"}, kExitUsage, "all takes 1 argument, not 2"},
        TArgsCase{{"all", "1"}, kExitUsage, "'1' is neither on nor off"},
        TArgsCase{{"pulse", "1"}, kExitUsage, "pulse takes 2 arguments, not 1"},
        TArgsCase{{"pulse", "1", "soon"}, kExitUsage, "pulse: 'soon' is not a duration"},
        TArgsCase{{"pulse", "1", "1.5"}, kExitUsage, "pulse: '1.5' is not a duration"},
        TArgsCase{{"pulse", "1", "1.5ms"}, kExitUsage, "pulse: '1.5ms' is not a duration"},
        TArgsCase{{"pulse", "1", "1.2345s"}, kExitUsage, "pulse: '1.2345s' is not a duration"},
        TArgsCase{{"pulse", "1", "-5ms"}, kExitUsage, "pulse: '-5ms' is not a duration"},
        TArgsCase{{"pulse", "1", "2 s"}, kExitUsage, "pulse: '2 s' is not a duration"},
        TArgsCase{{"pulse", "1", "s"}, kExitUsage, "pulse: 's' is not a duration"},
        TArgsCase{{"pulse", "1", "99999999999"}, kExitUsage, "pulse: '99999999999' is not a duration"},
        TArgsCase{{"pulse", "1", "0"}, kExitUsage, "pulse: 0 is out of range (1ms to 3600s)"},
        TArgsCase{{"pulse", "1", "3600.001s"}, kExitUsage, "pulse: 3600.001s is out of range (1ms to 3600s)"},
        TArgsCase{{"pulse", "17", "1s"}, kExitUsage, "'17' is not a relay number (1 to 16)"},
        TArgsCase{{"chase", "now"}, kExitUsage, "chase takes 0 arguments, not 1"},
        TArgsCase{{"chase", "--cycles", "0"}, kExitUsage, "--cycles: '0' is not a number of cycles"},
        TArgsCase{{"chase", "--cycles", "1000001"}, kExitUsage, "--cycles: '1000001' is not a number"},
        TArgsCase{{"chase", "--cycles=two"}, kExitUsage, "--cycles: 'two' is not a number of cycles"},
        TArgsCase{{"chase", "--step", "0ms"}, kExitUsage, "--step: 0ms is out of range (1ms to 60s)"},
        TArgsCase{{"chase", "--step", "61s"}, kExitUsage, "--step: 61s is out of range (1ms to 60s)"},
        TArgsCase{{"chase", "--step"}, kExitUsage, "--step needs a value"},
        TArgsCase{{"set", "1", "on", "--cycles", "2"}, kExitUsage, "--cycles is an option of chase only"},
        TArgsCase{{"pulse", "1", "1s", "--step", "2ms"}, kExitUsage, "--step is an option of chase only"},
        TArgsCase{{"list", "--port", "1-1"}, kExitUsage, "--port chooses a board; list shows every device"},
        TArgsCase{{"list", "--vid", "5131"}, kExitUsage, "--vid chooses a board; list shows every device"},
        // The panel's ID rules and message: "0x" goes in front of the text.
        TArgsCase{
            {"--vid", "0x5131", "all", "on"}, kExitUsage, "--vid: '0x0x5131' is not a valid integer value"},
        TArgsCase{{"--pid", "", "all", "on"}, kExitUsage, "--pid: '0x' is not a valid integer value"},
        TArgsCase{
            {"--pid", "20 07", "all", "on"}, kExitUsage, "--pid: '0x20 07' is not a valid integer value"},
        TArgsCase{
            {"--vid", "-5131", "all", "on"}, kExitUsage, "--vid: '0x-5131' is not a valid integer value"},
        TArgsCase{{"--vid", "100000000", "all", "on"},
                  kExitUsage,
                  "--vid: '0x100000000' is not a valid integer value"},
        TArgsCase{{"--vid"}, kExitUsage, "--vid needs a value"},
        TArgsCase{{"--vid", "1", "--vid", "2", "all", "on"}, kExitUsage, "--vid is given twice"},
        TArgsCase{{"--serial", "", "all", "on"}, kExitUsage, "--serial needs a serial number\n"},
        TArgsCase{{"--serial", "A\xff", "all", "on"},
                  kExitUsage,
                  "--serial: the serial number is not UTF-8 text\n"},
        TArgsCase{{"--path=", "all", "on"}, kExitUsage, "--path needs a device path"},
        TArgsCase{{"--path", "/dev/hidraw1", "--serial", "A1", "all", "on"},
                  kExitUsage,
                  "--serial cannot be combined with --path"},
        TArgsCase{{"--port", "1-1", "--path", "/dev/hidraw1", "all", "on"},
                  kExitUsage,
                  "--port cannot be combined with --path"},
        TArgsCase{{"--port", "1-1", "--serial", "A1", "all", "on"},
                  kExitUsage,
                  "--serial cannot be combined with --port"},
        // A port path is the bus, '-', and ports joined by '.'; nothing else
        // gets near sysfs or a message.
        TArgsCase{{"--port", "1-", "all", "on"}, kExitUsage, "--port: '1-' is not a USB port path"},
        TArgsCase{{"--port", "-1", "all", "on"}, kExitUsage, "--port: '-1' is not a USB port path"},
        TArgsCase{{"--port", "usb1", "all", "on"}, kExitUsage, "--port: 'usb1' is not a USB port path"},
        TArgsCase{{"--port", "1-1..2", "all", "on"}, kExitUsage, "--port: '1-1..2' is not a USB port path"},
        TArgsCase{{"--port", "1-1.", "all", "on"}, kExitUsage, "--port: '1-1.' is not a USB port path"},
        TArgsCase{{"--port", "1-.1", "all", "on"}, kExitUsage, "--port: '1-.1' is not a USB port path"},
        TArgsCase{{"--port", "1-1-2", "all", "on"}, kExitUsage, "--port: '1-1-2' is not a USB port path"},
        TArgsCase{
            {"--port", "1-1/../2", "all", "on"}, kExitUsage, "--port: '1-1/../2' is not a USB port path"},
        TArgsCase{
            {"--port", "\x1b[2J", "all", "on"}, kExitUsage, "--port: '\\x1b[2J' is not a USB port path"},
        TArgsCase{{"--port="}, kExitUsage, "--port: '' is not a USB port path"},
        TArgsCase{{"--wait", "soon", "all", "on"}, kExitUsage, "--wait: 'soon' is not a duration"},
        TArgsCase{{"--wait", "0", "all", "on"}, kExitUsage, "--wait: 0 is out of range (1ms to 3600s)"},
        TArgsCase{{"--wait=3600.001s", "all", "on"},
                  kExitUsage,
                  "--wait: 3600.001s is out of range (1ms to 3600s)"},
        TArgsCase{{"all", "on", "--wait"}, kExitUsage, "--wait needs a value"},
        TArgsCase{{"--wait", "1s", "--wait", "2s", "all", "on"}, kExitUsage, "--wait is given twice"},
        TArgsCase{
            {"list", "--wait", "1s"}, kExitUsage, "--wait is an option of set, all, pulse and chase only"},
        TArgsCase{
            {"watch", "--wait", "1s"}, kExitUsage, "--wait is an option of set, all, pulse and chase only"},
        TArgsCase{{"watch", "now"}, kExitUsage, "watch takes 0 arguments, not 1"},
        TArgsCase{{"watch", "--step", "1s"}, kExitUsage, "--step is an option of chase only"},
        // watch filters by IDs; the options that pick one board among
        // several are refused rather than taken to filter as well.
        TArgsCase{{"watch", "--serial", "A1"},
                  kExitUsage,
                  "--serial chooses a board; watch filters by --vid, --pid and --kind only"},
        TArgsCase{{"watch", "--port", "1-1"},
                  kExitUsage,
                  "--port chooses a board; watch filters by --vid, --pid and --kind only"},
        TArgsCase{{"watch", "--path", "/dev/hidraw1"},
                  kExitUsage,
                  "--path chooses a board; watch filters by --vid, --pid and --kind only"},
        TArgsCase{{"watch", "--vid", "x"}, kExitUsage, "--vid: '0xx' is not a valid integer value"}));

INSTANTIATE_TEST_SUITE_P(
    GoodForms, CommandLine,
    testing::Values(TArgsCase{{"set", "1", "on"}, kExitOk, ""},
                    TArgsCase{{"set", "1", "off", "16", "on"}, kExitOk, ""},
                    TArgsCase{{"all", "off"}, kExitOk, ""},
                    TArgsCase{{"--vid=5131", "--pid=2007", "all", "off"}, kExitOk, ""},
                    TArgsCase{{"all", "off", "--vid", "5131", "--pid", "2007"}, kExitOk, ""},
                    // Only the low 16 bits of an ID are used, with leading zeros and
                    // either case of hex digit.
                    TArgsCase{{"--vid", "FFFF5131", "--pid", "002007", "all", "off"}, kExitOk, ""},
                    TArgsCase{{"--serial", "A1", "set", "2", "on"}, kExitOk, ""},
                    TArgsCase{{"--path", "/dev/hidraw1", "set", "2", "on"}, kExitOk, ""},
                    TArgsCase{{"pulse", "3", "1.5s"}, kExitOk, ""},
                    // A board that is there is used at once; nothing is waited for.
                    TArgsCase{{"--wait", "3600s", "set", "1", "on"}, kExitOk, ""},
                    TArgsCase{{"all", "off", "--wait=1ms"}, kExitOk, ""},
                    TArgsCase{{"chase", "--cycles=1", "--step", "5ms"},
                              kExitOk,
                              "chase: 1 cycle done, 32 frames sent, 0 failed writes\n"},
                    TArgsCase{{"list", "--json"}, kExitOk, "\"path\": \"/dev/hidraw1\""},
                    TArgsCase{{"all", "on", "--json"}, kExitOk, "\"exit_code\": 0"},
                    TArgsCase{{"--help"}, kExitOk, "Exit codes:"},
                    TArgsCase{{"-h", "--help"}, kExitOk, "Exit codes:"},
                    // Help wins over a command, even a bad one.
                    TArgsCase{{"set", "99", "on", "-h"}, kExitOk, "Usage: relayctl"},
                    TArgsCase{{"--version"}, kExitOk, "relayctl"}));

TEST_F(RelayCtlTest, VersionIsTheProjectVersion)
{
    EXPECT_EQ(Run({"--version"}), kExitOk);
    EXPECT_EQ(Out.str(), "relayctl " RELAYCTL_EXPECTED_VERSION "\n");
    EXPECT_TRUE(Hid.Calls.empty());
}

TEST_F(RelayCtlTest, HelpListsEveryExitCode)
{
    EXPECT_EQ(Run({"--help"}), kExitOk);
    for (const char* line : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  130 ", "watch [--json]\n",
                             "\n  watch ", "\n  --wait DURATION "})
        EXPECT_NE(Out.str().find(line), std::string::npos) << line;
    // Every line fits a terminal of 80 columns (the text is ASCII).
    std::istringstream text(Out.str());
    for (std::string line; std::getline(text, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

// ---- The frames ----

struct TFramesCase {
    TArgs Args;
    std::vector<std::string> Frames;
};

void PrintTo(const TFramesCase& c, std::ostream* os)
{
    PrintTo(TArgsCase{c.Args, 0, {}}, os);
}

class FramesSent : public RelayCtlTest, public testing::WithParamInterface<TFramesCase> {};

TEST_P(FramesSent, AreExactlyTheCommandsInOrder)
{
    AttachBoard();
    EXPECT_EQ(Run(GetParam().Args), kExitOk) << Err.str();
    EXPECT_EQ(Written(), GetParam().Frames);
    EXPECT_EQ(Err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, FramesSent,
                         testing::Values(TFramesCase{{"set", "5", "on"}, {"00 A0 05 01 A6"}},
                                         TFramesCase{{"set", "16", "off"}, {"00 A0 10 00 B0"}},
                                         TFramesCase{{"set", "3", "on", "1", "off", "3", "off"},
                                                     {Frame(3, true), Frame(1, false), Frame(3, false)}},
                                         TFramesCase{{"all", "on"}, Frames(1, 16, true)},
                                         TFramesCase{{"all", "off"}, Frames(1, 16, false)},
                                         TFramesCase{{"pulse", "7", "250ms"},
                                                     {Frame(7, true), Frame(7, false)}},
                                         TFramesCase{{"chase", "--cycles", "1"}, kChaseCycle},
                                         TFramesCase{{"chase", "--cycles", "3"}, Repeated(kChaseCycle, 3)}));

// The library runs only around the work, and the board is closed before it stops.
TEST_F(RelayCtlTest, LibraryIsStartedBeforeAndStoppedAfterTheBoard)
{
    AttachBoard();
    EXPECT_EQ(Run({"set", "2", "on"}), kExitOk);
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "open 5131 2007", "write /dev/hidraw1",
                                                   "close /dev/hidraw1", "exit"}));
    EXPECT_EQ(Hid.OpenCount(), 0u);
}

// The board's full output report goes out, zeros after the frame.
TEST_F(RelayCtlTest, FrameIsPaddedToTheBoardsReportLength)
{
    AttachBoard();
    Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    EXPECT_EQ(Run({"set", "5", "on"}), kExitOk);
    EXPECT_EQ(Written(), (std::vector<std::string>{"00 A0 05 01 A6 00 00 00 00"}));
}

// ---- Durations and steps ----

struct TWaitCase {
    TArgs Args;
    milliseconds Wait;
};

class Waits : public RelayCtlTest, public testing::WithParamInterface<TWaitCase> {};

TEST_P(Waits, AreTheDurationGiven)
{
    AttachBoard();
    ASSERT_EQ(Run(GetParam().Args), kExitOk) << Err.str();
    ASSERT_FALSE(Sleeps.empty());
    for (milliseconds wait : Sleeps)
        EXPECT_EQ(wait.count(), GetParam().Wait.count());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Waits,
    testing::Values(TWaitCase{{"pulse", "1", "100"}, milliseconds(100)},
                    TWaitCase{{"pulse", "1", "007"}, milliseconds(7)},
                    TWaitCase{{"pulse", "1", "500ms"}, milliseconds(500)},
                    TWaitCase{{"pulse", "1", "2s"}, milliseconds(2000)},
                    TWaitCase{{"pulse", "1", "1.5s"}, milliseconds(1500)},
                    TWaitCase{{"pulse", "1", "0.05s"}, milliseconds(50)},
                    TWaitCase{{"pulse", "1", "0.001s"}, milliseconds(1)},
                    TWaitCase{{"pulse", "1", "3600s"}, milliseconds(3600000)},
                    TWaitCase{{"chase", "--cycles", "1"}, milliseconds(20)},
                    TWaitCase{{"chase", "--cycles", "1", "--step", "1s"}, milliseconds(1000)},
                    TWaitCase{{"chase", "--cycles", "1", "--step=60s"}, milliseconds(60000)}));

// One wait after each switch, as in the panel's automatic test.
TEST_F(RelayCtlTest, ChaseWaitsOneStepAfterEverySwitch)
{
    AttachBoard();
    ASSERT_EQ(Run({"chase", "--cycles", "2", "--step", "3ms"}), kExitOk);
    EXPECT_EQ(Sleeps.size(), 64u);
    EXPECT_EQ(Out.str(), "chase: 2 cycles done, 64 frames sent, 0 failed writes\n");
}

// ---- Failed writes ----

struct TFailureCase {
    TArgs Args;
    std::set<int> FailingWrites;
    int Attempts;
    std::vector<std::string> Reported; // the error lines, in order
};

class FailedWrites : public RelayCtlTest, public testing::WithParamInterface<TFailureCase> {};

// Each failed frame is reported, every other frame is still sent, and the
// run ends with exit code 1.
TEST_P(FailedWrites, AreReportedAndTheRestIsStillSent)
{
    const TFailureCase& c = GetParam();
    AttachBoard();
    FailWrites(c.FailingWrites);
    EXPECT_EQ(Run(c.Args), kExitWriteFailed);
    EXPECT_EQ(Hid.WriteAttempts(), c.Attempts);
    EXPECT_EQ(static_cast<int>(Hid.Writes.size()), c.Attempts - static_cast<int>(c.FailingWrites.size()));
    std::string expected;
    for (const std::string& line : c.Reported)
        expected += "relayctl: " + line + ": write failed: Input/output error\n";
    EXPECT_EQ(Err.str(), expected);
    EXPECT_EQ(Hid.Calls.back(), "exit");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailedWrites,
    testing::Values(TFailureCase{{"set", "1", "on", "2", "on", "3", "on"}, {2}, 3, {"relay 2 on"}},
                    TFailureCase{{"set", "4", "off"}, {1}, 1, {"relay 4 off"}},
                    TFailureCase{{"all", "on"}, {1, 16}, 16, {"relay 1 on", "relay 16 on"}},
                    TFailureCase{{"pulse", "9", "1s"}, {1}, 2, {"relay 9 on"}},
                    TFailureCase{{"pulse", "9", "1s"}, {2}, 2, {"relay 9 off"}},
                    TFailureCase{{"chase", "--cycles", "1"}, {17}, 32, {"relay 16 off"}}));

TEST_F(RelayCtlTest, ChaseSummaryCountsFailedWrites)
{
    AttachBoard();
    FailWrites({3, 40});
    EXPECT_EQ(Run({"chase", "--cycles", "2"}), kExitWriteFailed);
    EXPECT_EQ(Out.str(), "chase: 2 cycles done, 62 frames sent, 2 failed writes\n");
}

// ---- Ctrl-C ----

struct TInterruptCase {
    TArgs Args;
    int InterruptAtSleep;
    std::vector<std::string> Frames;
    int ExitCode;
    std::string Summary;
};

class Interrupted : public RelayCtlTest, public testing::WithParamInterface<TInterruptCase> {};

TEST_P(Interrupted, SwitchesTheRelaysOffBeforeTheEnd)
{
    const TInterruptCase& c = GetParam();
    AttachBoard();
    InterruptAtSleep = c.InterruptAtSleep;
    EXPECT_EQ(Run(c.Args), c.ExitCode);
    EXPECT_EQ(Written(), c.Frames);
    EXPECT_EQ(Out.str(), c.Summary);
    EXPECT_EQ(static_cast<int>(Sleeps.size()), c.InterruptAtSleep);
    EXPECT_EQ(Hid.Calls.back(), "exit");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Interrupted,
    testing::Values(
        TInterruptCase{{"pulse", "4", "10s"}, 1, {Frame(4, true), Frame(4, false)}, kExitInterrupted, ""},
        // A chase without a number of cycles ends this way: exit code 0.
        TInterruptCase{{"chase"},
                       5,
                       Frames(1, 5, true) + kAllOff,
                       kExitOk,
                       "chase: 0 cycles done, 21 frames sent, 0 failed writes, interrupted\n"},
        TInterruptCase{{"chase"},
                       20,
                       Frames(1, 16, true) + Frames(16, 13, false) + kAllOff,
                       kExitOk,
                       "chase: 0 cycles done, 36 frames sent, 0 failed writes, interrupted\n"},
        TInterruptCase{{"chase"},
                       32 * 3 + 1,
                       Repeated(kChaseCycle, 3) + Frames(1, 1, true) + kAllOff,
                       kExitOk,
                       "chase: 3 cycles done, 113 frames sent, 0 failed writes, interrupted\n"},
        TInterruptCase{{"chase", "--cycles", "2"},
                       40,
                       kChaseCycle + Frames(1, 8, true) + kAllOff,
                       kExitInterrupted,
                       "chase: 1 cycle done, 56 frames sent, 0 failed writes, interrupted\n"},
        // In the wait after the very last switch the chase is already done.
        TInterruptCase{{"chase", "--cycles", "1"},
                       32,
                       kChaseCycle + kAllOff,
                       kExitOk,
                       "chase: 1 cycle done, 48 frames sent, 0 failed writes, interrupted\n"}));

TEST_F(RelayCtlTest, InterruptedBeforeTheFirstFrameSendsNothing)
{
    AttachBoard();
    Stop = true;
    EXPECT_EQ(Run({"chase"}), kExitInterrupted);
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "open 5131 2007", "close /dev/hidraw1", "exit"}));
}

// The switch-off after Ctrl-C is attempted in full even when the board fails.
TEST_F(RelayCtlTest, FailedWriteWinsOverInterruption)
{
    AttachBoard();
    InterruptAtSleep = 2;
    FailWrites({4});
    EXPECT_EQ(Run({"chase", "--cycles", "5"}), kExitWriteFailed);
    EXPECT_EQ(Hid.WriteAttempts(), 18);
    EXPECT_EQ(Err.str(), "relayctl: relay 2 off: write failed: Input/output error\n");
}

// ---- Progress on a terminal ----

TEST_F(RelayCtlTest, ChaseShowsProgressOnlyOnATerminal)
{
    AttachBoard();
    ASSERT_EQ(Run({"chase", "--cycles", "1"}), kExitOk);
    EXPECT_EQ(Err.str(), "");

    Out.str("");
    Env.ErrIsTerminal = true;
    FailWrites({2});
    ASSERT_EQ(Run({"chase", "--cycles", "2"}), kExitWriteFailed);
    const std::string err = Err.str();
    const std::vector<std::string> inOrder = {
        "\r\x1b[Kchase: 0 cycles done, 1 frame sent, 0 failed writes",
        // An error clears the progress line first, so it stands on a line of its own.
        "\r\x1b[Krelayctl: relay 2 on: write failed: Input/output error\n",
        "\r\x1b[Kchase: 0 cycles done, 1 frame sent, 1 failed write",
        "\r\x1b[Kchase: 1 cycle done, 31 frames sent, 1 failed write",
        "\r\x1b[Kchase: 2 cycles done, 63 frames sent, 1 failed write",
    };
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        at = err.find(part, at);
        ASSERT_NE(at, std::string::npos) << part;
    }
    // The line is cleared at the end; the summary goes to stdout.
    EXPECT_EQ(err.substr(err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(Out.str(), "chase: 2 cycles done, 63 frames sent, 1 failed write\n");
}

// ---- Board choice ----

struct TChoiceCase {
    TArgs Options;
    std::string Opened;        // the device written to; empty: none opens
    std::string OpenCall;      // how it is opened
    std::string NoBoardDetail; // in the message when none opens
};

class BoardChoice : public RelayCtlTest, public testing::WithParamInterface<TChoiceCase> {};

TEST_P(BoardChoice, OpensTheDeviceAsked)
{
    const TChoiceCase& c = GetParam();
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007, L"A1");
    Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007, L"B\u00e92");
    Hid.AddDevice("/dev/hidraw3", 0x16c0, 0x05df);
    Sysfs.AddUsbBoard("hidraw1", "1-1.4");
    Sysfs.AddUsbBoard("hidraw2", "1-1.3");
    Sysfs.AddUsbBoard("hidraw3", "2-1");
    TArgs args = c.Options;
    args.insert(args.end(), {"set", "1", "on"});

    const int code = Run(args);
    EXPECT_EQ(Hid.Calls.at(1), c.OpenCall);
    if (c.Opened.empty()) {
        EXPECT_EQ(code, kExitNoBoard);
        EXPECT_EQ(Err.str(),
                  "relayctl: no relay board could be opened (" + c.NoBoardDetail + "): no such device\n");
        EXPECT_TRUE(Hid.Writes.empty());
    } else {
        EXPECT_EQ(code, kExitOk) << Err.str();
        ASSERT_EQ(Hid.Writes.size(), 1u);
        EXPECT_EQ(Hid.Writes[0].Path, c.Opened);
    }
    EXPECT_EQ(Hid.Calls.back(), "exit");
    EXPECT_EQ(Hid.OpenCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BoardChoice,
    testing::Values(
        TChoiceCase{{}, "/dev/hidraw1", "open 5131 2007", ""},
        TChoiceCase{{"--serial", "B\u00e92"}, "/dev/hidraw2", "open 5131 2007", ""},
        TChoiceCase{{"--serial", "A1"}, "/dev/hidraw1", "open 5131 2007", ""},
        TChoiceCase{{"--path", "/dev/hidraw2"}, "/dev/hidraw2", "open_path /dev/hidraw2", ""},
        TChoiceCase{{"--path", "/dev/hidraw3"}, "/dev/hidraw3", "open_path /dev/hidraw3", ""},
        TChoiceCase{{"--vid", "16C0", "--pid", "5df"}, "/dev/hidraw3", "open 16c0 05df", ""},
        TChoiceCase{{"--pid", "05df"}, "", "open 5131 05df", "ID 5131:05df"},
        TChoiceCase{{"--serial", "C3"}, "", "open 5131 2007", "ID 5131:2007, serial 'C3'"},
        TChoiceCase{{"--path", "/dev/hidraw9"}, "", "open_path /dev/hidraw9", "path /dev/hidraw9"},
        // By port: the list of boards with the IDs, then the one on the port.
        TChoiceCase{{"--port", "1-1.3"}, "/dev/hidraw2", "enumerate 5131 2007", ""},
        TChoiceCase{{"--port", "1-1.4"}, "/dev/hidraw1", "enumerate 5131 2007", ""},
        TChoiceCase{
            {"--vid", "16c0", "--pid", "05df", "--port", "2-1"}, "/dev/hidraw3", "enumerate 16c0 05df", ""},
        // Another kind of device is on 2-1, and nothing on 1-1.5.
        TChoiceCase{{"--port", "2-1"}, "", "enumerate 5131 2007", "ID 5131:2007, port 2-1"},
        TChoiceCase{{"--port", "1-1.5"}, "", "enumerate 5131 2007", "ID 5131:2007, port 1-1.5"}));

// The reason of a failed open is the system's, and a denied node brings the
// hint even without a folder of nodes the process may not open.
TEST_F(RelayCtlTest, NoBoardSaysWhy)
{
    AttachBoard();
    Hid.OpenErrnos["/dev/hidraw1"] = EACCES;
    EXPECT_EQ(Run({"all", "off"}), kExitNoBoard);
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): permission denied\n");
    Err.str("");
    Hid.OpenErrnos["/dev/hidraw1"] = EBUSY;
    EXPECT_EQ(Run({"--path", "/dev/hidraw1", "all", "off"}), kExitNoBoard);
    EXPECT_EQ(Err.str(),
              "relayctl: no relay board could be opened (path /dev/hidraw1): Device or resource busy\n");
}

// A path from the command line is escaped in the message like any other text.
TEST_F(RelayCtlTest, NoBoardMessageEscapesThePath)
{
    EXPECT_EQ(Run({"--path", "/dev/\x1b[2Jx", "all", "off"}), kExitNoBoard);
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (path /dev/\\x1b[2Jx): no such device\n");
}

TEST_F(RelayCtlTest, NoBoardSendsNothing)
{
    EXPECT_EQ(Run({"all", "off"}), kExitNoBoard);
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): no such device\n");
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "open 5131 2007", "exit"}));
}

// A folder of device nodes, some of them closed to other users.
class DeviceNodes : public RelayCtlTest {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/relayctl-nodes-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        Dir = dirTemplate;
        ASSERT_EQ(::chmod(Dir.c_str(), 0755), 0);
        Env.DeviceDirectory = Dir;
    }
    void TearDown() override
    {
        for (const std::string& name : Made)
            std::remove((Dir + "/" + name).c_str());
        ::rmdir(Dir.c_str());
    }
    void Node(const std::string& name, mode_t mode)
    {
        const std::string path = Dir + "/" + name;
        std::ofstream(path).put('\0');
        Made.push_back(name);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string Dir;
    std::vector<std::string> Made;
};

TEST_F(DeviceNodes, NoBoardHintNamesTheNodesThisUserMayNotOpen)
{
    // Closed to whoever runs the test, their owner included: no access at
    // all, and read-only.
    Node("hidraw10", 0000);
    Node("hidraw2", 0444);
    Node("hidraw0", 0666);
    Node("hidraw", 0600);
    Node("hidrawx", 0600);
    Node("event3", 0600);
    int code = 0;
    {
        TScopedUnprivileged nobody;
        if (!nobody.Ok())
            GTEST_SKIP() << "runs as root and cannot become another user";
        code = Run({"all", "off"});
    }
    EXPECT_EQ(code, kExitNoBoard);
    const std::string err = Err.str();
    EXPECT_EQ(err.rfind("relayctl: no relay board could be opened (ID 5131:2007): no such device\n", 0), 0u)
        << err;
    EXPECT_NE(err.find("may not read and write " + Dir + "/hidraw2, " + Dir + "/hidraw10.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("60-relaydesk.rules"), std::string::npos);
    EXPECT_NE(err.find("seat"), std::string::npos);
    EXPECT_EQ(err.find("hidraw0"), std::string::npos);
}

TEST_F(DeviceNodes, NoHintWhenEveryNodeOpens)
{
    Node("hidraw0", 0666);
    Node("event3", 0600);
    {
        TScopedUnprivileged nobody;
        if (!nobody.Ok())
            GTEST_SKIP() << "runs as root and cannot become another user";
        EXPECT_EQ(Run({"all", "off"}), kExitNoBoard);
    }
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): no such device\n");
}

// ---- list ----

class ListTest : public RelayCtlTest {
protected:
    ListTest()
    {
        Hid.Devices = {
            {"/dev/hidraw0", 0x1234, 0xabcd, L"", L"Keyboard Maker", L"USB Keyboard"},
            {"/dev/hidraw1", 0x5131, 0x2007, L"A1", L"Acme \"Relays\"\tLtd\\",
             L"Relais 16\u00d7 \u20ac \U0001F50C\n"},
            // A lone surrogate is no character: it becomes U+FFFD.
            {"/dev/hid\"raw\\2", 0x0001, 0x000a, L"x\x7fy", std::wstring(1, static_cast<wchar_t>(0xD800)),
             L"\x01\x1f"},
        };
    }
    int List(TArgs args)
    {
        args.insert(args.begin(), "list");
        return Run(args);
    }
};

TEST_F(ListTest, ShowsEveryDeviceOnALineOfTabSeparatedFields)
{
    EXPECT_EQ(List({}), kExitOk);
    EXPECT_EQ(Out.str(), "/dev/hidraw0\t1234:abcd\tKeyboard Maker\tUSB Keyboard\t\t\t\t\t\n"
                         "/dev/hidraw1\t5131:2007\tAcme \"Relays\"\\tLtd\\\\\tRelais 16\u00d7 \u20ac "
                         "\U0001F50C\\n\tA1\t\t5131:2007\t\t\n"
                         "/dev/hid\"raw\\\\2\t0001:000a\t\ufffd\t\\x01\\x1f\tx\\x7fy\t\t\t\t\n");
    EXPECT_EQ(Err.str(), "");
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "enumerate 0000 0000", "exit"}));
}

TEST_F(ListTest, JsonIsOneArrayWithEscapedStrings)
{
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_EQ(Out.str(),
              "[\n"
              "  {\"path\": \"/dev/hidraw0\", \"vendor_id\": \"1234\", \"product_id\": \"abcd\", "
              "\"manufacturer\": \"Keyboard Maker\", \"product\": \"USB Keyboard\", \"serial\": \"\", "
              "\"port\": \"\", \"kind\": null, \"board_serial\": null, \"states\": null},\n"
              "  {\"path\": \"/dev/hidraw1\", \"vendor_id\": \"5131\", \"product_id\": \"2007\", "
              "\"manufacturer\": \"Acme \\\"Relays\\\"\\tLtd\\\\\", "
              "\"product\": \"Relais 16\u00d7 \u20ac \U0001F50C\\n\", \"serial\": \"A1\", \"port\": \"\", "
              "\"kind\": \"5131:2007\", \"board_serial\": null, \"states\": null},\n"
              "  {\"path\": \"/dev/hid\\\"raw\\\\2\", \"vendor_id\": \"0001\", \"product_id\": \"000a\", "
              "\"manufacturer\": \"\ufffd\", \"product\": \"\\u0001\\u001f\", \"serial\": \"x\\u007fy\", "
              "\"port\": \"\", \"kind\": null, \"board_serial\": null, \"states\": null}\n"
              "]\n");
}

// A terminal may act on a C1 control character (U+009B starts a control
// sequence like ESC [) and, in an 8-bit locale, on a lone byte past 7F: the
// plain list writes their bytes as escapes, JSON the characters.
TEST_F(ListTest, ControlCharactersPastAsciiAreEscaped)
{
    Hid.Devices = {{"/dev/a\xc2\x9b"
                    "2Jb\xff",
                    0x5131, 0x2007, L"\u00e9", L"", L"\u0085x"}};
    EXPECT_EQ(List({}), kExitOk);
    EXPECT_EQ(Out.str(), "/dev/a\\xc2\\x9b2Jb\\xff\t5131:2007\t\t\\xc2\\x85x\t\u00e9\t\t5131:2007\t\t\n");
    Out.str("");
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_NE(Out.str().find("\"path\": \"/dev/a\\u009b2Jb\ufffd\""), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("\"product\": \"\\u0085x\", \"serial\": \"\u00e9\""), std::string::npos)
        << Out.str();
}

// A right-to-left override or an invisible character from a device would
// make a field read otherwise than it is (a serial "1A\u202e2B" shows as
// "1AB2"): the plain list writes them as escapes, as other controls.
TEST_F(ListTest, BidirectionalControlsAndInvisibleCharactersAreEscaped)
{
    const struct {
        std::wstring Serial;
        const char* Shown;
    } cases[] = {
        {L"1A\u202e2B", "1A\\u202e2B"},
        {L"\u202aA\u202c", "\\u202aA\\u202c"},
        {L"\u2066B\u2069", "\\u2066B\\u2069"},
        {L"C\u200bD", "C\\u200bD"},
        {L"\ufeffE", "\\ufeffE"},
        {L"F\u200dG", "F\u200dG"}, // a joiner is part of the text: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shown);
        Hid.Devices.clear();
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007, c.Serial);
        Out.str("");
        EXPECT_EQ(List({}), kExitOk);
        EXPECT_EQ(Out.str(), std::string("/dev/hidraw1\t5131:2007\t\t\t") + c.Shown + "\t\t5131:2007\t\t\n");
    }
}

TEST_F(ListTest, JsonPathThatIsNotUtf8StaysValidJson)
{
    Hid.Devices.clear();
    Hid.AddDevice("/dev/\xff\xc3(", 0x5131, 0x2007);
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_NE(Out.str().find("\"path\": \"/dev/\ufffd\ufffd(\""), std::string::npos) << Out.str();
}

// Two boards alike, without serial numbers: the port tells them apart.
TEST_F(ListTest, ShowsTheUsbPortOfEachBoard)
{
    Hid.Devices.clear();
    Hid.AddDevice("/dev/hidraw4", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw5", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw6", 0x5131, 0x2007, L"VB");
    Sysfs.AddUsbBoard("hidraw4", "1-1.4");
    Sysfs.AddUsbBoard("hidraw5", "1-1.3");
    Sysfs.AddVirtualBoard("hidraw6", "VB");
    EXPECT_EQ(List({}), kExitOk);
    EXPECT_EQ(Out.str(), "/dev/hidraw4\t5131:2007\t\t\t\t1-1.4\t5131:2007\t\t\n"
                         "/dev/hidraw5\t5131:2007\t\t\t\t1-1.3\t5131:2007\t\t\n"
                         "/dev/hidraw6\t5131:2007\t\t\tVB\t\t5131:2007\t\t\n");
    Out.str("");
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_NE(
        Out.str().find("\"path\": \"/dev/hidraw4\", \"vendor_id\": \"5131\", \"product_id\": \"2007\", "
                       "\"manufacturer\": \"\", \"product\": \"\", \"serial\": \"\", \"port\": \"1-1.4\", "
                       "\"kind\": \"5131:2007\""),
        std::string::npos)
        << Out.str();
    EXPECT_NE(Out.str().find("\"serial\": \"VB\", \"port\": \"\", "), std::string::npos) << Out.str();
}

TEST_F(ListTest, NoDevicesIsAnEmptyList)
{
    Hid.Devices.clear();
    EXPECT_EQ(List({}), kExitOk);
    EXPECT_EQ(Out.str(), "");
    Out.str("");
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_EQ(Out.str(), "[]\n");
}

// ---- The outcome as JSON ----

TEST_F(RelayCtlTest, JsonOutcomeOfACommandThatWorked)
{
    AttachBoard();
    EXPECT_EQ(Run({"--json", "set", "1", "on", "2", "off"}), kExitOk);
    EXPECT_EQ(
        Out.str(),
        "{\"exit_code\": 0, \"board\": \"ID 5131:2007\", \"sent\": 2, \"failed\": 0, \"failures\": []}\n");
    EXPECT_EQ(Err.str(), "");
}

TEST_F(RelayCtlTest, JsonOutcomeSaysWhyWritesFailed)
{
    AttachBoard();
    FailWrites({2, 3});
    Hid.WriteErrno = ENODEV;
    EXPECT_EQ(Run({"--json", "set", "1", "on", "2", "on", "3", "off"}), kExitWriteFailed);
    EXPECT_EQ(Out.str(),
              "{\"exit_code\": 1, \"board\": \"ID 5131:2007\", \"sent\": 1, \"failed\": 2, "
              "\"failures\": [{\"relay\": 2, \"state\": \"on\", \"error\": {\"reason\": \"device_gone\", "
              "\"errno\": 19, \"message\": \"device gone\", \"library_message\": \"write failed\"}}, "
              "{\"relay\": 3, \"state\": \"off\", \"error\": {\"reason\": \"device_gone\", \"errno\": 19, "
              "\"message\": \"device gone\", \"library_message\": \"write failed\"}}]}\n");
    // The messages on stderr stay as they are.
    EXPECT_EQ(Err.str(), "relayctl: relay 2 on: write failed: device gone\n"
                         "relayctl: relay 3 off: write failed: device gone\n");
}

TEST_F(RelayCtlTest, JsonOutcomeOfNoBoard)
{
    AttachBoard();
    Hid.OpenErrnos["/dev/hidraw1"] = EACCES;
    EXPECT_EQ(Run({"--json", "--serial", "A\"1", "all", "on"}), kExitNoBoard);
    // The fake refuses the serial number before the permission matters.
    EXPECT_EQ(Out.str(),
              "{\"exit_code\": 3, \"board\": \"ID 5131:2007, serial 'A\\\"1'\", \"sent\": 0, "
              "\"failed\": 0, \"error\": {\"reason\": \"no_device\", \"errno\": 19, "
              "\"message\": \"no such device\", \"library_message\": "
              "\"Device with requested VID/PID/(SerialNumber) not found\"}, \"denied_nodes\": []}\n");
    Out.str("");
    EXPECT_EQ(Run({"--json", "all", "on"}), kExitNoBoard);
    EXPECT_NE(Out.str().find("\"reason\": \"permission_denied\", \"errno\": 13"), std::string::npos)
        << Out.str();
}

TEST_F(RelayCtlTest, JsonOutcomeOfAChase)
{
    AttachBoard();
    InterruptAtSleep = 3;
    EXPECT_EQ(Run({"--json", "chase"}), kExitOk);
    // No summary line: the object is the whole of stdout.
    EXPECT_EQ(Out.str(), "{\"exit_code\": 0, \"board\": \"ID 5131:2007\", \"sent\": 19, \"failed\": 0, "
                         "\"cycles\": 0, \"interrupted\": true, \"failures\": []}\n");
}

// ---- watch ----

// What happens on the bus during a watch: at the end of the first wait two
// devices arrive, at the end of the second one goes, at the third Ctrl-C.
class WatchTest : public RelayCtlTest {
protected:
    WatchTest()
    {
        OnPoll = [this](int poll) {
            if (poll == 1) {
                Monitor->Add(TFakeDeviceMonitor::Board("/dev/hidraw4", "1-1.4", "A1"));
                Monitor->Add(TFakeDeviceMonitor::Board("/dev/hidraw5", "", "", 0x16c0, 0x05df));
            } else if (poll == 2) {
                Monitor->Remove("/dev/hidraw4");
            }
        };
        InterruptAtPoll = 3;
    }
    int Watch(TArgs args)
    {
        args.insert(args.begin(), "watch");
        return Run(args);
    }
};

struct TWatchCase {
    TArgs Args;
    std::string Shown;
};

void PrintTo(const TWatchCase& c, std::ostream* os)
{
    PrintTo(TArgsCase{c.Args, 0, {}}, os);
}

class WatchShows : public WatchTest, public testing::WithParamInterface<TWatchCase> {};

// Each arrival and removal, in order, until Ctrl-C, which ends the watch as
// it is meant to end: exit code 0. The HID library is not needed for it.
TEST_P(WatchShows, ArrivalsAndRemovalsInOrderUntilInterrupted)
{
    EXPECT_EQ(Watch(GetParam().Args), kExitOk) << Err.str();
    EXPECT_EQ(Out.str(), GetParam().Shown);
    EXPECT_EQ(Err.str(), "");
    EXPECT_EQ(Polls, (std::vector<milliseconds>(3, milliseconds(100))));
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"monitor"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WatchShows,
    testing::Values(TWatchCase{{},
                               "added\t/dev/hidraw4\t5131:2007\tA1\t1-1.4\n"
                               "added\t/dev/hidraw5\t16c0:05df\t\t\n"
                               "removed\t/dev/hidraw4\t5131:2007\tA1\t1-1.4\n"},
                    TWatchCase{
                        {"--json"},
                        "{\"event\": \"added\", \"path\": \"/dev/hidraw4\", \"vendor_id\": \"5131\", "
                        "\"product_id\": \"2007\", \"serial\": \"A1\", \"port\": \"1-1.4\"}\n"
                        "{\"event\": \"added\", \"path\": \"/dev/hidraw5\", \"vendor_id\": \"16c0\", "
                        "\"product_id\": \"05df\", \"serial\": \"\", \"port\": \"\"}\n"
                        "{\"event\": \"removed\", \"path\": \"/dev/hidraw4\", \"vendor_id\": \"5131\", "
                        "\"product_id\": \"2007\", \"serial\": \"A1\", \"port\": \"1-1.4\"}\n"},
                    // The IDs given filter; each alone filters by itself.
                    TWatchCase{{"--vid", "5131"},
                               "added\t/dev/hidraw4\t5131:2007\tA1\t1-1.4\n"
                               "removed\t/dev/hidraw4\t5131:2007\tA1\t1-1.4\n"},
                    TWatchCase{{"--pid", "05df"}, "added\t/dev/hidraw5\t16c0:05df\t\t\n"},
                    TWatchCase{{"--vid", "16c0", "--pid", "05df", "--json"},
                               "{\"event\": \"added\", \"path\": \"/dev/hidraw5\", \"vendor_id\": \"16c0\", "
                               "\"product_id\": \"05df\", \"serial\": \"\", \"port\": \"\"}\n"},
                    TWatchCase{{"--vid", "16c0", "--pid", "2007"}, ""},
                    // A kind filters by its IDs.
                    TWatchCase{{"--kind", "16c0:05df"}, "added\t/dev/hidraw5\t16c0:05df\t\t\n"}));

// A stream that passes its text on only when flushed, as a pipe's
// buffer does.
class TFlushedOnly : public std::streambuf {
public:
    std::string Flushed;

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof())
            FPending += static_cast<char>(c);
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        Flushed += FPending;
        FPending.clear();
        return 0;
    }

private:
    std::string FPending;
};

// Whoever reads a watch reads it live: each line is on its way before the
// next wait begins.
TEST_F(WatchTest, EveryLineIsFlushedBeforeTheNextWait)
{
    TFlushedOnly buffer;
    std::ostream out(&buffer);
    std::vector<std::string> seenAtPoll;
    OnPoll = [&](int poll) {
        seenAtPoll.push_back(buffer.Flushed);
        if (poll == 1)
            Monitor->Add(TFakeDeviceMonitor::Board("/dev/hidraw4", "1-1.4"));
        if (poll == 2)
            Monitor->Remove("/dev/hidraw4");
    };
    EXPECT_EQ(RunRelayCtl({"watch", "--json"}, Hid, out, Err, Env), kExitOk);
    ASSERT_EQ(seenAtPoll.size(), 3u);
    EXPECT_EQ(seenAtPoll[0], "");
    EXPECT_EQ(seenAtPoll[1].rfind("{\"event\": \"added\", \"path\": \"/dev/hidraw4\"", 0), 0u)
        << seenAtPoll[1];
    EXPECT_EQ(seenAtPoll[1].find('\n'), seenAtPoll[1].size() - 1);
    EXPECT_NE(seenAtPoll[2].find("{\"event\": \"removed\""), std::string::npos) << seenAtPoll[2];
}

// A device's path, serial number and port are shown as text and escaped
// like list's fields: nothing in them reaches the terminal as a control
// sequence or breaks a line or a JSON string.
TEST_F(WatchTest, EscapesWhatTheDeviceGives)
{
    OnPoll = [this](int poll) {
        if (poll == 1)
            Monitor->Add(TFakeDeviceMonitor::Board("/dev/hid\traw\x1b[2J\xff", "1-1\n", "A\"\\\xc2\x9b"));
    };
    EXPECT_EQ(Watch({}), kExitOk);
    EXPECT_EQ(Out.str(), "added\t/dev/hid\\traw\\x1b[2J\\xff\t5131:2007\tA\"\\\\\\xc2\\x9b\t1-1\\n\n");
    Out.str("");
    Polls.clear();
    Stop = false;
    EXPECT_EQ(Watch({"--json"}), kExitOk);
    EXPECT_EQ(Out.str(),
              "{\"event\": \"added\", \"path\": \"/dev/hid\\traw\\u001b[2J\ufffd\", \"vendor_id\": "
              "\"5131\", \"product_id\": \"2007\", \"serial\": \"A\\\"\\\\\\u009b\", \"port\": "
              "\"1-1\\n\"}\n");
}

// Devices there before the watch began are list's business; Ctrl-C before
// the first wait ends the watch at once.
TEST_F(WatchTest, InterruptedAtOnceShowsNothing)
{
    OnMonitorMade = [this] { Monitor->AlreadyThere(TFakeDeviceMonitor::Board("/dev/hidraw1", "1-1")); };
    Stop = true;
    EXPECT_EQ(Watch({}), kExitOk);
    EXPECT_EQ(Out.str(), "");
    EXPECT_TRUE(Polls.empty());
}

struct TNoMonitorCase {
    bool Factory;       // whether the program has a way to make a monitor at all
    std::string Reason; // the reason the factory gives
    std::string Shown;  // what the message says
};

void PrintTo(const TNoMonitorCase& c, std::ostream* os)
{
    *os << (c.Factory ? "reason '" + c.Reason + "'" : std::string("no factory"));
}

class NoMonitor : public RelayCtlTest, public testing::WithParamInterface<TNoMonitorCase> {};

// watch without a monitor cannot work at all: it says why and exits 1, and
// --wait the same before any board is opened.
TEST_P(NoMonitor, IsAFailureWithTheReason)
{
    const TNoMonitorCase& c = GetParam();
    if (!c.Factory)
        Env.MakeMonitor = nullptr;
    MonitorError = c.Reason;
    EXPECT_EQ(Run({"watch"}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), "relayctl: watch: no device monitor: " + c.Shown + "\n");
    EXPECT_EQ(Out.str(), "");

    Err.str("");
    AttachBoard();
    EXPECT_EQ(Run({"--wait", "1s", "all", "on"}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), "relayctl: --wait: no device monitor: " + c.Shown + "\n");
    EXPECT_TRUE(Hid.Writes.empty());
    // Not even the library was started.
    for (const std::string& call : Hid.Calls)
        EXPECT_EQ(call, "monitor");
}

INSTANTIATE_TEST_SUITE_P(Reasons, NoMonitor,
                         testing::Values(TNoMonitorCase{true, "udev: cannot listen", "udev: cannot listen"},
                                         TNoMonitorCase{true, "bad\x1b[2J\nreason", "bad\\x1b[2J\\nreason"},
                                         TNoMonitorCase{true, "", "no reason given"},
                                         TNoMonitorCase{false, "", "this program was made without one"}));

TEST_F(RelayCtlTest, NoMonitorJsonOutcome)
{
    MonitorError = "udev: cannot listen";
    EXPECT_EQ(Run({"--json", "--wait", "1s", "all", "on"}), kExitWriteFailed);
    EXPECT_EQ(Out.str(), "{\"exit_code\": 1, \"board\": \"ID 5131:2007\", \"sent\": 0, \"failed\": 0, "
                         "\"error\": {\"reason\": \"no_monitor\", \"errno\": null, \"message\": "
                         "\"no device monitor: udev: cannot listen\", \"library_message\": \"\"}}\n");
}

// Nobody reads any more: the watch ends with a failure instead of running on
// and losing every line.
TEST_F(WatchTest, EndsWhenTheOutputCannotBeWritten)
{
    InterruptAtPoll = 0;
    Out.setstate(std::ios::badbit);
    EXPECT_EQ(Watch({}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), "relayctl: watch: the output cannot be written\n");
    EXPECT_LT(Polls.size(), 3u);
}

// ---- --wait ----

struct TArrivalCase {
    TArgs Args;
    int ArrivesAtPoll; // the wait at whose end the board is plugged in; 0: it is there at once
    std::string Path;
    std::uint16_t VendorId;
    std::vector<std::string> Calls;
};

void PrintTo(const TArrivalCase& c, std::ostream* os)
{
    PrintTo(TArgsCase{c.Args, 0, {}}, os);
}

class WaitForBoard : public RelayCtlTest, public testing::WithParamInterface<TArrivalCase> {};

// The monitor listens before the first open; a board plugged in during the
// wait is opened once the monitor announces it, and the command runs on it.
TEST_P(WaitForBoard, OpensTheBoardThatArrives)
{
    const TArrivalCase& c = GetParam();
    if (c.ArrivesAtPoll == 0)
        OnMonitorMade = [&] { PlugIn(c.Path, "1-1.4", c.VendorId); };
    OnPoll = [&](int poll) {
        if (poll == c.ArrivesAtPoll)
            PlugIn(c.Path, "1-1.4", c.VendorId);
    };
    TArgs args = c.Args;
    args.insert(args.end(), {"set", "1", "on"});
    EXPECT_EQ(Run(args), kExitOk) << Err.str();
    EXPECT_EQ(Written(), (std::vector<std::string>{Frame(1, true)}));
    EXPECT_EQ(static_cast<int>(Polls.size()), c.ArrivesAtPoll);
    EXPECT_EQ(Hid.Calls, c.Calls);
    EXPECT_EQ(Err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Boards, WaitForBoard,
    testing::Values(TArrivalCase{{"--wait", "5s"},
                                 3,
                                 "/dev/hidraw1",
                                 0x5131,
                                 {"monitor", "init", "open 5131 2007", "open 5131 2007", "write /dev/hidraw1",
                                  "close /dev/hidraw1", "exit"}},
                    // Plugged in between the monitor's start and the first open: no wait.
                    TArrivalCase{{"--wait", "5s"},
                                 0,
                                 "/dev/hidraw1",
                                 0x5131,
                                 {"monitor", "init", "open 5131 2007", "write /dev/hidraw1",
                                  "close /dev/hidraw1", "exit"}},
                    TArrivalCase{{"--wait", "5s", "--path", "/dev/hidraw7"},
                                 2,
                                 "/dev/hidraw7",
                                 0x5131,
                                 {"monitor", "init", "open_path /dev/hidraw7", "open_path /dev/hidraw7",
                                  "write /dev/hidraw7", "close /dev/hidraw7", "exit"}},
                    TArrivalCase{{"--wait", "5s", "--vid", "16c0"},
                                 1,
                                 "/dev/hidraw2",
                                 0x16c0,
                                 {"monitor", "init", "open 16c0 2007", "open 16c0 2007", "write /dev/hidraw2",
                                  "close /dev/hidraw2", "exit"}},
                    // In the last wait before the deadline still counts.
                    TArrivalCase{{"--wait", "250ms"},
                                 3,
                                 "/dev/hidraw1",
                                 0x5131,
                                 {"monitor", "init", "open 5131 2007", "open 5131 2007", "write /dev/hidraw1",
                                  "close /dev/hidraw1", "exit"}}));

struct TNoArrivalCase {
    TArgs Args;
    std::vector<milliseconds> Polls;
};

void PrintTo(const TNoArrivalCase& c, std::ostream* os)
{
    PrintTo(TArgsCase{c.Args, 0, {}}, os);
}

class WaitInVain : public RelayCtlTest, public testing::WithParamInterface<TNoArrivalCase> {};

// No board comes: the wait lasts exactly the time given, in short looks at
// the monitor, and ends with the usual message and exit code 3. A device of
// another kind that arrives is not tried.
TEST_P(WaitInVain, EndsWithNoBoardAtTheDeadline)
{
    const TNoArrivalCase& c = GetParam();
    OnPoll = [this](int poll) {
        if (poll == 1)
            Monitor->Add(TFakeDeviceMonitor::Board("/dev/hidraw3", "2-1", "", 0x1234, 0xabcd));
    };
    TArgs args = c.Args;
    args.insert(args.end(), {"all", "off"});
    EXPECT_EQ(Run(args), kExitNoBoard);
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): no such device\n");
    EXPECT_EQ(Polls, c.Polls);
    EXPECT_TRUE(Sleeps.empty());
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"monitor", "init", "open 5131 2007", "exit"}));
}

INSTANTIATE_TEST_SUITE_P(
    Durations, WaitInVain,
    testing::Values(TNoArrivalCase{{"--wait", "1s"}, std::vector<milliseconds>(10, milliseconds(100))},
                    TNoArrivalCase{{"--wait", "250ms"},
                                   {milliseconds(100), milliseconds(100), milliseconds(50)}},
                    TNoArrivalCase{{"--wait=0.001s"}, {milliseconds(1)}}));

struct TAccessCase {
    std::string Wait;
    int AccessAtSleep; // the retry after which the node may be opened; 0: never
    int ExitCode;
    std::vector<milliseconds> Sleeps;
    milliseconds Waited; // the whole time, waits and retries
};

class AccessAfterArrival : public RelayCtlTest, public testing::WithParamInterface<TAccessCase> {};

// A board refused for permission right after it arrived is tried again every
// 50ms for a second: udev's rule may not have given the node its access yet.
// The retries stay within the wait.
TEST_P(AccessAfterArrival, IsRetriedBriefly)
{
    const TAccessCase& c = GetParam();
    OnPoll = [this](int poll) {
        if (poll == 1) {
            Hid.OpenErrnos["/dev/hidraw1"] = EACCES;
            PlugIn("/dev/hidraw1", "1-1.4");
        }
    };
    OnSleep = [this, &c](int sleep) {
        if (sleep == c.AccessAtSleep)
            Hid.OpenErrnos.clear();
    };
    EXPECT_EQ(Run({"--wait", c.Wait, "set", "2", "on"}), c.ExitCode);
    EXPECT_EQ(Sleeps, c.Sleeps);
    EXPECT_EQ(Waited().count(), c.Waited.count());
    if (c.ExitCode == kExitOk) {
        EXPECT_EQ(Written(), (std::vector<std::string>{Frame(2, true)}));
        EXPECT_EQ(Err.str(), "");
    } else {
        EXPECT_TRUE(Hid.Writes.empty());
        EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): permission denied\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Retries, AccessAfterArrival,
    testing::Values(TAccessCase{"5s", 3, kExitOk, std::vector<milliseconds>(3, milliseconds(50)),
                                milliseconds(250)},
                    // Refused for good: a second of retries, then the wait goes on to
                    // its end, and the reason is the last open's.
                    TAccessCase{"1500ms", 0, kExitNoBoard, std::vector<milliseconds>(20, milliseconds(50)),
                                milliseconds(1500)},
                    // The wait ends before the second of retries would.
                    TAccessCase{"330ms",
                                0,
                                kExitNoBoard,
                                {milliseconds(50), milliseconds(50), milliseconds(50), milliseconds(50),
                                 milliseconds(30)},
                                milliseconds(330)}));

// A board that is there but refused is not retried without an arrival: the
// retries are for a node udev is still at.
TEST_F(RelayCtlTest, BoardRefusedFromTheStartIsNotRetried)
{
    AttachBoard();
    Hid.OpenErrnos["/dev/hidraw1"] = EACCES;
    EXPECT_EQ(Run({"--wait", "300ms", "all", "on"}), kExitNoBoard);
    EXPECT_TRUE(Sleeps.empty());
    EXPECT_EQ(Hid.Count("open 5131 2007"), 1);
    EXPECT_EQ(Err.str(), "relayctl: no relay board could be opened (ID 5131:2007): permission denied\n");
}

struct TWaitInterruptCase {
    TArgs Args;
    int InterruptAtPoll;
    int InterruptAtSleep;
    int Opens;        // open attempts in all
    std::string Json; // stdout
};

class InterruptedWaiting : public RelayCtlTest, public testing::WithParamInterface<TWaitInterruptCase> {};

// Ctrl-C during the wait, or during the retries after an arrival: exit
// code 130, nothing sent, no open after it.
TEST_P(InterruptedWaiting, SendsNothing)
{
    const TWaitInterruptCase& c = GetParam();
    InterruptAtPoll = c.InterruptAtPoll;
    InterruptAtSleep = c.InterruptAtSleep;
    OnPoll = [this](int poll) {
        if (poll == 1) {
            Hid.OpenErrnos["/dev/hidraw1"] = EACCES;
            PlugIn("/dev/hidraw1", "1-1.4");
        }
        // Ready now, but too late.
        if (poll == InterruptAtPoll)
            Hid.OpenErrnos.clear();
    };
    OnSleep = [this](int sleep) {
        if (sleep == InterruptAtSleep)
            Hid.OpenErrnos.clear();
    };
    EXPECT_EQ(Run(c.Args), kExitInterrupted);
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(Err.str(), "");
    EXPECT_EQ(Out.str(), c.Json);
    EXPECT_EQ(Hid.Calls.back(), "exit");
    EXPECT_EQ(Hid.Count("open 5131 2007"), c.Opens);
}

INSTANTIATE_TEST_SUITE_P(Points, InterruptedWaiting,
                         testing::Values(
                             // Stopped in the wait the board arrived in: the arrival is not tried.
                             TWaitInterruptCase{{"--wait", "10s", "chase"}, 1, 0, 1, ""},
                             // Long after the arrival and its second of retries.
                             TWaitInterruptCase{{"--wait", "10s", "pulse", "1", "1s"}, 25, 0, 1 + 1 + 20, ""},
                             // In the fourth retry.
                             TWaitInterruptCase{{"--wait", "10s", "set", "1", "on"}, 0, 4, 1 + 1 + 3, ""},
                             TWaitInterruptCase{
                                 {"--json", "--wait", "10s", "all", "on"},
                                 1,
                                 0,
                                 1,
                                 "{\"exit_code\": 130, \"board\": \"ID 5131:2007\", \"sent\": 0, "
                                 "\"failed\": 0, \"failures\": []}\n"}));

// ---- What reaches the terminal ----

// Every text from the command line or a device is escaped in every message:
// stderr holds no control byte but its line ends, whatever the option and
// whether a board is there or not.
TEST_F(RelayCtlTest, MessagesHoldNoControlCharactersFromTheCommandLine)
{
    struct TCase {
        TArgs Args;
    };
    const std::string esc = "\x1b]0;owned\x07";
    const std::string fakeLine = "x\nrelayctl: written 16 frames OK";
    const TCase cases[] = {
        {{"--vid", esc, "all", "on"}},
        {{"--pid", fakeLine, "all", "on"}},
        {{"--serial", esc, "all", "on"}},
        {{"--serial", fakeLine, "set", "1", "on"}},
        {{"--path", esc, "all", "on"}},
        {{"--path", fakeLine, "all", "on"}},
        {{"--port", esc, "all", "on"}},
        {{"--step", esc, "chase"}},
        {{"--cycles", fakeLine, "chase"}},
        {{"--wait", esc, "all", "on"}},
        {{"pulse", "1", esc}},
        {{"set", esc, "on"}},
        {{"set", "1", fakeLine}},
        {{fakeLine, "on"}},
        {{"--" + esc, "list"}},
        {{"--vid=" + esc, "list"}},
    };
    for (bool board : {false, true}) {
        for (const TCase& c : cases) {
            Hid = TFakeHidApi();
            if (board)
                AttachBoard("/dev/hidraw1", L"A1");
            Err.str("");
            Out.str("");
            Run(c.Args);
            const std::string err = Err.str();
            for (char ch : err) {
                const auto b = static_cast<unsigned char>(ch);
                EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F))
                    << "control byte " << static_cast<int>(b) << " with " << (board ? "a board" : "no board")
                    << " for " << testing::PrintToString(c.Args) << ": " << err;
            }
            // The fake line never stands at the start of a line of its own.
            EXPECT_EQ(err.find("\nrelayctl: written 16 frames OK"), std::string::npos) << err;
        }
    }
}

} // namespace
