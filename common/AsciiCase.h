#pragma once

#include <string>
#include <string_view>

// Letters A-Z and a-z in the other case, every other byte as it is: for
// words of protocols and settings (payload words, host names, keys), which
// are ASCII whatever the locale, and for UTF-8 text, which it leaves alone
// past ASCII.
inline std::string AsciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

inline std::string AsciiUpper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}
