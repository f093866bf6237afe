#pragma once

#include <string>
#include <string_view>
#include <vector>

// The daemon's configuration file, read in one pass with no Qt: its sections
// and keys in file order, each with its line number, so that whoever reads
// them can name the line of anything it refuses.
//
// The rules are those of the panel's settings document (settings/
// IniDocument.cpp), for the files both read:
// * LF, CRLF and a lone CR each end a line; lines are counted from 1.
// * The bytes are UTF-8 (a BOM at the start is skipped) when they are valid
//   UTF-8, otherwise GB18030; names and values come out as UTF-8.
// * A line whose first character that is not a blank (space, tab) is '['
//   is a header when a ']' follows: the name is the text up to the first
//   ']', blanks trimmed, and whatever follows is ignored. Without a ']' the
//   line opens nothing and is no key.
// * A line whose first character that is not a blank is '#' or ';' is a
//   comment. (The settings document reads "#x=1" as the key "#x", which
//   nothing asks for: the same file either way.)
// * Any other line with '=' is a key, split at the first '=': the name and
//   the value trimmed of blanks, and a value in a matching pair of ' or "
//   loses that pair; the value is cut to its first kMaxConfigValue code
//   points (and the key marked Cut). A line without '=', or whose name is
//   empty, is no key.
// * A line longer than kMaxConfigLine code points is read all the same, and
//   its number kept in LongLines.
// * Keys before the first header belong to no section.
// * Names match without regard to the case of their ASCII letters
//   (SameConfigName), which is all the daemon's names are made of.

// The longest value read, in code points, as the settings document cuts it.
constexpr std::size_t kMaxConfigValue = 2047;
// The longest line the daemon takes, in code points: room for the longest
// value with its name, blanks and quotes.
constexpr std::size_t kMaxConfigLine = 4095;

struct TConfigKey {
    std::string Name;
    std::string Value;
    int Line = 0;
    // The value as written was longer than kMaxConfigValue code points.
    bool Cut = false;
};

struct TConfigSection {
    std::string Name; // as written, trimmed
    int Line = 0;     // of its header
    std::vector<TConfigKey> Keys;
};

struct TConfigFile {
    // The keys before the first header, in no section.
    std::vector<TConfigKey> Unsectioned;
    // Every header in file order, a repeated one as often as it is there.
    std::vector<TConfigSection> Sections;
    // The numbers of the lines longer than kMaxConfigLine, in file order.
    std::vector<int> LongLines;
};

TConfigFile ParseConfigFile(std::string_view bytes);

// The name folded for comparison: ASCII letters in lower case, and the two
// characters whose case folding is an ASCII letter (U+212A KELVIN SIGN,
// U+017F LATIN SMALL LETTER LONG S) as that letter.
std::string FoldConfigName(std::string_view name);
bool SameConfigName(std::string_view a, std::string_view b);

// A value as looked up: the first key of the name in the first section of
// the name, as the settings document finds it (a repeated section's later
// copies are not looked in); null when there is none.
const TConfigSection* FindConfigSection(const TConfigFile& file, std::string_view section);
const TConfigKey* FindConfigKey(const TConfigFile& file, std::string_view section, std::string_view key);
