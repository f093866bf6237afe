/*
 * Turns hexadecimal text into numbers and 16-bit IDs back into text. Parsing goes digit by digit
 * through HexDigitValue, and its -1 is what ends a bad text in an exception.
 */
#include "HexText.h"

#include <cstdio>

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

[[noreturn]] void ThrowNotAnInteger(const std::string& text)
{
    throw EConvertError("'" + text + "' is not a valid integer value");
}

} // namespace

std::uint32_t HexTextToInt(const std::string& prefixedText)
{
    const std::string prefix = "0x";
    if (prefixedText.size() <= prefix.size() || prefixedText.compare(0, prefix.size(), prefix) != 0)
        ThrowNotAnInteger(prefixedText);

    std::uint64_t value = 0;
    for (std::size_t i = prefix.size(); i < prefixedText.size(); ++i) {
        const int digit = HexDigitValue(prefixedText[i]);
        if (digit < 0)
            ThrowNotAnInteger(prefixedText);
        // The value is at most 0xFFFFFFFF before this step, so 64 bits hold the product and the
        // check below sees the true result.
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Leading zeros are allowed; only the value must fit.
        if (value > 0xFFFFFFFFull)
            ThrowNotAnInteger(prefixedText);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint16_t DeviceIdFromText(const std::string& text)
{
    // "15131" becomes "0x15131" and gives 0x5131; "0x5131" becomes "0x0x5131" and throws at the
    // second x.
    return static_cast<std::uint16_t>(HexTextToInt("0x" + text) & 0xFFFFu);
}

std::string DeviceIdToText(std::uint16_t id)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}
