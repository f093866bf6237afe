#include "RelayCtl.h"

#include "BoardFollower.h"
#include "BoardKind.h"
#include "BrokerUrl.h"
#include "BuildInfo.h"
#include "Credentials.h"
#include "HexText.h"
#include "HidSession.h"
#include "JsonText.h"
#include "RelayBoard.h"
#include "RelaySequence.h"
#include "RemoteCtl.h"
#include "Utf8.h"
#include "WideText.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultStep{20};
constexpr milliseconds kMaxPulse{3600 * 1000};
constexpr milliseconds kMaxStep{60 * 1000};
constexpr milliseconds kMaxWait{3600 * 1000};
// How long one look at the monitor waits for events: short, so that Ctrl-C
// ends watch and --wait promptly even where a signal does not cut the wait
// short.
constexpr milliseconds kEventPoll{100};
constexpr long kMaxCycles = 1000000;

const char* const kUsage = "Usage: relayctl [OPTION]... list [--json]\n"
                           "       relayctl [OPTION]... watch [--json]\n"
                           "       relayctl [OPTION]... set RELAY on|off [RELAY on|off]...\n"
                           "       relayctl [OPTION]... all on|off\n"
                           "       relayctl [OPTION]... pulse RELAY DURATION\n"
                           "       relayctl [OPTION]... chase [--cycles N] [--step DURATION]\n"
                           "       relayctl [OPTION]... state [--json]\n"
                           "       relayctl [OPTION]... set-serial SERIAL [--yes]\n"
                           "       relayctl --broker URL [OPTION]... list [--json]\n"
                           "       relayctl --broker URL --board BRIDGE/BOARD [OPTION]... COMMAND...\n";

const char* const kHelp = "Switches the relays of a USB HID relay board: a 5131:2007 board (16 relays,\n"
                          "output reports) or a 16c0:05df board (USBRelay1 to USBRelay8, feature\n"
                          "reports; it tells its relay states and serial number and takes a new one).\n"
                          "\n"
                          "Commands:\n"
                          "  list                 every HID device: path, vendor:product, manufacturer,\n"
                          "                       product, serial number, USB port, the board's kind and,\n"
                          "                       for a board that tells them, the serial number it\n"
                          "                       reports and its relay states, separated by tabs\n"
                          "  watch                every HID device plugged in or pulled out, as it\n"
                          "                       happens, one line each until interrupted: added or\n"
                          "                       removed, path, vendor:product, serial number and USB\n"
                          "                       port, separated by tabs\n"
                          "  set RELAY on|off...  switches the relays given, one command each, in order\n"
                          "  all on|off           switches relays 1 to 16, in order (a 16c0:05df board:\n"
                          "                       every relay with one command)\n"
                          "  pulse RELAY DURATION switches the relay on, waits, and switches it off;\n"
                          "                       the off command is sent even when interrupted\n"
                          "  chase                switches relays 1 to 16 on and 16 to 1 off, one step\n"
                          "                       after each switch, until interrupted or the cycles are\n"
                          "                       done; an interruption switches every relay off\n"
                          "  state                the relay states and serial number a 16c0:05df board\n"
                          "                       reports (exit 4 for a kind that cannot tell)\n"
                          "  set-serial SERIAL    gives a 16c0:05df board a new serial number (5\n"
                          "                       printable ASCII characters) and reads it back; without\n"
                          "                       --yes it says what it would do and writes nothing\n"
                          "\n"
                          "RELAY is 1 to 16, on a 16c0:05df board 1 to its relay count. DURATION is\n"
                          "a whole number of milliseconds (500, 500ms) or seconds with up to three\n"
                          "decimals (2s, 1.5s); a pulse lasts 1ms to 3600s, a chase step 1ms to 60s.\n"
                          "\n"
                          "Options (before or after the command):\n"
                          "  --vid HEX        vendor ID of the board (default 5131)\n"
                          "  --pid HEX        product ID of the board (default 2007)\n"
                          "                   hexadecimal digits without 0x; the low 16 bits are used;\n"
                          "                   watch: only the devices with these IDs (default: all)\n"
                          "  --kind KIND      the IDs of a board kind: 5131:2007 or 16c0:05df\n"
                          "  --serial TEXT    the board with this serial number, among several alike\n"
                          "  --port PORT      the board on this USB port (e.g. 1-1.4, as list shows it);\n"
                          "                   tells identical boards without serial numbers apart\n"
                          "  --path PATH      the device at PATH (e.g. /dev/hidraw3); no IDs then\n"
                          "                   (list takes none of these six, watch --vid, --pid, --kind)\n"
                          "  --wait DURATION  set, all, pulse, chase: when no board opens, wait up to\n"
                          "                   DURATION (1ms to 3600s) for one to be plugged in\n"
                          "  --json           list: one JSON array of objects; watch: one JSON object a\n"
                          "                   line; other commands: one JSON object with the outcome\n"
                          "                   (frames sent, failures and why)\n"
                          "  --cycles N       chase: stop after N cycles (1 to 1000000; default: none)\n"
                          "  --step DURATION  chase: the wait after each switch (default 20ms)\n"
                          "  --yes            set-serial: write the new serial number\n"
                          "  -h, --help       this text\n"
                          "  --version        the program's version\n"
                          "\n"
                          "Without --vid, --pid, --kind, --serial, --port or --path the first board\n"
                          "with 5131:2007 is used. The kind follows the IDs of the board opened: a\n"
                          "device of no known kind gets the 5131:2007 frames. A failure says why:\n"
                          "permission denied, no such device, device gone, or the system's error.\n"
                          "\n"
                          "Remote boards, through an MQTT broker and the relaydesk-mqtt bridge that\n"
                          "serves them. COMMAND is set, all, pulse or chase as above; each command\n"
                          "waits for its state echo. list shows every bridge and board under the topic\n"
                          "root, and which are online.\n"
                          "  --broker URL         mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)\n"
                          "  --board BRIDGE/BOARD the board, or --board BOARD with --bridge BRIDGE\n"
                          "  --bridge BRIDGE      the bridge's id\n"
                          "  --topic-root ROOT    the bridges' first topic levels (default relaydesk)\n"
                          "  --timeout SECONDS    for the connection and each echo (default 3; up to\n"
                          "                       three decimals, 0.001 to 3600)\n"
                          "  --username NAME      log in as NAME, with the password from --password-file\n"
                          "  --password-file FILE the password: the first line of FILE\n"
                          "  --ca-file FILE       mqtts: the CA certificates (default: the system's)\n"
                          "  --cert-file FILE, --key-file FILE  mqtts: this client's certificate and key\n"
                          "\n"
                          "Exit codes:\n"
                          "  0    every command frame was written\n"
                          "  1    a frame could not be written (each is reported; the others are still\n"
                          "       sent), there is no device monitor for watch or --wait, or the program\n"
                          "       failed otherwise; --broker: the broker cannot be reached, the bridge\n"
                          "       reported a failure, or no echo came in time\n"
                          "  2    bad arguments; nothing was sent\n"
                          "  3    no board found, or it does not open (with --wait: none came in time);\n"
                          "       nothing was sent; --broker: the bridge or board is unknown, absent\n"
                          "       or offline; nothing was sent\n"
                          "  4    state, set-serial: the board's kind cannot tell its states or take a\n"
                          "       serial number; nothing was sent\n"
                          "  130  interrupted (SIGINT, SIGTERM) before the command was done; a pulse's\n"
                          "       relay or, in a chase, every relay was switched off first, and nothing\n"
                          "       was sent when it came during --wait. A chase without --cycles and\n"
                          "       watch end this way and exit 0.\n";

