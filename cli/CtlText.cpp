/*
 * Decodes command-line text one code point at a time, giving up at the first malformed sequence,
 * and quotes text for messages.
 */
#include "CtlText.h"

#include "RelayCtl.h"
#include "Utf8.h"

std::optional<std::wstring> Utf8ToWide(const std::string& text)
{
    std::wstring wide;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::optional<char32_t> c = NextUtf8(text, pos);
        if (!c)
            return std::nullopt;
        wide += static_cast<wchar_t>(*c);
    }
    return wide;
}

std::string Quoted(const std::string& text)
{
    return "'" + ListField(text) + "'";
}
