/*
 * Follows the output report length from its source to the bytes written. OutputReportLengthOf
 * works it out from a HID report descriptor, HidrawReportDescriptorPath finds the descriptor that
 * belongs to a device node, and TRelayBoard pads its frame with zeros to the length reported at
 * each open. The first two are checked with tables of cases, the board with the fake library.
 */
#include "FakeHidApi.h"
#include "RelayBoard.h"
#include "ReportDescriptor.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using TBytes = std::vector<std::uint8_t>;

// Length counts the report-ID byte, and 0 stands both for a descriptor without output reports and
// for one that cannot be read.
struct TDescriptorCase {
    const char* Name;
    TBytes Descriptor;
    std::size_t Length;
};

// GoogleTest prints a parameter through this operator, so a failed case shows its name and bytes.
std::ostream& operator<<(std::ostream& out, const TDescriptorCase& c)
{
    return out << c.Name << ": " << HexBytes(c.Descriptor);
}

class OutputReportLengthOfTest : public testing::TestWithParam<TDescriptorCase> {};

// Output bits are added up for each report ID and rounded up to whole bytes. The longest report
// counts, plus one byte for the ID, which is there even if reports are not numbered.
TEST_P(OutputReportLengthOfTest, IsTheLongestOutputReportPlusTheReportIdByte)
{
    EXPECT_EQ(OutputReportLengthOf(GetParam().Descriptor), GetParam().Length);
}

// Descriptor items used below, written out as a board's firmware holds them.
const TBytes kVendorCollection = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
// Sets the field size but no count, so each case that uses it adds its own count.
const TBytes kByteFields = {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};

