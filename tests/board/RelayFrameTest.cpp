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

TEST_P(RelayFrame, EveryByteAfterTheReportIsZero)
{
    const TFrameCase& c = GetParam();
    const TRelayFrame frame = BuildRelayFrame(c.Relay, c.On);
    ASSERT_EQ(frame.size(), 256u);
    EXPECT_TRUE(
        std::all_of(frame.begin() + kRelayFrameLength, frame.end(), [](std::uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayFrame, testing::ValuesIn(kFrames));

} // namespace
