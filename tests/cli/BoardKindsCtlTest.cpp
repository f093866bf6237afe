// relayctl on both board kinds: the reports each command sends to each kind,
// byte for byte with their type, and what relayctl reads back from a board
// that can tell its states and serial number.
#include "FakeHidApi.h"
#include "FakeSysfs.h"
#include "RelayCtl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using TArgs = std::vector<std::string>;
using TReportKind = TFakeHidApi::TReportKind;

// Runs relayctl inside the test process, with fake devices, a fake sysfs and string streams for
// its two outputs. Time is faked as well: a sleep returns at once and is only counted.
class KindsCtl : public testing::Test {
protected:
    KindsCtl()
    {
        // Sleeps are counted from 1, so the default InterruptAtSleep of 0 never matches and the
        // run is not interrupted. A test sets n to have the interruption seen from the n-th sleep
        // on. Stop is not reset, so a later run in the same test would find it still set.
        Env.Sleep = [this](std::chrono::milliseconds) {
            if (++Sleeps == InterruptAtSleep)
                Stop = true;
        };
        Env.Interrupted = [this] { return Stop; };
        // Both paths are set here, so a run looks neither in the system's own device directory nor
        // in its sysfs.
        Env.DeviceDirectory = "/nonexistent-relayctl-test";
        Env.SysfsRoot = Sysfs.Root();
    }

    // The streams and the fake's records grow over several runs in one test. A test that compares
    // a whole output after a second run has to empty that stream first.
    int Run(const TArgs& args) { return RunRelayCtl(args, Hid, Out, Err, Env); }

    // "F 00 FF 01 00 00 00 00 00 00": the report's type and its bytes.
    std::vector<std::string> Sent() const
    {
        // Builds one line for each recorded write, in order: F for a feature report, O for an
        // output report, then the bytes with the report ID first. FrameReports and Feature make
        // expected lines in this same form.
        std::vector<std::string> reports;
        for (const TFakeHidApi::TWrite& w : Hid.Writes)
            reports.push_back(std::string(w.Kind == TReportKind::Feature ? "F " : "O ") + HexBytes(w.Bytes));
        return reports;
    }

    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    std::ostringstream Out;
    std::ostringstream Err;
    TCtlEnvironment Env;
    int Sleeps = 0;
    int InterruptAtSleep = 0;
    bool Stop = false;
};

// The expected line for one feature report of nine bytes: ID 00, command, relay and six zeros.
// Feature(0xFF, 3) gives "F 00 FF 03 00 00 00 00 00 00".
std::string Feature(std::uint8_t command, std::uint8_t relay)
{
    char text[64];
    std::snprintf(text, sizeof text, "F 00 %02X %02X 00 00 00 00 00 00", command, relay);
    return text;
}

// ---- (kind, command) -> reports ----

struct TKindCase {
    const char* Name;
    const char* Kind; // "5131:2007", "16c0:05df"
    // The command and its own options; the test puts the options that select the device in front.
    TArgs Args;
    std::vector<std::string> Reports;
};

// WithParamInterface is used because KindsCtl is already a testing::Test; TestWithParam would
// bring in a second one as a base.
class KindReports : public KindsCtl, public testing::WithParamInterface<TKindCase> {};

TEST_P(KindReports, EveryCommandSendsTheKindsReports)
{
    const TKindCase& c = GetParam();
    TArgs args;
    // The feature board has to be selected by its IDs. A frame board needs no options, since
    // 5131:2007 is what relayctl opens by default.
    if (std::string(c.Kind) == "16c0:05df") {
        Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay4");
        args = {"--vid", "16c0", "--pid", "05df"};
    } else {
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
        // Makes the frames nine bytes long, to match the four zeros at the end of each
        // FrameReports line.
        Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    }
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), kExitOk) << Err.str();
    EXPECT_EQ(Sent(), c.Reports);
    EXPECT_EQ(Err.str(), "");
}

// Works out the expected frames independently of the code under test. Relay 3 on gives A0 + 03 +
// 01 = A4, so the line is "O 00 A0 03 01 A4 00 00 00 00".
std::vector<std::string> FrameReports(const std::vector<std::pair<int, bool>>& switches)
{
    std::vector<std::string> reports;
    for (const auto& [relay, on] : switches) {
        char text[64];
        std::snprintf(text, sizeof text, "O 00 A0 %02X %02X %02X 00 00 00 00", relay, on ? 1 : 0,
                      (0xA0 + relay + (on ? 1 : 0)) & 0xFF);
        reports.push_back(text);
    }
    return reports;
}

