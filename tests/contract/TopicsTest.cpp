/*
 * Holds the topic builders, the topic parser and the payload readers to literal text. The topic
 * tests are tables: a TTopics object builds or parses a topic, Shown turns the parsed TTopic into
 * one line of text, and that line is compared with the row's. The four constant TTopics objects
 * differ in style, root or bridge, and the tests share them without changing them. The later tests
 * feed the free functions that read relay numbers, pulse lengths, states and power words, where
 * text that does not fit gives an empty optional or Invalid.
 */
#include "Topics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// The topics between relaydesk-mqtt and its clients, as the wire has them:
// each literal topic here is what another client on the broker publishes or
// subscribes to, so a change to the builders shows as a change of the wire.

namespace {

// The fourth argument is left out here, and the discovery topics expected of this object begin
// with homeassistant.
const TTopics kRelaydesk(TTopicStyle::Relaydesk, "relaydesk", "lab");
// The root has two levels, so the parser has to match it whole: in site/relays/rack-1/status the
// bridge is rack-1, not relays. The fourth argument heads the discovery topics, as in ha/status.
const TTopics kDeepRoot(TTopicStyle::Relaydesk, "site/relays", "rack-1", "ha");
// Root and bridge are the same as kRelaydesk's, so whatever the two objects build or parse
// differently comes from the style alone.
const TTopics kTasmota(TTopicStyle::Tasmota, "relaydesk", "lab");
// relayctl's list: every bridge under the root.
const TTopics kFleet(TTopicStyle::Relaydesk, "relaydesk", kAnyLevel);

// Gives the kind as text, so that a failed comparison prints a name instead of a bare enum value.
// A kind added to TTopicKind needs a case here too, or its topics show as a question mark.
const char* KindName(TTopicKind kind)
{
    // Without a default label, a compiler that warns about unhandled enumerators can point at a
    // missing case.
    switch (kind) {
    case TTopicKind::None:
        return "None";
    case TTopicKind::Status:
        return "Status";
    case TTopicKind::Boards:
        return "Boards";
    case TTopicKind::Availability:
        return "Availability";
    case TTopicKind::State:
        return "State";
    case TTopicKind::Result:
        return "Result";
    case TTopicKind::Set:
        return "Set";
    case TTopicKind::Pulse:
        return "Pulse";
    case TTopicKind::All:
        return "All";
    case TTopicKind::StateQuery:
        return "StateQuery";
    case TTopicKind::Unknown:
        return "Unknown";
    }
    return "?";
}

// "Set lab/b1 relay 7", for comparing what a topic was taken apart into.
std::string Shown(const TTopic& topic)
{
    // The slash is written even when a side is empty, which keeps bridge and board apart: a
    // Tasmota board topic carries no bridge and shows as /s-T1, and a topic that is not the
    // object's shows as None /.
    std::string shown = std::string(KindName(topic.Kind)) + ' ' + topic.Bridge + '/' + topic.Board;
    // The relay part appears when either field is set. A refused level keeps its text beside relay
    // 0, so 01 shows as relay 0 '01', while a bare POWER command shows as relay 1 ''. With relay 0
    // and an empty level, as for relay//set, nothing is added.
    if (topic.Relay != 0 || !topic.RelayLevel.empty())
        shown += " relay " + std::to_string(topic.Relay) + " '" + topic.RelayLevel + "'";
    return shown;
}

} // namespace

