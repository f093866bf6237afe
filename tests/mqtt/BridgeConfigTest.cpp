/*
 * Checks how command-line arguments and an INI-like configuration file combine into a
 * TBridgeConfig, and in what words bad input is refused. The usual path is that a test fills a
 * TFiles with file contents, its Sources() hands them to ReadBridgeConfig as callbacks, and the
 * outcome is compared as the one-line text of Shown or the message from Refusal. Two tests clear
 * the ReadFile callback so that real files are read instead. The documentation test gathers its
 * examples from disk first and then sends them down the same in-memory path.
 */
#include "BridgeConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The configuration from arguments over files held in memory.
struct TFiles {
    // Keyed by the exact path text. Nothing is normalised, so a key must be spelled just as the
    // argument or DefaultConfigFile spells it.
    std::map<std::string, std::string> Files;
    // Files that are there but cannot be read, with the reason.
    std::map<std::string, std::string> Unreadable;

    // The two callbacks capture this, so the TFiles must outlive every use of the returned
    // sources. In TFiles().Read({}) that holds, because the temporary lives until the whole
    // expression is done.
    TConfigSources Sources() const
    {
        TConfigSources sources;
        sources.DefaultConfigFile = "/etc/relaydesk/mqtt.conf";
        // The dot is deliberate: it cannot stay in the bridge ID, so the defaults show
        // bench_example.
        sources.HostName = "bench.example";
        // An unreadable file counts as existing. Otherwise an unreadable default file would look
        // absent and the defaults would be used without a word.
        sources.Exists = [this](const std::string& path) {
            return Files.count(path) > 0 || Unreadable.count(path) > 0;
        };
        // A missing path and an unreadable one both give nullopt and differ only in the error
        // text; the error is left alone on success.
        sources.ReadFile = [this](const std::string& path, std::string& error) -> std::optional<std::string> {
            auto it = Files.find(path);
            if (it == Files.end()) {
                auto why = Unreadable.find(path);
                error = why == Unreadable.end() ? "No such file or directory" : why->second;
                return std::nullopt;
            }
            return it->second;
        };
        return sources;
    }

    // ReadBridgeConfig throws EConfigError for a refused setting. Tests that expect success call
    // this directly, so an unexpected refusal escapes and fails the test.
    TBridgeConfig Read(const std::vector<std::string>& args) const
    {
        return ReadBridgeConfig(args, Sources());
    }
};

// Turns the outcome into text, so that one string comparison covers both ways it can go. Only
// EConfigError is caught; an exception of another type escapes and fails the calling test.
std::string Refusal(const TFiles& files, const std::vector<std::string>& args)
{
    try {
        files.Read(args);
    } catch (const EConfigError& error) {
        return error.what();
    }
    // No refusal message reads like this, so a row that is wrongly accepted fails visibly. The
    // documentation test expects exactly this text.
    return "(accepted)";
}

// Every setting of a configuration in one line, so that a whole
// configuration is checked at once.
std::string Shown(const TBridgeConfig& c)
{
    std::ostringstream out;
    out << "brokers";
    for (const TBrokerUrl& b : c.Brokers)
        out << ' ' << (b.Tls ? "tls:" : "") << b.Host << ':' << b.Port;
    // std::hex stays in force on a stream, hence the std::dec after the product ID. IDs get no
    // leading zeros, so 0x05DF shows as 5df. An empty field leaves two blanks in a row, which the
    // expected strings must contain too.
    out << " | bridge " << c.BridgeId << " client " << c.ClientId << " root " << c.TopicRoot << " style "
        << (c.Style == TTopicStyle::Tasmota ? "tasmota" : "relaydesk") << " discovery "
        << (c.Discovery ? "on " : "off ") << c.DiscoveryPrefix << " keepalive " << c.KeepAlive << " ids "
        << std::hex << c.VendorId << ':' << c.ProductId << std::dec << " restore " << c.Restore << " | user "
        << c.Credentials.Username << " pw " << c.Credentials.PasswordFile << " ca " << c.Credentials.CaFile
        << " cert " << c.Credentials.CertFile << " key " << c.Credentials.KeyFile << " | file "
        << c.ConfigFile << " | names";
    // Names come out in the order they are held, so the expected text also checks that the file's
    // order is kept.
    for (const TBoardName& n : c.BoardNames)
        out << ' ' << n.Name << '='
            << (n.By == TBoardName::TBy::Port     ? "port:"
                : n.By == TBoardName::TBy::Serial ? "serial:"
                                                  : "path:")
            << n.Value;
    return out.str();
}

