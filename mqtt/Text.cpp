/*
 * Makes text from elsewhere printable by escaping it byte by byte, or fit for a topic by replacing
 * bytes with underscores.
 */
#include "Text.h"

#include "BrokerUrl.h"
#include "Utf8.h"

#include <cstdio>

namespace {

std::string Escaped(unsigned value, const char* format)
{
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

std::string PlainText(std::string_view text)
{
    std::string shown;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = NextUtf8(text, pos);
        // The backslash is escaped too, so a literal \x41 in the input cannot be mistaken for an
        // escape.
        const bool control = c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == '\\');
        if (c && !control) {
            shown.append(text.substr(start, pos - start));
            continue;
        }
        // Each byte gets its own escape: U+0085, stored as C2 85, becomes \xc2\x85.
        for (std::size_t i = start; i < pos; ++i)
            shown += Escaped(static_cast<unsigned char>(text[i]), "\\x%02x");
    }
    return shown;
}

std::string TopicSegment(std::string_view text)
{
    std::string segment(text);
    for (char& c : segment) {
        if (!IsTopicSegmentByte(c))
            c = '_';
    }
    return segment;
}
