/*
 * Turns the command line and an INI file into one TBridgeConfig, or throws EConfigError with a
 * message that says where the bad setting stands. ReadBridgeConfig drives it: flags are collected
 * first, then the file is read and checked for shape, and the flags are laid over the file's
 * settings in a map keyed "section.key". Each setting carries its origin, so the checks that run
 * on the merged map can still name a flag or a file line. ServedIds, ServedIdsText, ReadPassword
 * and CheckBridgeFiles work on the finished config, so they come after it.
 */
#include "BridgeConfig.h"

#include "AsciiCase.h"
#include "Blanks.h"
#include "BrokerUrl.h"
#include "ConfigFile.h"
#include "HexText.h"
#include "PlainText.h"
#include "RelaySequence.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>

const char* const kBridgeUsage =
    "Usage: relaydesk-mqtt [--config FILE] [--broker URL]... [--bridge-id ID]\n"
    "                      [--topic-root ROOT] [--style relaydesk|tasmota]\n"
    "                      [--discovery-prefix PREFIX] [--no-discovery]\n"
    "                      [--keepalive SECONDS] [--ids IDS | --vid HEX --pid HEX]\n"
    "                      [--client-id ID] [--username NAME] [--password-file FILE]\n"
    "                      [--ca-file FILE] [--cert-file FILE] [--key-file FILE]\n"
    "                      [--restore] [--power-on-state 0|1|3] [--take-over]\n"
    "                      [--http ADDR:PORT] [--no-mqtt]\n"
    "                      [--http-password-file FILE]\n"
    "                      [--http-cert-file FILE --http-key-file FILE]\n"
    "                      [--help] [--version]\n";

// The defaults and ranges named here are plain text, not built from the constants below. A changed
// limit or default has to be changed here too.
const char* const kBridgeHelp =
    "Every relay board of this machine on an MQTT broker, and on a web page and\n"
    "an HTTP API.\n"
    "\n"
    "  --config FILE         the configuration (default /etc/relaydesk/mqtt.conf\n"
    "                        when it exists)\n"
    "  --broker URL          mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; repeat for\n"
    "                        more, tried in order (default mqtt://localhost:1883)\n"
    "  --bridge-id ID        the bridge's topic segment (default: the host name)\n"
    "  --topic-root ROOT     the first topic levels (default relaydesk)\n"
    "  --style relaydesk|tasmota\n"
    "                        the command and state topics (default relaydesk)\n"
    "  --discovery-prefix PREFIX\n"
    "                        Home Assistant's discovery prefix (default\n"
    "                        homeassistant)\n"
    "  --no-discovery        send no discovery messages\n"
    "  --keepalive SECONDS   keep-alive, 5 to 65535 (default 30)\n"
    "  --ids IDS             the boards' kinds as VID:PID, separated by blanks or\n"
    "                        commas: 5131:2007 (default), 16c0:05df\n"
    "  --vid HEX, --pid HEX  one pair of USB IDs in place of --ids\n"
    "  --client-id ID        the MQTT client id (default relaydesk-mqtt-<bridge id>)\n"
    "  --username NAME       log in as NAME, with the password read from\n"
    "                        --password-file\n"
    "  --password-file FILE  the password: the first line of FILE\n"
    "  --ca-file FILE        TLS: the CA certificates the broker's certificate is\n"
    "                        checked with\n"
    "  --cert-file FILE, --key-file FILE\n"
    "                        TLS: this client's certificate and key\n"
    "  --restore             write the relay states retained on the broker to the\n"
    "                        boards at start\n"
    "  --power-on-state 0|1|3\n"
    "                        the Tasmota style: a board that cannot tell its\n"
    "                        states is put all off (0), all on (1), or in the\n"
    "                        states retained on the broker, the others off (3,\n"
    "                        default) when it arrives\n"
    "  --take-over           the Tasmota style: serve a named board whose topic\n"
    "                        another device serves (default: refuse to start)\n"
    "  --http ADDR:PORT      serve the web page and the HTTP API on ADDR:PORT\n"
    "                        (an IP address, [IPv6] or localhost); beyond\n"
    "                        loopback only with --http-password-file\n"
    "  --http-password-file FILE\n"
    "                        the web face's users: USER:HASH lines, HASH as\n"
    "                        openssl passwd -6 or mkpasswd make it\n"
    "  --http-cert-file FILE, --http-key-file FILE\n"
    "                        HTTPS with this certificate and key\n"
    "  --no-mqtt             no broker: the web face alone (also when --http is\n"
    "                        given and no broker is)\n"
    "  -h, --help, --version this text; the version\n"
    "\n"
    "Exit codes: 0 stopped by SIGTERM or SIGINT, 2 bad command line or\n"
    "configuration, 1 any other failure.\n";