// No file exists here, so ConfigFile stays empty as well. The client ID is built from the bridge
// ID, and a broker without TLS gets port 1883.
TEST(BridgeConfig, DefaultsWithoutAFile)
{
    // The host name becomes a topic segment.
    EXPECT_EQ(
        Shown(TFiles().Read({})),
        "brokers localhost:1883 | bridge bench_example client relaydesk-mqtt-bench_example root relaydesk "
        "style relaydesk discovery on homeassistant keepalive 30 ids 5131:2007 restore 0 | user  pw  ca  "
        "cert  "
        "key  | file  | names");
}

// Reads one file three ways: unasked as the default, with many flags on top, and named by --config
// with a single flag on top.
TEST(BridgeConfig, TheDefaultFileIsReadWhenItExistsAndFlagsOverrideIt)
{
    TFiles files;
    // Sets each key to something other than its default, so a key that was ignored would show. The
    // spellings vary on purpose: brokers two blanks apart, an ID with and without 0x, and one
    // section heading with a capital B.
    files.Files["/etc/relaydesk/mqtt.conf"] = "[mqtt]\n"
                                              "broker = mqtt://a:1  mqtts://b\n"
                                              "bridge_id = rack-1\n"
                                              "topic_root = home/relays\n"
                                              "style = tasmota\n"
                                              "discovery = false\n"
                                              "discovery_prefix = ha\n"
                                              "keepalive = 10\n"
                                              "client_id = me\n"
                                              "username = u\n"
                                              "password_file = /p\n"
                                              "ca_file = /ca\n"
                                              "cert_file = /c\n"
                                              "key_file = /k\n"
                                              "restore = yes\n"
                                              "[boards]\nvid = 16c0\npid = 0x05DF\n"
                                              "[board heater]\nport = 1-1.4\n"
                                              "[Board lamp]\nserial = A1\n"
                                              "[board third]\npath = /dev/hidraw7\n";
    EXPECT_EQ(
        Shown(files.Read({})),
        "brokers a:1 tls:b:8883 | bridge rack-1 client me root home/relays style tasmota discovery off ha "
        "keepalive 10 ids 16c0:5df restore 1 | user u pw /p ca /ca cert /c key /k | file "
        "/etc/relaydesk/mqtt.conf | names heater=port:1-1.4 lamp=serial:A1 third=path:/dev/hidraw7");
    // The flags' brokers replace the file's; the file's other settings stay.
    EXPECT_EQ(Shown(files.Read({"--broker", "mqtt://c", "--broker=mqtts://[::1]:1884", "--bridge-id", "x",
                                "--style", "relaydesk", "--keepalive", "5", "--vid", "1", "--pid", "ffff",
                                "--no-discovery", "--topic-root", "r"})),
              "brokers c:1883 tls:::1:1884 | bridge x client me root r style relaydesk discovery off ha "
              "keepalive 5 ids "
              "1:ffff restore 1 | user u pw /p ca /ca cert /c key /k | file /etc/relaydesk/mqtt.conf | names "
              "heater=port:1-1.4 lamp=serial:A1 third=path:/dev/hidraw7");
    // Naming the default file by --config gives the same settings as reading it unasked; only the
    // discovery prefix, set by the flag, differs.
    EXPECT_EQ(
        Shown(files.Read({"--config", "/etc/relaydesk/mqtt.conf", "--discovery-prefix", "hass"})),
        "brokers a:1 tls:b:8883 | bridge rack-1 client me root home/relays style tasmota discovery off hass "
        "keepalive 10 ids 16c0:5df restore 1 | user u pw /p ca /ca cert /c key /k | file "
        "/etc/relaydesk/mqtt.conf | names heater=port:1-1.4 lamp=serial:A1 third=path:/dev/hidraw7");
}