// Both ends are included and the direction follows from their order: Span(1, 4, true) is 1, 2, 3,
// 4 on and Span(4, 1, false) is 4, 3, 2, 1 off. Equal ends give one entry.
std::vector<std::pair<int, bool>> Span(int from, int to, bool on)
{
    std::vector<std::pair<int, bool>> switches;
    // The direction is tested twice, once to choose the end condition and once to choose the step;
    // the two have to agree or the loop would not end where it should.
    for (int relay = from; from <= to ? relay <= to : relay >= to; relay += from <= to ? 1 : -1)
        switches.push_back({relay, on});
    return switches;
}

// Single relays use FF for on and FD for off; the commands for all relays, FE and FC, are not made
// here.
std::vector<std::string> FeatureSwitches(const std::vector<std::pair<int, bool>>& switches)
{
    std::vector<std::string> reports;
    reports.reserve(switches.size());
    for (const auto& [relay, on] : switches)
        reports.push_back(Feature(on ? 0xFF : 0xFD, static_cast<std::uint8_t>(relay)));
    return reports;
}

// Joins two lists so that a chase can be written as its way up plus its way down. The first list
// is taken by value, so appending leaves the caller's list as it was.
template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "all on" shows the difference between the kinds: a frame board gets sixteen reports, a feature
// board a single FE. The chase on four relays is eight reports, on from 1 to 4 and then off from 4
// to 1. "NEW42" is sent as 4E 45 57 34 32.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindReports,
    testing::Values(
        TKindCase{
            "FrameSet", "5131:2007", {"set", "3", "on", "16", "off"}, FrameReports({{3, true}, {16, false}})},
        TKindCase{"FrameAllOn", "5131:2007", {"all", "on"}, FrameReports(Span(1, 16, true))},
        TKindCase{"FramePulse", "5131:2007", {"pulse", "2", "5ms"}, FrameReports({{2, true}, {2, false}})},
        TKindCase{
            "FeatureSet", "16c0:05df", {"set", "1", "on", "4", "off"}, {Feature(0xFF, 1), Feature(0xFD, 4)}},
        TKindCase{"FeatureAllOn", "16c0:05df", {"all", "on"}, {Feature(0xFE, 0)}},
        TKindCase{"FeatureAllOff", "16c0:05df", {"all", "off"}, {Feature(0xFC, 0)}},
        TKindCase{"FeaturePulse", "16c0:05df", {"pulse", "3", "5ms"}, {Feature(0xFF, 3), Feature(0xFD, 3)}},
        // A chase goes over the board's own four relays.
        TKindCase{"FeatureChase",
                  "16c0:05df",
                  {"chase", "--cycles", "1", "--step", "1ms"},
                  FeatureSwitches(Span(1, 4, true) + Span(4, 1, false))},
        TKindCase{"FeatureSetSerial",
                  "16c0:05df",
                  {"set-serial", "NEW42", "--yes"},
                  {"F 00 FA 4E 45 57 34 32 00 00"}}),
    [](const testing::TestParamInfo<TKindCase>& p) { return std::string(p.param.Name); });

TEST_F(KindsCtl, TheKindFollowsThePathsDevice)
{
    Hid.AddFeatureBoard("/dev/hidraw7", L"USBRelay2");
    // Neither a kind nor IDs are given, so the device at the path alone decides that a feature
    // report is sent.
    EXPECT_EQ(Run({"--path", "/dev/hidraw7", "set", "2", "on"}), kExitOk) << Err.str();
    EXPECT_EQ(Sent(), (std::vector<std::string>{Feature(0xFF, 2)}));
}

TEST_F(KindsCtl, KindNamesTheIds)
{
    // Both boards are present, so the one that gets the report shows that --kind made the choice
    // and not the default.
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay8");
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set", "8", "on"}), kExitOk) << Err.str();
    EXPECT_EQ(Sent(), (std::vector<std::string>{Feature(0xFF, 8)}));
    EXPECT_EQ(Run({"--kind", "5131:2008", "set", "8", "on"}), kExitUsage);
    EXPECT_NE(Err.str().find("--kind: '5131:2008' is no board kind"), std::string::npos) << Err.str();
    // --kind already stands for both IDs, so giving an ID next to it is a usage error.
    EXPECT_EQ(Run({"--kind", "16c0:05df", "--vid", "16c0", "list"}), kExitUsage);
}

