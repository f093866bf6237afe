#include "PlainText.h"

#include <gtest/gtest.h>

#include <string>

// The one escaping of text that reaches a terminal: relayctl's tab-separated
// fields and messages, relaydesk-mqtt's log lines and errors.
TEST(PlainText, EscapesWhatCouldActOnATerminalOrSplitALine)
{
    const struct {
        std::string Text;
        const char* Shown;
    } cases[] = {
        {"", ""},
        {"plain text, 1-2.3: /dev/hidraw0", "plain text, 1-2.3: /dev/hidraw0"},
        // What separates fields and lines, and the escape character itself.
        {"a\tb", "a\\tb"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"back\\slash", "back\\\\slash"},
        // An escape written as text reads back as text, not as what it names.
        {"\\x41\\t", "\\\\x41\\\\t"},
        // Other C0 controls, DEL and C1 controls (two bytes each in UTF-8).
        {std::string(1, '\0') + "x", "\\x00x"},
        {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
        {"\x1b[2J", "\\x1b[2J"},
        {"x\x7fy", "x\\x7fy"},
        {"\xc2\x80", "\\xc2\\x80"},
        {"\xc2\x85", "\\xc2\\x85"}, // next line
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b1m"}, // the control sequence introducer
        {"\xc2\x9f", "\\xc2\\x9f"},
        {"\xc2\xa0", "\xc2\xa0"}, // no-break space: a character like any other
        // Bytes that are not UTF-8: stray, cut short, overlong, surrogates,
        // past U+10FFFF.
        {"\xff\xfe", "\\xff\\xfe"},
        {"a\xc3", "a\\xc3"},
        {"\xe2\x80", "\\xe2\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\x80x", "\\x80x"},
        // Valid non-ASCII text is kept as it is.
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\xba\xd0\xb8\xd1\x80",
         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac "
         "\xd0\xba\xd0\xb8\xd1\x80"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // An emoji sequence keeps its joiner; Persian keeps its non-joiner.
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x94\xa7", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x94\xa7"},
        {"\xd9\x85\xe2\x80\x8c\xd9\x87", "\xd9\x85\xe2\x80\x8c\xd9\x87"},
        // Bidirectional controls, which reorder what is shown around them.
        {"ab\xe2\x80\xae"
         "dc",
         "ab\\u202edc"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"\xe2\x81\xa7\xe2\x81\xa8", "\\u2067\\u2068"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        // Invisible formatting characters, which hide or join what is shown,
        // and the separators some programs break lines at.
        {"s-\xe2\x80\x8b"
         "A1",
         "s-\\u200bA1"},
        {"\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064"},
        {"\xef\xbb\xbfid", "\\ufeffid"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shown);
        EXPECT_EQ(PlainText(c.Text), c.Shown);
    }
}