// A bad command line; what() says what is wrong with it.
class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Text conversions -------------------------------------------------------

// WideToUtf8: common/WideText.h, shared with the MQTT bridge.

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

} // namespace

namespace {

// A text from the command line in a message, in quotes and with its
// control characters escaped, so it cannot garble the terminal.
std::string Quoted(const std::string& text)
{
    return "'" + ListField(text) + "'";
}

// ---- The command line -------------------------------------------------------

enum class TCommand { List, Watch, Set, All, Pulse, Chase, State, SetSerial };

using TSwitch = TRelaySwitch;

struct TCommandLine {
    bool Help = false;
    bool Version = false;
    TCommand Command = TCommand::List;
    // Board choice.
    std::uint16_t VendorId = kDefaultVendorId;
    std::uint16_t ProductId = kDefaultProductId;
    std::optional<std::string> SerialText;
    std::wstring Serial;
    std::optional<std::string> Path;
    std::optional<std::string> Port;
    // watch: the IDs given with --vid and --pid, the devices shown.
    std::optional<std::uint16_t> VendorFilter;
    std::optional<std::uint16_t> ProductFilter;
    // A board command: how long to wait for the board to be plugged in.
    std::optional<milliseconds> Wait;
    // The command's own settings.
    bool Json = false;
    std::vector<TSwitch> Switches; // set, all, and pulse's one relay
    milliseconds Duration{0};      // pulse
    std::optional<long> Cycles;    // chase; none: until interrupted
    milliseconds Step = kDefaultStep;
    std::string NewSerial; // set-serial
    bool Yes = false;      // set-serial: write it
    // --broker: the board of a bridge, or the fleet's list, through a broker.
    std::optional<TRemoteRequest> Remote;
};

std::optional<long> WholeNumber(const std::string& text, long max)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// "500", "500ms", "2s", "1.5s": milliseconds unless the unit says seconds,
// seconds with at most three decimals so the value is whole milliseconds.
std::optional<milliseconds> DurationFromText(const std::string& text)
{
    std::string number = text;
    bool seconds = false;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        number.pop_back();
        seconds = true;
    }
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
    const std::optional<long> wholeValue = WholeNumber(whole, 999999999);
    if (!wholeValue)
        return std::nullopt;
    if (point == std::string::npos)
        return milliseconds(seconds ? *wholeValue * 1000 : *wholeValue);
    if (!seconds || fraction.empty() || fraction.size() > 3)
        return std::nullopt;
    const std::optional<long> fractionValue = WholeNumber(fraction, 999);
    if (!fractionValue)
        return std::nullopt;
    long fractionMs = *fractionValue;
    for (std::size_t digits = fraction.size(); digits < 3; ++digits)
        fractionMs *= 10;
    return milliseconds(*wholeValue * 1000 + fractionMs);
}

milliseconds BoundedDuration(const std::string& what, const std::string& text, milliseconds max)
{
    const std::optional<milliseconds> duration = DurationFromText(text);
    if (!duration)
        throw EUsageError(what + ": " + Quoted(text)
                          + " is not a duration (a whole number of milliseconds like 500 or 500ms, "
                            "or seconds like 2s or 1.5s)");
    if (*duration < milliseconds(1) || *duration > max)
        throw EUsageError(what + ": " + ListField(text) + " is out of range (1ms to "
                          + std::to_string(max.count() / 1000) + "s)");
    return *duration;
}

// A relay number as the bridge takes it in a topic (contract/Topics.h), so
// that a command means the same for a board here and through a broker.
static_assert(kTopicRelayCount == kRelayCount);
int RelayArgument(const std::string& text)
{
    const std::optional<int> relay = RelayNumber(text, kRelayCount);
    if (!relay)
        throw EUsageError(Quoted(text) + " is not a relay number (1 to " + std::to_string(kRelayCount) + ")");
    return *relay;
}

bool OnOff(const std::string& text)
{
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    throw EUsageError(Quoted(text) + " is neither on nor off");
}

std::uint16_t DeviceIdOption(const std::string& option, const std::string& text)
{
    try {
        return DeviceIdFromText(text);
    } catch (const EConvertError& error) {
        // The message quotes the text as given: escaped, so it cannot
        // garble the terminal.
        throw EUsageError(option + ": " + ListField(error.what()));
    }
}

// The options of a command through a broker, each with a value.
const std::vector<const char*> kRemoteOptions = {"--broker",   "--bridge",       "--board",   "--topic-root",
                                                 "--timeout",  "--username",     "--ca-file", "--cert-file",
                                                 "--key-file", "--password-file"};
constexpr milliseconds kMaxTimeout{3600 * 1000};

// A bridge's or board's id: one topic level of the letters, digits, '_' and
// '-' the bridge makes its ids of, so that it names no other topic.
std::string TopicLevel(const std::string& option, const std::string& text, const char* what)
{
    if (!IsTopicSegment(text))
        throw EUsageError(option + ": " + Quoted(text) + " is no " + what
                          + " id (A-Z, a-z, 0-9, '_' and '-' only)");
    return text;
}

