#pragma once

#include <optional>
#include <string_view>

// A whole number written in decimal digits alone (no sign, no blanks, no
// base prefix) and at most max; empty when text is not one or is larger.
// Each caller adds its own rule on leading zeros. max must stay below a
// tenth of the largest long, so that no step can overflow.
inline std::optional<long> DecimalNumber(std::string_view text, long max)
{
    if (text.empty())
        return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max)
            return std::nullopt;
    }
    return value;
}
