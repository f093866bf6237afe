/*
 * Turns the argument strings into a filled-in TCommandLine, or throws EUsageError with a message
 * that names the bad part. It works in two passes: the first sorts arguments into plain words and
 * options and converts local option values on the spot; the second reads the words as a command
 * and checks which options go with it. Options for a broker are held as raw text until the command
 * is known, then RemoteRequestOf builds a TRemoteRequest from them. The helpers before the parser
 * each convert or check one kind of value and word the complaint about it.
 */
#include "CtlArguments.h"

#include "BoardKind.h"
#include "BrokerUrl.h"
#include "Credentials.h"
#include "CtlText.h"
#include "Decimal.h"
#include "HexText.h"
#include "RelayCtl.h"
#include "Topics.h"

#include <algorithm>
#include <map>

namespace {

using std::chrono::milliseconds;

// Upper limits for BoundedDuration. Its message prints the limit in whole seconds, so one that is
// no multiple of 1000 ms would be shown rounded down.
constexpr milliseconds kMaxPulse{3600 * 1000};
constexpr milliseconds kMaxStep{60 * 1000};
constexpr milliseconds kMaxWait{3600 * 1000};
// The text of the --cycles error spells this limit out again, so the two have to change together.
constexpr long kMaxCycles = 1000000;

// Leading zeros are taken ("007", a fraction's "050"); nine digits at most.
std::optional<long> WholeNumber(const std::string& text, long max)
{
    // The length is checked before the value: "0000000001" is refused for its ten digits although
    // it is only 1. What passes is at most 999999999, which fits even a 32-bit long.
    if (text.size() > 9)
        return std::nullopt;
    return DecimalNumber(text, max);
}

// "500", "500ms", "2s", "1.5s": milliseconds unless the unit says seconds,
// seconds with at most three decimals so the value is whole milliseconds.
std::optional<milliseconds> DurationFromText(const std::string& text)
{
    std::string number = text;
    bool seconds = false;
    // "ms" has to be tried before "s": "500ms" ends in 's' too and would otherwise be read as
    // seconds with the number "500m". The size tests keep a bare unit from being cut down to an
    // empty number.
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        number.pop_back();
        seconds = true;
    }
    const std::size_t point = number.find('.');
    // Without a point, find gives npos and substr(0, npos) is the whole text, so "500" lands in
    // whole unchanged.
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
    const std::optional<long> wholeValue = WholeNumber(whole, 999999999);
    if (!wholeValue)
        return std::nullopt;
    if (point == std::string::npos)
        return milliseconds(seconds ? *wholeValue * 1000 : *wholeValue);
    // A fraction needs the unit s: "1.5" and "1.5ms" are refused, as are "1.s" with nothing after
    // the point and "1.0005s", which is no whole number of milliseconds.
    if (!seconds || fraction.empty() || fraction.size() > 3)
        return std::nullopt;
    const std::optional<long> fractionValue = WholeNumber(fraction, 999);
    if (!fractionValue)
        return std::nullopt;
    // The digits are scaled by their place, which the number alone no longer shows: "5" gives 5,
    // then 50, then 500 ms, while "05" also gives 5 but has two digits and stops at 50. So "1.5s"
    // is 1500 ms and "1.05s" is 1050 ms.
    long fractionMs = *fractionValue;
    for (std::size_t digits = fraction.size(); digits < 3; ++digits)
        fractionMs *= 10;
    return milliseconds(*wholeValue * 1000 + fractionMs);
}

// Converts text and holds it to 1 ms up to max. The name in what opens both messages, so the user
// sees which option or command the complaint is about.
milliseconds BoundedDuration(const std::string& what, const std::string& text, milliseconds max)
{
    const std::optional<milliseconds> duration = DurationFromText(text);
    if (!duration)
        throw EUsageError(what + ": " + Quoted(text)
                          + " is not a duration (a whole number of milliseconds like 500 or 500ms, "
                            "or seconds like 2s or 1.5s)");
    // Zero parses as a duration but is refused here, so "0" gets the range message rather than the
    // one about the form. The limit itself is allowed: "60s" passes for --step, "60001" does not.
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
    // This checks against the highest number any command may name. Whether the board at hand has
    // that relay is known only once it is open, and RunBoardCommand checks it there.
    const std::optional<int> relay = RelayNumber(text, kRelayCount);
    if (!relay)
        throw EUsageError(Quoted(text) + " is not a relay number (1 to " + std::to_string(kRelayCount) + ")");
    return *relay;
}