TEST_F(KindsCtl, ARelayTheBoardDoesNotHaveSendsNothing)
{
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2");
    // Relay 1 exists and comes first, yet it is not switched: the whole list is checked against
    // the board's count before the first report goes out.
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set", "1", "on", "3", "on"}), kExitUsage);
    EXPECT_EQ(Err.str(), "relayctl: relay 3: the board (16c0:05df, USBRelay2) has 2 relays\n");
    EXPECT_TRUE(Hid.Writes.empty());
}

TEST_F(KindsCtl, AnInterruptedChaseSwitchesTheBoardsRelaysOff)
{
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2");
    // The first three reports, 1 on, 2 on and 2 off, are the chase up to the third sleep. The last
    // two are the cleanup, which switches off each relay of the board, relay 2 included although
    // it is off already. An interrupted chase still counts as a success.
    InterruptAtSleep = 3;
    EXPECT_EQ(Run({"--kind", "16c0:05df", "chase", "--step", "1ms"}), kExitOk) << Err.str();
    EXPECT_EQ(Sent(), FeatureSwitches({{1, true}, {2, true}, {2, false}, {1, false}, {2, false}}));
}

TEST_F(KindsCtl, ARefusedAllCommandIsReported)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    Hid.FailFeatureSends = true;
    EXPECT_EQ(Run({"--kind", "16c0:05df", "--json", "all", "off"}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), "relayctl: all off: write failed: Input/output error\n");
    // The command is one report on this kind, so it counts as one failure with the relay given as
    // "all", not as one for each relay.
    EXPECT_NE(Out.str().find("\"failed\": 1, \"failures\": [{\"relay\": \"all\", \"state\": \"off\""),
              std::string::npos)
        << Out.str();
}

// ---- state ----

TEST_F(KindsCtl, StateShowsWhatTheBoardSays)
{
    // 0x09 is bits 0 and 3, so relays 1 and 4 are on. The C++ literal holds one backslash, which
    // makes the serial number five characters long.
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay4", "QX\\07").States = 0x09;
    EXPECT_EQ(Run({"--kind", "16c0:05df", "state"}), kExitOk) << Err.str();
    // The backslash is doubled in the plain output too, not just in JSON.
    EXPECT_EQ(Out.str(), "serial\tQX\\\\07\nrelay 1\ton\nrelay 2\toff\nrelay 3\toff\nrelay 4\ton\n");
    Out.str("");
    EXPECT_EQ(Run({"--kind", "16c0:05df", "state", "--json"}), kExitOk) << Err.str();
    EXPECT_EQ(Out.str(), "{\"exit_code\": 0, \"board\": \"ID 16c0:05df\", \"path\": \"/dev/hidraw2\", "
                         "\"kind\": \"16c0:05df\", \"serial\": \"QX\\\\07\", \"relays\": 4, "
                         "\"states\": [\"on\", \"off\", \"off\", \"on\"]}\n");
    EXPECT_TRUE(Hid.Writes.empty());
    // What the board said on open is what is shown: one reading a run.
    EXPECT_EQ(Hid.Count("get_feature /dev/hidraw2"), 2);
}

TEST_F(KindsCtl, StateOfAKindThatCannotTellIsExitFour)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    // This kind has its own exit code, so a script can tell a board that cannot answer from one
    // that failed to.
    EXPECT_EQ(Run({"state"}), kExitCannotTell);
    EXPECT_EQ(Err.str(), "relayctl: state: a 5131:2007 board cannot tell its relay states\n");
    EXPECT_EQ(Out.str(), "");
    Err.str("");
    EXPECT_EQ(Run({"state", "--json"}), kExitCannotTell);
    // With --json the reason also goes to the standard output, so a reader of the JSON does not
    // need the error stream.
    EXPECT_NE(Out.str().find("\"exit_code\": 4, \"board\": \"ID 5131:2007\", \"kind\": \"5131:2007\", "
                             "\"error\": {\"reason\": \"unsupported\""),
              std::string::npos)
        << Out.str();
    EXPECT_TRUE(Hid.Writes.empty());
    // The answer follows from the kind alone; the device is not asked.
    EXPECT_EQ(Hid.Count("get_feature /dev/hidraw1"), 0);
}

