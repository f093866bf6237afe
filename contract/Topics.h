#pragma once

#include <optional>
#include <string>
#include <string_view>

// The topics and payload words between relaydesk-mqtt and its clients
// (relayctl --broker among them): every topic either side publishes or
// subscribes to is built here, and every topic either side reads is taken
// apart here, so that both read the wire the same way.

enum class TTopicStyle {
    Relaydesk, // <root>/<bridge>/<board>/relay/<n>/set, ...
    Tasmota,   // cmnd/<board>/POWER<n>, stat/<board>/POWER<n>, tele/<board>/LWT
};

// The first topic levels when none are configured.
inline constexpr char kDefaultTopicRoot[] = "relaydesk";
// Home Assistant's discovery prefix when none is configured.
inline constexpr char kDefaultDiscoveryPrefix[] = "homeassistant";
// A topic level that stands for any one level in a subscription.
inline constexpr char kAnyLevel[] = "+";

// ---- Payload words ---------------------------------------------------------------

// A relay's state and the commands that set it.
inline constexpr char kPayloadOn[] = "ON";
inline constexpr char kPayloadOff[] = "OFF";
inline constexpr char kPayloadToggle[] = "TOGGLE";
// The bridge's status, a relaydesk-style board's availability and Home
// Assistant's announcement that it (re)started.
inline constexpr char kPayloadOnline[] = "online";
inline constexpr char kPayloadOffline[] = "offline";
// A Tasmota-style board's availability, as the devices themselves say it.
inline constexpr char kTasmotaOnline[] = "Online";
inline constexpr char kTasmotaOffline[] = "Offline";

// "ON" or "OFF".
const char* StateWord(bool on);
// A state as the bridge publishes it: exactly "ON" or "OFF"; empty for
// anything else.
std::optional<bool> StateOfPayload(std::string_view payload);
// A payload as the bridge reads a command: without the blanks and line ends
// around it, in upper case ("ON", "OFF", "TOGGLE", a number of milliseconds).
std::string PayloadWord(std::string_view payload);

// A pulse's payload: its length in milliseconds, decimal, from 1 to a day.
inline constexpr long kMaxPulseMs = 86'400'000;
std::string PulsePayload(long ms);
// The milliseconds of a pulse's payload word (PayloadWord); empty when it
// is no such number (no sign, no leading zero).
std::optional<long> PulseMs(std::string_view word);

// What a Tasmota-style POWER command asks, in the devices' own words, in any
// case and without the blanks around them: an empty payload or "?" a query;
// "0", "off", "false"; "1", "on", "true"; "2", "toggle". Invalid for anything
// else ("blink", "3").
enum class TPowerAsk { Query, Off, On, Toggle, Invalid };
TPowerAsk PowerAskOf(std::string_view payload);

// Tasmota's PowerOnState, what a board whose relays cannot be read is put
// into when it arrives: 0 all off, 1 all on, 3 the states retained on the
// broker, the others off (the devices' default). Tasmota's 2 (toggle the
// saved state), 4 (on and locked) and 5 (inverted pulse) have no meaning
// here. Empty for anything else; "off" and "on" stand for 0 and 1.
enum class TPowerOnState { Off = 0, On = 1, Saved = 3 };
inline constexpr TPowerOnState kDefaultPowerOnState = TPowerOnState::Saved;
std::optional<TPowerOnState> PowerOnStateOf(std::string_view text);

// ---- Relay numbers -----------------------------------------------------------------

// The relays a topic may name: 1 to this; a board's kind may have fewer.
// The board core's kRelayCount, which the bridge and relayctl check it
// against.
inline constexpr int kTopicRelayCount = 16;

// The one way a relay number is written, in a topic and on relayctl's
// command line: decimal digits, no sign, no leading zero, no blanks, from
// 1 to count. Empty for anything else ("01", "+1", " 1", "0", "17" of 16).
std::optional<int> RelayNumber(std::string_view text, int count);

