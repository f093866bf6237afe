/*
 * Checks how the two kinds of relay board are told apart, which report each command becomes, and
 * how answers and commands are decoded from bytes. Lookups and decoders are called directly; the
 * board tests run a TRelayBoard on a THidSession on a fake HID API that plays the device and
 * records what is written. The device has to be added to the fake before the board is opened, and
 * the recorded writes are compared after the send. Tables of cases feed the parameterized suites.
 */
#include "BoardKind.h"
#include "RelayBoard.h"

#include "FakeHidApi.h"

#include <gtest/gtest.h>

namespace {

using TSendResult = TRelayBoard::TSendResult;
using TReportKind = TFakeHidApi::TReportKind;

TEST(BoardKindTest, KindsAreFoundByTheirIdsAndNames)
{
    // The addresses are compared, so the lookup has to return the shared kind object itself; an
    // equal copy would fail.
    EXPECT_EQ(KindForIds(0x5131, 0x2007), &kFrame5131Kind);
    EXPECT_EQ(KindForIds(0x16C0, 0x05DF), &kFeature16c0Kind);
    // The vendor ID alone is not enough: 05DC shares 16C0 with a known kind and still gives null.
    EXPECT_EQ(KindForIds(0x16C0, 0x05DC), nullptr);
    // The kind's own name is in lower case, so this also shows that letter case does not matter.
    EXPECT_EQ(KindByName("16C0:05DF"), &kFeature16c0Kind);
    EXPECT_EQ(KindByName("5131:2007"), &kFrame5131Kind);
    EXPECT_EQ(KindByName("16c0"), nullptr);
}

TEST(BoardKindTest, TheRelayCountIsTheProductStringsDigit)
{
    EXPECT_EQ(RelayCountFromProduct(L"USBRelay1"), 1);
    EXPECT_EQ(RelayCountFromProduct(L"USBRelay4"), 4);
    EXPECT_EQ(RelayCountFromProduct(L"USBRelay8"), 8);
    // No digit, or one no such board has: every relay the kind can have.
    EXPECT_EQ(RelayCountFromProduct(L"USBRelay"), 8);
    EXPECT_EQ(RelayCountFromProduct(L"USBRelay9"), 8);
    EXPECT_EQ(RelayCountFromProduct(L""), 8);
    // The digit counts for the feature kind only: a frame board has 16 relays even when its
    // product string ends in 2.
    EXPECT_EQ(KindRelayCount(kFrame5131Kind, L"USBRelay2"), 16);
}

// Each command, as the board of each kind gets it: the report's type and
// every byte, report ID first.
struct TReportCase {
    const char* Name;
    const char* Kind;
    const char* Command;
    // 0 in the rows whose command names no relay; only "on" and "off" pass it on.
    int Relay;
    TReportKind Type;
    const char* Bytes;
};

class BoardReportTest : public testing::TestWithParam<TReportCase> {
protected:
    // The order of these members matters: the session is built from the fake and the board from
    // the session, and they are destroyed in reverse.
    TFakeHidApi Hid;
    THidSession Session{Hid};
    // ByIds lets the opened device's IDs pick the kind. Without it the board would keep the 5131
    // frame for the 16c0 rows too.
    TRelayBoard Board{Session, TRelayBoard::TKindChoice::ByIds};
};

TEST_P(BoardReportTest, TheBoardGetsExactlyTheseBytes)
{
    const TReportCase& c = GetParam();
    // Wrapped in a string because == on two char pointers would compare addresses.
    if (std::string(c.Kind) == "16c0:05df") {
        Hid.AddFeatureBoard("/dev/hidraw1", L"USBRelay8");
    } else {
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
        // With a report length of 9 the five frame bytes are filled up with zeros, as the table
        // expects; without it just the five are written.
        Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    }
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    EXPECT_STREQ(Board.Kind().Name, c.Kind);
    const std::string command = c.Command;
    // Starts as a failure, so a row whose command matches no branch below stops at the assertion
    // instead of passing unsent.
    TSendResult result = TSendResult::NoBoard;
    if (command == "on" || command == "off")
        result = Board.SendRelay(c.Relay, command == "on");
    else if (command == "all on" || command == "all off")
        result = Board.SendAll(command == "all on");
    else if (command == "serial")
        result = Board.SetSerial("XY789");
    ASSERT_EQ(result, TSendResult::Sent);
    // Has to be an assertion that ends the test, since front() on an empty list is undefined.
    ASSERT_FALSE(Hid.Writes.empty());
    EXPECT_EQ(HexBytes(Hid.Writes.front().Bytes), c.Bytes);
    EXPECT_EQ(Hid.Writes.front().Kind, c.Type);
}

// A frame is A0, relay, state and the low byte of their sum: relay 5 on gives A0 + 05 + 01 = A6,
// relay 16 off gives A0 + 10 + 00 = B0. A feature report has its command in byte 1 and the relay,
// if it takes one, in byte 2. The serial row carries "XY789" as 58 59 37 38 39.
const TReportCase kReportCases[] = {
    {"Frame5131On", "5131:2007", "on", 5, TReportKind::Output, "00 A0 05 01 A6 00 00 00 00"},
    {"Frame5131Off", "5131:2007", "off", 16, TReportKind::Output, "00 A0 10 00 B0 00 00 00 00"},
    // No command for every relay: relay 1 comes first of sixteen frames.
    {"Frame5131AllOn", "5131:2007", "all on", 0, TReportKind::Output, "00 A0 01 01 A2 00 00 00 00"},
    {"Feature16c0On", "16c0:05df", "on", 3, TReportKind::Feature, "00 FF 03 00 00 00 00 00 00"},
    {"Feature16c0Off", "16c0:05df", "off", 8, TReportKind::Feature, "00 FD 08 00 00 00 00 00 00"},
    {"Feature16c0AllOn", "16c0:05df", "all on", 0, TReportKind::Feature, "00 FE 00 00 00 00 00 00 00"},
    {"Feature16c0AllOff", "16c0:05df", "all off", 0, TReportKind::Feature, "00 FC 00 00 00 00 00 00 00"},
    {"Feature16c0Serial", "16c0:05df", "serial", 0, TReportKind::Feature, "00 FA 58 59 37 38 39 00 00"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, BoardReportTest, testing::ValuesIn(kReportCases),
                         [](const testing::TestParamInfo<TReportCase>& p) {
                             return std::string(p.param.Name);
                         });

TEST(BoardKindTest, AllOnAFrameBoardIsSixteenFramesInOrder)
{
    TFakeHidApi hid;
    THidSession session{hid};
    TRelayBoard board{session, TRelayBoard::TKindChoice::ByIds};
    hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    ASSERT_TRUE(board.OpenByIds(0x5131, 0x2007));
    ASSERT_EQ(board.SendAll(false), TSendResult::Sent);
    ASSERT_EQ(hid.Writes.size(), 16u);
    // The last frame is relay 16 (hex 10) off. No report length was set for this device, so it
    // stays at five bytes.
    EXPECT_EQ(HexBytes(hid.Writes.back().Bytes), "00 A0 10 00 B0");
}

// The panel's board keeps the designed frame whatever it opens.
TEST(BoardKindTest, ADesignedBoardSendsTheFrameToAnyDevice)
{
    TFakeHidApi hid;
    THidSession session{hid};
    // No kind choice is given, which is what makes the board ignore the device's IDs.
    TRelayBoard board{session};
    hid.AddFeatureBoard("/dev/hidraw1");
    ASSERT_TRUE(board.OpenByPath("/dev/hidraw1"));
    EXPECT_EQ(&board.Kind(), &kFrame5131Kind);
    ASSERT_EQ(board.SendRelay(2, true), TSendResult::Sent);
    // The checksum is A0 + 02 + 01 = A3.
    EXPECT_EQ(hid.WrittenHex(), (std::vector<std::string>{"00 A0 02 01 A3"}));
    EXPECT_EQ(hid.Writes[0].Kind, TReportKind::Output);
    // The kind in use decides whether the board is asked for its state, so this device is not
    // asked although it could answer, and State() stays empty.
    EXPECT_EQ(hid.Count("get_feature /dev/hidraw1"), 0);
    EXPECT_FALSE(board.State());
}

TEST(BoardKindTest, SerialNumbersAreFivePrintableAsciiCharacters)
{
    EXPECT_EQ(SerialProblem("AB123"), "");
    // Space (20) and tilde (7E) are the two ends of the printable range, and both are allowed.
    EXPECT_EQ(SerialProblem("a b~!"), "");
    EXPECT_EQ(SerialProblem("AB12"), "4 bytes, a serial number has 5 characters");
    EXPECT_EQ(SerialProblem("AB1234"), "6 bytes, a serial number has 5 characters");
    EXPECT_EQ(SerialProblem(""), "0 bytes, a serial number has 5 characters");
    // Five bytes long, so the length check passes and the tab alone is the reason.
    EXPECT_EQ(SerialProblem("AB\t12"), "a serial number has printable ASCII characters only");
    // The literal is split because a hex escape takes every hex digit after it: "\x7f12" would be
    // read as one character.
    EXPECT_EQ(SerialProblem("AB\x7f"
                            "12"),
              "a serial number has printable ASCII characters only");
    // "é" is two bytes: six in all.
    EXPECT_NE(SerialProblem("AB1\xc3\xa9"), "");
}

// A get-feature answer as the board gives it, and what is read from it.
struct TReadingCase {
    const char* Name;
    // The whole report, ID first: the serial number is in bytes 1 to 5 and the relay states are in
    // byte 8.
    std::vector<std::uint8_t> Answer;
    int Relays;
    // Bit 0 is relay 1, so 0x81 means that relays 1 and 8 are on.
    std::uint32_t States;
    const char* Serial; // null: no reading
    const char* Problem;
};

class ReadingTest : public testing::TestWithParam<TReadingCase> {};

TEST_P(ReadingTest, DecodesOrSaysWhyNot)
{
    const TReadingCase& c = GetParam();
    // Filled beforehand to prove that a successful decode clears the text; otherwise an old
    // problem could be taken for a new one.
    std::string problem = "left over";
    const std::optional<TBoardReading> reading =
        DecodeReading(c.Answer.data(), c.Answer.size(), c.Relays, problem);
    if (!c.Serial) {
        EXPECT_FALSE(reading);
        EXPECT_EQ(problem, c.Problem);
        // There is no reading to look at, and the checks below would dereference an empty
        // optional.
        return;
    }
    ASSERT_TRUE(reading) << problem;
    EXPECT_EQ(reading->Serial, c.Serial);
    EXPECT_EQ(reading->States, c.States);
    EXPECT_EQ(problem, "");
}

// With two relays just the low two bits count: 0xF6 & 0x03 = 0x02, so relay 2 is on. Length is
// judged before content, so a short answer is reported as short whatever it holds.
const TReadingCase kReadingCases[] = {
    {"AllOff", {0x00, 'A', 'B', '1', '2', '3', 0, 0, 0x00}, 8, 0, "AB123", ""},
    {"Relays1And8", {0x00, 'Q', 'W', 'E', 'R', 'T', 0, 0, 0x81}, 8, 0x81, "QWERT", ""},
    // Bits of relays the board does not have are no relay's state.
    {"BitsBeyondTheCount", {0x00, 'Q', 'W', 'E', 'R', 'T', 0, 0, 0xF6}, 2, 0x02, "QWERT", ""},
    {"Short", {0x00, 'A', 'B', '1'}, 8, 0, nullptr, "short answer: 4 bytes, the report has 9"},
    {"Empty", {}, 8, 0, nullptr, "short answer: 0 bytes, the report has 9"},
    {"OneByte", {0x00}, 8, 0, nullptr, "short answer: 1 byte, the report has 9"},
    {"Garbage",
     {0x00, 0x01, 0xFF, 'A', 0x80, 0x00, 0, 0, 0x01},
     8,
     0,
     nullptr,
     "no reading: serial bytes 01 FF 41 80 00 are not printable ASCII"},
};

INSTANTIATE_TEST_SUITE_P(Answers, ReadingTest, testing::ValuesIn(kReadingCases),
                         [](const testing::TestParamInfo<TReadingCase>& p) {
                             return std::string(p.param.Name);
                         });

// Every command of a 16c0:05df board, made as the core sends it and read back
// as the board reads it: the report after its ID.
TEST(FeatureCommandTest, EveryCommandReadsBackAsItWasMade)
{
    struct TSent {
        TBoardReport Report;
        TFeatureCommandKind Kind;
        int Relay;
        std::string Serial;
    };
    std::vector<TSent> sent;
    for (int relay = 1; relay <= kFeature16c0Kind.MaxRelays; ++relay) {
        sent.push_back(
            {SwitchReport(kFeature16c0Kind, relay, true, 0), TFeatureCommandKind::RelayOn, relay, ""});
        sent.push_back(
            {SwitchReport(kFeature16c0Kind, relay, false, 0), TFeatureCommandKind::RelayOff, relay, ""});
    }
    sent.push_back({AllReport(kFeature16c0Kind, true), TFeatureCommandKind::AllOn, 0, ""});
    sent.push_back({AllReport(kFeature16c0Kind, false), TFeatureCommandKind::AllOff, 0, ""});
    sent.push_back({SetSerialReport("XY789"), TFeatureCommandKind::SetSerial, 0, "XY789"});
    sent.push_back({SetSerialReport(" a~!0"), TFeatureCommandKind::SetSerial, 0, " a~!0"});
    for (const TSent& s : sent) {
        const std::vector<std::uint8_t>& bytes = s.Report.Bytes;
        // Adds the report's hex text to a failure inside the loop, which would otherwise not tell
        // which command it was.
        SCOPED_TRACE(ReportHex(bytes.data(), bytes.size()));
        EXPECT_EQ(s.Report.Type, TReportType::Feature);
        // Ends the test on a wrong length, because bytes[0] and size() - 1 below need a report
        // that is not empty; 0 - 1 would wrap to a huge size.
        ASSERT_EQ(bytes.size(), kFeatureReportLength);
        EXPECT_EQ(bytes[0], 0) << "report 0";
        // The decoder takes the report without its ID, so it gets eight of the nine bytes.
        const TFeatureCommand command =
            DecodeFeatureCommand(bytes.data() + 1, bytes.size() - 1, kFeature16c0Kind.MaxRelays);
        EXPECT_TRUE(command.Valid);
        EXPECT_EQ(command.Rejection, "");
        EXPECT_EQ(command.Kind, s.Kind);
        EXPECT_EQ(command.Relay, s.Relay);
        EXPECT_EQ(command.Serial, s.Serial);
    }
}

// Reports a 16c0:05df board refuses, and why.
struct TRefusedCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes; // without the report ID
    // The limit is the board's own count, not the kind's: relay 5 is refused on a board of 4
    // though the kind goes up to 8.
    int Relays;
    const char* Rejection;
};

class FeatureCommandRefusedTest : public testing::TestWithParam<TRefusedCase> {};

TEST_P(FeatureCommandRefusedTest, SaysWhy)
{
    const TRefusedCase& c = GetParam();
    // For the empty case data() may be null, so the decoder has to look at the size before it
    // reads a byte.
    const TFeatureCommand command = DecodeFeatureCommand(c.Bytes.data(), c.Bytes.size(), c.Relays);
    EXPECT_FALSE(command.Valid);
    EXPECT_EQ(command.Rejection, c.Rejection);
}

// Two bytes are the least for each command, even for FE, which names no relay. A serial needs five
// bytes after FA; the zero bytes that fill up the report are not part of it, but a zero among the
// five is and makes it unprintable.
const TRefusedCase kRefusedCases[] = {
    {"Empty", {}, 8, "0 bytes, a command has 2 or more"},
    {"CommandAlone", {0xFE}, 8, "1 bytes, a command has 2 or more"},
    {"RelayZero", {0xFF, 0x00, 0, 0, 0, 0, 0, 0}, 8, "relay 0, not 1..8"},
    {"RelayPastTheKind", {0xFF, 0x09, 0, 0, 0, 0, 0, 0}, 8, "relay 9, not 1..8"},
    {"RelayPastTheBoard", {0xFD, 0x05, 0, 0, 0, 0, 0, 0}, 4, "relay 5, not 1..4"},
    {"RelayFarOut", {0xFD, 0xFF}, 8, "relay 255, not 1..8"},
    {"UnknownCommand", {0x01, 0x01, 0, 0, 0, 0, 0, 0}, 8, "command 01 unknown"},
    {"TheOtherKindsFrame", {0xA0, 0x01, 0x01, 0xA2, 0, 0, 0, 0}, 8, "command A0 unknown"},
    {"ShortSerial", {0xFA, 'A', 'B'}, 8, "serial 41 42: 2 bytes, a serial number has 5 characters"},
    {"SerialNotPrintable",
     {0xFA, 'A', 0x00, 'C', 'D', 0x7F, 0, 0},
     8,
     "serial 41 00 43 44 7F: a serial number has printable ASCII characters only"},
};

INSTANTIATE_TEST_SUITE_P(Reports, FeatureCommandRefusedTest, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<TRefusedCase>& p) {
                             return std::string(p.param.Name);
                         });