// A command through a broker: the command as relayctl takes it locally, the
// board named by bridge and board id instead of by what is on this machine.
template <typename TIsGiven>
TRemoteRequest RemoteRequestOf(const TCommandLine& line, const std::map<std::string, std::string>& values,
                               const TIsGiven& isGiven)
{
    const auto value = [&values](const char* name) {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
    if (line.Command == TCommand::Watch)
        throw EUsageError("watch shows the devices of this machine; it takes no --broker");
    if (line.Command == TCommand::State || line.Command == TCommand::SetSerial)
        throw EUsageError(std::string(line.Command == TCommand::State ? "state" : "set-serial")
                          + " works on a board of this machine; it takes no --broker");
    for (const char* option : {"--vid", "--pid", "--kind", "--serial", "--port", "--path", "--wait"}) {
        if (isGiven(option))
            throw EUsageError(
                std::string(option)
                + " chooses a board of this machine; with --broker the board is --board BRIDGE/BOARD");
    }
    TRemoteRequest request;
    std::string error;
    const std::optional<TBrokerUrl> url = ParseBrokerUrl(value("--broker"), error);
    if (!url)
        throw EUsageError("--broker: " + Quoted(value("--broker")) + ' ' + error);
    request.Broker = *url;
    if (isGiven("--topic-root")) {
        request.TopicRoot = value("--topic-root");
        if (!IsTopicRoot(request.TopicRoot))
            throw EUsageError(
                "--topic-root: " + Quoted(request.TopicRoot)
                + " is no topic root: levels separated by '/', none empty, no '+', '#' or leading '$'");
    }
    if (isGiven("--timeout")) {
        std::string text = value("--timeout");
        // Seconds unless a unit is given.
        if (!text.empty() && text.back() >= '0' && text.back() <= '9')
            text += 's';
        request.Timeout = BoundedDuration("--timeout", text, kMaxTimeout);
    }
    TBrokerCredentials& credentials = request.Credentials;
    credentials.Username = value("--username");
    credentials.PasswordFile = value("--password-file");
    credentials.CaFile = value("--ca-file");
    credentials.CertFile = value("--cert-file");
    credentials.KeyFile = value("--key-file");
    for (const char* option : {"--username", "--password-file", "--ca-file", "--cert-file", "--key-file"}) {
        if (isGiven(option) && value(option).empty())
            throw EUsageError(std::string(option) + " is empty");
    }
    if (const std::optional<TCredentialFault> fault = CheckCredentials(credentials, {request.Broker}))
        throw EUsageError(CredentialFaultText(
            *fault, {"--username", "--password-file", "--ca-file", "--cert-file", "--key-file", "--broker"}));

    request.Json = line.Json;
    request.Switches = line.Switches;
    request.Duration = line.Duration;
    request.Cycles = line.Cycles;
    request.Step = line.Step;
    switch (line.Command) {
    case TCommand::List:
        request.Command = TRemoteCommand::List;
        for (const char* option : {"--bridge", "--board"}) {
            if (isGiven(option))
                throw EUsageError(std::string(option)
                                  + " chooses a board; list shows every bridge and board");
        }
        return request;
    case TCommand::Set:
        request.Command = TRemoteCommand::Set;
        break;
    case TCommand::All:
        request.Command = TRemoteCommand::All;
        break;
    case TCommand::Pulse:
        request.Command = TRemoteCommand::Pulse;
        break;
    case TCommand::Chase:
        request.Command = TRemoteCommand::Chase;
        break;
    case TCommand::Watch:
    case TCommand::State:
    case TCommand::SetSerial:
        break; // refused above
    }
    if (!isGiven("--board"))
        throw EUsageError("with --broker, a board command needs --board BRIDGE/BOARD");
    const std::string board = value("--board");
    const std::size_t slash = board.find('/');
    if (slash != std::string::npos) {
        if (isGiven("--bridge"))
            throw EUsageError("--board BRIDGE/BOARD names the bridge; --bridge is not needed with it");
        request.Bridge = TopicLevel("--board", board.substr(0, slash), "bridge");
        request.Board = TopicLevel("--board", board.substr(slash + 1), "board");
    } else {
        if (!isGiven("--bridge"))
            throw EUsageError("--board " + Quoted(board)
                              + " needs its bridge: --bridge BRIDGE or --board BRIDGE/BOARD");
        request.Bridge = TopicLevel("--bridge", value("--bridge"), "bridge");
        request.Board = TopicLevel("--board", board, "board");
    }
    return request;
}

// Options may stand anywhere; the words that are no options are the command
// and its arguments, checked once every option is known.
TCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    TCommandLine line;
    std::vector<std::string> words;
    std::vector<std::string> given;
    std::map<std::string, std::string> remote;
    const std::vector<std::string> withValue = {"--vid",  "--pid",    "--serial", "--port", "--path",
                                                "--wait", "--cycles", "--step",   "--kind"};

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-5" is a (bad) relay number rather than an option.
        const bool isOption = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
        if (!isOption) {
            words.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        if (name == "-h")
            name = "--help";
        // A password on the command line is seen by every user of the
        // machine (ps, /proc).
        if (name == "--password")
            throw EUsageError("--password is not taken: give --password-file FILE");
        const bool remoteOption =
            std::find(kRemoteOptions.begin(), kRemoteOptions.end(), name) != kRemoteOptions.end();
        const bool needsValue =
            remoteOption || std::find(withValue.begin(), withValue.end(), name) != withValue.end();
        if (!needsValue && name != "--help" && name != "--version" && name != "--json" && name != "--yes")
            throw EUsageError("unknown option " + Quoted(name));
        if (!needsValue && value)
            throw EUsageError(name + " takes no value");
        if (needsValue && !value) {
            if (i + 1 == args.size())
                throw EUsageError(name + " needs a value");
            value = args[++i];
        }
        const bool repeatable = name == "--help" || name == "--version";
        if (!repeatable && std::find(given.begin(), given.end(), name) != given.end())
            throw EUsageError(name + " is given twice");
        given.push_back(name);

        if (name == "--help") {
            line.Help = true;
        } else if (name == "--version") {
            line.Version = true;
        } else if (name == "--json") {
            line.Json = true;
        } else if (name == "--yes") {
            line.Yes = true;
        } else if (name == "--kind") {
            const TBoardKind* kind = KindByName(*value);
            if (!kind)
                throw EUsageError("--kind: " + Quoted(*value) + " is no board kind (5131:2007 or 16c0:05df)");
            line.VendorId = kind->VendorId;
            line.ProductId = kind->ProductId;
            line.VendorFilter = line.VendorId;
            line.ProductFilter = line.ProductId;
        } else if (name == "--vid") {
            line.VendorId = DeviceIdOption(name, *value);
            line.VendorFilter = line.VendorId;
        } else if (name == "--pid") {
            line.ProductId = DeviceIdOption(name, *value);
            line.ProductFilter = line.ProductId;
        } else if (name == "--serial") {
            if (value->empty())
                throw EUsageError("--serial needs a serial number");
            // Not echoed: the bytes are no text a terminal could show.
            const std::optional<std::wstring> serial = Utf8ToWide(*value);
            if (!serial)
                throw EUsageError("--serial: the serial number is not UTF-8 text");
            line.SerialText = *value;
            line.Serial = *serial;
        } else if (name == "--path") {
            if (value->empty())
                throw EUsageError("--path needs a device path");
            line.Path = *value;
        } else if (name == "--port") {
            // The form the kernel gives a USB device's place: bus, '-',
            // ports separated by '.'.
            const std::size_t dash = value->find('-');
            const bool wellFormed = dash != std::string::npos && dash > 0 && dash + 1 < value->size()
                                    && value->find_first_not_of("0123456789") == dash
                                    && value->find_first_not_of("0123456789.", dash + 1) == std::string::npos
                                    && value->back() != '.' && (*value)[dash + 1] != '.'
                                    && value->find("..") == std::string::npos;
            if (!wellFormed)
                throw EUsageError("--port: " + Quoted(*value)
                                  + " is not a USB port path (bus-port[.port]..., e.g. 1-1.4)");
            line.Port = *value;
        } else if (name == "--cycles") {
            const std::optional<long> cycles = WholeNumber(*value, kMaxCycles);
            if (!cycles || *cycles < 1)
                throw EUsageError("--cycles: " + Quoted(*value)
                                  + " is not a number of cycles (1 to 1000000)");
            line.Cycles = *cycles;
        } else if (name == "--step") {
            line.Step = BoundedDuration("--step", *value, kMaxStep);
        } else if (name == "--wait") {
            line.Wait = BoundedDuration("--wait", *value, kMaxWait);
        } else if (remoteOption) {
            remote[name] = *value;
        }
    }
    if (line.Help || line.Version)
        return line;

    const auto isGiven = [&given](const char* name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (words.empty())
        throw EUsageError("no command given");
    const std::string command = words.front();
    const std::vector<std::string> params(words.begin() + 1, words.end());
    const auto expectParams = [&](std::size_t count) {
        if (params.size() != count)
            throw EUsageError(command + " takes " + std::to_string(count) + " argument"
                              + (count == 1 ? "" : "s") + ", not " + std::to_string(params.size()));
    };
    if (command == "list") {
        line.Command = TCommand::List;
        expectParams(0);
    } else if (command == "watch") {
        line.Command = TCommand::Watch;
        expectParams(0);
    } else if (command == "set") {
        line.Command = TCommand::Set;
        if (params.empty() || params.size() % 2 != 0)
            throw EUsageError("set takes pairs of RELAY on|off");
        for (std::size_t i = 0; i < params.size(); i += 2)
            line.Switches.push_back({RelayArgument(params[i]), OnOff(params[i + 1])});
    } else if (command == "all") {
        line.Command = TCommand::All;
        expectParams(1);
        line.Switches = AllRelays(OnOff(params[0]));
    } else if (command == "pulse") {
        line.Command = TCommand::Pulse;
        expectParams(2);
        line.Switches.push_back({RelayArgument(params[0]), true});
        line.Duration = BoundedDuration("pulse", params[1], kMaxPulse);
    } else if (command == "chase") {
        line.Command = TCommand::Chase;
        expectParams(0);
    } else if (command == "state") {
        line.Command = TCommand::State;
        expectParams(0);
    } else if (command == "set-serial") {
        line.Command = TCommand::SetSerial;
        expectParams(1);
        const std::string problem = SerialProblem(params[0]);
        if (!problem.empty())
            throw EUsageError("set-serial: " + Quoted(params[0]) + " is no serial number: " + problem);
        line.NewSerial = params[0];
    } else {
        throw EUsageError("unknown command " + Quoted(command));
    }

    for (const char* option : {"--cycles", "--step"}) {
        if (isGiven(option) && line.Command != TCommand::Chase)
            throw EUsageError(std::string(option) + " is an option of chase only");
    }
    if (isGiven("--broker")) {
        line.Remote = RemoteRequestOf(line, remote, isGiven);
        return line;
    }
    for (const char* option : kRemoteOptions) {
        if (isGiven(option))
            throw EUsageError(std::string(option) + " is an option of --broker only");
    }
    const bool switchCommand = line.Command == TCommand::Set || line.Command == TCommand::All
                               || line.Command == TCommand::Pulse || line.Command == TCommand::Chase;
    if (isGiven("--wait") && !switchCommand)
        throw EUsageError("--wait is an option of set, all, pulse and chase only");
    if (isGiven("--yes") && line.Command != TCommand::SetSerial)
        throw EUsageError("--yes is an option of set-serial only");
    if (isGiven("--kind") && (isGiven("--vid") || isGiven("--pid")))
        throw EUsageError("--kind cannot be combined with --vid or --pid");
    for (const char* option : {"--vid", "--pid", "--kind", "--serial", "--port", "--path"}) {
        if (isGiven(option) && line.Command == TCommand::List)
            throw EUsageError(std::string(option) + " chooses a board; list shows every device");
        // watch shows the devices with the IDs given; what else tells a
        // board apart is for choosing one to open.
        const bool filter = std::string(option) == "--vid" || std::string(option) == "--pid"
                            || std::string(option) == "--kind";
        if (isGiven(option) && line.Command == TCommand::Watch && !filter)
            throw EUsageError(std::string(option)
                              + " chooses a board; watch filters by --vid and --pid only");
        if (isGiven(option) && line.Path && std::string(option) != "--path")
            throw EUsageError(std::string(option) + " cannot be combined with --path");
    }
    if (line.Port && line.SerialText)
        throw EUsageError("--serial cannot be combined with --port");
    return line;
}

// ---- Running ----------------------------------------------------------------

// One failed frame, as the JSON outcome lists it.
struct TFrameFailure {
    TSwitch Switch;
    TBoardFailure Failure;
};

// Sends the frames of one run and counts them; a failed frame is reported
// at once, with its reason, and the run goes on.
class TFrameSender {
public:
    TFrameSender(TRelayBoard& board, std::ostream& err)
        : FBoard(board)
        , FErr(err)
    {
    }

    // Called before an error is written, so a progress line can make room.
    std::function<void()> BeforeError;

    void Switch(int relay, bool on) { Count(FBoard.SendRelay(relay, on), {relay, on}); }

    // Every relay with the one command of a kind that has it; the failure
    // is kept as relay 0.
    void SwitchAll(bool on) { Count(FBoard.SendAll(on), {0, on}); }

    long Sent() const { return FSent; }
    long Failed() const { return FFailed; }
    const std::vector<TFrameFailure>& Failures() const { return FFailures; }

private:
    // Counts a command sent or failed; a failure is kept and reported, as
    // "relay 3" or, for relay 0, "all", with the board's reason.
    void Count(TRelayBoard::TSendResult result, const TSwitch& sw)
    {
        if (result == TRelayBoard::TSendResult::Sent) {
            ++FSent;
            return;
        }
        ++FFailed;
        // A chase against a board that is gone fails every frame: the list
        // keeps the first ones, the count says how many there were.
        if (FFailures.size() < kKeptFailures)
            FFailures.push_back({sw, FBoard.LastFailure()});
        if (BeforeError)
            BeforeError();
        FErr << "relayctl: " << (sw.Relay == 0 ? std::string("all") : "relay " + std::to_string(sw.Relay))
             << (sw.On ? " on" : " off") << ": write failed: " << ListField(FBoard.LastFailure().ReasonText())
             << '\n';
    }

    static constexpr std::size_t kKeptFailures = 100;

    TRelayBoard& FBoard;
    std::ostream& FErr;
    long FSent = 0;
    long FFailed = 0;
    std::vector<TFrameFailure> FFailures;
};

int ResultOf(const TFrameSender& sender, bool cutShort)
{
    if (sender.Failed() > 0)
        return kExitWriteFailed;
    return cutShort ? kExitInterrupted : kExitOk;
}

// The JSON object of a failure: its reason word, the system's error number
// (null without one) and the texts.
std::string JsonFailure(const TBoardFailure& failure)
{
    return "{\"reason\": " + JsonString(failure.ReasonCode())
           + ", \"errno\": " + (failure.Errno != 0 ? std::to_string(failure.Errno) : std::string("null"))
           + ", \"message\": " + JsonString(failure.ReasonText())
           + ", \"library_message\": " + JsonString(failure.LibraryText) + '}';
}

// "on off off on": the relays' states, relay 1 first.
std::string StatesText(const TBoardReading& reading, int relayCount)
{
    std::string text;
    for (int relay = 1; relay <= relayCount; ++relay)
        text += std::string(relay == 1 ? "" : " ") + (reading.On(relay) ? "on" : "off");
    return text;
}

std::string JsonStates(const TBoardReading& reading, int relayCount)
{
    std::string json = "[";
    for (int relay = 1; relay <= relayCount; ++relay)
        json += std::string(relay == 1 ? "" : ", ") + (reading.On(relay) ? "\"on\"" : "\"off\"");
    return json + ']';
}

// What list tells of a device beyond the library's list: its kind and, for
// a kind that can tell them, what the board reports.
struct TListedBoard {
    const TBoardKind* Kind = nullptr;
    int RelayCount = 0;
    std::optional<TBoardReading> Reading;
};

TListedBoard ReadListed(THidSession& session, const THidDeviceEntry& entry, std::ostream& err)
{
    TListedBoard listed;
    listed.Kind = KindForIds(entry.Info.VendorId, entry.Info.ProductId);
    if (!listed.Kind)
        return listed;
    listed.RelayCount = KindRelayCount(*listed.Kind, entry.Info.Product);
    if (!listed.Kind->ReadsState)
        return listed;
    TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
    if (board.OpenByPath(entry.Info.Path))
        listed.Reading = board.State();
    if (!listed.Reading)
        err << "relayctl: list: " << ListField(entry.Info.Path)
            << ": cannot read the board: " << ListField(board.LastFailure().ReasonText()) << '\n';
    return listed;
}

int RunList(const TCommandLine& line, THidSession& session, std::ostream& out, std::ostream& err)
{
    const std::vector<THidDeviceEntry> devices = session.Devices();
    std::vector<TListedBoard> listed;
    listed.reserve(devices.size());
    for (const THidDeviceEntry& entry : devices)
        listed.push_back(ReadListed(session, entry, err));
    if (line.Json) {
        out << '[';
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const THidDeviceInfo& d = devices[i].Info;
            out << (i == 0 ? "\n" : ",\n") << "  {\"path\": " << JsonString(d.Path)
                << ", \"vendor_id\": " << JsonString(DeviceIdToText(d.VendorId))
                << ", \"product_id\": " << JsonString(DeviceIdToText(d.ProductId))
                << ", \"manufacturer\": " << JsonString(WideToUtf8(d.Manufacturer))
                << ", \"product\": " << JsonString(WideToUtf8(d.Product))
                << ", \"serial\": " << JsonString(WideToUtf8(d.SerialNumber))
                << ", \"port\": " << JsonString(devices[i].Location.Port)
                << ", \"kind\": " << (listed[i].Kind ? JsonString(listed[i].Kind->Name) : "null")
                << ", \"board_serial\": "
                << (listed[i].Reading ? JsonString(listed[i].Reading->Serial) : "null") << ", \"states\": "
                << (listed[i].Reading ? JsonStates(*listed[i].Reading, listed[i].RelayCount) : "null") << '}';
        }
        out << (devices.empty() ? "]\n" : "\n]\n");
        return kExitOk;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const THidDeviceEntry& entry = devices[i];
        const THidDeviceInfo& d = entry.Info;
        const TListedBoard& board = listed[i];
        out << ListField(d.Path) << '\t' << DeviceIdToText(d.VendorId) << ':' << DeviceIdToText(d.ProductId)
            << '\t' << ListField(WideToUtf8(d.Manufacturer)) << '\t' << ListField(WideToUtf8(d.Product))
            << '\t' << ListField(WideToUtf8(d.SerialNumber)) << '\t' << ListField(entry.Location.Port) << '\t'
            << (board.Kind ? board.Kind->Name : "") << '\t'
            << (board.Reading ? ListField(board.Reading->Serial) : std::string()) << '\t'
            << (board.Reading ? StatesText(*board.Reading, board.RelayCount) : std::string()) << '\n';
    }
    return kExitOk;
}