// ---- Topics --------------------------------------------------------------------------

enum class TTopicKind {
    None,         // not a topic of this bridge
    Status,       // <root>/<bridge>/status
    Boards,       // <root>/<bridge>/boards
    Availability, // <root>/<bridge>/<board>/availability, tele/<board>/LWT
    State,        // <root>/<bridge>/<board>/relay/<n>, stat/<board>/POWER<n>
    Result,       // <root>/<bridge>/<board>/result, stat/<board>/RESULT
    Set,          // <root>/<bridge>/<board>/relay/<n>/set, cmnd/<board>/POWER<n>
    Pulse,        // <root>/<bridge>/<board>/relay/<n>/pulse
    All,          // <root>/<bridge>/<board>/all/set, cmnd/<board>/POWER0
    StateQuery,   // cmnd/<board>/STATE
    // Under a board of the bridge, but none of the above: under
    // <root>/<bridge>/<board>/, or cmnd/<board>/<not POWER>.
    Unknown,
};

// A topic taken apart.
struct TTopic {
    TTopicKind Kind = TTopicKind::None;
    std::string Bridge;
    // The level after the bridge's (the relaydesk style's Status and Boards
    // included: a board may be named "status"), or after cmnd/, stat/, tele/.
    std::string Board;
    // State, Set, Pulse: the relay; 0 when its level is no relay number.
    int Relay = 0;
    // The relay's level as written ("01"; Tasmota's text after POWER).
    std::string RelayLevel;
};

// The topics of one bridge in its style. A bridge (or board) of kAnyLevel
// makes the subscription pattern for every bridge (or board).
class TTopics {
public:
    TTopics(TTopicStyle style, std::string root, std::string bridge,
            std::string discoveryPrefix = kDefaultDiscoveryPrefix);

    std::string Status() const;                                   // <root>/<bridge>/status
    std::string Boards() const;                                   // <root>/<bridge>/boards
    std::string Availability(const std::string& board) const;     // .../availability, tele/<board>/LWT
    std::string State(const std::string& board, int relay) const; // .../relay/<n>, stat/<board>/POWER<n>
    std::string Result(const std::string& board) const;           // .../result, stat/<board>/RESULT
    std::string Command(const std::string& board,
                        int relay) const;                         // .../relay/<n>/set, cmnd/<board>/POWER<n>
    std::string Pulse(const std::string& board, int relay) const; // .../relay/<n>/pulse
    std::string All(const std::string& board) const;              // .../all/set, cmnd/<board>/POWER0
    std::string StateQuery(const std::string& board) const;       // cmnd/<board>/STATE
    // Subscription patterns of a board (kAnyLevel: every board).
    std::string StatePattern(const std::string& board) const; // .../relay/+, stat/<board>/+
    std::string SetPattern(const std::string& board) const;   // .../relay/+/set, cmnd/<board>/+
    std::string PulsePattern(const std::string& board) const; // .../relay/+/pulse
    std::string AllPattern(const std::string& board) const;   // .../all/set
    // Home Assistant's announcement that it started, and where a board's
    // discovery goes: <prefix>/status, <prefix>/device/<bridge>/<unique>/config.
    std::string DiscoveryStatus() const;
    std::string DiscoveryConfig(const std::string& unique) const;
    // The key of a Tasmota-style result, the command level it answers:
    // "POWER<n>".
    static std::string PowerLevel(int relay);

    std::string Online() const; // a board's availability: "online", "Online"
    std::string Offline() const;
    std::string Base() const { return FBase; } // <root>/<bridge>

    // The topic taken apart; Kind None when it is not this bridge's (a
    // bridge of kAnyLevel: any bridge's under the root).
    TTopic Parse(std::string_view topic) const;

    TTopicStyle Style;

private:
    std::string FRoot;
    std::string FBridge;
    std::string FBase;
    std::string FDiscoveryPrefix;
};
