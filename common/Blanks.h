#pragma once

#include <string_view>

// The blanks around a word of a protocol or a setting (a payload word, a
// configuration value): spaces, tabs and line ends.
inline constexpr std::string_view kBlanks = " \t\r\n";

// text without the blanks before and after it.
inline std::string_view TrimBlanks(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}