namespace {

// Both limits are also written out in the help text and in KeepAlive's message.
constexpr int kMinKeepAlive = 5; // libmosquitto refuses less
// MQTT sends the keep-alive as a two-byte number of seconds, so 65535 is the largest it can carry.
constexpr int kMaxKeepAlive = 65535;

// The flags that take a value, and the INI key each stands for.
struct TValueFlag {
    const char* Flag;
    const char* Section;
    const char* Key;
};
// The table serves twice: ReadBridgeConfig finds a flag in it, and KnownKeys takes from it the
// keys a section of the file may hold. A new row therefore adds a flag and a file key at once.
// Flags without a value are not here; ReadBridgeConfig handles them one by one.
constexpr TValueFlag kValueFlags[] = {
    {"--broker", "mqtt", "broker"},
    {"--bridge-id", "mqtt", "bridge_id"},
    {"--topic-root", "mqtt", "topic_root"},
    {"--style", "mqtt", "style"},
    {"--discovery-prefix", "mqtt", "discovery_prefix"},
    {"--keepalive", "mqtt", "keepalive"},
    {"--ids", "boards", "ids"},
    {"--vid", "boards", "vid"},
    {"--pid", "boards", "pid"},
    {"--client-id", "mqtt", "client_id"},
    {"--username", "mqtt", "username"},
    {"--password-file", "mqtt", "password_file"},
    {"--ca-file", "mqtt", "ca_file"},
    {"--cert-file", "mqtt", "cert_file"},
    {"--key-file", "mqtt", "key_file"},
    {"--power-on-state", "mqtt", "power_on_state"},
    {"--http", "http", "listen"},
    {"--http-password-file", "http", "password_file"},
    {"--http-cert-file", "http", "cert_file"},
    {"--http-key-file", "http", "key_file"},
};

// One setting as read, with where it came from for the message about it.
struct TSetting {
    // Blanks around a value are trimmed when it comes from the file; a flag's value is kept as
    // given.
    std::string Value;
    // More than message text: ReadBridgeConfig tells a flag from a file key by the leading "--"
    // here, so a flag's origin must keep it.
    std::string Origin; // "--keepalive", "mqtt.conf: [mqtt] keepalive"
};
using TSettings = std::map<std::string, TSetting>; // "mqtt.keepalive" -> setting

// The setting of key ("mqtt.keepalive"); null when none is given.
const TSetting* Find(const TSettings& settings, const char* key)
{
    // The pointer is into the map and holds as long as the entry does; adding other keys to a
    // std::map does not move it.
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// Being noreturn, it can end functions such as Boolean and UsbId, which have no return after it.
// The value passes through PlainText before it goes into the message.
[[noreturn]] void Refuse(const TSetting& setting, const std::string& what)
{
    throw EConfigError(setting.Origin + ": '" + PlainText(setting.Value) + "' " + what);
}

std::optional<std::string> ReadWholeFile(const TConfigSources& sources, const std::string& path,
                                         std::string& error)
{
    // A reader given in sources takes the place of the real file system, and so does Exists in
    // FileExists below. Either way an empty optional means failure, with the reason in error.
    if (sources.ReadFile)
        return sources.ReadFile(path, error);
    return ReadFileBytes(path, error);
}

bool FileExists(const TConfigSources& sources, const std::string& path)
{
    if (sources.Exists)
        return sources.Exists(path);
    // stat follows symbolic links and succeeds for whatever kind of file stands at the path. This
    // only answers whether something is there; whether it can be read shows when it is read.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The sections the bridge reads, by the name folded as before: "mqtt",
// "boards", "http", and "board" for every [board NAME] (NAME after a blank);
// empty for any other.
std::string SectionKind(const std::string& header)
{
    const std::string folded = AsciiLower(header);
    // The size test comes first so that folded[5] exists. The blank keeps [boards] apart from a
    // named board: "Board desk" gives "board", while "boards" falls through to the comparison
    // below, and a bare "board" gives the empty string.
    if (folded.size() > 5 && folded.compare(0, 5, "board") == 0 && (folded[5] == ' ' || folded[5] == '\t'))
        return "board";
    return folded == "mqtt" || folded == "boards" || folded == "http" ? folded : std::string();
}

// The NAME of a [board NAME] header.
std::string BoardNameOf(const std::string& header)
{
    // Needs a header for which SectionKind said "board", so that there are five characters to
    // skip. It cuts the header as written, not the folded one, so the name keeps its case: "BOARD
    // Desk" gives "Desk".
    return std::string(TrimBlanks(header.substr(5)));
}

// The keys a section of that kind may hold.
std::vector<std::string> KnownKeys(const std::string& kind)
{
    std::vector<std::string> known;
    // No row of kValueFlags has the section "board", so these three are all that a [board NAME]
    // section takes.
    if (kind == "board")
        known = {"port", "serial", "path"};
    for (const TValueFlag& flag : kValueFlags) {
        if (kind == flag.Section)
            known.emplace_back(flag.Key);
    }
    // These have no row in the table because their flags take no value: --no-discovery, --restore
    // and --take-over.
    if (kind == "mqtt")
        known.insert(known.end(), {"discovery", "restore", "take_over"});
    // These two can be set in the file only; there is no flag for them.
    if (kind == "http")
        known.insert(known.end(), {"require_password", "names"});
    return known;
}

// "FILE:LINE: "
std::string Where(const std::string& path, int line)
{
    return path + ':' + std::to_string(line) + ": ";
}

// What a repeated key is told: a list is given on one line.
std::string RepeatHint(const std::string& key)
{
    if (key == "broker")
        return "; list the brokers on one broker = line, separated by spaces";
    if (key == "ids")
        return "; list the IDs on one ids = line, separated by spaces";
    return {};
}

// The first mistake in the file's shape, in file order, as a message; empty
// when there is none. The mistakes: a line longer than kMaxConfigLine, a key
// outside any section, a section the bridge does not read, a [board] with no
// name, a section given twice (two [board NAME] of one NAME too), a key the
// section does not take, a key given twice in its section, and a value longer
// than kMaxConfigValue. Each of them would otherwise leave a setting other
// than the one written: the file is not read past it.
std::string ShapeFault(const std::string& path, const TConfigFile& file)
{
    // Faults are gathered with their line numbers and not returned at once, because the passes
    // below go by kind of mistake and not by place in the file.
    std::vector<std::pair<int, std::string>> faults;
    for (const int line : file.LongLines)
        faults.emplace_back(line, Where(path, line) + "the line is longer than "
                                      + std::to_string(kMaxConfigLine) + " characters");
    for (const TConfigKey& key : file.Unsectioned)
        faults.emplace_back(key.Line, Where(path, key.Line) + PlainText(key.Name)
                                          + ": a key outside any section; put it under [mqtt] or [boards]");
    std::map<std::string, const TConfigSection*> seen; // by kind and folded name
    for (const TConfigSection& section : file.Sections) {
        const std::string kind = SectionKind(section.Name);
        const std::string header = Where(path, section.Line) + '[' + PlainText(section.Name) + "]: ";
        // The keys of an unknown section are skipped: with no kind there is no list to check them
        // against, and the header's own fault is enough to refuse the file.
        if (kind.empty()) {
            faults.emplace_back(section.Line,
                                header
                                    + (AsciiLower(section.Name) == "board"
                                           ? "a board section needs a name: [board NAME]"
                                           : "no such section: [mqtt], [http], [boards] or [board NAME]"));
            continue;
        }
        const std::string identity =
            kind == "board" ? "board " + FoldConfigName(BoardNameOf(section.Name)) : kind;
        // emplace leaves an entry that is already there alone, so on a repeat "first" still points
        // to the earlier section and the message can give its line.
        const auto [first, added] = seen.emplace(identity, &section);
        if (!added)
            faults.emplace_back(section.Line, header + "the section is given twice (first on line "
                                                  + std::to_string(first->second->Line) + ")");
        const std::vector<std::string> known = KnownKeys(kind);
        std::map<std::string, int> keys; // folded name -> line
        for (const TConfigKey& key : section.Keys) {
            std::string prefix = Where(path, key.Line) + '[';
            prefix += kind;
            prefix += kind == "board" ? " ...] " : "] ";
            prefix += PlainText(key.Name);
            const std::string name = AsciiLower(key.Name);
            // An unknown key is reported once and left out of the repeat check and the length
            // check.
            if (std::find(known.begin(), known.end(), name) == known.end()) {
                faults.emplace_back(key.Line, prefix + ": no such key");
                continue;
            }
            const auto [firstKey, keyAdded] = keys.emplace(FoldConfigName(key.Name), key.Line);
            if (!keyAdded)
                faults.emplace_back(key.Line,
                                    prefix + ": the key is given twice in its section (first on line "
                                        + std::to_string(firstKey->second) + ")" + RepeatHint(name));
            if (key.Cut)
                faults.emplace_back(key.Line, prefix + ": the value is longer than "
                                                  + std::to_string(kMaxConfigValue) + " characters");
        }
    }
    // The first in the file; on one line, the first found.
    const auto firstFault = std::min_element(faults.begin(), faults.end(),
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
    // min_element gives the earliest of equal elements, so the order of the passes decides on one
    // line: a line that is too long is told before anything about the key on it.
    return firstFault == faults.end() ? std::string() : firstFault->second;
}

// Everything from the one reading of the file: a file whose shape is wrong
// is refused (ShapeFault); then every key is a setting, and the [board NAME]
// sections come in file order.
void ReadFileSettings(const std::string& path, const std::string& bytes, TSettings& settings,
                      std::vector<TBoardName>& names)
{
    const TConfigFile file = ParseConfigFile(bytes);
    // Nothing has been stored at this point, so a refused file leaves settings and names as they
    // were. The loop below relies on this check: each section has a known kind, and each key is
    // one its section takes.
    if (const std::string fault = ShapeFault(path, file); !fault.empty())
        throw EConfigError(fault);
    for (const TConfigSection& section : file.Sections) {
        const std::string kind = SectionKind(section.Name);
        const auto setting = [&](const TConfigKey& key) {
            // The origin reads like "mqtt.conf:12: [mqtt] keepalive"; for a board the whole header
            // stands in the brackets, so that the message tells which board is meant.
            return TSetting{std::string(TrimBlanks(key.Value)),
                            Where(path, key.Line) + '[' + (kind == "board" ? PlainText(section.Name) : kind)
                                + "] " + AsciiLower(key.Name)};
        };
        if (kind != "board") {
            // Section and key are both in lower case here, so "[MQTT] KeepAlive" is stored as
            // "mqtt.keepalive", the form Find is asked for.
            for (const TConfigKey& key : section.Keys)
                settings[kind + '.' + AsciiLower(key.Name)] = setting(key);
            continue;
        }
        // Board sections do not go into the settings map. They are returned through names, and no
        // flag can override them.
        const std::string name = BoardNameOf(section.Name);
        const std::string header = Where(path, section.Line) + '[' + PlainText(section.Name) + "]: ";
        if (!IsTopicSegment(name))
            throw EConfigError(header + "a board's name is made of A-Z, a-z, 0-9, '_' and '-' only");
        // The number of keys is checked before front() is called, which needs at least one. Two
        // different keys, such as port and serial, are refused because they could point to
        // different boards.
        if (section.Keys.size() != 1)
            throw EConfigError(header + "give exactly one of port=, serial= or path=");
        const TConfigKey& key = section.Keys.front();
        const TSetting value = setting(key);
        if (value.Value.empty())
            Refuse(value, "is empty");
        const std::string by = AsciiLower(key.Name);
        // The last branch needs no test: ShapeFault let only port, serial and path through, so
        // what is neither of the first two is path.
        names.push_back({name,
                         by == "port"     ? TBoardName::TBy::Port
                         : by == "serial" ? TBoardName::TBy::Serial
                                          : TBoardName::TBy::Path,
                         value.Value});
    }
}

// The default file is read without being asked for: the message says which
// file it is and how to run without it.
std::string DefaultFileUnreadable(const std::string& path, const std::string& error)
{
    return "cannot read the default configuration file " + PlainText(path) + ": " + PlainText(error)
           + " (give --config FILE, or --config /dev/null for the command line's settings alone)";
}

bool Boolean(const TSetting& setting)
{
    // Case does not matter: "Yes" and "ON" are taken as true. An empty value matches neither list
    // and is refused.
    const std::string value = AsciiLower(setting.Value);
    if (value == "true" || value == "yes" || value == "on" || value == "1")
        return true;
    if (value == "false" || value == "no" || value == "off" || value == "0")
        return false;
    Refuse(setting, "is neither true nor false");
}

std::uint16_t UsbId(const TSetting& setting)
{
    std::string digits = setting.Value;
    // One "0x" or "0X" in front is dropped so that the length test below counts digits only.
    // "0x16c0" leaves "16c0", four digits.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    try {
        // The prefix is put back for the conversion, so "16c0" and "0x16c0" reach it in the same
        // form and both give 0x16C0, which is 5824.
        const std::uint32_t value = HexTextToInt("0x" + digits);
        // The length is tested as well as the value: "016c0" would fit in 16 bits but has five
        // digits and is refused.
        if (digits.size() <= 4 && value <= 0xFFFF)
            return static_cast<std::uint16_t>(value);
    } catch (const EConvertError&) {
    }
    // Reached in two ways, by text that does not convert and by a number that is too long, so both
    // get the same message.
    Refuse(setting, "is not a USB ID of 1 to 4 hexadecimal digits");
}

int KeepAlive(const TSetting& setting)
{
    const std::string& text = setting.Value;
    // Five digits at most keep std::stoi from overflowing, since 99999 still fits in an int. Signs
    // and blanks are refused because only digits pass. "00030" is taken as 30, "000030" is not.
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
        const int value = std::stoi(text);
        if (value >= kMinKeepAlive && value <= kMaxKeepAlive)
            return value;
    }
    Refuse(setting, "is not a number of seconds from 5 to 65535");
}

// A topic root: one or more levels with no wildcard, no empty level and no
// '$' at the start (topics starting with '$' are the broker's own).
std::string TopicRoot(const TSetting& setting)
{
    // Also used for the discovery prefix, which may have several levels like a root. The text is
    // returned unchanged, not repaired.
    const std::string& root = setting.Value;
    if (!IsTopicRoot(root))
        Refuse(setting, "is no topic root: levels separated by '/', none empty, no '+', '#' or leading '$'");
    return root;
}

std::string Segment(const TSetting& setting)
{
    // A single topic level is asked for here, so a '/' is refused, unlike in TopicRoot.
    if (!IsTopicSegment(setting.Value))
        Refuse(setting, "may hold A-Z, a-z, 0-9, '_' and '-' only");
    return setting.Value;
}

std::string Required(const TSetting& setting)
{
    // An empty value is a mistake and not the same as leaving the setting out; otherwise
    // "password_file =" would quietly mean no password file.
    if (setting.Value.empty())
        Refuse(setting, "is empty");
    return setting.Value;
}

// "ADDR:PORT": an IPv4 address, [IPv6] or localhost, and a port 0 to 65535
// (0: any free one).
void ListenAddress(const TSetting& setting, THttpConfig& http)
{
    const std::string& text = setting.Value;
    // The last colon parts address and port, because an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]" and "8080". A text that ends in a colon has no port and is
    // refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        Refuse(setting, "is no ADDR:PORT (e.g. 127.0.0.1:8080)");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The tests run from left to right: std::stoi is reached only with one to five digits, so it
    // can neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos
        || std::stoi(port) > 65535)
        Refuse(setting, "has no port from 0 to 65535");
    bool v6 = false;
    // The brackets alone choose IPv6. "::1:8080" without them is tried as an IPv4 address "::1"
    // and refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        v6 = true;
    }
    // localhost is fixed to the IPv4 loopback address without a name lookup. In brackets,
    // "[localhost]" then fails the IPv6 test below.
    if (AsciiLower(host) == "localhost")
        host = "127.0.0.1";
    unsigned char bytes[16];
    // inet_pton returns 1 only for a well-formed numeric address, so host names and an empty host
    // (":8080") are refused. The bytes it writes are used below to tell loopback.
    if (v6 ? ::inet_pton(AF_INET6, host.c_str(), bytes) != 1 : ::inet_pton(AF_INET, host.c_str(), bytes) != 1)
        Refuse(setting, "is no ADDR:PORT: ADDR is an IPv4 address, [IPv6 address] or localhost");
    // The text is kept as given, and later code takes a Listen that is not empty as the sign that
    // the web face is on. It is set only after every check has passed.
    http.Listen = text;
    http.Address = host;
    http.Port = std::stoi(port);
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    http.Loopback = v6 ? std::equal(bytes, bytes + 16, kLoopback6) : bytes[0] == 127;
}

