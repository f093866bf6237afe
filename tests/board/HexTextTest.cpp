#include "HexText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TIdCase {
    const char* Text;  // as typed in the device row
    long long Id;      // the ID passed on, or -1 for a conversion error
    const char* Error; // the error's message
};

const TIdCase kIds[] = {
    {"5131", 0x5131, ""},
    {"2007", 0x2007, ""},
    {"abcd", 0xABCD, ""},
    {"ABCD", 0xABCD, ""},
    {"0", 0, ""},
    // Wider than 16 bits: only the low 16 bits are passed on.
    {"15131", 0x5131, ""},
    {"FFFFFFFF", 0xFFFF, ""},
    {"000000005131", 0x5131, ""},
    // The text gets "0x" in front; a prefix of its own makes it invalid.
    {"0x5131", -1, "'0x0x5131' is not a valid integer value"},
    {" 5131", -1, "'0x 5131' is not a valid integer value"},
    {"5131 ", -1, "'0x5131 ' is not a valid integer value"},
    {"-1", -1, "'0x-1' is not a valid integer value"},
    {"+1", -1, "'0x+1' is not a valid integer value"},
    {"51g1", -1, "'0x51g1' is not a valid integer value"},
    // 33 bits do not fit.
    {"100000000", -1, "'0x100000000' is not a valid integer value"},
    {"1FFFFFFFF", -1, "'0x1FFFFFFFF' is not a valid integer value"},
    {"继电器", -1, "'0x继电器' is not a valid integer value"},
};

class DeviceIdText : public testing::TestWithParam<TIdCase> {};

TEST_P(DeviceIdText, ConvertsOrRaisesTheConversionError)
{
    const TIdCase& c = GetParam();
    if (c.Id >= 0) {
        EXPECT_EQ(DeviceIdFromText(c.Text), c.Id);
    } else {
        try {
            DeviceIdFromText(c.Text);
            FAIL() << "no error for " << c.Text;
        } catch (const EConvertError& error) {
            EXPECT_STREQ(error.what(), c.Error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceIdText, testing::ValuesIn(kIds));

TEST(HexTextToInt, NeedsThePrefixAndAtLeastOneDigit)
{
    EXPECT_EQ(HexTextToInt("0xFFFFFFFF"), 0xFFFFFFFFu);
    for (const char* text : {"", "0x", "5131", "0X5131", "x5131"})
        EXPECT_THROW(HexTextToInt(text), EConvertError) << text;
}

// What a front end shows of an ID is what the ID row reads back.
TEST(DeviceIdToText, FourLowerCaseDigitsThatReadBack)
{
    for (const unsigned value : {0x5131u, 0x2007u, 0x05dfu, 0x0000u, 0xffffu, 0x00a0u}) {
        const auto id = static_cast<std::uint16_t>(value);
        const std::string text = DeviceIdToText(id);
        EXPECT_EQ(text.size(), 4u) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
        EXPECT_EQ(DeviceIdFromText(text), id) << text;
    }
    EXPECT_EQ(DeviceIdToText(0x16C0), "16c0");
}

} // namespace