class FeatureBoardTest : public testing::Test {
protected:
    TFakeHidApi Hid;
    THidSession Session{Hid};
    TRelayBoard Board{Session, TRelayBoard::TKindChoice::ByIds};
};

TEST_F(FeatureBoardTest, TheBoardIsReadOnOpen)
{
    // The fake returns its record of the board, so the states can be set in place: 0x05 is relays
    // 1 and 3 on.
    Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay4", "ZZ001").States = 0x05;
    ASSERT_TRUE(Board.OpenByIds(0x16C0, 0x05DF));
    EXPECT_EQ(Board.RelayCount(), 4);
    EXPECT_EQ(Board.ReportLength(), 9u);
    ASSERT_TRUE(Board.State());
    EXPECT_EQ(Board.State()->Serial, "ZZ001");
    EXPECT_EQ(Board.State()->States, 0x05u);
    // Still one request after several calls of State(), which hands out the reading kept from the
    // open.
    EXPECT_EQ(Hid.Count("get_feature /dev/hidraw2"), 1);
    EXPECT_FALSE(Board.LastFailure());

    Board.SendRelay(2, true);
    Board.SetSerial("NEW01");
    // A fresh reading is needed to see the two commands: relay 2 is bit 1, so 0x05 becomes 0x07.
    ASSERT_TRUE(Board.ReadState());
    EXPECT_EQ(Board.State()->States, 0x07u);
    EXPECT_EQ(Board.State()->Serial, "NEW01");
}