struct TBadAnswerCase {
    const char* Name;
    // The bytes of the answer and an errno; an errno other than 0 stands for a request that
    // failed.
    TFakeHidApi::TFeatureAnswer Answer;
    const char* Message;
};

class BadAnswer : public KindsCtl, public testing::WithParamInterface<TBadAnswerCase> {};

TEST_P(BadAnswer, StateSaysWhyItCannotRead)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    Hid.FeatureAnswers["/dev/hidraw2"] = GetParam().Answer;
    // A failed reading shares its exit code with a failed write.
    EXPECT_EQ(Run({"--kind", "16c0:05df", "state"}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), std::string("relayctl: state: cannot read the board: ") + GetParam().Message + "\n");
    // No partial state is printed when the reading is unusable.
    EXPECT_EQ(Out.str(), "");
}

// The garbage row holds a terminal escape sequence (1B 5B 32 4A). The message gives it as hex, so
// the bytes do not reach the user's terminal as they are. The refused row gets the system's own
// text for EPIPE.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswer,
    testing::Values(
        TBadAnswerCase{"Short", {{0x00, 'A', 'B', 'C'}, 0}, "short answer: 4 bytes, the report has 9"},
        TBadAnswerCase{"Garbage",
                       {{0x00, 0x1B, '[', '2', 'J', 0x07, 0, 0, 0x01}, 0},
                       "no reading: serial bytes 1B 5B 32 4A 07 are not printable ASCII"},
        TBadAnswerCase{"Refused", {{}, EPIPE}, "Broken pipe"}),
    [](const testing::TestParamInfo<TBadAnswerCase>& p) { return std::string(p.param.Name); });

// ---- set-serial ----

TEST_F(KindsCtl, SetSerialWithoutYesWritesNothing)
{
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2", "OLD01");
    // Without --yes the board is still opened and read, because the message names its present
    // serial number; only the write is left out, and the exit code is that of a usage error.
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set-serial", "NEW02"}), kExitUsage);
    EXPECT_EQ(Err.str(),
              "relayctl: set-serial: would give the board at /dev/hidraw2 (16c0:05df, USBRelay2, "
              "serial 'OLD01') the serial number 'NEW02'; nothing written: add --yes to write it\n");
    EXPECT_TRUE(Hid.Writes.empty());
    // Looks at the fake board itself, so the check does not depend on what relayctl says it did.
    EXPECT_EQ(Hid.FeatureBoards["/dev/hidraw2"].Serial, "OLD01");
}

TEST_F(KindsCtl, SetSerialWritesAndReadsBack)
{
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2", "OLD01");
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set-serial", "NEW02", "--yes"}), kExitOk) << Err.str();
    EXPECT_EQ(Out.str(), "serial\tOLD01 -> NEW02\n");
    EXPECT_EQ(Hid.FeatureBoards["/dev/hidraw2"].Serial, "NEW02");
    // Read on open, and read back after the write.
    EXPECT_EQ(Hid.Count("get_feature /dev/hidraw2"), 2);
    Out.str("");
    EXPECT_EQ(Run({"--kind", "16c0:05df", "list"}), kExitUsage);
    EXPECT_EQ(Run({"list"}), kExitOk);
    // The line is compared whole, which works because Out was emptied and the refused run before
    // it printed to the error stream only. The last two columns come from a reading of the board:
    // the new serial number and both relays off.
    EXPECT_EQ(Out.str(), "/dev/hidraw2\t16c0:05df\tRelay Maker\tUSBRelay2\t\t\t16c0:05df\tNEW02\toff off\n");
}

TEST_F(KindsCtl, ABoardThatKeepsItsOldSerialIsAFailure)
{
    // With Ignores the fake accepts the report but keeps its old values. The send then succeeds,
    // and only reading the board back shows that nothing changed.
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2", "OLD01").Ignores = true;
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set-serial", "NEW02", "--yes", "--json"}), kExitWriteFailed);
    EXPECT_EQ(Err.str(), "relayctl: set-serial: the board reports serial number 'OLD01' after the write\n");
    // "written" tells that the report went out, while "serial" is what the board said afterwards,
    // so the two have to be read together.
    EXPECT_NE(Out.str().find("\"serial_before\": \"OLD01\", \"serial\": \"OLD01\", \"written\": true"),
              std::string::npos)
        << Out.str();
}

struct TBadSerialCase {
    const char* Name;
    std::string Serial;
    const char* Message;
};