// Goes both ways with one object: the built topic must equal the wire text, and parsing it must
// give back the kind, bridge, board and relay. For example, kTasmota.Command("s-T1", 16) builds
// cmnd/s-T1/POWER16, which parses to Set with an empty bridge, board s-T1 and relay 16.
TEST(Topics, EveryTopicBuiltIsTakenApartIntoWhatBuiltIt)
{
    const struct {
        const TTopics& Topics;
        // A function rather than a finished string, so that the loop can run it on the row's own
        // object. The kFleet rows ignore that argument: kFleet would build a + in place of the
        // bridge, so a concrete topic comes from another object and kFleet only parses it.
        std::function<std::string(const TTopics&)> Build;
        const char* Wire;
        const char* Parsed;
    } cases[] = {
        // The relaydesk style: everything under <root>/<bridge>.
        {kRelaydesk, [](const TTopics& t) { return t.Status(); }, "relaydesk/lab/status",
         "Status lab/status"},
        {kRelaydesk, [](const TTopics& t) { return t.Boards(); }, "relaydesk/lab/boards",
         "Boards lab/boards"},
        {kRelaydesk, [](const TTopics& t) { return t.Availability("b1"); }, "relaydesk/lab/b1/availability",
         "Availability lab/b1"},
        {kRelaydesk, [](const TTopics& t) { return t.State("b1", 1); }, "relaydesk/lab/b1/relay/1",
         "State lab/b1 relay 1 '1'"},
        {kRelaydesk, [](const TTopics& t) { return t.State("b1", 16); }, "relaydesk/lab/b1/relay/16",
         "State lab/b1 relay 16 '16'"},
        {kRelaydesk, [](const TTopics& t) { return t.Result("b1"); }, "relaydesk/lab/b1/result",
         "Result lab/b1"},
        {kRelaydesk, [](const TTopics& t) { return t.Command("b1", 7); }, "relaydesk/lab/b1/relay/7/set",
         "Set lab/b1 relay 7 '7'"},
        {kRelaydesk, [](const TTopics& t) { return t.Pulse("b1", 10); }, "relaydesk/lab/b1/relay/10/pulse",
         "Pulse lab/b1 relay 10 '10'"},
        {kRelaydesk, [](const TTopics& t) { return t.All("b1"); }, "relaydesk/lab/b1/all/set", "All lab/b1"},
        // A board may be named like a topic of the bridge's own.
        {kRelaydesk, [](const TTopics& t) { return t.Command("status", 2); },
         "relaydesk/lab/status/relay/2/set", "Set lab/status relay 2 '2'"},
        {kRelaydesk, [](const TTopics& t) { return t.Availability("boards"); },
         "relaydesk/lab/boards/availability", "Availability lab/boards"},
        // A root of several levels.
        {kDeepRoot, [](const TTopics& t) { return t.Status(); }, "site/relays/rack-1/status",
         "Status rack-1/status"},
        {kDeepRoot, [](const TTopics& t) { return t.Command("p-1-1", 3); },
         "site/relays/rack-1/p-1-1/relay/3/set", "Set rack-1/p-1-1 relay 3 '3'"},
        {kDeepRoot, [](const TTopics& t) { return t.All("p-1-1"); }, "site/relays/rack-1/p-1-1/all/set",
         "All rack-1/p-1-1"},
        // The Tasmota style: the boards' topics as the devices have them,
        // the bridge's status and list under the root.
        {kTasmota, [](const TTopics& t) { return t.Status(); }, "relaydesk/lab/status", "Status lab/status"},
        {kTasmota, [](const TTopics& t) { return t.Boards(); }, "relaydesk/lab/boards", "Boards lab/boards"},
        {kTasmota, [](const TTopics& t) { return t.Availability("s-T1"); }, "tele/s-T1/LWT",
         "Availability /s-T1"},
        {kTasmota, [](const TTopics& t) { return t.State("s-T1", 3); }, "stat/s-T1/POWER3",
         "State /s-T1 relay 3 '3'"},
        {kTasmota, [](const TTopics& t) { return t.Result("s-T1"); }, "stat/s-T1/RESULT", "Result /s-T1"},
        {kTasmota, [](const TTopics& t) { return t.Command("s-T1", 16); }, "cmnd/s-T1/POWER16",
         "Set /s-T1 relay 16 '16'"},
        // Every relay at once, and the whole state, as the devices take them.
        {kTasmota, [](const TTopics& t) { return t.All("s-T1"); }, "cmnd/s-T1/POWER0",
         "All /s-T1 relay 0 '0'"},
        {kTasmota, [](const TTopics& t) { return t.StateQuery("s-T1"); }, "cmnd/s-T1/STATE",
         "StateQuery /s-T1"},
        // Every bridge's, as relayctl's list reads them.
        {kFleet, [](const TTopics&) { return kRelaydesk.Status(); }, "relaydesk/lab/status",
         "Status lab/status"},
        {kFleet, [](const TTopics&) { return kDeepRoot.Status(); }, "site/relays/rack-1/status", "None /"},
        {kFleet, [](const TTopics&) { return kRelaydesk.Availability("s-A"); },
         "relaydesk/lab/s-A/availability", "Availability lab/s-A"},
    };
    for (const auto& c : cases) {
        const std::string topic = c.Build(c.Topics);
        SCOPED_TRACE(topic);
        // EXPECT rather than ASSERT lets the parse below and the remaining rows still run after a
        // mismatch.
        EXPECT_EQ(topic, c.Wire);
        // kFleet takes the bridge name from the topic, hence lab for relaydesk/lab/status, but its
        // root must still match: site/relays/rack-1/status gives None.
        EXPECT_EQ(Shown(c.Topics.Parse(topic)), c.Parsed);
    }
}

