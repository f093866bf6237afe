#include "BridgeConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The configuration from arguments over files held in memory.
struct TFiles {
    std::map<std::string, std::string> Files;

    TConfigSources Sources() const
    {
        TConfigSources sources;
        sources.DefaultConfigFile = "/etc/relaydesk/mqtt.conf";
        sources.HostName = "bench.example";
        sources.Exists = [this](const std::string& path) { return Files.count(path) > 0; };
        sources.ReadFile = [this](const std::string& path, std::string& error) -> std::optional<std::string> {
            auto it = Files.find(path);
            if (it == Files.end()) {
                error = "No such file or directory";
                return std::nullopt;
            }
            return it->second;
        };
        return sources;
    }

    TBridgeConfig Read(const std::vector<std::string>& args) const
    {
        return ReadBridgeConfig(args, Sources());
    }
};

std::string Refusal(const TFiles& files, const std::vector<std::string>& args)
{
    try {
        files.Read(args);
    } catch (const EConfigError& error) {
        return error.what();
    }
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
    out << " | bridge " << c.BridgeId << " client " << c.ClientId << " root " << c.TopicRoot << " style "
        << (c.Style == TTopicStyle::Tasmota ? "tasmota" : "relaydesk") << " discovery "
        << (c.Discovery ? "on " : "off ") << c.DiscoveryPrefix << " keepalive " << c.KeepAlive << " ids "
        << std::hex << c.VendorId << ':' << c.ProductId << std::dec << " restore " << c.Restore << " | user "
        << c.Credentials.Username << " pw " << c.Credentials.PasswordFile << " ca " << c.Credentials.CaFile
        << " cert " << c.Credentials.CertFile << " key " << c.Credentials.KeyFile << " | file "
        << c.ConfigFile << " | names";
    for (const TBoardName& n : c.BoardNames)
        out << ' ' << n.Name << '='
            << (n.By == TBoardName::TBy::Port     ? "port:"
                : n.By == TBoardName::TBy::Serial ? "serial:"
                                                  : "path:")
            << n.Value;
    return out.str();
}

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

