#pragma once

#include "Utf8.h"

#include <cstdio>
#include <string>
#include <string_view>

// The one escaping of text from a device, the command line, a settings file
// or the network where it reaches a terminal or the journal: relayctl's
// tab-separated lines and messages, relaydesk-mqtt's log lines and errors.
// What comes out is one line that cannot act on the terminal, split a line
// or a field, or reorder or hide what is shown, and reads back unambiguously:
//   backslash \\, tab \t, line feed \n, carriage return \r;
//   every other C0 or C1 control character and DEL: \xNN for each of its
//   bytes (a C1 control is two bytes in UTF-8: \xc2\x9b);
//   every byte that is not part of a UTF-8 sequence: \xNN;
//   bidirectional controls and invisible formatting characters
//   (EscapedFormatCharacter): \uNNNN;
//   every other character as it is.

// C0 and C1 control characters and DEL: a terminal may act on any of them.
inline bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A character that is shown as its \uNNNN escape: the ones that reorder the
// text around them (the bidirectional embeddings, overrides, isolates and
// marks) or that are invisible and may hide or join what is shown (zero
// width space, word joiner and the invisible operators, the byte order mark,
// and the line and paragraph separators, which some programs break lines
// at). The zero width joiner and non-joiner are kept: they belong to emoji
// and to scripts that need them, and neither reorders nor hides.
inline bool EscapedFormatCharacter(char32_t c)
{
    return c == 0x061C                     // Arabic letter mark
           || c == 0x200B                  // zero width space
           || c == 0x200E || c == 0x200F   // left-to-right and right-to-left marks
           || (c >= 0x2028 && c <= 0x202E) // line and paragraph separators, embeddings, overrides
           || (c >= 0x2060 && c <= 0x2064) // word joiner, invisible operators
           || (c >= 0x2066 && c <= 0x2069) // isolates
           || c == 0xFEFF;                 // byte order mark, zero width no-break space
}

inline std::string PlainText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&shown](const char* format, unsigned value) {
        char buffer[12];
        std::snprintf(buffer, sizeof buffer, format, value);
        shown += buffer;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = NextUtf8(text, pos);
        if (c && *c == '\\')
            shown += "\\\\";
        else if (c && *c == '\t')
            shown += "\\t";
        else if (c && *c == '\n')
            shown += "\\n";
        else if (c && *c == '\r')
            shown += "\\r";
        else if (c && EscapedFormatCharacter(*c))
            escape("\\u%04x", static_cast<unsigned>(*c));
        else if (c && !IsControlCharacter(*c))
            shown.append(text.substr(start, pos - start));
        else
            for (std::size_t i = start; i < pos; ++i)
                escape("\\x%02x", static_cast<unsigned char>(text[i]));
    }
    return shown;
}
