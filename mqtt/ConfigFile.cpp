#include "ConfigFile.h"

#include "Utf8.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// GB18030 as UTF-8, through the C library's converter; a byte that starts
// no character becomes U+FFFD. Without the converter the bytes stay as they
// are.
std::string Gb18030ToUtf8(std::string_view bytes)
{
    iconv_t converter = ::iconv_open("UTF-8", "GB18030");
    // (iconv_t)-1 is how iconv_open says it has no such converter.
    if (converter == reinterpret_cast<iconv_t>(-1)) // NOLINT(performance-no-int-to-ptr)
        return std::string(bytes);
    std::string text;
    std::string buffer(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t done = ::iconv(converter, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        text.append(buffer.data(), buffer.size() - outLeft);
        if (done != static_cast<std::size_t>(-1) || error == E2BIG)
            continue;
        // EILSEQ, or EINVAL at a character cut off by the end.
        AppendUtf8(text, kReplacementCharacter);
        ++in;
        --inLeft;
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(converter);
    return text;
}

// The first limit code points of valid UTF-8 text.
std::string_view FirstPoints(std::string_view text, std::size_t limit)
{
    std::size_t pos = 0;
    for (std::size_t points = 0; pos < text.size() && points < limit; ++points) {
        if (!NextUtf8(text, pos))
            break; // not reached: the text is UTF-8
    }
    return text.substr(0, pos);
}

// Whether valid UTF-8 text holds more than limit code points; a text of no
// more bytes than that is never counted.
bool LongerThan(std::string_view text, std::size_t limit)
{
    return text.size() > limit && FirstPoints(text, limit).size() < text.size();
}

// The value of a key line, cut to kMaxConfigValue code points; cut tells
// whether it was.
std::string ValueOf(std::string_view raw, bool& cut)
{
    std::string_view value = TrimBlanks(raw);
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == '"' || value.front() == '\'')) {
        value.remove_prefix(1);
        value.remove_suffix(1);
    }
    const std::string_view kept = FirstPoints(value, kMaxConfigValue);
    cut = kept.size() < value.size();
    return std::string(kept);
}

} // namespace

TConfigFile ParseConfigFile(std::string_view bytes)
{
    std::string converted;
    std::string_view text = bytes;
    if (IsValidUtf8(bytes)) {
        if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom)
            text.remove_prefix(kUtf8Bom.size());
    } else {
        converted = Gb18030ToUtf8(bytes);
        text = converted;
    }

    TConfigFile file;
    int lineNumber = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        const std::string_view whole = text.substr(pos, end - pos);
        const std::string_view line = TrimBlanks(whole);
        pos = end == text.size() ? end : end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        ++lineNumber;
        if (LongerThan(whole, kMaxConfigLine))
            file.LongLines.push_back(lineNumber);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos)
                file.Sections.push_back({std::string(TrimBlanks(line.substr(1, close - 1))), lineNumber, {}});
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = TrimBlanks(line.substr(0, equals));
        if (name.empty())
            continue;
        bool cut = false;
        std::string value = ValueOf(line.substr(equals + 1), cut);
        TConfigKey key{std::string(name), std::move(value), lineNumber, cut};
        (file.Sections.empty() ? file.Unsectioned : file.Sections.back().Keys).push_back(std::move(key));
    }
    return file;
}

std::string FoldConfigName(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (name.compare(i, 3, "\xE2\x84\xAA") == 0) { // U+212A KELVIN SIGN
            folded += 'k';
            i += 2;
        } else if (name.compare(i, 2, "\xC5\xBF") == 0) { // U+017F LATIN SMALL LETTER LONG S
            folded += 's';
            i += 1;
        } else {
            folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return folded;
}

bool SameConfigName(std::string_view a, std::string_view b)
{
    return FoldConfigName(a) == FoldConfigName(b);
}

const TConfigSection* FindConfigSection(const TConfigFile& file, std::string_view section)
{
    const std::string folded = FoldConfigName(TrimBlanks(section));
    for (const TConfigSection& s : file.Sections) {
        if (FoldConfigName(s.Name) == folded)
            return &s;
    }
    return nullptr;
}

const TConfigKey* FindConfigKey(const TConfigFile& file, std::string_view section, std::string_view key)
{
    const TConfigSection* found = FindConfigSection(file, section);
    const std::string folded = FoldConfigName(TrimBlanks(key));
    if (!found || folded.empty())
        return nullptr;
    for (const TConfigKey& k : found->Keys) {
        if (FoldConfigName(k.Name) == folded)
            return &k;
    }
    return nullptr;
}