// The match is exact, so "ON" or "1" is refused too.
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
    // A conversion error leaves here as EUsageError, with the option's name put before it, so a
    // caller has one exception type to catch for a bad ID.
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
    // The id comes back unchanged; the check matters because it becomes part of a topic, where a
    // '/' or a wildcard would address something else.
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
    // An option that was not given reads as empty text, the same as one given with an empty value.
    // Where that difference matters, isGiven has to be asked as well.
    const auto value = [&values](const char* name) {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
    // Commands that have no remote form are refused first, so that the switch over the command
    // further down need not deal with them.
    if (line.Command == TCommand::Watch)
        throw EUsageError("watch shows the devices of this machine; it takes no --broker");
    if (line.Command == TCommand::State || line.Command == TCommand::SetSerial)
        throw EUsageError(std::string(line.Command == TCommand::State ? "state" : "set-serial")
                          + " works on a board of this machine; it takes no --broker");
    // These are refused by whether they were given, not by their value: VendorId and ProductId
    // hold defaults in any case, so the fields would not show that the user chose something.
    for (const char* option : {"--vid", "--pid", "--kind", "--serial", "--port", "--path", "--wait"}) {
        if (isGiven(option))
            throw EUsageError(
                std::string(option)
                + " chooses a board of this machine; with --broker the board is --board BRIDGE/BOARD");
    }
    TRemoteRequest request;
    std::string error;
    // On failure, ParseBrokerUrl's error text is put after the quoted URL to finish the sentence.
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
    // Without --timeout, the request keeps the value its own type starts with.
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
        // An empty value would look like an absent option in the credentials, so --username "" has
        // to be caught before CheckCredentials sees them.
        if (isGiven(option) && value(option).empty())
            throw EUsageError(std::string(option) + " is empty");
    }
    // The checks that span several credentials and the broker's URL are left to CheckCredentials;
    // the option names are passed along so that the message can speak in the words of this command
    // line. Their order has to fit what CredentialFaultText expects.
    if (const std::optional<TCredentialFault> fault = CheckCredentials(credentials, {request.Broker}))
        throw EUsageError(CredentialFaultText(
            *fault, {"--username", "--password-file", "--ca-file", "--cert-file", "--key-file", "--broker"}));

    // The settings were parsed and checked by ParseCommandLine before this call, so they are
    // copied as they stand, whichever command it is.
    request.Json = line.Json;
    request.Switches = line.Switches;
    request.Duration = line.Duration;
    request.Cycles = line.Cycles;
    request.Step = line.Step;
    // Only list returns from inside the switch, as it addresses no single board; set, all, pulse
    // and chase go on to the choice of board below.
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
    // The first slash divides the two ids: "hall/desk" gives the bridge "hall" and the board
    // "desk". In "hall/desk/2" the rest, "desk/2", goes to TopicLevel as the board's id and is
    // refused for its slash.
    const std::size_t slash = board.find('/');
    if (slash != std::string::npos) {
        if (isGiven("--bridge"))
            throw EUsageError("--board BRIDGE/BOARD names the bridge; --bridge is not needed with it");
        request.Bridge = TopicLevel("--board", board.substr(0, slash), "bridge");
        request.Board = TopicLevel("--board", board.substr(slash + 1), "board");
    } else {
        // A board's id alone is not enough to address it, so the bridge must come from --bridge
        // here.
        if (!isGiven("--bridge"))
            throw EUsageError("--board " + Quoted(board)
                              + " needs its bridge: --bridge BRIDGE or --board BRIDGE/BOARD");
        request.Bridge = TopicLevel("--bridge", value("--bridge"), "bridge");
        request.Board = TopicLevel("--board", board, "board");
    }
    return request;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    // Besides line, three collections carry the first pass over to the second: words for the
    // command and its parameters, given for the names of the options seen, and remote for the raw
    // values of the broker options.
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
        // The first '=' divides name and value, so a value may hold more of them: "--ca-file=a=b"
        // gives "a=b". Only names with two dashes are split.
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
        // The next argument is taken as the value whatever it looks like: after "--serial --json",
        // the serial number is "--json" and no JSON is asked for. Advancing i keeps it from being
        // read again as an argument of its own.
        if (needsValue && !value) {
            if (i + 1 == args.size())
                throw EUsageError(name + " needs a value");
            value = args[++i];
        }
        const bool repeatable = name == "--help" || name == "--version";
        // Names are compared after the split, so "--vid=5131 --vid 16c0" is a repeat too.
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
            // A kind stands for a pair of IDs and sets all four fields. Mixing it with --vid or
            // --pid is refused after the loop, so the order of the options never decides which one
            // wins.
            line.VendorId = kind->VendorId;
            line.ProductId = kind->ProductId;
            line.VendorFilter = line.VendorId;
            line.ProductFilter = line.ProductId;
        } else if (name == "--vid") {
            line.VendorId = DeviceIdOption(name, *value);
            // VendorId holds the default when nothing is given, so it cannot tell watch whether to
            // filter. VendorFilter stays empty in that case; --pid keeps the same pair.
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
            // Both forms are kept: the text as given for messages, and the wide string converted
            // from it.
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
            // For "1-1.4" the dash is at 1, the first character that is no digit is that same
            // dash, and "1.4" holds only digits and points. "-1", "1-", "1-.4", "1-1." and
            // "1-1..4" each fail one of the tests. The size test comes before the look at the
            // character after the dash, which needs one to be there.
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
            // WholeNumber checks the upper limit only, so zero has to be refused here.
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
    // Returning here lets --help work without a command. The options have been through the loop by
    // now, so a malformed one is still an error even next to --help.
    if (line.Help || line.Version)
        return line;

    const auto isGiven = [&given](const char* name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (words.empty())
        throw EUsageError("no command given");
    const std::string command = words.front();
    // With words known not to be empty, begin() + 1 is valid; a command without parameters gives
    // an empty vector.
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
        // An odd count means a relay without its state. "set 1 on 3 off" gives two switches in
        // that order, and a relay named twice keeps both entries.
        if (params.empty() || params.size() % 2 != 0)
            throw EUsageError("set takes pairs of RELAY on|off");
        for (std::size_t i = 0; i < params.size(); i += 2)
            line.Switches.push_back({RelayArgument(params[i]), OnOff(params[i + 1])});
    } else if (command == "all") {
        line.Command = TCommand::All;
        expectParams(1);
        // The list is made before any board is known. RunBoardCommand takes only the state from
        // its first entry and counts the relays itself.
        line.Switches = AllRelays(OnOff(params[0]));
    } else if (command == "pulse") {
        line.Command = TCommand::Pulse;
        expectParams(2);
        // Only the switch to on is stored; the switch back to off follows from the command when it
        // is carried out.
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
        // An empty text from SerialProblem means that the number can be used.
        if (!problem.empty())
            throw EUsageError("set-serial: " + Quoted(params[0]) + " is no serial number: " + problem);
        line.NewSerial = params[0];
    } else {
        throw EUsageError("unknown command " + Quoted(command));
    }

    // This stands before the broker branch so that it holds for local and remote commands alike.
    for (const char* option : {"--cycles", "--step"}) {
        if (isGiven(option) && line.Command != TCommand::Chase)
            throw EUsageError(std::string(option) + " is an option of chase only");
    }
    if (isGiven("--broker")) {
        // A remote command returns here and skips the checks below, which are about boards of this
        // machine; RemoteRequestOf has its own refusals for those options.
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
    // For each option the refusals run from the command to the combination: list takes none of
    // them, watch takes the ID filters, and elsewhere --path excludes the rest, as it already
    // names one device.
    for (const char* option : {"--vid", "--pid", "--kind", "--serial", "--port", "--path"}) {
        if (isGiven(option) && line.Command == TCommand::List)
            throw EUsageError(std::string(option) + " chooses a board; list shows every device");
        // watch shows the devices with the IDs given; what else tells a
        // board apart is for choosing one to open.
        const bool filter = std::string(option) == "--vid" || std::string(option) == "--pid"
                            || std::string(option) == "--kind";
        if (isGiven(option) && line.Command == TCommand::Watch && !filter)
            throw EUsageError(std::string(option)
                              + " chooses a board; watch filters by --vid, --pid and --kind only");
        if (isGiven(option) && line.Path && std::string(option) != "--path")
            throw EUsageError(std::string(option) + " cannot be combined with --path");
    }
    // Either one is meant to single out the board. Both can still be combined with --vid, --pid or
    // --kind.
    if (line.Port && line.SerialText)
        throw EUsageError("--serial cannot be combined with --port");
    return line;
}