class BadSerial : public KindsCtl, public testing::WithParamInterface<TBadSerialCase> {};

TEST_P(BadSerial, IsRefusedBeforeAnything)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    EXPECT_EQ(Run({"--kind", "16c0:05df", "set-serial", GetParam().Serial, "--yes"}), kExitUsage);
    // Just the first line is compared, since more text may follow the message.
    EXPECT_EQ(Err.str().substr(0, Err.str().find('\n')),
              std::string("relayctl: set-serial: ") + GetParam().Message);
    // Stricter than an empty list of writes: the text is judged before any call to the HID
    // library, so no device is even opened.
    EXPECT_TRUE(Hid.Calls.empty());
}

// The length is checked before the characters: "AB\xc3\xa9" is four bytes and not ASCII, and the
// message names the length. The control row has five bytes, so it gets as far as the character
// check, and its escape byte is shown as \x1b.
INSTANTIATE_TEST_SUITE_P(
    Serials, BadSerial,
    testing::Values(
        TBadSerialCase{"Short", "ABCD",
                       "'ABCD' is no serial number: 4 bytes, a serial number has 5 characters"},
        TBadSerialCase{"Long", "ABCDEF",
                       "'ABCDEF' is no serial number: 6 bytes, a serial number has 5 characters"},
        TBadSerialCase{
            "Control", "AB\x1b[J",
            "'AB\\x1b[J' is no serial number: a serial number has printable ASCII characters only"},
        TBadSerialCase{"NotAscii", "AB\xc3\xa9",
                       "'AB\u00e9' is no serial number: 4 bytes, a serial number has 5 characters"}),
    [](const testing::TestParamInfo<TBadSerialCase>& p) { return std::string(p.param.Name); });

TEST_F(KindsCtl, SetSerialOnAKindThatTakesNoneIsExitFour)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    // The serial number itself is valid here; the kind is what refuses it, hence a different exit
    // code from the one for a bad text.
    EXPECT_EQ(Run({"set-serial", "ABCDE", "--yes"}), kExitCannotTell);
    EXPECT_EQ(Err.str(), "relayctl: set-serial: a 5131:2007 board takes no serial number\n");
    EXPECT_TRUE(Hid.Writes.empty());
}

TEST_F(KindsCtl, YesBelongsToSetSerial)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    EXPECT_EQ(Run({"all", "on", "--yes"}), kExitUsage);
    EXPECT_EQ(Err.str().substr(0, Err.str().find('\n')), "relayctl: --yes is an option of set-serial only");
    // The option is refused while the arguments are read, before any device is looked for.
    EXPECT_TRUE(Hid.Calls.empty());
}

// ---- list ----

TEST_F(KindsCtl, ListShowsKindsAndWhatABoardSays)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay2", "AAA01").States = 0x02;
    Hid.AddFeatureBoard("/dev/hidraw3", L"USBRelay1", "BBB02");
    // Two bytes are too few for a reading. The board stays in the list with its last two columns
    // empty, and the reason goes to the error stream.
    Hid.FeatureAnswers["/dev/hidraw3"] = {{0x00, 'B'}, 0};
    // One unreadable board does not make the whole list a failure.
    EXPECT_EQ(Run({"list"}), kExitOk);
    EXPECT_EQ(Out.str(), "/dev/hidraw1\t5131:2007\t\t\t\t\t5131:2007\t\t\n"
                         "/dev/hidraw2\t16c0:05df\tRelay Maker\tUSBRelay2\t\t\t16c0:05df\tAAA01\toff on\n"
                         "/dev/hidraw3\t16c0:05df\tRelay Maker\tUSBRelay1\t\t\t16c0:05df\t\t\n");
    EXPECT_EQ(
        Err.str(),
        "relayctl: list: /dev/hidraw3: cannot read the board: short answer: 2 bytes, the report has 9\n");
    // A board is opened and read only for a kind that can tell.
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw1"), 0);
    EXPECT_TRUE(Hid.Writes.empty());
    Out.str("");
    EXPECT_EQ(Run({"list", "--json"}), kExitOk);
    // The states are listed from relay 1 up: 0x02 has bit 0 clear and bit 1 set, which gives off,
    // on.
    EXPECT_NE(Out.str().find(
                  "\"kind\": \"16c0:05df\", \"board_serial\": \"AAA01\", \"states\": [\"off\", \"on\"]}"),
              std::string::npos)
        << Out.str();
}

} // namespace
