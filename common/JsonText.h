#pragma once

#include "PlainText.h"
#include "Utf8.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// JSON strings of text from a device, the command line or the network, for
// relayctl's --json output and the MQTT bridge's messages alike.

// IsControlCharacter: PlainText.h.

// The text as a JSON string with its quotes. Bytes that are not UTF-8 (a
// device path may hold any) become U+FFFD, so the result is always valid
// JSON in UTF-8; control characters are escaped, so it is also safe to show.
inline std::string JsonString(std::string_view text)
{
    std::string json = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = NextUtf8(text, pos).value_or(kReplacementCharacter);
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\b':
            json += "\\b";
            break;
        case '\f':
            json += "\\f";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            if (IsControlCharacter(c)) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                json += escape;
            } else {
                AppendUtf8(json, c);
            }
        }
    }
    return json + "\"";
}

// The texts as a JSON array of strings.
inline std::string JsonStringArray(const std::vector<std::string>& texts)
{
    std::string json = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        json += (i == 0 ? "" : ", ") + JsonString(texts[i]);
    return json + ']';
}