// The [http] section and its flags. The keys other than listen need it.
void ReadHttpConfig(const TSettings& settings, THttpConfig& http)
{
    const auto get = [&settings](const char* key) { return Find(settings, key); };
    const TSetting* listen = get("http.listen");
    if (!listen) {
        // Without a listen address, a key such as http.cert_file would have no effect, so it is
        // refused. The map is sorted, so with several such keys the first by name is the one
        // reported.
        for (const auto& [key, setting] : settings) {
            if (key.rfind("http.", 0) == 0)
                throw EConfigError(setting.Origin
                                   + ": the web face is off: give --http ADDR:PORT or [http] listen");
        }
        return;
    }
    ListenAddress(*listen, http);
    // The origin is kept next to the path because CheckBridgeFiles looks at the file later, when
    // the settings map is gone.
    if (const TSetting* s = get("http.password_file")) {
        http.PasswordFile = Required(*s);
        http.PasswordFileOrigin = s->Origin;
    }
    if (const TSetting* s = get("http.require_password"))
        http.RequirePassword = Boolean(*s);
    if (const TSetting* s = get("http.cert_file")) {
        http.CertFile = Required(*s);
        http.CertFileOrigin = s->Origin;
    }
    if (const TSetting* s = get("http.key_file")) {
        http.KeyFile = Required(*s);
        http.KeyFileOrigin = s->Origin;
    }
    // True when exactly one of the two is given. The message starts with the origin of the one
    // that is there, as the missing one has none.
    if (http.CertFile.empty() != http.KeyFile.empty())
        throw EConfigError((http.CertFile.empty() ? http.KeyFileOrigin : http.CertFileOrigin)
                           + ": HTTPS needs both a certificate and its key (cert_file and key_file)");
    // Commas count as blanks, and names are stored in lower case: "Desk, panel.local" gives "desk"
    // and "panel.local". An empty value gives no names and is no error.
    if (const TSetting* s = get("http.names")) {
        std::string words = s->Value;
        std::replace(words.begin(), words.end(), ',', ' ');
        std::istringstream in(words);
        for (std::string word; in >> word;)
            http.Names.push_back(AsciiLower(word));
    }
    // Must come after ListenAddress, which sets Loopback, and after the password file has been
    // read from the settings.
    if (!http.Loopback && http.PasswordFile.empty())
        throw EConfigError(listen->Origin + ": '" + PlainText(listen->Value)
                           + "' is beyond loopback: the web face needs a password file there"
                             " (--http-password-file FILE or [http] password_file)");
    // Only a loopback address gets this far without a password file. The lookup is used without a
    // null test, so it relies on RequirePassword being turned on by this key alone.
    if (http.RequirePassword && http.PasswordFile.empty())
        throw EConfigError(get("http.require_password")->Origin
                           + ": a password is required, and no password file is given");
}

} // namespace

