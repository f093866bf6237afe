#pragma once

#include "Utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

// The HID library's texts (manufacturer, product, serial number) come as
// wchar_t strings, which hold UTF-32 on Linux: they become UTF-8 here, for
// relayctl and the MQTT bridge alike, with no Qt.

static_assert(sizeof(wchar_t) == 4, "wide strings are taken to hold UTF-32");

// The text as UTF-8; a value that is no character (a lone surrogate, a value
// past U+10FFFF, a negative one) becomes U+FFFD.
inline std::string WideToUtf8(std::wstring_view text)
{
    std::string utf8;
    utf8.reserve(text.size());
    for (const wchar_t c : text)
        AppendUtf8(utf8, static_cast<char32_t>(static_cast<std::uint32_t>(c)));
    return utf8;
}
