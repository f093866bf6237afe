// The daemon's own reader of its configuration file (mqtt/ConfigFile),
// against the panel's settings document, which the daemon read its file with
// before: every value the daemon may ask for reads the same from both.

#include "ConfigFile.h"
#include "IniDocument.h"
#include "Utf8.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadExample()
{
    std::ifstream in(RELAYDESK_MQTT_EXAMPLE_CONFIG, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsAsciiName(const std::string& name)
{
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The daemon asks for ASCII names only: its own sections and keys, and
// [board NAME] headers, whose NAME it checks to be ASCII before it asks. The
// questions are those, and every ASCII name the file itself holds, in the
// case written and in upper case, in every section the file has.
std::vector<std::pair<std::string, std::string>> Questions(const TConfigFile& file)
{
    std::set<std::string> sections = {"mqtt", "boards", "board heater", "", "MQTT", "nowhere"};
    std::set<std::string> keys = {"broker", "keepalive", "KEEPALIVE", "vid", "port", "serial", "x", ""};
    const auto upper = [](std::string text) {
        for (char& c : text)
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return text;
    };
    for (const TConfigSection& section : file.Sections) {
        if (IsAsciiName(section.Name)) {
            sections.insert(section.Name);
            sections.insert(upper(section.Name));
            sections.insert("  " + section.Name + "\t");
        }
        for (const TConfigKey& key : section.Keys) {
            if (IsAsciiName(key.Name)) {
                keys.insert(key.Name);
                keys.insert(upper(key.Name));
            }
        }
    }
    for (const TConfigKey& key : file.Unsectioned)
        keys.insert(key.Name);
    std::vector<std::pair<std::string, std::string>> questions;
    for (const std::string& section : sections) {
        for (const std::string& key : keys)
            questions.emplace_back(section, key);
    }
    return questions;
}

TEST(ConfigFile, EveryValueReadsAsTheSettingsDocumentReadsIt)
{
    const struct {
        const char* Name;
        std::string Bytes;
    } files[] = {
        {"empty", ""},
        {"the example", ReadExample()},
        {"case, blanks and quotes",
         "[ MQTT ]\n  KeepAlive\t=  7  \nbroker = \"mqtt://a mqtt://b\"\nusername = ' x '\n"
         "client_id = \"unmatched'\nquote = \"\nempty =\n= no name\n"},
        {"first of a repeated key and section wins",
         "[mqtt]\nkeepalive = 7\nKEEPALIVE = 9\n[boards]\nvid = 1\n[Mqtt]\nkeepalive = 11\nbroker = late\n"},
        {"line ends", "[mqtt]\r\nkeepalive = 7\r\nbroker = a\rusername = b\n\rrestore = yes\r\n\r\n"},
        {"a BOM", "\xEF\xBB\xBF[mqtt]\nkeepalive = 7\n"},
        {"a BOM not at the start", "[mqtt]\n\xEF\xBB\xBFkeepalive = 7\nbroker = \xEF\xBB\xBFx\n"},
        {"keys before a header, headers that are none",
         "keepalive = 1\n[mqtt\nbroker = a\n[mqtt] trailing text = here\nkeepalive = 2\n[boards\nvid = 3\n"
         "[]\nx = empty section\n[ ]\nport = blank section\n"},
        {"text after the first ']'", "[board heater] ] [mqtt]\nport = 1-1.4\n"},
        {"equals signs", "[mqtt]\nbroker==a=b\nkeepalive =7=\n  = 5\n"},
        {"comments", "[mqtt]\n# keepalive = 5\n; broker = a\n  #port = 1\nkeepalive = 6 # not a comment\n"},
        {"board sections",
         "[board heater]\nport = 1-1.4\n[BOARD  lamp ]\nSerial = L 1\n[board\theater]\npath = x\n"},
        {"blanks in a key name", "[mqtt]\nkeep alive = 1\nkeepalive  = 2\n"},
        {"tabs and NUL", std::string("[mqtt]\n\tbroker\t=\tmqtt://a\t\nusername = a\0b\n", 41)},
        {"UTF-8 values",
         "[mqtt]\nusername = \xE7\x94\xB5\xE5\x99\xA8 \xF0\x9F\x94\x8C\nbroker = \"\xC3\xA9\"\n"},
        {"letters that fold to ASCII", "[mqtt]\n\xE2\x84\xAA"
                                       "eepalive = 8\n[board\xC5\xBF]\nvid = 1\n[boards]\nvid = 2\n"},
        {"GB18030",
         "[mqtt]\nusername = \xB5\xE7\xC6\xF7\nbroker = \x81\x30\x81\x30\n[board \xB5\xE7]\nport = 1\n"},
        {"a long value", "[mqtt]\nbroker = " + std::string(3000, 'a')
                             + "\nusername = " + std::string(2046, 'b') + "\xE7\x94\xB5\xE7\x94\xB5\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.Name);
        const TConfigFile file = ParseConfigFile(f.Bytes);
        const TIniDocument document(QByteArray::fromStdString(f.Bytes));
        for (const auto& [section, key] : Questions(file)) {
            const std::optional<QString> expected =
                document.Value(QString::fromStdString(section), QString::fromStdString(key));
            const TConfigKey* found = FindConfigKey(file, section, key);
            ASSERT_EQ(found != nullptr, expected.has_value()) << '[' << section << "] " << key;
            if (found) {
                EXPECT_EQ(found->Value, expected->toStdString()) << '[' << section << "] " << key;
            }
        }
    }
}

// What the reader yields beyond values: every section and key in file order,
// repeats included, with their lines, so that a refusal can name the line.
TEST(ConfigFile, SectionsAndKeysComeInFileOrderWithTheirLines)
{
    const TConfigFile file = ParseConfigFile("top = 1\n"
                                             "[mqtt]\r\n"
                                             "# comment = 2\r\n"
                                             "keepalive = 7\r"
                                             "keepalive = 8\n"
                                             "\n"
                                             "[ board heater ] tail\n"
                                             "no equals sign\n"
                                             "[mqtt\n"
                                             "port = 1-1\n"
                                             "[MQTT]\n");
    ASSERT_EQ(file.Unsectioned.size(), 1u);
    EXPECT_EQ(file.Unsectioned[0].Name, "top");
    EXPECT_EQ(file.Unsectioned[0].Line, 1);
    ASSERT_EQ(file.Sections.size(), 3u);
    EXPECT_EQ(file.Sections[0].Name, "mqtt");
    EXPECT_EQ(file.Sections[0].Line, 2);
    ASSERT_EQ(file.Sections[0].Keys.size(), 2u);
    EXPECT_EQ(file.Sections[0].Keys[0].Line, 4);
    EXPECT_EQ(file.Sections[0].Keys[1].Line, 5);
    EXPECT_EQ(file.Sections[0].Keys[1].Value, "8");
    EXPECT_EQ(file.Sections[1].Name, "board heater");
    EXPECT_EQ(file.Sections[1].Line, 7);
    ASSERT_EQ(file.Sections[1].Keys.size(), 1u);
    EXPECT_EQ(file.Sections[1].Keys[0].Name, "port");
    EXPECT_EQ(file.Sections[1].Keys[0].Line, 10);
    EXPECT_EQ(file.Sections[2].Name, "MQTT");
    EXPECT_EQ(file.Sections[2].Line, 11);
    // The first copy answers.
    EXPECT_EQ(FindConfigSection(file, "Mqtt"), &file.Sections[0]);
}

std::string Repeated(const std::string& piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// What is longer than the daemon takes is marked, so that it can be refused
// rather than read cut: a value over kMaxConfigValue code points (its quotes
// and blanks not counted), a line over kMaxConfigLine (its end not counted).
TEST(ConfigFile, LongValuesAndLinesAreMarked)
{
    const std::string ideograph = "\xE7\x94\xB5"; // three bytes, one code point
    const struct {
        const char* Name;
        std::string Bytes;
        std::vector<int> CutLines;
        std::vector<int> LongLines;
    } cases[] = {
        {"a value at the limit", "x = " + std::string(2047, 'a') + "\n", {}, {}},
        {"one more", "x = " + std::string(2048, 'a') + "\n", {1}, {}},
        {"quotes and blanks not counted", "x =  \"" + std::string(2047, 'a') + "\"  \r\n", {}, {}},
        {"code points, not bytes",
         "x = " + Repeated(ideograph, 2047) + "\ny = " + Repeated(ideograph, 2048),
         {2},
         {}},
        {"a line at the limit", "# " + std::string(4093, '#') + "\r\n[mqtt]\n", {}, {}},
        {"lines over it",
         "[mqtt]\n# " + std::string(4094, '#') + "\r\n\t" + Repeated(ideograph, 4095) + "\r",
         {},
         {2, 3}},
        {"a long value on a long line", "[boards]\nids = " + Repeated("5131:2007 ", 100000), {2}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TConfigFile file = ParseConfigFile(c.Bytes);
        std::vector<const TConfigKey*> keys;
        for (const TConfigKey& key : file.Unsectioned)
            keys.push_back(&key);
        for (const TConfigSection& section : file.Sections) {
            for (const TConfigKey& key : section.Keys)
                keys.push_back(&key);
        }
        std::vector<int> cut;
        for (const TConfigKey* key : keys) {
            if (!key->Cut)
                continue;
            cut.push_back(key->Line);
            // Cut at the limit, on a character's boundary.
            std::size_t points = 0;
            for (const char byte : key->Value)
                points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
            EXPECT_EQ(points, kMaxConfigValue);
            EXPECT_TRUE(IsValidUtf8(key->Value));
        }
        EXPECT_EQ(cut, c.CutLines);
        EXPECT_EQ(file.LongLines, c.LongLines);
    }
}

} // namespace