// ---- The device monitor -----------------------------------------------------

using TClock = std::chrono::steady_clock;

TClock::time_point Now(const TCtlEnvironment& env)
{
    return env.Now ? env.Now() : TClock::now();
}

// The time left until deadline, at most most, in whole milliseconds rounded
// up so that a wait up to the deadline does not end just short of it.
milliseconds Until(TClock::time_point deadline, TClock::time_point now, milliseconds most)
{
    if (now >= deadline)
        return milliseconds(0);
    return std::min(most, std::chrono::ceil<milliseconds>(deadline - now));
}

void WaitForEvents(const TCtlEnvironment& env, const TDeviceMonitor& monitor, milliseconds timeout)
{
    if (env.WaitReadable)
        env.WaitReadable(monitor.Fd(), timeout);
    else
        env.Sleep(timeout);
}

// The monitor, listening from now on; null, with the reason in error, when
// there is none.
std::unique_ptr<TDeviceMonitor> MakeMonitor(const TCtlEnvironment& env, std::string& error)
{
    std::unique_ptr<TDeviceMonitor> monitor;
    if (env.MakeMonitor)
        monitor = env.MakeMonitor(error);
    else
        error = "this program was made without one";
    if (!monitor && error.empty())
        error = "no reason given";
    return monitor;
}