TBridgeConfig ReadBridgeConfig(const std::vector<std::string>& args, const TConfigSources& sources)
{
    // The order of the steps matters: flags, then the file, then the merge, and only then the
    // checks that look at several settings together. The first mistake found ends the reading with
    // EConfigError.
    TBridgeConfig config;
    TSettings flags;
    // Kept apart from flags because --broker adds to a list, while in the map a repeated flag
    // replaces the one before it.
    std::vector<TSetting> flagBrokers;
    std::optional<std::string> configFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        // The cut is at the first '=', so "--client-id=a=b" gives the value "a=b". The value must
        // be taken before flag is shortened. "--username=" gives an empty value, which is not the
        // same as none.
        if (flag.rfind("--", 0) == 0 && flag.find('=') != std::string::npos) {
            inlineValue = flag.substr(flag.find('=') + 1);
            flag = flag.substr(0, flag.find('='));
        }
        // Moves i on when the value is the next argument, so it must be called once per flag. The
        // next argument is taken whatever it looks like, even with "--" in front.
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw EConfigError(flag + " needs a value");
            return args[++i];
        };
        const auto noValue = [&] {
            if (inlineValue)
                throw EConfigError(flag + " takes no value");
        };
        if (flag == "--help" || flag == "-h") {
            noValue();
            config.Help = true;
        } else if (flag == "--version") {
            noValue();
            config.Version = true;
        } else if (flag == "--no-discovery") {
            noValue();
            // Flags without a value are stored as the text the file key would have, so that they
            // go through the same merge and the same Boolean check.
            flags["mqtt.discovery"] = {"false", flag};
        } else if (flag == "--restore") {
            noValue();
            flags["mqtt.restore"] = {"true", flag};
        } else if (flag == "--take-over") {
            noValue();
            flags["mqtt.take_over"] = {"true", flag};
        } else if (flag == "--no-mqtt") {
            noValue();
            config.Mqtt = false;
        } else if (flag == "--config") {
            configFile = value();
        } else if (flag == "--password") {
            // A password on the command line is seen by every user of the
            // machine; it is read from a file only.
            throw EConfigError("--password is not taken: give --password-file FILE");
        } else {
            // Flags must match in full; a shortened "--key" is not taken for "--keepalive".
            const TValueFlag* known = nullptr;
            for (const TValueFlag& f : kValueFlags)
                known = flag == f.Flag ? &f : known;
            if (!known)
                throw EConfigError("unknown option '" + PlainText(flag) + "'");
            const TSetting setting{value(), flag};
            if (flag == "--broker")
                flagBrokers.push_back(setting);
            else
                flags[std::string(known->Section) + '.' + known->Key] = setting;
        }
    }
    // --help and --version win over the file, which is not even read, so a broken configuration
    // cannot hide the help. The arguments before and after them have still been checked. The
    // config returned here is not filled in, so the caller has to look at these two first.
    if (config.Help || config.Version)
        return config;

    TSettings settings;
    // Noted before configFile may be set to the default path, since afterwards the two cases look
    // alike.
    const bool defaultFile = !configFile;
    // A default file that does not exist is passed over. A file named with --config has no such
    // test and must be readable.
    if (!configFile && FileExists(sources, sources.DefaultConfigFile))
        configFile = sources.DefaultConfigFile;
    if (configFile) {
        std::string error;
        const std::optional<std::string> bytes = ReadWholeFile(sources, *configFile, error);
        if (!bytes && defaultFile)
            throw EConfigError(DefaultFileUnreadable(*configFile, error));
        if (!bytes)
            throw EConfigError("--config: cannot read " + PlainText(*configFile) + ": " + error);
        // Stays empty when no file was read; CheckBridgeFiles passes it on.
        config.ConfigFile = *configFile;
        ReadFileSettings(PlainText(*configFile), *bytes, settings, config.BoardNames);
    }
    // Flags win key by key, value and origin together: keepalive 60 in the file and --keepalive 20
    // give 20, and a message about it names the flag. Keys with no flag keep the file's value.
    for (const auto& [key, setting] : flags)
        settings[key] = setting;

    // From here on settings is only read, so the pointers that get returns stay valid to the end
    // of the function.
    const auto get = [&settings](const char* key) { return Find(settings, key); };

    // Brokers: the flags' replace the file's.
    std::vector<TSetting> brokers = flagBrokers;
    // The lists are not mixed: one --broker is enough to leave out all of the file's. The file's
    // line is split at blanks, and each URL keeps the line's origin for messages.
    if (brokers.empty()) {
        if (const TSetting* listed = get("mqtt.broker")) {
            std::istringstream words(listed->Value);
            for (std::string word; words >> word;)
                brokers.push_back({word, listed->Origin});
            if (brokers.empty())
                Refuse(*listed, "names no broker");
        }
    }
    // The web face alone when asked for, or when it is on and no broker is
    // given; without a web face the default broker stays.
    ReadHttpConfig(settings, config.Http);
    // Needs ReadHttpConfig to have run, since Listen tells whether the web face is on, and needs
    // the default broker not yet added, since an empty list is what shows that none was given.
    if (config.Mqtt && brokers.empty() && !config.Http.Listen.empty())
        config.Mqtt = false;
    // The step above turns MQTT off only when there is a listen address, so it cannot lead to this
    // message.
    if (!config.Mqtt && config.Http.Listen.empty())
        throw EConfigError("--no-mqtt: nothing left to serve: give --http ADDR:PORT too");
    // Filled in even when MQTT is off, so config.Brokers has at least one entry when the function
    // finishes.
    if (brokers.empty())
        brokers.push_back({"mqtt://localhost:1883", "the default broker"});
    // The order of the list is kept. The URLs are parsed with --no-mqtt too, so a malformed one is
    // refused then as well.
    for (const TSetting& broker : brokers) {
        std::string error;
        std::optional<TBrokerUrl> url = ParseBrokerUrl(broker.Value, error);
        if (!url)
            Refuse(broker, error);
        config.Brokers.push_back(*url);
    }

    // An ID that was given must already be a valid topic segment and is refused otherwise, while
    // the host name is passed through TopicSegment. The client ID below is built from the result.
    if (const TSetting* s = get("mqtt.bridge_id"))
        config.BridgeId = Segment(*s);
    else
        config.BridgeId = TopicSegment(sources.HostName.empty() ? "localhost" : sources.HostName);
    if (const TSetting* s = get("mqtt.topic_root"))
        config.TopicRoot = TopicRoot(*s);
    if (const TSetting* s = get("mqtt.style")) {
        // Compared exactly, unlike the Booleans: "Tasmota" with a capital is refused.
        if (s->Value == "relaydesk")
            config.Style = TTopicStyle::Relaydesk;
        else if (s->Value == "tasmota")
            config.Style = TTopicStyle::Tasmota;
        else
            Refuse(*s, "is no style: relaydesk or tasmota");
    }
    if (const TSetting* s = get("mqtt.discovery"))
        config.Discovery = Boolean(*s);
    if (const TSetting* s = get("mqtt.discovery_prefix"))
        config.DiscoveryPrefix = TopicRoot(*s);
    if (const TSetting* s = get("mqtt.keepalive"))
        config.KeepAlive = KeepAlive(*s);
    if (const TSetting* s = get("mqtt.restore"))
        config.Restore = Boolean(*s);
    if (const TSetting* s = get("mqtt.power_on_state")) {
        const std::optional<TPowerOnState> state = PowerOnStateOf(s->Value);
        if (!state)
            Refuse(*s, "is no power-on state: 0 (off), 1 (on) or 3 (the retained states, else off)");
        config.PowerOnState = *state;
    }
    if (const TSetting* s = get("mqtt.take_over"))
        config.TakeOver = Boolean(*s);
    // The defaults go in first, so a vid or a pid given alone changes its half of the pair and
    // leaves the other at its default.
    config.VendorId = kDefaultVendorId;
    config.ProductId = kDefaultProductId;
    if (const TSetting* s = get("boards.vid"))
        config.VendorId = UsbId(*s);
    if (const TSetting* s = get("boards.pid"))
        config.ProductId = UsbId(*s);
    // A flag stands over the file: --vid or --pid over the file's ids,
    // --ids over its vid and pid. Both ways at one level is a contradiction.
    const auto fromFlag = [](const TSetting* setting) {
        // Null gives false, so the helper can be called for a setting that is not there.
        return setting && setting->Origin.rfind("--", 0) == 0;
    };
    const TSetting* idsSetting = get("boards.ids");
    // Stands for the pair in the comparison with ids: vid when given, else pid.
    const TSetting* pairSetting = get("boards.vid") ? get("boards.vid") : get("boards.pid");
    // Equal answers mean that both come from flags or both from the file. With ids in the file and
    // --vid as a flag they differ, and it goes on.
    if (idsSetting && pairSetting && fromFlag(idsSetting) == fromFlag(pairSetting))
        throw EConfigError(idsSetting->Origin
                           + ": the IDs are given either by ids or by vid and pid, not both");
    // The pair's flag wins, so the file's ids are dropped. In the opposite case idsSetting stays,
    // and its first pair overwrites the vid and pid read above.
    if (idsSetting && pairSetting && fromFlag(pairSetting))
        idsSetting = nullptr;
    if (const TSetting* s = idsSetting) {
        std::string words = s->Value;
        std::replace(words.begin(), words.end(), ',', ' ');
        std::istringstream in(words);
        for (std::string word; in >> word;) {
            const std::size_t colon = word.find(':');
            if (colon == std::string::npos)
                Refuse(*s, "holds '" + PlainText(word) + "', which is no VID:PID pair");
            // Each half goes to UsbId as a setting of its own with the line's origin, so a message
            // quotes only the half that is wrong.
            const std::pair<std::uint16_t, std::uint16_t> ids{UsbId({word.substr(0, colon), s->Origin}),
                                                              UsbId({word.substr(colon + 1), s->Origin})};
            // A pair given twice is kept once, at its first place: "5131:2007,16c0:05df,5131:2007"
            // gives two entries.
            if (std::find(config.BoardIds.begin(), config.BoardIds.end(), ids) == config.BoardIds.end())
                config.BoardIds.push_back(ids);
        }
        if (config.BoardIds.empty())
            Refuse(*s, "names no IDs");
        // VendorId and ProductId repeat the first pair, so they agree with the front of BoardIds.
        // The other branch keeps the same rule from the other side.
        config.VendorId = config.BoardIds.front().first;
        config.ProductId = config.BoardIds.front().second;
    } else {
        config.BoardIds = {{config.VendorId, config.ProductId}};
    }

    config.ClientId = "relaydesk-mqtt-" + config.BridgeId;
    if (const TSetting* s = get("mqtt.client_id")) {
        config.ClientId = Required(*s);
        // MQTT puts a two-byte length in front of a string, which leaves room for 65535 bytes.
        // Only an ID that was given is measured.
        if (config.ClientId.size() > 65535)
            Refuse(*s, "is too long");
    }
    TBrokerCredentials& credentials = config.Credentials;
    // Pairs each key with the field it fills, so that all five go through Required and none can be
    // given empty.
    const std::pair<const char*, std::string*> texts[] = {{"mqtt.username", &credentials.Username},
                                                          {"mqtt.password_file", &credentials.PasswordFile},
                                                          {"mqtt.ca_file", &credentials.CaFile},
                                                          {"mqtt.cert_file", &credentials.CertFile},
                                                          {"mqtt.key_file", &credentials.KeyFile}};
    for (const auto& [key, field] : texts) {
        if (const TSetting* s = get(key))
            *field = Required(*s);
    }
    // Runs after the brokers and all five fields are set, because it judges them together. The
    // names passed along are the words the message uses; for the password file that is its origin
    // when it was given.
    if (const std::optional<TCredentialFault> fault = CheckCredentials(credentials, config.Brokers)) {
        const TSetting* passwordFile = get("mqtt.password_file");
        throw EConfigError(
            CredentialFaultText(*fault, {"username", passwordFile ? passwordFile->Origin : "password_file",
                                         "ca_file", "cert_file", "key_file", "a broker as"}));
    }

    // Each board is compared with those before it, so the later one comes first in the message.
    // Equal names were refused while the file was read; this finds two names for one port, serial
    // or path. Boards named in different ways, one by port and one by serial, are not compared.
    for (std::size_t i = 0; i < config.BoardNames.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const TBoardName& a = config.BoardNames[i];
            const TBoardName& b = config.BoardNames[j];
            if (a.By == b.By && a.Value == b.Value)
                throw EConfigError("[board " + a.Name + "] and [board " + b.Name + "] name the same board");
        }
    }
    return config;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> ServedIds(const TBridgeConfig& config)
{
    // ReadBridgeConfig fills BoardIds except when it returns early for help or version. A config
    // without the list falls back to its single pair.
    if (!config.BoardIds.empty())
        return config.BoardIds;
    return {{config.VendorId, config.ProductId}};
}

