// The HID library's wide strings as UTF-8 (common/WideText.h).

#include "WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the text from code units because no literal may spell a lone surrogate or a value past
// U+10FFFF. Where wchar_t is a signed 32-bit type, as on Linux, 0xFFFFFFFF becomes -1, the
// "negative" case.
std::wstring Wide(std::initializer_list<std::uint32_t> units)
{
    std::wstring text;
    for (const std::uint32_t unit : units)
        text += static_cast<wchar_t>(unit);
    return text;
}

TEST(WideToUtf8, WritesEveryCharacterAndReplacesWhatIsNone)
{
    struct TCase {
        const char* Name;
        std::wstring Wide;
        std::string Utf8;
    };
    // The values sit on the edges of each UTF-8 length: 0x7FF is the last of two bytes, 0x800 the
    // first of three, 0x10000 the first of four. The NUL case gives its length, 3, as a plain
    // literal would end at the NUL.
    const TCase cases[] = {
        {"empty", L"", ""},
        {"ASCII", L"USBRelay8", "USBRelay8"},
        {"NUL kept", Wide({'a', 0, 'b'}), std::string("a\0b", 3)},
        {"two bytes", Wide({0xE9, 0x7FF}), "\xC3\xA9\xDF\xBF"},
        {"three bytes, BMP", Wide({0x800, 0x7535, 0xFFFD, 0xFFFF}),
         "\xE0\xA0\x80\xE7\x94\xB5\xEF\xBF\xBD\xEF\xBF\xBF"},
        {"astral", Wide({0x10000, 0x1F50C, 0x10FFFF}), "\xF0\x90\x80\x80\xF0\x9F\x94\x8C\xF4\x8F\xBF\xBF"},
        {"lone high surrogate", Wide({'a', 0xD800, 'b'}),
         "a\xEF\xBF\xBD"
         "b"},
        {"lone low surrogate", Wide({0xDFFF}), "\xEF\xBF\xBD"},
        // A UTF-16 pair spelt out in UTF-32 is two surrogates, not one character.
        {"surrogate pair in UTF-32", Wide({0xD83D, 0xDD0C}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", Wide({0x110000}), "\xEF\xBF\xBD"},
        {"negative", Wide({0xFFFFFFFF}), "\xEF\xBF\xBD"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(WideToUtf8(c.Wide), c.Utf8) << c.Name;
}

} // namespace