TEST(BridgeConfig, TheDefaultFileIsReadWhenItExistsAndFlagsOverrideIt)
{
    TFiles files;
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
    EXPECT_EQ(
        Shown(files.Read({"--config", "/etc/relaydesk/mqtt.conf", "--discovery-prefix", "hass"})),
        "brokers a:1 tls:b:8883 | bridge rack-1 client me root home/relays style tasmota discovery off hass "
        "keepalive 10 ids 16c0:5df restore 1 | user u pw /p ca /ca cert /c key /k | file "
        "/etc/relaydesk/mqtt.conf | names heater=port:1-1.4 lamp=serial:A1 third=path:/dev/hidraw7");
}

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
        {"[mqtt]\nkeepalive = soon\n", {}, "mqtt.conf: [mqtt] keepalive: 'soon' is not a number"},
        {"[mqtt]\ndiscovery = maybe\n", {}, "[mqtt] discovery: 'maybe' is neither true nor false"},
        {"[mqtt]\nbroker =  \n", {}, "[mqtt] broker: '' names no broker"},
        {"[mqtt]\nbroker = mqtt://a ftp://b\n", {}, "[mqtt] broker: 'ftp://b' is no broker URL"},
        {"[boards]\nvid = 0x\n", {}, "[boards] vid: '0x' is not a USB ID"},
        {"[board heater]\n", {}, "[board heater]: give exactly one of port=, serial= or path="},
        {"[board heater]\nport = 1-1\nserial = A\n", {}, "give exactly one of"},
        {"[board heater]\nport =\n", {}, "[board heater] port: '' is empty"},
        {"[board a/b]\nport = 1-1\n", {}, "[board a/b]: a board's name is made of"},
        {"[board a]\nport = 1-1\n[board b]\nport = 1-1\n", {}, "[board b] and [board a] name the same board"},
        {"[mqtt]\nclient_id =\n", {}, "[mqtt] client_id: '' is empty"},
        {"[mqtt]\nbrokers = mqtt://a\n", {}, "mqtt.conf: [mqtt] brokers: no such key"},
        {"[MQTT]\n  Keep_Alive=5\n", {}, "[mqtt] Keep_Alive: no such key"},
        {"[boards]\nvendor = 1\n", {}, "[boards] vendor: no such key"},
        {"[board a]\nport = 1-1\nhub = 2\n", {}, "[board ...] hub: no such key"},
        {"[mqtt]\nstyle = x\x1b[2J\n", {}, "'x\\x1b[2J' is no style"},
    };
    for (const auto& c : cases) {
        TFiles files;
        std::vector<std::string> args = c.Args;
        if (!c.File.empty()) {
            files.Files["/tmp/mqtt.conf"] = c.File;
            args.insert(args.begin(), {"--config", "/tmp/mqtt.conf"});
        }
        const std::string message = Refusal(files, args);
        EXPECT_NE(message.find(c.Message), std::string::npos) << "got: " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// What the settings document reads as it does: any case, blanks, comments,
// sections of no concern to the bridge.
TEST(BridgeConfig, TheFileIsReadAsTheSettingsDocumentReadsIt)
{
    TFiles files;
    files.Files["/c"] = "\xEF\xBB\xBF# a comment = with an equals sign\r\n"
                        "; another = one\r\n"
                        "[Other]\r\nanything = goes\r\n"
                        "  [ MQTT ]  \r\n"
                        "  KeepAlive = 7  \r\n"
                        "#broker = mqtt://commented\r\n"
                        "keepalive = 9\r\n"
                        "[BOARD  lamp ]\r\nSerial = L 1\r\n";
    const TBridgeConfig config = files.Read({"--config", "/c"});
    EXPECT_EQ(config.KeepAlive, 7); // the first of a key counts
    ASSERT_EQ(config.Brokers.size(), 1u);
    EXPECT_EQ(config.Brokers[0].Host, "localhost");
    ASSERT_EQ(config.BoardNames.size(), 1u);
    EXPECT_EQ(config.BoardNames[0].Name, "lamp");
    EXPECT_EQ(config.BoardNames[0].Value, "L 1");
}

// The example configuration that is installed reads as the defaults.
TEST(BridgeConfig, TheExampleConfigurationReadsAsTheDefaults)
{
    TConfigSources sources = TFiles().Sources();
    sources.ReadFile = nullptr; // the file system
    sources.Exists = nullptr;
    sources.DefaultConfigFile = RELAYDESK_MQTT_EXAMPLE_CONFIG;
    const TBridgeConfig fromFile = ReadBridgeConfig({}, sources);
    EXPECT_EQ(fromFile.ConfigFile, RELAYDESK_MQTT_EXAMPLE_CONFIG);
    TBridgeConfig expected = TFiles().Read({});
    expected.ConfigFile = fromFile.ConfigFile;
    EXPECT_EQ(Shown(fromFile), Shown(expected));
}

TEST(BridgeConfig, ThePasswordIsTheFirstLineAndNeverInAMessage)
{
    TFiles files;
    files.Files["/pw"] = "s3cret\r\nsecond line\n";
    files.Files["/empty"] = "\nsecret-on-line-2\n";
    TBridgeConfig config = files.Read({"--username", "u", "--password-file", "/pw"});
    EXPECT_EQ(ReadPassword(config, files.Sources()), "s3cret");

    config = files.Read({"--username", "u", "--password-file", "/empty"});
    try {
        ReadPassword(config, files.Sources());
        FAIL() << "an empty first line was taken";
    } catch (const EConfigError& error) {
        EXPECT_EQ(std::string(error.what()), "password_file: /empty holds no password on its first line");
    }
    config = files.Read({"--username", "u", "--password-file", "/none"});
    EXPECT_THROW(ReadPassword(config, files.Sources()), EConfigError);
    EXPECT_EQ(ReadPassword(files.Read({}), files.Sources()), "");
}

TEST(BridgeConfig, HelpAndVersionNeedNothingElse)
{
    EXPECT_TRUE(TFiles().Read({"--help", "--config", "/missing"}).Help);
    EXPECT_TRUE(TFiles().Read({"-h"}).Help);
    EXPECT_TRUE(TFiles().Read({"--version"}).Version);
}

TEST(BridgeConfig, HelpFitsAnEightyColumnTerminal)
{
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
    EXPECT_EQ(ServedIdsText(files.Read({"--ids", "5131:2007, 16c0:05DF 16c0:05df"})), "5131:2007 16c0:05df");
    EXPECT_EQ(ServedIds(files.Read({"--vid", "16c0", "--pid", "5df"})), (TIds{{0x16C0, 0x05DF}}));
    files.Files["/c"] = "[boards]\nids = 16c0:05df\n";
    EXPECT_EQ(ServedIds(files.Read({"--config", "/c"})), (TIds{{0x16C0, 0x05DF}}));
    EXPECT_EQ(ServedIds(files.Read({"--config", "/c", "--vid", "1234"})), (TIds{{0x1234, 0x2007}}));
    files.Files["/d"] = "[boards]\nvid = 1234\npid = 1\n";
    EXPECT_EQ(ServedIds(files.Read({"--config", "/d", "--ids", "16c0:05df 5131:2007"})),
              (TIds{{0x16C0, 0x05DF}, {0x5131, 0x2007}}));
    files.Files["/e"] = "[boards]\nvid = 1234\nids = 16c0:05df\n";
    EXPECT_EQ(Refusal(files, {"--config", "/e"}),
              "/e: [boards] ids: the IDs are given either by ids or by vid and pid, not both");
    EXPECT_EQ(Refusal(files, {"--ids", "5131:2007", "--pid", "1"}),
              "--ids: the IDs are given either by ids or by vid and pid, not both");
    EXPECT_EQ(Refusal(files, {"--ids", "5131"}), "--ids: '5131' holds '5131', which is no VID:PID pair");
    EXPECT_EQ(Refusal(files, {"--ids", "5131:12345"}),
              "--ids: '12345' is not a USB ID of 1 to 4 hexadecimal digits");
    EXPECT_EQ(Refusal(files, {"--ids", " , "}), "--ids: ' , ' names no IDs");
}

} // namespace