std::string ServedIdsText(const TBridgeConfig& config)
{
    std::string text;
    // The blank goes in front of each pair but the first, so there is none at either end.
    for (const auto& [vendorId, productId] : ServedIds(config))
        text += (text.empty() ? "" : " ") + DeviceIdToText(vendorId) + ':' + DeviceIdToText(productId);
    return text;
}

std::string ReadPassword(const TBridgeConfig& config, const TConfigSources& sources)
{
    std::string error;
    // The password is returned and not stored in the config, so copies of the config do not carry
    // it.
    const std::optional<std::string> password = PasswordOf(config.Credentials, sources.ReadFile, error);
    if (!password)
        throw EConfigError("password_file: " + PlainText(error));
    return *password;
}

void CheckBridgeFiles(const TBridgeConfig& config, std::ostream& log)
{
    // The broker's files come first, and a refusal among them ends the check before the web face's
    // files are looked at. The effective user ID is passed because that is the one the system
    // checks file access with.
    const TFileReport files = CheckCredentialFiles(
        config.Credentials, {"username", "password_file", "ca_file", "cert_file", "key_file", ""},
        config.ConfigFile, nullptr, static_cast<unsigned>(::geteuid()));
    // Warnings are written before a refusal is thrown, so they still reach the log when the start
    // fails.
    for (const std::string& warning : files.Warnings)
        log << "relaydesk-mqtt: warning: " << PlainText(warning) << '\n';
    if (!files.Refusal.empty())
        throw EConfigError(PlainText(files.Refusal));
    // The web face's password file and TLS key are secrets as the broker's
    // are; its certificate is public.
    const THttpConfig& http = config.Http;
    // Borrows the broker's structure so that the same check can be used. The user name and the CA
    // file are left unset, and their labels are empty to match.
    TBrokerCredentials web;
    web.PasswordFile = http.PasswordFile;
    web.CertFile = http.CertFile;
    web.KeyFile = http.KeyFile;
    // The labels are the origins kept by ReadHttpConfig, so a message names the flag or the file
    // line. The configuration file was passed in the first call and is left empty here.
    const TFileReport webFiles = CheckCredentialFiles(
        web, {"", http.PasswordFileOrigin, "", http.CertFileOrigin, http.KeyFileOrigin, ""}, "", nullptr,
        static_cast<unsigned>(::geteuid()));
    for (const std::string& warning : webFiles.Warnings)
        log << "relaydesk-mqtt: warning: " << PlainText(warning) << '\n';
    if (!webFiles.Refusal.empty())
        throw EConfigError(PlainText(webFiles.Refusal));
}