std::string NoMonitorText(const std::string& reason)
{
    return "no device monitor: " + reason;
}

// Whether watch shows the device: the IDs given, when given.
bool Watched(const TCommandLine& line, const TDeviceIdentity& device)
{
    return (!line.VendorFilter || device.VendorId == *line.VendorFilter)
           && (!line.ProductFilter || device.ProductId == *line.ProductFilter);
}

void ShowDeviceEvent(const TCommandLine& line, const TDeviceEvent& event, std::ostream& out)
{
    const TDeviceIdentity& d = event.Device;
    const char* const kind = event.Kind == TDeviceEvent::TKind::Added ? "added" : "removed";
    if (line.Json) {
        out << "{\"event\": " << JsonString(kind) << ", \"path\": " << JsonString(d.Path)
            << ", \"vendor_id\": " << JsonString(DeviceIdToText(d.VendorId))
            << ", \"product_id\": " << JsonString(DeviceIdToText(d.ProductId))
            << ", \"serial\": " << JsonString(d.Serial) << ", \"port\": " << JsonString(d.Location.Port)
            << "}\n";
    } else {
        out << kind << '\t' << ListField(d.Path) << '\t' << DeviceIdToText(d.VendorId) << ':'
            << DeviceIdToText(d.ProductId) << '\t' << ListField(d.Serial) << '\t'
            << ListField(d.Location.Port) << '\n';
    }
    // Whoever reads the lines acts on each as it comes.
    out.flush();
}