// The client ID is derived only when none is given. In the test above, client_id = me stays
// although --bridge-id changes the bridge to x.
TEST(BridgeConfig, TheClientIdFollowsTheBridgeId)
{
    EXPECT_EQ(TFiles().Read({"--bridge-id", "b7"}).ClientId, "relaydesk-mqtt-b7");
}

// Every refusal names the flag or key, in one line.
TEST(BridgeConfig, BadSettingsAreRefusedNamingTheirKey)
{
    const struct {
        std::string File; // the configuration file's bytes; empty: none
        std::vector<std::string> Args;
        // A part of the expected message, not all of it, so a row can quote just the words that
        // tell its case from the others.
        std::string Message;
    } cases[] = {
        {"", {"--bogus"}, "unknown option '--bogus'"},
        {"", {"--broker"}, "--broker needs a value"},
        {"", {"--restore=1"}, "--restore takes no value"},
        {"", {"--password", "x"}, "--password is not taken: give --password-file FILE"},
        {"", {"--broker", "tcp://h"}, "--broker: 'tcp://h' is no broker URL"},
        {"", {"--broker", "mqtt://"}, "--broker: 'mqtt://' has no host name"},
        {"", {"--broker", "mqtt://u@h"}, "has no host name"},
        {"", {"--broker", "mqtt://h:0"}, "a port that is not a number from 1 to 65535"},
        {"", {"--broker", "mqtt://h:65536"}, "a port that is not a number from 1 to 65535"},
        {"", {"--broker", "mqtt://h:"}, "a port that is not a number"},
        {"", {"--broker", "mqtt://[::1"}, "without its closing ']'"},
        {"", {"--keepalive", "4"}, "--keepalive: '4' is not a number of seconds from 5 to 65535"},
        {"", {"--keepalive", "65536"}, "from 5 to 65535"},
        {"", {"--keepalive", "1e3"}, "from 5 to 65535"},
        {"", {"--vid", "12345"}, "--vid: '12345' is not a USB ID"},
        {"", {"--pid", "xyz"}, "--pid: 'xyz' is not a USB ID"},
        {"", {"--pid", ""}, "--pid: '' is not a USB ID"},
        {"", {"--style", "shelly"}, "--style: 'shelly' is no style"},
        {"", {"--bridge-id", "a/b"}, "--bridge-id: 'a/b' may hold A-Z"},
        {"", {"--bridge-id", "#"}, "may hold A-Z"},
        {"", {"--topic-root", "a/+/b"}, "--topic-root: 'a/+/b' is no topic root"},
        {"", {"--topic-root", "a//b"}, "is no topic root"},
        {"", {"--topic-root", "$SYS"}, "is no topic root"},
        {"", {"--topic-root", "a/"}, "is no topic root"},
        {"", {"--discovery-prefix", "#"}, "--discovery-prefix: '#' is no topic root"},
        {"", {"--password-file", "/p"}, "a password needs a user name"},
        {"", {"--cert-file", "/c"}, "cert_file and key_file go together"},
        // TLS files with no TLS broker would be passed over without a word.
        {"", {"--ca-file", "/ca"}, "ca_file is for a TLS broker: give a broker as mqtts://..."},
        {"",
         {"--broker", "mqtt://h", "--cert-file", "/c", "--key-file", "/k"},
         "cert_file is for a TLS broker"},
        {"[mqtt]\nbroker = mqtt://a mqtt://b\nkey_file = /k\ncert_file = /c\n", {}, "cert_file is for a TLS"},
        {"", {"--config", "/missing.conf"}, "--config: cannot read /missing.conf: No such file or directory"},
        {"[mqtt]\nkeepalive = soon\n", {}, "mqtt.conf:2: [mqtt] keepalive: 'soon' is not a number"},
        {"[mqtt]\ndiscovery = maybe\n", {}, "[mqtt] discovery: 'maybe' is neither true nor false"},
        {"[mqtt]\nbroker =  \n", {}, "[mqtt] broker: '' names no broker"},
        {"[mqtt]\nbroker = mqtt://a ftp://b\n", {}, "[mqtt] broker: 'ftp://b' is no broker URL"},
        {"[boards]\nvid = 0x\n", {}, "[boards] vid: '0x' is not a USB ID"},
        {"[board heater]\n", {}, "[board heater]: give exactly one of port=, serial= or path="},
        {"[board heater]\nport = 1-1\nserial = A\n", {}, "give exactly one of"},
        {"[board heater]\nport =\n", {}, "[board heater] port: '' is empty"},
        {"[board a/b]\nport = 1-1\n", {}, "mqtt.conf:1: [board a/b]: a board's name is made of"},
        {"[board a]\nport = 1-1\n[board b]\nport = 1-1\n", {}, "[board b] and [board a] name the same board"},
        {"[mqtt]\nclient_id =\n", {}, "[mqtt] client_id: '' is empty"},
        {"[mqtt]\nbrokers = mqtt://a\n", {}, "mqtt.conf:2: [mqtt] brokers: no such key"},
        {"[MQTT]\n  Keep_Alive=5\n", {}, "[mqtt] Keep_Alive: no such key"},
        {"[boards]\nvendor = 1\n", {}, "[boards] vendor: no such key"},
        {"[board a]\nport = 1-1\nhub = 2\n", {}, "mqtt.conf:3: [board ...] hub: no such key"},
        {"[mqtt]\nstyle = x\x1b[2J\n", {}, "'x\\x1b[2J' is no style"},
    };
    for (const auto& c : cases) {
        TFiles files;
        std::vector<std::string> args = c.Args;
        // --config goes in front of the row's own flags. Rows that quote "mqtt.conf:2:" match the
        // end of this path followed by the line number in File.
        if (!c.File.empty()) {
            files.Files["/tmp/mqtt.conf"] = c.File;
            args.insert(args.begin(), {"--config", "/tmp/mqtt.conf"});
        }
        // If a row is accepted by mistake, the text is "(accepted)", which contains none of the
        // expected parts, so the search below fails and prints it.
        const std::string message = Refusal(files, args);
        EXPECT_NE(message.find(c.Message), std::string::npos) << "got: " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// What the settings document reads as it does: any case, blanks, quotes,
// comments, line ends.
TEST(BridgeConfig, TheFileIsReadAsTheSettingsDocumentReadsIt)
{
    TFiles files;
    // Mixes a byte order mark, CRLF, LF and a lone CR. The lone CR after the commented broker must
    // end that line: if it did not, username would belong to the comment and be lost. The
    // commented keepalive = 9 must neither replace the 7 nor count as a second keepalive.
    files.Files["/c"] = "\xEF\xBB\xBF# a comment = with an equals sign\r\n"
                        "; another = one\r\n"
                        "  [ MQTT ]  \r\n"
                        "  KeepAlive = 7  \r\n"
                        "#keepalive = 9\r\n"
                        "#broker = mqtt://commented\r"
                        "username = \"u 1\"\n"
                        "[BOARD  lamp ]\r\nSerial = L 1\r\n"
                        "[board\theater]\r\nport = 1-1.4\r\n";
    const TBridgeConfig config = files.Read({"--config", "/c"});
    EXPECT_EQ(config.KeepAlive, 7);
    // The quotes are dropped and the blank between them is kept.
    EXPECT_EQ(config.Credentials.Username, "u 1");
    ASSERT_EQ(config.Brokers.size(), 1u);
    // The only broker line is commented out, so the single broker is the default one.
    EXPECT_EQ(config.Brokers[0].Host, "localhost");
    ASSERT_EQ(config.BoardNames.size(), 2u);
    // Blanks around the name in "[BOARD  lamp ]" do not belong to it; for the heater a tab
    // separates the word board from the name.
    EXPECT_EQ(config.BoardNames[0].Name, "lamp");
    EXPECT_EQ(config.BoardNames[0].Value, "L 1");
    EXPECT_EQ(config.BoardNames[1].Name, "heater");
}

// A mistake in the file's shape would leave a setting other than the one
// written (the defaults for a misspelt section, the first of three brokers, a
// cut ID): each is refused with the file and line, the first in the file.
TEST(BridgeConfig, AFileThatSaysOtherThanItIsReadIsRefusedAtItsLine)
{
    // Each pair with its blank is 10 characters, so this makes a line of about 1,000,000
    // characters, far over the limit of 4095.
    const std::string longIds = [] {
        std::string ids;
        for (int i = 0; i < 100000; ++i)
            ids += "5131:2007 ";
        return ids;
    }();
    // Messages are compared whole here, unlike the table above, because the line number and the
    // advice at the end are part of what is checked.
    const struct {
        std::string File;
        std::string Message; // the whole message
    } cases[] = {
        {"[mqtt]\nbroker = mqtt://a\n[mqqt]\nbroker = mqtt://b\nbridge_id = x\n",
         "/c:3: [mqqt]: no such section: [mqtt], [http], [boards] or [board NAME]"},
        {"[]\nport = 1\n", "/c:1: []: no such section: [mqtt], [http], [boards] or [board NAME]"},
        {"[boardlab1]\nport = 1\n",
         "/c:1: [boardlab1]: no such section: [mqtt], [http], [boards] or [board NAME]"},
        {"[mqtt]\n[board]\nport = 1-1\n", "/c:2: [board]: a board section needs a name: [board NAME]"},
        {"[board   ]\nport = 1-1\n", "/c:1: [board]: a board section needs a name: [board NAME]"},
        {"[mqtt]\nbroker = mqtt://a\nbroker = mqtt://b\nbroker = mqtt://c\n",
         "/c:3: [mqtt] broker: the key is given twice in its section (first on line 2); list the brokers on "
         "one broker = line, separated by spaces"},
        {"[mqtt]\nkeepalive = 7\n\nKeepAlive = 9\n",
         "/c:4: [mqtt] KeepAlive: the key is given twice in its section (first on line 2)"},
        {"[boards]\nids = 5131:2007\nIDS = 16c0:05df\n",
         "/c:3: [boards] IDS: the key is given twice in its section (first on line 2); list the IDs on one "
         "ids = line, separated by spaces"},
        {"[board a]\nport = 1-1\nport = 1-2\n",
         "/c:3: [board ...] port: the key is given twice in its section (first on line 2)"},
        {"[mqtt]\nkeepalive = 7\n[boards]\nids = 5131:2007\n[MQTT]\nbroker = mqtt://b\n",
         "/c:5: [MQTT]: the section is given twice (first on line 1)"},
        {"[board lab1]\nport = 1-1\n[board lab2]\nport = 1-2\n[Board  LAB1]\nserial = X\n",
         "/c:5: [Board  LAB1]: the section is given twice (first on line 1)"},
        {"[board lab1]\nport = 1-1\n[board\tlab1]\nport = 1-1\n",
         "/c:3: [board\\tlab1]: the section is given twice (first on line 1)"},
        {"broker = mqtt://a\n[mqtt]\n",
         "/c:1: broker: a key outside any section; put it under [mqtt] or [boards]"},
        {"[boards]\nids = " + longIds + "\n", "/c:2: the line is longer than 4095 characters"},
        {"[mqtt]\nusername = " + std::string(2048, 'u') + "\n",
         "/c:2: [mqtt] username: the value is longer than 2047 characters"},
        {"[mqtt]\nusername = \"" + std::string(2048, 'u') + "\"\n",
         "/c:2: [mqtt] username: the value is longer than 2047 characters"},
        // Code points are counted, not bytes.
        {"[mqtt]\nusername = " +
             [] {
                 // Each character is 3 bytes in UTF-8. The value is 2048 code points but 6144
                 // bytes, and with "username = " the line is 2059 code points but 6155 bytes. The
                 // value limit of 2047 must therefore be the one reported; counting bytes would
                 // trip the line limit of 4095 first.
                 std::string text;
                 for (int i = 0; i < 2048; ++i)
                     text += "\xE7\x94\xB5";
                 return text;
             }()
             + "\n",
         "/c:2: [mqtt] username: the value is longer than 2047 characters"},
        {"[mqtt]\nbroker = mqtt://a\n# " + std::string(4094, '#') + "\n",
         "/c:3: the line is longer than 4095 characters"},
        // The first mistake in the file is the one told.
        {"[mqtt]\nbogus = 1\nbroker = a\nbroker = b\n", "/c:2: [mqtt] bogus: no such key"},
        {"[x]\n[mqtt]\nbogus = 1\n", "/c:1: [x]: no such section: [mqtt], [http], [boards] or [board NAME]"},
        {"[mqtt]\n[board \x1b[2J]\n", "/c:2: [board \\x1b[2J]: a board's name is made of A-Z, a-z, 0-9, '_' "
                                      "and '-' only"},
        // A value refused names its line too.
        {"[mqtt]\n\nkeepalive = soon\n",
         "/c:3: [mqtt] keepalive: 'soon' is not a number of seconds from 5 to 65535"},
    };
    for (const auto& c : cases) {
        TFiles files;
        files.Files["/c"] = c.File;
        EXPECT_EQ(Refusal(files, {"--config", "/c"}), c.Message);
    }
    // What is taken, at the limits.
    TFiles files;
    // The value is exactly 2047 characters, since its quotes are not counted, and the comment line
    // is 2 + 4093 = 4095. One more of either is refused in the table above.
    files.Files["/c"] =
        "[mqtt]\nusername = \"" + std::string(2047, 'u') + "\"\n# " + std::string(4093, '#') + "\n";
    EXPECT_EQ(files.Read({"--config", "/c"}).Credentials.Username, std::string(2047, 'u'));
}

// The default file is read unasked: when it is there but cannot be read, the
// message says it is the default and how to do without it.
TEST(BridgeConfig, AnUnreadableDefaultFileIsNamedAsTheDefault)
{
    TFiles files;
    files.Unreadable["/etc/relaydesk/mqtt.conf"] = "Permission denied";
    files.Unreadable["/other.conf"] = "Permission denied";
    // What decides the wording is whether --config was given, not which path it is: the second row
    // names the default path itself and still gets the short message.
    const struct {
        std::vector<std::string> Args;
        std::string Message;
    } cases[] = {
        {{"--broker", "mqtt://localhost:1884", "--style", "tasmota"},
         "cannot read the default configuration file /etc/relaydesk/mqtt.conf: Permission denied (give "
         "--config "
         "FILE, or --config /dev/null for the command line's settings alone)"},
        {{"--config", "/etc/relaydesk/mqtt.conf"},
         "--config: cannot read /etc/relaydesk/mqtt.conf: Permission denied"},
        {{"--config", "/other.conf"}, "--config: cannot read /other.conf: Permission denied"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Refusal(files, c.Args), c.Message);
    // The way out it gives.
    TConfigSources sources = files.Sources();
    // Exists still answers from files and reports the default file as present, so this also shows
    // that --config keeps the unreadable default from being read. /dev/null reads as empty, which
    // leaves the style flag as the only setting.
    sources.ReadFile = nullptr; // the file system
    EXPECT_EQ(ReadBridgeConfig({"--config", "/dev/null", "--style", "tasmota"}, sources).Style,
              TTopicStyle::Tasmota);
}

// The example configuration that is installed reads as the defaults.
TEST(BridgeConfig, TheExampleConfigurationReadsAsTheDefaults)
{
    TConfigSources sources = TFiles().Sources();
    // Both callbacks point into the temporary TFiles above, which is already gone, so they must be
    // replaced before sources is used.
    sources.ReadFile = nullptr; // the file system
    sources.Exists = nullptr;
    sources.DefaultConfigFile = RELAYDESK_MQTT_EXAMPLE_CONFIG;
    const TBridgeConfig fromFile = ReadBridgeConfig({}, sources);
    // Shows that the file was really read. Without this check, a file that was passed over would
    // also give the defaults and the comparison below would prove nothing.
    EXPECT_EQ(fromFile.ConfigFile, RELAYDESK_MQTT_EXAMPLE_CONFIG);
    // Uses the same host name as sources, so the bridge and client IDs derived from it agree.
    TBridgeConfig expected = TFiles().Read({});
    // The path is the one setting that must differ, so it is copied over before comparing.
    expected.ConfigFile = fromFile.ConfigFile;
    EXPECT_EQ(Shown(fromFile), Shown(expected));
}

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a text is the daemon's configuration: a line "name = value" that
// is no comment (the broker's configurations have none, nor the shell's).
bool IsDaemonConfiguration(const std::string& text)
{
    static const std::regex keyLine(R"(^[ \t]*[A-Za-z_]+[ \t]*=)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, keyLine))
            return true;
    }
    return false;
}

// The code blocks of a Markdown text without a language (```), their
// indentation removed, each with its first line.
std::vector<std::pair<int, std::string>> PlainCodeBlocks(const std::string& markdown)
{
    // Walks the lines with one piece of state: open holds the current block from its opening fence
    // to its closing one. A block still open at the end of the text is not returned.
    std::vector<std::pair<int, std::string>> blocks;
    std::istringstream lines(markdown);
    std::optional<std::pair<int, std::string>> open;
    std::size_t indent = 0;
    bool plain = false;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::size_t first = line.find_first_not_of(' ');
        // The npos test must come first, because compare throws when its start lies past the end
        // of the line.
        const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
        if (fence && !open) {
            open = std::make_pair(number + 1, std::string());
            indent = first;
            // Anything but blanks after the three backticks, as in "```sh", marks the block as not
            // plain. It is still opened, so that its closing fence is not mistaken for the start
            // of a new block.
            plain = line.substr(first + 3).find_first_not_of(' ') == std::string::npos;
        } else if (fence) {
            if (plain)
                blocks.push_back(*open);
            open.reset();
        } else if (open) {
            // A blank line inside an indented block can be shorter than the indentation, and
            // substr throws when the start is past the end. With an indent of 3 and an empty line,
            // min gives 0.
            open->second += line.substr(std::min(indent, line.size())) + '\n';
        }
    }
    return blocks;
}

// Every configuration of the daemon shown in the documentation and shipped
// in mqtt/dist loads as it is written.
TEST(BridgeConfig, EveryConfigurationExampleLoads)
{
    std::vector<std::pair<std::string, std::string>> examples; // where, text
    for (const auto& [line, text] : PlainCodeBlocks(ReadText(RELAYDESK_FLEET_DOC))) {
        if (IsDaemonConfiguration(text))
            examples.emplace_back("docs/FLEET.md:" + std::to_string(line), text);
    }
    // The broker's example files hold no "name = value" line.
    for (const auto& entry : std::filesystem::directory_iterator(RELAYDESK_MQTT_DIST_DIR)) {
        const std::string text = ReadText(entry.path());
        if (entry.path().extension() == ".conf" && IsDaemonConfiguration(text))
            examples.emplace_back("mqtt/dist/" + entry.path().filename().string(), text);
    }
    // The two of FLEET.md and mqtt.conf at least.
    ASSERT_GE(examples.size(), 3u);
    for (const auto& [where, text] : examples) {
        TFiles files;
        // The label doubles as the file's path, so a refusal reads as the document and the block's
        // first line, followed by the line within the block.
        files.Files[where] = text;
        EXPECT_EQ(Refusal(files, {"--config", where}), "(accepted)") << where;
    }
}

TEST(BridgeConfig, ThePasswordIsTheFirstLineAndNeverInAMessage)
{
    TFiles files;
    // The first line ends in CRLF, and neither of those two characters may become part of the
    // password.
    files.Files["/pw"] = "s3cret\r\nsecond line\n";
    // An empty first line must not be skipped in favour of the second, whose text would then be
    // used as the password.
    files.Files["/empty"] = "\nsecret-on-line-2\n";
    TBridgeConfig config = files.Read({"--username", "u", "--password-file", "/pw"});
    EXPECT_EQ(ReadPassword(config, files.Sources()), "s3cret");

    config = files.Read({"--username", "u", "--password-file", "/empty"});
    // Caught by hand rather than with EXPECT_THROW so that the whole message can be compared,
    // which proves that nothing from the file's second line is in it.
    try {
        ReadPassword(config, files.Sources());
        FAIL() << "an empty first line was taken";
    } catch (const EConfigError& error) {
        EXPECT_EQ(std::string(error.what()), "password_file: /empty holds no password on its first line");
    }
    // Read accepts the path although no such file exists; the password file is opened only by
    // ReadPassword, so that is where it fails.
    config = files.Read({"--username", "u", "--password-file", "/none"});
    EXPECT_THROW(ReadPassword(config, files.Sources()), EConfigError);
    // Without a password file the password is empty, and that is no error.
    EXPECT_EQ(ReadPassword(files.Read({}), files.Sources()), "");
}

// The missing file given here would be refused in an ordinary start, so this shows that help is
// answered before any file is read.
TEST(BridgeConfig, HelpAndVersionNeedNothingElse)
{
    EXPECT_TRUE(TFiles().Read({"--help", "--config", "/missing"}).Help);
    EXPECT_TRUE(TFiles().Read({"-h"}).Help);
    EXPECT_TRUE(TFiles().Read({"--version"}).Version);
}

TEST(BridgeConfig, HelpFitsAnEightyColumnTerminal)
{
    // The two texts are joined by a line end, so the last line of one and the first of the other
    // are measured separately. The length is counted in bytes.
    std::istringstream text(std::string(kBridgeUsage) + '\n' + kBridgeHelp);
    for (std::string line; std::getline(text, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

// The kinds served: ids lists pairs; vid and pid still give one; a flag
// stands over the file either way, and the same level may not say both.
TEST(BridgeConfig, TheBoardIdsServed)
{
    using TIds = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    TFiles files;
    EXPECT_EQ(ServedIds(files.Read({})), (TIds{{0x5131, 0x2007}}));
    // Commas and blanks both separate pairs. The second and third differ only in case, so they
    // count as one, and the text form is lower case with four digits.
    EXPECT_EQ(ServedIdsText(files.Read({"--ids", "5131:2007, 16c0:05DF 16c0:05df"})), "5131:2007 16c0:05df");
    EXPECT_EQ(ServedIds(files.Read({"--vid", "16c0", "--pid", "5df"})), (TIds{{0x16C0, 0x05DF}}));
    files.Files["/c"] = "[boards]\nids = 16c0:05df\n";
    EXPECT_EQ(ServedIds(files.Read({"--config", "/c"})), (TIds{{0x16C0, 0x05DF}}));
    // The flag sets aside the file's ids as a whole: the product ID comes from the default 2007,
    // not from the file's 05df.
    EXPECT_EQ(ServedIds(files.Read({"--config", "/c", "--vid", "1234"})), (TIds{{0x1234, 0x2007}}));
    files.Files["/d"] = "[boards]\nvid = 1234\npid = 1\n";
    // The same the other way round, with ids on the command line over vid and pid in the file. The
    // pairs keep the order given.
    EXPECT_EQ(ServedIds(files.Read({"--config", "/d", "--ids", "16c0:05df 5131:2007"})),
              (TIds{{0x16C0, 0x05DF}, {0x5131, 0x2007}}));
    files.Files["/e"] = "[boards]\nvid = 1234\nids = 16c0:05df\n";
    EXPECT_EQ(Refusal(files, {"--config", "/e"}),
              "/e:3: [boards] ids: the IDs are given either by ids or by vid and pid, not both");
    EXPECT_EQ(Refusal(files, {"--ids", "5131:2007", "--pid", "1"}),
              "--ids: the IDs are given either by ids or by vid and pid, not both");
    // The message quotes the whole value and then the piece at fault; here they are the same.
    EXPECT_EQ(Refusal(files, {"--ids", "5131"}), "--ids: '5131' holds '5131', which is no VID:PID pair");
    EXPECT_EQ(Refusal(files, {"--ids", "5131:12345"}),
              "--ids: '12345' is not a USB ID of 1 to 4 hexadecimal digits");
    // A value made only of separators is refused rather than taken as serving no boards.
    EXPECT_EQ(Refusal(files, {"--ids", " , "}), "--ids: ' , ' names no IDs");
}

} // namespace
