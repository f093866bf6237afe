#include "Text.h"

#include "Utf8.h"

#include <cstdio>

namespace {

std::string Escaped(unsigned value, const char* format)
{
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

bool IsSegmentByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

std::string PlainText(std::string_view text)
{
    std::string shown;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = NextUtf8(text, pos);
        const bool control = c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == '\\');
        if (c && !control) {
            shown.append(text.substr(start, pos - start));
            continue;
        }
        for (std::size_t i = start; i < pos; ++i)
            shown += Escaped(static_cast<unsigned char>(text[i]), "\\x%02x");
    }
    return shown;
}

std::string TopicSegment(std::string_view text)
{
    std::string segment(text);
    for (char& c : segment) {
        if (!IsSegmentByte(c))
            c = '_';
    }
    return segment;
}

bool IsTopicSegment(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!IsSegmentByte(c))
            return false;
    }
    return true;
}
