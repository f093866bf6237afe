#include "RelayCtl.h"
#include "FakeHidApi.h"
#include "FakeSysfs.h"
#include "Unprivileged.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// relayctl run against the HID double, with a clock that only records the
// waits asked for and a Ctrl-C the test presses from inside a wait.
class RelayCtlTest : public testing::Test {
protected:
    RelayCtlTest()
    {
        Env.Sleep = [this](milliseconds duration) {
            Sleeps.push_back(duration);
            if (static_cast<int>(Sleeps.size()) == InterruptAtSleep)
                Stop = true;
        };
        Env.Interrupted = [this] { return Stop; };
        Env.DeviceDirectory = "/nonexistent-relayctl-test";
        Env.SysfsRoot = Sysfs.Root();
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

    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    std::ostringstream Out;
    std::ostringstream Err;
    TCtlEnvironment Env;
    std::vector<milliseconds> Sleeps;
    int InterruptAtSleep = 0; // the wait during which Ctrl-C is pressed; 0: never
    bool Stop = false;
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
        TArgsCase{{"--port="}, kExitUsage, "--port: '' is not a USB port path"}));

INSTANTIATE_TEST_SUITE_P(
    GoodForms, CommandLine,
    testing::Values(TArgsCase{{"set", "1", "on"}, kExitOk, ""},
                    TArgsCase{{"set", "01", "off", "16", "on"}, kExitOk, ""},
                    TArgsCase{{"all", "off"}, kExitOk, ""},
                    TArgsCase{{"--vid=5131", "--pid=2007", "all", "off"}, kExitOk, ""},
                    TArgsCase{{"all", "off", "--vid", "5131", "--pid", "2007"}, kExitOk, ""},
                    // Only the low 16 bits of an ID are used, with leading zeros and
                    // either case of hex digit.
                    TArgsCase{{"--vid", "FFFF5131", "--pid", "002007", "all", "off"}, kExitOk, ""},
                    TArgsCase{{"--serial", "A1", "set", "2", "on"}, kExitOk, ""},
                    TArgsCase{{"--path", "/dev/hidraw1", "set", "2", "on"}, kExitOk, ""},
                    TArgsCase{{"pulse", "3", "1.5s"}, kExitOk, ""},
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
    for (const char* line : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  130 "})
        EXPECT_NE(Out.str().find(line), std::string::npos) << line;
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
    Node("hidraw10", 0600);
    Node("hidraw2", 0644);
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
    EXPECT_EQ(
        Out.str(),
        "/dev/hidraw0\t1234:abcd\tKeyboard Maker\tUSB Keyboard\t\t\n"
        "/dev/hidraw1\t5131:2007\tAcme \"Relays\"\\tLtd\\\\\tRelais 16\u00d7 \u20ac \U0001F50C\\n\tA1\t\n"
        "/dev/hid\"raw\\\\2\t0001:000a\t\ufffd\t\\x01\\x1f\tx\\x7fy\t\n");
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
              "\"port\": \"\"},\n"
              "  {\"path\": \"/dev/hidraw1\", \"vendor_id\": \"5131\", \"product_id\": \"2007\", "
              "\"manufacturer\": \"Acme \\\"Relays\\\"\\tLtd\\\\\", "
              "\"product\": \"Relais 16\u00d7 \u20ac \U0001F50C\\n\", \"serial\": \"A1\", \"port\": \"\"},\n"
              "  {\"path\": \"/dev/hid\\\"raw\\\\2\", \"vendor_id\": \"0001\", \"product_id\": \"000a\", "
              "\"manufacturer\": \"\ufffd\", \"product\": \"\\u0001\\u001f\", \"serial\": \"x\\u007fy\", "
              "\"port\": \"\"}\n"
              "]\n");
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
    EXPECT_EQ(Out.str(), "/dev/hidraw4\t5131:2007\t\t\t\t1-1.4\n"
                         "/dev/hidraw5\t5131:2007\t\t\t\t1-1.3\n"
                         "/dev/hidraw6\t5131:2007\t\t\tVB\t\n");
    Out.str("");
    EXPECT_EQ(List({"--json"}), kExitOk);
    EXPECT_NE(
        Out.str().find("\"path\": \"/dev/hidraw4\", \"vendor_id\": \"5131\", \"product_id\": \"2007\", "
                       "\"manufacturer\": \"\", \"product\": \"\", \"serial\": \"\", \"port\": \"1-1.4\"}"),
        std::string::npos)
        << Out.str();
    EXPECT_NE(Out.str().find("\"serial\": \"VB\", \"port\": \"\"}"), std::string::npos) << Out.str();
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

} // namespace