TEST_F(FeatureBoardTest, ABoardThatDoesNotAnswerStillOpensAndSaysWhy)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    // A canned answer, the bytes and an errno, takes the place of the one the fake board would
    // give.
    Hid.FeatureAnswers["/dev/hidraw2"] = {{0x00, 'A', 'B'}, 0};
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw2"));
    EXPECT_FALSE(Board.State());
    EXPECT_EQ(Board.LastFailure().ReasonText(), "short answer: 3 bytes, the report has 9");

    Hid.FeatureAnswers["/dev/hidraw2"] = {{}, EIO};
    EXPECT_FALSE(Board.ReadState());
    EXPECT_EQ(Board.LastFailure().Errno, EIO);
    // Switching works all the same.
    EXPECT_EQ(Board.SendRelay(1, true), TSendResult::Sent);
}

TEST_F(FeatureBoardTest, ARefusedFeatureReportIsAFailedWrite)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw2"));
    // Set after the open, so that the sends are what fails.
    Hid.FailFeatureSends = true;
    Hid.WriteErrno = ENODEV;
    EXPECT_EQ(Board.SendRelay(1, true), TSendResult::WriteFailed);
    EXPECT_EQ(Board.LastFailure().Reason, TFailureReason::DeviceGone);
    EXPECT_EQ(Board.SetSerial("AAAAA"), TSendResult::WriteFailed);
}

TEST_F(FeatureBoardTest, ASerialNumberIsOnlySentWhenItIsOne)
{
    Hid.AddFeatureBoard("/dev/hidraw2");
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw2"));
    // NoBoard is also the result for a text that is no serial number, although a board is open;
    // nothing reaches the device.
    EXPECT_EQ(Board.SetSerial("TOOLONG"), TSendResult::NoBoard);
    EXPECT_TRUE(Hid.Writes.empty());
    // A kind that takes no serial number gets none.
    Hid.AddDevice("/dev/hidraw3", 0x5131, 0x2007);
    // The same object opens another device, and its kind is chosen anew from that device's IDs.
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw3"));
    EXPECT_EQ(Board.SetSerial("AAAAA"), TSendResult::NoBoard);
    EXPECT_FALSE(Board.ReadState());
    EXPECT_TRUE(Hid.Writes.empty());
}

} // namespace