int RunWatch(const TCommandLine& line, const TCtlEnvironment& env, std::ostream& out, std::ostream& err)
{
    std::string error;
    const std::unique_ptr<TDeviceMonitor> monitor = MakeMonitor(env, error);
    if (!monitor) {
        err << "relayctl: watch: " << ListField(NoMonitorText(error)) << '\n';
        return kExitWriteFailed;
    }
    while (!env.Interrupted()) {
        for (const TDeviceEvent& event : monitor->ReadEvents()) {
            if (Watched(line, event.Device))
                ShowDeviceEvent(line, event, out);
        }
        // Nobody reads any more (a closed pipe, a full disk): watching on
        // would only lose every further line.
        if (!out) {
            err << "relayctl: watch: the output cannot be written\n";
            return kExitWriteFailed;
        }
        if (env.Interrupted())
            break;
        WaitForEvents(env, *monitor, kEventPoll);
    }
    return kExitOk;
}

// "path /dev/hidraw3", "ID 5131:2007, serial 'A1'", "ID 5131:2007, port 1-1.4"
std::string BoardChoice(const TCommandLine& line)
{
    if (line.Path)
        return "path " + ListField(*line.Path);
    std::string choice = "ID " + DeviceIdToText(line.VendorId) + ':' + DeviceIdToText(line.ProductId);
    if (line.SerialText)
        choice += ", serial " + Quoted(*line.SerialText);
    if (line.Port)
        choice += ", port " + *line.Port;
    return choice;
}

void ReportNoBoard(const TCommandLine& line, const TBoardFailure& failure,
                   const std::vector<std::string>& deniedNodes, std::ostream& err)
{
    err << "relayctl: no relay board could be opened (" << BoardChoice(line)
        << "): " << ListField(failure.ReasonText()) << '\n';
    for (const std::string& hint : AccessHintLines(deniedNodes))
        err << "relayctl: hint: " << ListField(hint) << '\n';
}