// The parts keep their order, which matters because an output item uses the size and count set
// before it.
TBytes Join(std::initializer_list<TBytes> parts)
{
    TBytes all;
    for (const TBytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Some of the sums: three 4-bit fields are 12 bits, so 2 bytes and a length of 3. Across
// collections, ID 5 gets 3 + 3 = 6 bytes and ID 6 gets 5, so the length is 7. The wide counts give
// 256 + 32 + 1 = 289. With Push and Pop, six 16-bit fields and then two 8-bit ones give 12 + 2 + 1
// = 15. Unreadable descriptors give 0 even though a valid 8-byte output item comes before the
// broken part.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, OutputReportLengthOfTest,
    testing::Values(
        TDescriptorCase{
            "relay board: 8-byte output and input, no report IDs",
            Join({kVendorCollection,
                  kByteFields,
                  {0x95, 0x08, 0x09, 0x01, 0x91, 0x02, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0}}),
            9},
        TDescriptorCase{"empty descriptor", {}, 0},
        TDescriptorCase{
            "input and feature reports only",
            Join({kVendorCollection,
                  kByteFields,
                  {0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x96, 0x00, 0x01, 0x09, 0x01, 0xB1, 0x02, 0xC0}}),
            0},
        TDescriptorCase{"keyboard LEDs: 5 one-bit fields and 3 bits of padding make one byte",
                        {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x75,
                         0x01, 0x95, 0x05, 0x91, 0x02, 0x75, 0x03, 0x95, 0x01, 0x91, 0x01, 0xC0},
                        2},
        TDescriptorCase{"bits that end inside a byte round up to the whole byte",
                        {0x75, 0x04, 0x95, 0x03, 0x91, 0x02},
                        3},
        TDescriptorCase{
            "numbered reports: the longest one counts",
            Join({kVendorCollection, kByteFields, {0x85, 0x01, 0x95, 0x04, 0x09, 0x01, 0x91, 0x02, 0x85,
                                                   0x02, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02, 0x85, 0x03,
                                                   0x95, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0}}),
            17},
        TDescriptorCase{"output items of one report ID add up across collections",
                        {0x85, 0x05, 0x75, 0x08, 0x95, 0x03, 0xA1, 0x02, 0x91, 0x02, 0xC0,
                         0xA1, 0x02, 0x91, 0x02, 0xC0, 0x85, 0x06, 0x95, 0x05, 0x91, 0x02},
                        7},
        TDescriptorCase{"two- and four-byte item data",
                        {0x75, 0x08, 0x97, 0x00, 0x01, 0x00, 0x00, 0x91, 0x02, 0x96, 0x20, 0x00, 0x91, 0x02},
                        289},
        TDescriptorCase{"Pop restores the size and count that Push saved",
                        {0x75, 0x08, 0x95, 0x02, 0xA4, 0x75, 0x10, 0x95, 0x06, 0x91, 0x02, 0xB4, 0x91, 0x02},
                        15},
        TDescriptorCase{"Pop restores the report ID too",
                        {0x75, 0x08, 0x95, 0x04, 0xA4, 0x85, 0x07, 0x91, 0x02, 0xB4, 0x91, 0x02, 0x91, 0x02},
                        9},
        TDescriptorCase{"long items are stepped over",
                        {0xFE, 0x03, 0x10, 0x91, 0x91, 0x91, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02},
                        9},
        TDescriptorCase{"Pop without Push: unreadable", {0x75, 0x08, 0x95, 0x08, 0x91, 0x02, 0xB4}, 0},
        TDescriptorCase{
            "item data cut off at the end: unreadable", {0x75, 0x08, 0x95, 0x08, 0x91, 0x02, 0x96, 0x01}, 0},
        TDescriptorCase{"long item cut off at the end: unreadable",
                        {0x75, 0x08, 0x95, 0x08, 0x91, 0x02, 0xFE, 0x04, 0x10, 0x00},
                        0},
        TDescriptorCase{"output items of no size", {0x75, 0x00, 0x95, 0x08, 0x91, 0x02}, 0}));

struct TPathCase {
    const char* DevicePath;
    const char* DescriptorPath;
};

std::ostream& operator<<(std::ostream& out, const TPathCase& c)
{
    return out << '"' << c.DevicePath << '"';
}

class HidrawReportDescriptorPathTest : public testing::TestWithParam<TPathCase> {};

// Only "/dev/hidraw" followed by digits and nothing else gives a path. Any other text gives an
// empty one.
TEST_P(HidrawReportDescriptorPathTest, IsBesideTheHidrawNodeOrEmpty)
{
    EXPECT_EQ(HidrawReportDescriptorPath(GetParam().DevicePath), GetParam().DescriptorPath);
}

// The refused rows lack the number, have a letter in its place, carry a trailing blank or further
// path parts, miss the leading slash, or name devices in another form. Text after the digits must
// not reach the sysfs path, where ".." would lead to a different file.
INSTANTIATE_TEST_SUITE_P(
    Paths, HidrawReportDescriptorPathTest,
    testing::Values(TPathCase{"/dev/hidraw0", "/sys/class/hidraw/hidraw0/device/report_descriptor"},
                    TPathCase{"/dev/hidraw15", "/sys/class/hidraw/hidraw15/device/report_descriptor"},
                    TPathCase{"/dev/hidraw", ""}, TPathCase{"/dev/hidrawX", ""},
                    TPathCase{"/dev/hidraw1/../../etc/passwd", ""}, TPathCase{"/dev/hidraw2 ", ""},
                    TPathCase{"dev/hidraw2", ""}, TPathCase{"/dev/usb/hiddev0", ""}, TPathCase{"1-2:1.0", ""},
                    TPathCase{"", ""},
                    TPathCase{"\\\\?\\hid#vid_5131&pid_2007#7&1a2b&0&0000"
                              "#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                              ""}));

// The board completes the frame with zeros to the length the library gives.
class RelayBoardReportLengthTest : public testing::Test {
protected:
    // Neither board is given a length here, so a board whose test sets none works with the
    // fallback of 5.
    void SetUp() override
    {
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
        Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007);
    }

    // Gives empty text when nothing was written, since back() on an empty vector is undefined. The
    // comparison then fails in the normal way.
    std::string LastWrite() const { return Hid.Writes.empty() ? "" : HexBytes(Hid.Writes.back().Bytes); }

    TFakeHidApi Hid;
    THidSession Session{Hid};
    TRelayBoard Board{Session};
};

TEST_F(RelayBoardReportLengthTest, FrameIsCompletedWithZerosToTheReportLength)
{
    struct TCase {
        std::size_t Reported;
        std::size_t Written;
    };
    // The length is held between 5, the frame itself, and 256, the size of the frame buffer. So 0
    // and 1 become 5, 9 stays 9, and 257 and 4097 become 256.
    const TCase cases[] = {{0, 5},   {1, 5},     {5, 5},     {6, 6},     {9, 9},
                           {65, 65}, {256, 256}, {257, 256}, {4097, 256}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "reported length " << c.Reported);
        // The length is set before the open because the open is what picks it up. The same board
        // is reopened for each case and must take the new value each time.
        Hid.OutputReportLengths["/dev/hidraw1"] = c.Reported;
        ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
        EXPECT_EQ(Board.ReportLength(), c.Written);
        ASSERT_EQ(Board.SendRelay(16, true), TRelayBoard::TSendResult::Sent);
        // Index 0 is the report ID and stays zero. Written is at least 5 in each case, so indexes
        // 1 to 4 exist.
        TBytes expected(c.Written, 0x00);
        expected[1] = 0xA0;
        expected[2] = 0x10;
        expected[3] = 0x01;
        expected[4] = 0xB1;
        EXPECT_EQ(HexBytes(Hid.Writes.back().Bytes), HexBytes(expected));
    }
}

TEST_F(RelayBoardReportLengthTest, LengthIsThatOfTheBoardOpenNow)
{
    Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    ASSERT_TRUE(Board.OpenByIds(0x5131, 0x2007));
    Board.SendRelay(5, true);
    EXPECT_EQ(LastWrite(), "00 A0 05 01 A6 00 00 00 00");

    // The boards are switched without a Close in between. A length kept from hidraw1 would give
    // nine bytes here instead of five, and the third open checks the way back.
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw2"));
    Board.SendRelay(5, false);
    EXPECT_EQ(LastWrite(), "00 A0 05 00 A5");

    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    Board.SendRelay(1, false);
    EXPECT_EQ(LastWrite(), "00 A0 01 00 A1 00 00 00 00");
}

TEST_F(RelayBoardReportLengthTest, ClosingOrAFailedOpenForgetsTheLength)
{
    Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    EXPECT_EQ(Board.ReportLength(), 9u);
    Board.Close();
    // Without a board the length is the bare frame's 5, not 0.
    EXPECT_EQ(Board.ReportLength(), 5u);

    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    // The failed open has already closed hidraw1, so its 9 is gone as well and the send below
    // finds no board.
    EXPECT_FALSE(Board.OpenByPath("/dev/missing"));
    EXPECT_EQ(Board.ReportLength(), 5u);
    EXPECT_EQ(Board.SendRelay(1, true), TRelayBoard::TSendResult::NoBoard);
}

TEST_F(RelayBoardReportLengthTest, FailedWriteOfALongReportIsReported)
{
    // With 9 the frame goes out padded, so this covers the failure of a write longer than the bare
    // frame.
    Hid.OutputReportLengths["/dev/hidraw1"] = 9;
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    Hid.FailWrites = true;
    EXPECT_EQ(Board.SendRelay(3, true), TRelayBoard::TSendResult::WriteFailed);
}

} // namespace
