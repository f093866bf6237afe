/*
 * Builds the MQTT topics of a bridge and its boards in two styles, and reads topics and payload
 * words back into values. The topic methods of TTopics and Parse mirror each other, so a change to
 * a topic's shape has to be made on both sides. The Relaydesk style puts everything under root and
 * bridge; the Tasmota style keeps only the bridge's own topics there and starts the others with
 * cmnd, stat or tele. The payload functions are free of any style and answer nullopt or Invalid
 * for words they do not know.
 */
#include "Topics.h"

#include "AsciiCase.h"
#include "Blanks.h"
#include "Decimal.h"

#include <vector>

namespace {

// Empty levels are kept: "a//b" gives "a", "" and "b", and an empty topic gives one empty level.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Levels(std::string_view topic)
{
    std::vector<std::string_view> levels;
    for (;;) {
        const std::size_t slash = topic.find('/');
        levels.push_back(topic.substr(0, slash));
        if (slash == std::string_view::npos)
            return levels;
        topic.remove_prefix(slash + 1);
    }
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of text, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kPower = "POWER";
constexpr std::string_view kStateCommand = "STATE";

} // namespace

// ---- Payload words ---------------------------------------------------------------

const char* StateWord(bool on)
{
    return on ? kPayloadOn : kPayloadOff;
}

// Compares exactly, with no change of case and no trimming, unlike PowerAskOf and PowerOnStateOf,
// which go through PayloadWord.
std::optional<bool> StateOfPayload(std::string_view payload)
{
    if (payload == kPayloadOn)
        return true;
    if (payload == kPayloadOff)
        return false;
    return std::nullopt;
}

std::string PayloadWord(std::string_view payload)
{
    return AsciiUpper(TrimBlanks(payload));
}

std::string PulsePayload(long ms)
{
    return std::to_string(ms);
}

std::optional<long> PulseMs(std::string_view word)
{
    // Refuses a pulse of 0 as well as padded numbers such as "050".
    if (!word.empty() && word.front() == '0')
        return std::nullopt;
    return DecimalNumber(word, kMaxPulseMs);
}

// A payload with nothing in it asks for the state instead of being invalid. Case does not matter:
// "true" becomes "TRUE" and gives On.
TPowerAsk PowerAskOf(std::string_view payload)
{
    const std::string word = PayloadWord(payload);
    if (word.empty() || word == "?")
        return TPowerAsk::Query;
    if (word == "0" || word == kPayloadOff || word == "FALSE")
        return TPowerAsk::Off;
    if (word == "1" || word == kPayloadOn || word == "TRUE")
        return TPowerAsk::On;
    if (word == "2" || word == kPayloadToggle)
        return TPowerAsk::Toggle;
    return TPowerAsk::Invalid;
}

// Narrower than PowerAskOf: "2", "TRUE" and an empty text are all nullopt here.
std::optional<TPowerOnState> PowerOnStateOf(std::string_view text)
{
    const std::string word = PayloadWord(text);
    if (word == "0" || word == kPayloadOff)
        return TPowerOnState::Off;
    if (word == "1" || word == kPayloadOn)
        return TPowerOnState::On;
    if (word == "3")
        return TPowerOnState::Saved;
    return std::nullopt;
}

// ---- Relay numbers -----------------------------------------------------------------

std::optional<int> RelayNumber(std::string_view text, int count)
{
    // Refuses "0" and "01", which leaves 0 free for Parse to mean "no valid relay".
    if (!text.empty() && text.front() == '0')
        return std::nullopt;
    const std::optional<long> relay = DecimalNumber(text, count);
    if (!relay)
        return std::nullopt;
    return static_cast<int>(*relay);
}

// ---- Topics --------------------------------------------------------------------------

TTopics::TTopics(TTopicStyle style, std::string root, std::string bridge, std::string discoveryPrefix)
    : Style(style)
    , FRoot(std::move(root))
    , FBridge(std::move(bridge))
    , FBase(FRoot + '/' + FBridge)
    , FDiscoveryPrefix(std::move(discoveryPrefix))
{
}

std::string TTopics::Status() const
{
    return FBase + "/status";
}

std::string TTopics::Boards() const
{
    return FBase + "/boards";
}

std::string TTopics::Availability(const std::string& board) const
{
    // Tasmota topics carry neither root nor bridge, so there the board's name alone tells two
    // boards apart.
    return Style == TTopicStyle::Tasmota ? "tele/" + board + "/LWT" : FBase + '/' + board + "/availability";
}

std::string TTopics::State(const std::string& board, int relay) const
{
    return Style == TTopicStyle::Tasmota ? "stat/" + board + '/' + PowerLevel(relay)
                                         : FBase + '/' + board + "/relay/" + std::to_string(relay);
}

std::string TTopics::Result(const std::string& board) const
{
    return Style == TTopicStyle::Tasmota ? "stat/" + board + "/RESULT" : FBase + '/' + board + "/result";
}

std::string TTopics::Command(const std::string& board, int relay) const
{
    // For relay 3 this is cmnd/<board>/POWER3 or <root>/<bridge>/<board>/relay/3/set; Parse reads
    // either as Set.
    return Style == TTopicStyle::Tasmota ? "cmnd/" + board + '/' + PowerLevel(relay)
                                         : State(board, relay) + "/set";
}

std::string TTopics::Pulse(const std::string& board, int relay) const
{
    // The same in both styles, as Style is not looked at.
    return FBase + '/' + board + "/relay/" + std::to_string(relay) + "/pulse";
}

std::string TTopics::All(const std::string& board) const
{
    // Relay 0 stands for every relay in the Tasmota style; Parse turns POWER0 back into All.
    return Style == TTopicStyle::Tasmota ? "cmnd/" + board + '/' + PowerLevel(0)
                                         : FBase + '/' + board + "/all/set";
}

std::string TTopics::StateQuery(const std::string& board) const
{
    return "cmnd/" + board + '/' + std::string(kStateCommand);
}

std::string TTopics::StatePattern(const std::string& board) const
{
    // The Tasmota pattern takes in stat/<board>/RESULT as well as the relay states; Parse tells
    // them apart by the last level.
    return Style == TTopicStyle::Tasmota ? "stat/" + board + '/' + kAnyLevel
                                         : FBase + '/' + board + "/relay/" + kAnyLevel;
}

std::string TTopics::SetPattern(const std::string& board) const
{
    // In the Tasmota style this one pattern also covers the topics of All and StateQuery, since
    // they differ only in the last level.
    return Style == TTopicStyle::Tasmota ? "cmnd/" + board + '/' + kAnyLevel : StatePattern(board) + "/set";
}

std::string TTopics::PulsePattern(const std::string& board) const
{
    return FBase + '/' + board + "/relay/" + kAnyLevel + "/pulse";
}

std::string TTopics::AllPattern(const std::string& board) const
{
    return FBase + '/' + board + "/all/set";
}

std::string TTopics::DiscoveryStatus() const
{
    return FDiscoveryPrefix + "/status";
}

std::string TTopics::DiscoveryConfig(const std::string& unique) const
{
    return FDiscoveryPrefix + "/device/" + FBridge + '/' + unique + "/config";
}

std::string TTopics::PowerLevel(int relay)
{
    return std::string(kPower) + std::to_string(relay);
}

std::string TTopics::Online() const
{
    return Style == TTopicStyle::Tasmota ? kTasmotaOnline : kPayloadOnline;
}

std::string TTopics::Offline() const
{
    return Style == TTopicStyle::Tasmota ? kTasmotaOffline : kPayloadOffline;
}

// Takes the bridge's own topics first, then reads the rest by Style. Kind and the level texts tell
// what was recognised; a topic that does not fit the style's basic shape comes back as a default
// TTopic.
TTopic TTopics::Parse(std::string_view topic) const
{
    TTopic parsed;
    const std::string rootPrefix = FRoot + '/';
    std::vector<std::string_view> levels;
    // Outside the root levels stays empty, which makes bridgeLevels false.
    if (StartsWith(topic, rootPrefix))
        levels = Levels(topic.substr(rootPrefix.size()));
    // With kAnyLevel as its bridge, the object accepts the topics of every bridge under the root,
    // and parsed.Bridge says which one it was.
    const bool bridgeLevels = levels.size() >= 2 && (FBridge == kAnyLevel || levels[0] == FBridge);
    // Must come before the split by style, as both styles share these two topics. Board then holds
    // "status" or "boards", not a board's name.
    if (bridgeLevels && levels.size() == 2 && (levels[1] == "status" || levels[1] == "boards")) {
        parsed.Kind = levels[1] == "status" ? TTopicKind::Status : TTopicKind::Boards;
        parsed.Bridge = std::string(levels[0]);
        parsed.Board = std::string(levels[1]);
        return parsed;
    }
    // The Tasmota style has only its bridge's status and board list under
    // the root.
    if (Style == TTopicStyle::Relaydesk) {
        if (!bridgeLevels)
            return parsed;
        parsed.Bridge = std::string(levels[0]);
        parsed.Board = std::string(levels[1]);
        // bridgeLevels guarantees two levels, so begin() + 2 is at most end().
        const std::vector<std::string_view> rest(levels.begin() + 2, levels.end());
        // From here on an unrecognised ending still reports its bridge and board, with Kind
        // Unknown.
        parsed.Kind = TTopicKind::Unknown;
        if (rest.size() == 1 && rest[0] == "availability")
            parsed.Kind = TTopicKind::Availability;
        else if (rest.size() == 1 && rest[0] == "result")
            parsed.Kind = TTopicKind::Result;
        else if (rest.size() == 2 && rest[0] == "all" && rest[1] == "set")
            parsed.Kind = TTopicKind::All;
        else if (rest.size() >= 2 && rest.size() <= 3 && rest[0] == "relay") {
            if (rest.size() == 2)
                parsed.Kind = TTopicKind::State;
            else if (rest[2] == "set")
                parsed.Kind = TTopicKind::Set;
            else if (rest[2] == "pulse")
                parsed.Kind = TTopicKind::Pulse;
            // RelayLevel keeps the text as it came, while Relay is 0 when it is no valid number:
            // "relay/07" gives "07" and 0. A caller has to check Relay before using it.
            if (parsed.Kind != TTopicKind::Unknown) {
                parsed.RelayLevel = std::string(rest[1]);
                parsed.Relay = RelayNumber(rest[1], kTopicRelayCount).value_or(0);
            }
        }
        return parsed;
    }
    levels = Levels(topic);
    // Every Tasmota topic read here is prefix, board, command.
    if (levels.size() != 3)
        return parsed;
    const std::string_view command = levels[2];
    // Used for cmnd only; the stat and tele topics below must match in case.
    const std::string upper = AsciiUpper(command);
    if (levels[0] == "cmnd") {
        // Commands are taken in either case, POWER alone is POWER1 and
        // POWER0 is every relay, as on the devices themselves.
        parsed.Kind = TTopicKind::Unknown;
        if (upper == kStateCommand) {
            parsed.Kind = TTopicKind::StateQuery;
        } else if (StartsWith(upper, kPower)) {
            // Cut from the original text, which has the same length as upper. "power2" gives
            // RelayLevel "2", "POWER" an empty one with Relay 1, and "POWERx" is a Set with Relay
            // 0.
            parsed.RelayLevel = std::string(command.substr(kPower.size()));
            parsed.Kind = parsed.RelayLevel == "0" ? TTopicKind::All : TTopicKind::Set;
            parsed.Relay = upper == kPower ? 1 : RelayNumber(parsed.RelayLevel, kTopicRelayCount).value_or(0);
        }
    } else if (levels[0] == "stat" && command == "RESULT") {
        parsed.Kind = TTopicKind::Result;
    } else if (levels[0] == "stat" && StartsWith(command, kPower)) {
        parsed.Kind = TTopicKind::State;
        parsed.RelayLevel = std::string(command.substr(kPower.size()));
        parsed.Relay = RelayNumber(parsed.RelayLevel, kTopicRelayCount).value_or(0);
    } else if (levels[0] == "tele" && command == "LWT") {
        parsed.Kind = TTopicKind::Availability;
    } else {
        return parsed;
    }
    // Reached by unknown cmnd commands too, so these name their board with Kind Unknown.
    parsed.Board = std::string(levels[1]);
    return parsed;
}