std::string Counted(long count, const char* one, const char* many)
{
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// "2 cycles done, 64 frames sent, 0 failed writes"
std::string ChaseCounts(long cyclesDone, const TFrameSender& sender)
{
    return Counted(cyclesDone, "cycle", "cycles") + " done, " + Counted(sender.Sent(), "frame", "frames")
           + " sent, " + Counted(sender.Failed(), "failed write", "failed writes");
}

// The progress of a chase, on one line of a terminal, rewritten in place.
class TChaseProgress {
public:
    TChaseProgress(bool shown, std::ostream& err)
        : FShown(shown)
        , FErr(err)
    {
    }

    void Show(long cyclesDone, const TFrameSender& sender)
    {
        if (!FShown)
            return;
        FErr << "\r\x1b[Kchase: " << ChaseCounts(cyclesDone, sender) << std::flush;
        FOnScreen = true;
    }

    void Clear()
    {
        if (FOnScreen)
            FErr << "\r\x1b[K" << std::flush;
        FOnScreen = false;
    }

private:
    bool FShown;
    std::ostream& FErr;
    bool FOnScreen = false;
};

// What a chase did, for its summary line or the JSON outcome.
struct TChaseOutcome {
    long CyclesDone = 0;
    bool Interrupted = false;
    int ExitCode = kExitOk;
};

TChaseOutcome RunChase(const TCommandLine& line, TFrameSender& sender, int relayCount,
                       const TCtlEnvironment& env, std::ostream& err)
{
    TChaseProgress progress(env.ErrIsTerminal, err);
    sender.BeforeError = [&progress] { progress.Clear(); };

    const std::vector<TSwitch> cycle = ChaseCycle(relayCount);
    TChaseOutcome outcome;
    bool interrupted = false;
    while (!interrupted && (!line.Cycles || outcome.CyclesDone < *line.Cycles)) {
        for (std::size_t i = 0; i < cycle.size() && !interrupted; ++i) {
            sender.Switch(cycle[i].Relay, cycle[i].On);
            // A cycle is done with its last switch; the wait after it
            // changes nothing on the board.
            if (i + 1 == cycle.size())
                ++outcome.CyclesDone;
            progress.Show(outcome.CyclesDone, sender);
            env.Sleep(line.Step);
            interrupted = env.Interrupted();
        }
    }
    if (interrupted) {
        for (const TSwitch& s : AllRelays(false, relayCount))
            sender.Switch(s.Relay, s.On);
    }
    progress.Clear();
    sender.BeforeError = nullptr;

    outcome.Interrupted = interrupted;
    // A chase without a number of cycles is done when it is interrupted.
    outcome.ExitCode = ResultOf(sender, interrupted && line.Cycles && outcome.CyclesDone < *line.Cycles);
    return outcome;
}

// The outcome of a board command as one JSON object on standard output.
class TJsonOutcome {
public:
    explicit TJsonOutcome(std::ostream& out)
        : FOut(out)
    {
    }

    void NoBoard(const TCommandLine& line, const TBoardFailure& failure,
                 const std::vector<std::string>& deniedNodes)
    {
        FOut << "{\"exit_code\": " << kExitNoBoard << ", \"board\": " << JsonString(BoardChoice(line))
             << ", \"sent\": 0, \"failed\": 0, \"error\": " << JsonFailure(failure)
             << ", \"denied_nodes\": " << JsonStringArray(deniedNodes) << "}\n";
    }

    void NoMonitor(const TCommandLine& line, const std::string& reason)
    {
        FOut << "{\"exit_code\": " << kExitWriteFailed << ", \"board\": " << JsonString(BoardChoice(line))
             << ", \"sent\": 0, \"failed\": 0, \"error\": {\"reason\": \"no_monitor\", \"errno\": null, "
             << "\"message\": " << JsonString(NoMonitorText(reason)) << ", \"library_message\": \"\"}}\n";
    }

    void Done(const TCommandLine& line, int exitCode, const TFrameSender& sender, const TChaseOutcome* chase)
    {
        FOut << "{\"exit_code\": " << exitCode << ", \"board\": " << JsonString(BoardChoice(line))
             << ", \"sent\": " << sender.Sent() << ", \"failed\": " << sender.Failed();
        if (chase)
            FOut << ", \"cycles\": " << chase->CyclesDone
                 << ", \"interrupted\": " << (chase->Interrupted ? "true" : "false");
        FOut << ", \"failures\": [";
        const std::vector<TFrameFailure>& failures = sender.Failures();
        for (std::size_t i = 0; i < failures.size(); ++i) {
            const TFrameFailure& f = failures[i];
            FOut << (i == 0 ? "" : ", ") << "{\"relay\": "
                 << (f.Switch.Relay == 0 ? std::string("\"all\"") : std::to_string(f.Switch.Relay))
                 << ", \"state\": " << JsonString(f.Switch.On ? "on" : "off")
                 << ", \"error\": " << JsonFailure(f.Failure) << '}';
        }
        FOut << "]}\n";
    }

private:
    std::ostream& FOut;
};

// "16c0:05df, USBRelay4", "5131:2007"
std::string BoardKindText(const TRelayBoard& board)
{
    std::string text = board.Kind().Name;
    if (board.Kind().RelayCount == 0 && !board.Product().empty())
        text += ", " + ListField(WideToUtf8(board.Product()));
    return text;
}

// The board cannot do what was asked for: exit 4, nothing sent.
int CannotTell(const TCommandLine& line, const TRelayBoard& board, const std::string& what, std::ostream& out,
               std::ostream& err)
{
    const std::string message = "a " + std::string(board.Kind().Name) + " board " + what;
    err << "relayctl: " << (line.Command == TCommand::State ? "state" : "set-serial") << ": " << message
        << '\n';
    if (line.Json)
        out << "{\"exit_code\": " << kExitCannotTell << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"error\": {\"reason\": \"unsupported\", "
            << "\"errno\": null, \"message\": " << JsonString(message) << ", \"library_message\": \"\"}}\n";
    return kExitCannotTell;
}

// A reading failed: exit 1, with why.
int ReadFailed(const TCommandLine& line, const TRelayBoard& board, const char* command, std::ostream& out,
               std::ostream& err)
{
    err << "relayctl: " << command
        << ": cannot read the board: " << ListField(board.LastFailure().ReasonText()) << '\n';
    if (line.Json)
        out << "{\"exit_code\": " << kExitWriteFailed << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"error\": " << JsonFailure(board.LastFailure()) << "}\n";
    return kExitWriteFailed;
}

// state: the board as it says it is, read now.
int RunState(const TCommandLine& line, TRelayBoard& board, std::ostream& out, std::ostream& err)
{
    if (!board.Kind().ReadsState)
        return CannotTell(line, board, "cannot tell its relay states", out, err);
    const std::optional<TBoardReading> reading = board.ReadState();
    if (!reading)
        return ReadFailed(line, board, "state", out, err);
    if (line.Json) {
        out << "{\"exit_code\": " << kExitOk << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"path\": " << JsonString(board.Path()) << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"serial\": " << JsonString(reading->Serial) << ", \"relays\": " << board.RelayCount()
            << ", \"states\": " << JsonStates(*reading, board.RelayCount()) << "}\n";
        return kExitOk;
    }
    out << "serial\t" << ListField(reading->Serial) << '\n';
    for (int relay = 1; relay <= board.RelayCount(); ++relay)
        out << "relay " << relay << '\t' << (reading->On(relay) ? "on" : "off") << '\n';
    return kExitOk;
}

// set-serial: with --yes the new serial number is written and read back;
// without, what would be done is said and nothing is written.
int RunSetSerial(const TCommandLine& line, TRelayBoard& board, std::ostream& out, std::ostream& err)
{
    if (!board.Kind().SetsSerial)
        return CannotTell(line, board, "takes no serial number", out, err);
    const std::string before = board.State() ? board.State()->Serial : std::string();
    const std::string what = "the board at " + ListField(board.Path()) + " (" + BoardKindText(board)
                             + (board.State() ? ", serial " + Quoted(before) : std::string())
                             + ") the serial number " + Quoted(line.NewSerial);
    const auto json = [&](int exitCode, bool written, const std::string& after,
                          const TBoardFailure* failure) {
        if (!line.Json)
            return;
        out << "{\"exit_code\": " << exitCode << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"path\": " << JsonString(board.Path()) << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"serial_before\": " << (board.State() || !before.empty() ? JsonString(before) : "null")
            << ", \"serial\": " << JsonString(after) << ", \"written\": " << (written ? "true" : "false");
        if (failure)
            out << ", \"error\": " << JsonFailure(*failure);
        out << "}\n";
    };
    if (!line.Yes) {
        err << "relayctl: set-serial: would give " << what << "; nothing written: add --yes to write it\n";
        json(kExitUsage, false, before, nullptr);
        return kExitUsage;
    }
    if (board.SetSerial(line.NewSerial) != TRelayBoard::TSendResult::Sent) {
        err << "relayctl: set-serial: write failed: " << ListField(board.LastFailure().ReasonText()) << '\n';
        json(kExitWriteFailed, false, before, &board.LastFailure());
        return kExitWriteFailed;
    }
    const std::optional<TBoardReading> reading = board.ReadState();
    if (!reading) {
        err << "relayctl: set-serial: written, but the board cannot be read back: "
            << ListField(board.LastFailure().ReasonText()) << '\n';
        json(kExitWriteFailed, true, "", &board.LastFailure());
        return kExitWriteFailed;
    }
    if (reading->Serial != line.NewSerial) {
        const TBoardFailure failure{TFailureReason::Other, 0,
                                    "the board reports serial number " + Quoted(reading->Serial)
                                        + " after the write"};
        err << "relayctl: set-serial: " << ListField(failure.LibraryText) << '\n';
        json(kExitWriteFailed, true, reading->Serial, &failure);
        return kExitWriteFailed;
    }
    if (line.Json)
        json(kExitOk, true, reading->Serial, nullptr);
    else
        out << "serial\t" << ListField(before) << " -> " << ListField(reading->Serial) << '\n';
    return kExitOk;
}

bool OpenBoard(const TCommandLine& line, TRelayBoard& board)
{
    if (line.Path)
        return board.OpenByPath(*line.Path);
    if (line.Port)
        return board.OpenByPort(*line.Port, line.VendorId, line.ProductId);
    return board.OpenByIds(line.VendorId, line.ProductId, line.SerialText ? &line.Serial : nullptr);
}

// Whether a device that arrived may be the board asked for, so that opening
// again is worth it. A path is not compared: it may name the node through a
// link.
bool MayBeTheBoard(const TCommandLine& line, const TDeviceIdentity& device)
{
    return line.Path || (device.VendorId == line.VendorId && device.ProductId == line.ProductId);
}

// Opens the board after a device arrived. Refused for permission, it is
// tried again for a short while (TArrivalOpen), within the wait: the node
// may not have its access yet.
bool OpenArrived(const TCommandLine& line, TRelayBoard& board, const TCtlEnvironment& env,
                 TClock::time_point deadline)
{
    TArrivalOpen open;
    open.Start(Now(env), deadline);
    for (;;) {
        const bool opened = OpenBoard(line, board);
        const TOpenDecision decision =
            open.Result(opened ? TFailureReason::None : board.LastFailure().Reason, Now(env));
        if (decision.Kind != TOpenDecision::TKind::RetryAt)
            return opened;
        if (env.Interrupted())
            return false;
        env.Sleep(Until(decision.At, Now(env), kArrivalRetryStep));
        if (env.Interrupted())
            return false;
    }
}

// Opens the board asked for; with a monitor (--wait), waits until line.Wait
// has passed for it to be plugged in, and opens again after each arrival.
// False when none opens, the reason in board.LastFailure(), or when
// interrupted, with interrupted set.
bool OpenOrWait(const TCommandLine& line, TRelayBoard& board, TDeviceMonitor* monitor,
                const TCtlEnvironment& env, bool& interrupted)
{
    if (OpenBoard(line, board) || !monitor || !line.Wait)
        return board.IsOpen();
    const TClock::time_point deadline = Now(env) + *line.Wait;
    for (;;) {
        if (env.Interrupted()) {
            interrupted = true;
            return false;
        }
        // Events are read before the deadline is looked at: a board that
        // came during the last wait still counts.
        bool arrived = false;
        for (const TDeviceEvent& event : monitor->ReadEvents())
            arrived =
                arrived || (event.Kind == TDeviceEvent::TKind::Added && MayBeTheBoard(line, event.Device));
        if (arrived && OpenArrived(line, board, env, deadline))
            return true;
        const milliseconds wait = Until(deadline, Now(env), kEventPoll);
        if (wait.count() == 0)
            return false;
        WaitForEvents(env, *monitor, wait);
    }
}

int RunBoardCommand(const TCommandLine& line, THidSession& session, TDeviceMonitor* monitor,
                    const TCtlEnvironment& env, std::ostream& out, std::ostream& err)
{
    TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
    TJsonOutcome json(out);
    bool interruptedWaiting = false;
    if (!OpenOrWait(line, board, monitor, env, interruptedWaiting) && !interruptedWaiting) {
        const std::vector<std::string> denied = DeniedHidrawNodes(env.DeviceDirectory);
        ReportNoBoard(line, board.LastFailure(), denied, err);
        if (line.Json)
            json.NoBoard(line, board.LastFailure(), denied);
        return kExitNoBoard;
    }
    if (line.Command == TCommand::State)
        return RunState(line, board, out, err);
    if (line.Command == TCommand::SetSerial)
        return RunSetSerial(line, board, out, err);
    // A relay the board does not have: nothing is sent.
    for (const TSwitch& s : line.Command == TCommand::All ? std::vector<TSwitch>() : line.Switches) {
        if (s.Relay > board.RelayCount()) {
            err << "relayctl: relay " << s.Relay << ": the board (" << BoardKindText(board) << ") has "
                << Counted(board.RelayCount(), "relay", "relays") << '\n';
            return kExitUsage;
        }
    }
    // Stopped before the first frame: nothing is sent, so nothing is left
    // half done.
    TFrameSender sender(board, err);
    if (interruptedWaiting || env.Interrupted()) {
        if (line.Json)
            json.Done(line, kExitInterrupted, sender, nullptr);
        return kExitInterrupted;
    }

    int exitCode = kExitUsage;
    std::optional<TChaseOutcome> chase;
    switch (line.Command) {
    case TCommand::Set:
        for (const TSwitch& s : line.Switches)
            sender.Switch(s.Relay, s.On);
        exitCode = ResultOf(sender, false);
        break;
    case TCommand::All:
        if (board.Kind().HasAllCommand)
            sender.SwitchAll(line.Switches.front().On);
        else
            for (const TSwitch& s : AllRelays(line.Switches.front().On, board.RelayCount()))
                sender.Switch(s.Relay, s.On);
        exitCode = ResultOf(sender, false);
        break;
    case TCommand::Pulse: {
        const int relay = line.Switches.front().Relay;
        sender.Switch(relay, true);
        env.Sleep(line.Duration);
        const bool interrupted = env.Interrupted();
        sender.Switch(relay, false);
        exitCode = ResultOf(sender, interrupted);
        break;
    }
    case TCommand::Chase:
        chase = RunChase(line, sender, board.RelayCount(), env, err);
        exitCode = chase->ExitCode;
        if (!line.Json)
            out << "chase: " << ChaseCounts(chase->CyclesDone, sender)
                << (chase->Interrupted ? ", interrupted" : "") << '\n';
        break;
    case TCommand::List:
    case TCommand::Watch:
    case TCommand::State:
    case TCommand::SetSerial:
        break;
    }
    if (line.Json)
        json.Done(line, exitCode, sender, chase ? &*chase : nullptr);
    return exitCode;
}

} // namespace

