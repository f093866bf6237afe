/*
 * Checks both ends of the relay command: BuildRelayFrame, which makes the report a board is sent,
 * and DecodeRelayCommand, which reads one as a board does. The two are also run against each
 * other, the decoder taking the frame without its leading report-ID byte.
 */
#include "RelayFrame.h"
#include "FakeHidApi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct TFrameCase {
    int Relay;
    bool On;
    const char* Bytes;
};

// The last byte is the low 8 bits of the sum of the three before it: A0 + 05 + 01 = A6, while A0 +
// 60 + 00 = 100 leaves 00.
const TFrameCase kFrames[] = {
    {1, true, "00 A0 01 01 A2"},
    {1, false, "00 A0 01 00 A1"},
    {5, true, "00 A0 05 01 A6"},
    {16, true, "00 A0 10 01 B1"},
    {16, false, "00 A0 10 00 B0"},
    // The checksum wraps at 256.
    {0x60, false, "00 A0 60 00 00"},
    {0x5F, true, "00 A0 5F 01 00"},
    // Only the low 8 bits of the relay number are carried.
    {0x105, true, "00 A0 05 01 A6"},
};

class RelayFrame : public testing::TestWithParam<TFrameCase> {};

TEST_P(RelayFrame, FirstFiveBytesCarryCommandAndChecksum)
{
    const TFrameCase& c = GetParam();
    const TRelayFrame frame = BuildRelayFrame(c.Relay, c.On);
    EXPECT_EQ(HexBytes({frame.begin(), frame.begin() + kRelayFrameLength}), c.Bytes);
}

// The buffer is larger than the five bytes used, so a longer report can be filled from it.
// Anything but zero in the tail would go out as padding.
TEST_P(RelayFrame, EveryByteAfterTheReportIsZero)
{
    const TFrameCase& c = GetParam();
    const TRelayFrame frame = BuildRelayFrame(c.Relay, c.On);
    ASSERT_EQ(frame.size(), 256u);
    EXPECT_TRUE(
        std::all_of(frame.begin() + kRelayFrameLength, frame.end(), [](std::uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayFrame, testing::ValuesIn(kFrames));

// A board reads what BuildRelayFrame makes as the command it was made for.
TEST(DecodeRelayCommand, ReadsEveryFrameTheBoardLinkBuilds)
{
    for (int relay = 1; relay <= 16; ++relay) {
        for (bool on : {true, false}) {
            const TRelayFrame frame = BuildRelayFrame(relay, on);
            // The + 1 skips the report-ID byte. The length of 8 covers the four command bytes and
            // four zeros, which the decoder must accept and ignore.
            const TRelayCommand command = DecodeRelayCommand(frame.data() + 1, 8);
            EXPECT_TRUE(command.Valid) << command.Rejection;
            EXPECT_EQ(command.Relay, relay);
            EXPECT_EQ(command.On, on);
        }
    }
}

TEST(DecodeRelayCommand, RefusesWhatABoardRefuses)
{
    struct TCase {
        std::vector<std::uint8_t> Bytes;
        const char* Rejection;
    };
    // In the first four rows the checksum fits the bytes, for example A0 + 11 + 01 = B2, so the
    // refusal can only come from the field named. The fifth row spoils the checksum alone.
    const TCase cases[] = {
        {{0xA1, 0x01, 0x01, 0xA3}, "lead byte A1, not A0"},
        {{0xA0, 0x00, 0x01, 0xA1}, "relay 0, not 1..16"},
        {{0xA0, 0x11, 0x01, 0xB2}, "relay 17, not 1..16"},
        {{0xA0, 0x02, 0x02, 0xA4}, "state 02, not 00 or 01"},
        {{0xA0, 0x02, 0x01, 0xA2}, "checksum A2, expected A3"},
        {{0xA0, 0x10, 0x01}, "3 bytes, a command has 4"},
        {{}, "0 bytes, a command has 4"},
        // The report-ID byte left in front is no lead byte.
        {{0x00, 0xA0, 0x01, 0x01, 0xA2}, "lead byte 00, not A0"},
    };
    for (const TCase& c : cases) {
        // For the empty row data() may be null, so the decoder has to check the length before it
        // reads a byte.
        const TRelayCommand command = DecodeRelayCommand(c.Bytes.data(), c.Bytes.size());
        EXPECT_FALSE(command.Valid) << c.Rejection;
        EXPECT_EQ(command.Rejection, c.Rejection);
    }
}

} // namespace