// An MQTT + stands for exactly one whole level. So relaydesk/lab/+/relay/+ matches the state
// relaydesk/lab/b1/relay/1 but not the command one level below it. In the Tasmota style the relay
// number is only part of a level, and POWER+ is no valid filter; the pattern cmnd/s-T1/+ therefore
// also brings STATE and other commands, which Parse tells apart.
TEST(Topics, SubscriptionsAndDiscoveryAreTheWiresPatterns)
{
    const struct {
        std::string Built;
        const char* Wire;
    } cases[] = {
        {kRelaydesk.SetPattern(kAnyLevel), "relaydesk/lab/+/relay/+/set"},
        {kRelaydesk.PulsePattern(kAnyLevel), "relaydesk/lab/+/relay/+/pulse"},
        {kRelaydesk.AllPattern(kAnyLevel), "relaydesk/lab/+/all/set"},
        {kRelaydesk.Availability(kAnyLevel), "relaydesk/lab/+/availability"},
        {kRelaydesk.StatePattern(kAnyLevel), "relaydesk/lab/+/relay/+"},
        {kRelaydesk.StatePattern("b1"), "relaydesk/lab/b1/relay/+"},
        {kTasmota.SetPattern("s-T1"), "cmnd/s-T1/+"},
        {kTasmota.StatePattern("s-T1"), "stat/s-T1/+"},
        {kFleet.Status(), "relaydesk/+/status"},
        {kFleet.Boards(), "relaydesk/+/boards"},
        {kFleet.Availability(kAnyLevel), "relaydesk/+/+/availability"},
        {kRelaydesk.DiscoveryStatus(), "homeassistant/status"},
        {kDeepRoot.DiscoveryStatus(), "ha/status"},
        {kRelaydesk.DiscoveryConfig("relaydesk_lab_b1"), "homeassistant/device/lab/relaydesk_lab_b1/config"},
        {kRelaydesk.Online() + ' ' + kRelaydesk.Offline(), "online offline"},
        {kTasmota.Online() + ' ' + kTasmota.Offline(), "Online Offline"},
        {TTopics::PowerLevel(2), "POWER2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Built, c.Wire);
}

// What is not a command (or state) of the bridge: another bridge's, levels
// too many or too few, and relay levels that are not the one way a relay
// number is written, which a command names in its result.
TEST(Topics, WhatIsRefused)
{
    // Three hundred digits fit no standard integer type, so the number has to be refused rather
    // than overflow, with its whole text still kept as the relay level.
    const std::string longNumber(300, '1');
    const struct {
        const TTopics& Topics;
        std::string Topic;
        // Three outcomes are told apart. None means the topic is not one of this object's at all.
        // Unknown means it has a board level, perhaps an empty one, but no known shape after it. A
        // Set, Pulse or State with relay 0 and some text means only the number is bad. For Tasmota
        // commands, POWER0 is every relay, POWER00 a bad number, and POWER alone relay 1.
        std::string Parsed;
    } cases[] = {
        {kRelaydesk, "other/lab/b1/relay/1/set", "None /"},
        {kRelaydesk, "relaydeskx/lab/b1/relay/1/set", "None /"},
        {kRelaydesk, "relaydesk/other/b1/relay/1/set", "None /"},
        {kRelaydesk, "relaydesk/lab", "None /"},
        {kRelaydesk, "relaydesk", "None /"},
        {kRelaydesk, "", "None /"},
        {kRelaydesk, "/relaydesk/lab/b1/relay/1/set", "None /"},
        {kDeepRoot, "site/rack-1/p-1-1/relay/3/set", "None /"},
        {kRelaydesk, "relaydesk/lab/b1/relay/1/set/x", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/relay/1/toggle", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/all/set/x", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/all", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/relay", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/availability/x", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1", "Unknown lab/b1"},
        {kRelaydesk, "relaydesk/lab/status/x", "Unknown lab/status"},
        {kRelaydesk, "relaydesk/lab/", "Unknown lab/"},
        {kRelaydesk, "relaydesk/lab/b1/relay/0/set", "Set lab/b1 relay 0 '0'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/01/set", "Set lab/b1 relay 0 '01'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/+1/set", "Set lab/b1 relay 0 '+1'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/-1/set", "Set lab/b1 relay 0 '-1'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/17/set", "Set lab/b1 relay 0 '17'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/ 1/set", "Set lab/b1 relay 0 ' 1'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/1 /set", "Set lab/b1 relay 0 '1 '"},
        {kRelaydesk, "relaydesk/lab/b1/relay//set", "Set lab/b1"},
        {kRelaydesk, "relaydesk/lab/b1/relay/1a/pulse", "Pulse lab/b1 relay 0 '1a'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/" + longNumber + "/set",
         "Set lab/b1 relay 0 '" + longNumber + "'"},
        {kRelaydesk, "relaydesk/lab/b1/relay/01", "State lab/b1 relay 0 '01'"},
        // The Tasmota style: three levels, POWER<n> in either case in a
        // command; its states are the bridge's own, written one way.
        {kTasmota, "cmnd/s-T1/POWER01", "Set /s-T1 relay 0 '01'"},
        {kTasmota, "cmnd/s-T1/power0", "All /s-T1 relay 0 '0'"},
        {kTasmota, "cmnd/s-T1/POWER00", "Set /s-T1 relay 0 '00'"},
        {kTasmota, "cmnd/s-T1/State", "StateQuery /s-T1"},
        {kTasmota, "cmnd/s-T1/STATE1", "Unknown /s-T1"},
        {kTasmota, "cmnd/s-T1/POWER17", "Set /s-T1 relay 0 '17'"},
        {kTasmota, "cmnd/s-T1/POWER+1", "Set /s-T1 relay 0 '+1'"},
        {kTasmota, "cmnd/s-T1/POWER 1", "Set /s-T1 relay 0 ' 1'"},
        {kTasmota, "cmnd/s-T1/power2", "Set /s-T1 relay 2 '2'"},
        {kTasmota, "cmnd/s-T1/POWER", "Set /s-T1 relay 1 ''"},
        {kTasmota, "cmnd/s-T1/STATUS", "Unknown /s-T1"},
        {kTasmota, "cmnd/s-T1/POWER1/x", "None /"},
        {kTasmota, "cmnd/s-T1", "None /"},
        {kTasmota, "stat/s-T1/power1", "None /"},
        {kTasmota, "stat/s-T1/POWER", "State /s-T1"},
        {kTasmota, "tele/s-T1/STATE", "None /"},
        {kTasmota, "relaydesk/lab/s-T1/relay/1/set", "None /"},
        {kTasmota, "relaydesk/lab/s-T1/availability", "None /"},
    };
    for (const auto& c : cases) {
        // Cuts the topic with the 300-digit number, 327 characters long, to 80 in the trace;
        // shorter topics pass whole, as substr stops at the end of the string.
        SCOPED_TRACE(c.Topic.substr(0, 80));
        EXPECT_EQ(Shown(c.Topics.Parse(c.Topic)), c.Parsed);
    }
}

// Accepted are plain decimal digits from 1 to the count, with no sign, leading zero, blank or line
// end. Were 01 accepted as well, relay 1 could be reached through two different topics.
TEST(Topics, ARelayNumberIsWrittenOneWay)
{
    // The last two rows are about overflow. 4294967297 cut to 32 bits would be 1, a valid relay,
    // so it must be judged by its full value; the 1 with 40 zeros is too long even for 64 bits.
    const struct {
        std::string Text;
        // The highest relay number the row allows: 9 is read with a count of 16 and refused with
        // 8.
        int Count;
        std::optional<int> Relay;
    } cases[] = {
        {"1", 16, 1},
        {"9", 16, 9},
        {"10", 16, 10},
        {"16", 16, 16},
        {"8", 8, 8},
        {"9", 8, std::nullopt},
        {"17", 16, std::nullopt},
        {"0", 16, std::nullopt},
        {"00", 16, std::nullopt},
        {"01", 16, std::nullopt},
        {"+1", 16, std::nullopt},
        {"-1", 16, std::nullopt},
        {" 1", 16, std::nullopt},
        {"1 ", 16, std::nullopt},
        {"1\n", 16, std::nullopt},
        {"", 16, std::nullopt},
        {"1a", 16, std::nullopt},
        {"a", 16, std::nullopt},
        {"1.0", 16, std::nullopt},
        {"0x1", 16, std::nullopt},
        {"\xef\xbc\x91", 16, std::nullopt}, // a full-width digit one
        {std::string(1, '1') + std::string(40, '0'), 16, std::nullopt},
        {"4294967297", 16, std::nullopt}, // 2^32 + 1
    };
    for (const auto& c : cases) {
        // The quotes make blanks and the empty text visible in a failure, and the count tells the
        // two rows for 9 apart.
        SCOPED_TRACE("'" + c.Text + "' of " + std::to_string(c.Count));
        EXPECT_EQ(RelayNumber(c.Text, c.Count), c.Relay);
    }
}

// The upper bound is 24 * 60 * 60 * 1000 = 86400000 ms and is itself accepted; one more is
// refused. The lower bound is 1, so 0 gives no value.
TEST(Topics, APulseIsANumberOfMillisecondsUpToADay)
{
    EXPECT_EQ(PulsePayload(1500), "1500");
    const struct {
        const char* Word;
        // Empty means refused. Accepted values fit a 32-bit long, while the row of twenty nines
        // exceeds 64 bits and must end in a refusal, not in a wrapped number.
        std::optional<long> Ms;
    } cases[] = {
        {"1", 1},
        {"1500", 1500},
        {"86400000", 86'400'000},
        {"86400001", std::nullopt},
        {"0", std::nullopt},
        {"0500", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"5S", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        EXPECT_EQ(PulseMs(c.Word), c.Ms);
    }
}

// Two readers of different strictness get the same payload. PayloadWord trims blanks and line ends
// on both sides and upper-cases the rest, while StateOfPayload takes only the exact ON and OFF:
// for "on" the word is ON, but there is no state.
TEST(Topics, PayloadWords)
{
    // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(StateWord(true), "ON");
    EXPECT_STREQ(StateWord(false), "OFF");
    const struct {
        const char* Payload;
        const char* Word;
        std::optional<bool> State;
    } cases[] = {
        {"ON", "ON", true},
        {"OFF", "OFF", false},
        {"on", "ON", std::nullopt},
        {" Off\r\n", "OFF", std::nullopt},
        {"toggle", "TOGGLE", std::nullopt},
        {"\t500\n", "500", std::nullopt},
        {"online", "ONLINE", std::nullopt},
        {"", "", std::nullopt},
        {" \t\r\n", "", std::nullopt},
        {"O N", "O N", std::nullopt},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9", std::nullopt}, // only ASCII letters change case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Payload);
        // Only the ends are trimmed: a blank inside stays, so "O N" does not turn into ON.
        EXPECT_EQ(PayloadWord(c.Payload), c.Word);
        // A state the bridge published is read as it was written.
        EXPECT_EQ(StateOfPayload(c.Payload), c.State);
    }
}

// Tasmota's words for a POWER command, as its documentation gives them: in
// any case, with or without the blanks around them.
TEST(Topics, TasmotasPowerVocabulary)
{
    const struct {
        const char* Payload;
        // An empty or blank payload is a Query, just like a question mark, and not Invalid. Digits
        // are matched as text, not by value: 1 is On, but 01 is Invalid.
        TPowerAsk Ask;
    } cases[] = {
        {"", TPowerAsk::Query},      {" \r\n", TPowerAsk::Query},   {"?", TPowerAsk::Query},
        {"0", TPowerAsk::Off},       {"off", TPowerAsk::Off},       {"OFF", TPowerAsk::Off},
        {"false", TPowerAsk::Off},   {"False", TPowerAsk::Off},     {"1", TPowerAsk::On},
        {"on", TPowerAsk::On},       {"On\n", TPowerAsk::On},       {"TRUE", TPowerAsk::On},
        {"2", TPowerAsk::Toggle},    {"toggle", TPowerAsk::Toggle}, {"ToGgLe", TPowerAsk::Toggle},
        {"3", TPowerAsk::Invalid},   {"blink", TPowerAsk::Invalid}, {"01", TPowerAsk::Invalid},
        {"o n", TPowerAsk::Invalid}, {"yes", TPowerAsk::Invalid},   {"-1", TPowerAsk::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Payload);
        EXPECT_EQ(PowerAskOf(c.Payload), c.Ask);
    }
}

// Tasmota's PowerOnState values that mean something for a board: 0, 1, 3.
TEST(Topics, PowerOnStates)
{
    const struct {
        const char* Text;
        // Empty for anything but the three states. Numbers are matched as written, so 03 is
        // refused although 3 is Saved. Off and on are also taken as words, but "saved" is not:
        // that state is reached only by its number.
        std::optional<TPowerOnState> State;
    } cases[] = {
        {"0", TPowerOnState::Off}, {"off", TPowerOnState::Off}, {"1", TPowerOnState::On},
        {"ON", TPowerOnState::On}, {"3", TPowerOnState::Saved}, {"2", std::nullopt},
        {"4", std::nullopt},       {"5", std::nullopt},         {"", std::nullopt},
        {"03", std::nullopt},      {"saved", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(PowerOnStateOf(c.Text), c.State);
    }
}