int RunRelayCtl(const std::vector<std::string>& args, THidApi& hid, std::ostream& out, std::ostream& err,
                const TCtlEnvironment& env)
{
    TCommandLine line;
    try {
        line = ParseCommandLine(args);
    } catch (const EUsageError& error) {
        err << "relayctl: " << error.what() << '\n' << kUsage << "Try 'relayctl --help' for more.\n";
        return kExitUsage;
    }
    if (line.Help) {
        out << kUsage << '\n' << kHelp;
        return kExitOk;
    }
    if (line.Version) {
        out << "relayctl " RELAYDESK_VERSION "\n";
        return kExitOk;
    }

    if (line.Remote) {
        TRemoteEnvironment remote;
        remote.Interrupted = env.Interrupted;
        remote.MakeLink = env.MakeBrokerLink;
        return RunRemoteCtl(*line.Remote, out, err, remote);
    }

    // watch needs the monitor alone, not the HID library.
    if (line.Command == TCommand::Watch)
        return RunWatch(line, env, out, err);

    // Made before the first open, so that no board plugged in after it is
    // missed.
    std::unique_ptr<TDeviceMonitor> monitor;
    if (line.Wait) {
        std::string error;
        monitor = MakeMonitor(env, error);
        if (!monitor) {
            err << "relayctl: --wait: " << ListField(NoMonitorText(error)) << '\n';
            if (line.Json)
                TJsonOutcome(out).NoMonitor(line, error);
            return kExitWriteFailed;
        }
    }

    // The library runs for the whole command and stops with every board
    // closed on every way out.
    THidSession session(hid, env.SysfsRoot);
    session.Start();
    if (line.Command == TCommand::List)
        return RunList(line, session, out, err);
    return RunBoardCommand(line, session, monitor.get(), env, out, err);
}
