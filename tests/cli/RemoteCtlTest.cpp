/*
 * Runs relayctl in process against an in-memory MQTT broker and checks its exit code, its output
 * and the commands it publishes. The fixture's environment gives each run a new fake link onto one
 * shared broker record. Subscribing queues the matching retained messages, publishing records the
 * command and queues the bridge's answer, and waiting feeds the queue to relayctl until its
 * condition holds or the queue is dry. A test therefore sets up the retained topics, the answer or
 * the busy source before it starts a run. The broker record lives through all runs of a test,
 * while the captured output is cleared before each run. The last test exercises the JSON parser by
 * itself.
 */
#include "FakeHidApi.h"
#include "JsonValue.h"
#include "RelayCtl.h"
#include "RemoteBoard.h"
#include "SentTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// relayctl --broker against a broker double: what is retained, and what the
// bridge answers to each command, are the test's. A wait ends as soon as
// nothing more is to come, as if its time had run out.

namespace {

using TArgs = std::vector<std::string>;
using TPublished = std::vector<std::pair<std::string, std::string>>;

// Ends in a slash so that suffixes can be appended as they are. BridgeAnswer also cuts this many
// characters (17) off a topic, so the topics it is given must start with it.
const std::string kBase = "relaydesk/lab/b1/";

// Walks pattern and topic side by side, with '+' standing for one level and '#' for the rest. For
// example "relaydesk/+/status" matches "relaydesk/lab/status", but "relay/+" does not match
// "relay/3/x": the '+' stops at the slash and the pattern ends with "/x" left over.
bool TopicMatches(const std::string& pattern, const std::string& topic)
{
    std::size_t p = 0;
    std::size_t t = 0;
    while (p < pattern.size()) {
        if (pattern[p] == '#')
            return true;
        if (pattern[p] == '+') {
            // Stops on the slash without consuming it, because the pattern's next character has to
            // match that slash. An empty level matches too, since the loop may run zero times.
            while (t < topic.size() && topic[t] != '/')
                ++t;
            ++p;
            continue;
        }
        if (t >= topic.size() || pattern[p] != topic[t])
            return false;
        ++p;
        ++t;
    }
    // The pattern is used up here, so any topic text left over means it matched just a prefix.
    return t == topic.size();
}

// State that outlives a link: the fixture owns one, and the links made during a test all refer to
// it. What a run leaves here is still there for the next run unless the test resets it.
struct TFakeBroker {
    // Sorted by topic, which fixes the order Subscribe hands them over:
    // "relaydesk/lab/b1/availability" comes before "relaydesk/lab/boards", and that before
    // "relaydesk/lab/status".
    std::map<std::string, std::string> Retained;
    // The messages the bridge sends after a command.
    std::function<std::vector<TLinkMessage>(const std::string& topic, const std::string& payload)> Answer;
    // Topic and payload in the order sent. It grows across runs, so tests that compare it per case
    // clear it first.
    TPublished Published;
    // Empty means that connecting succeeds.
    std::string ConnectError;
    // The patterns of the latest Subscribe call, which replaces the earlier ones.
    std::vector<std::string> Patterns;
    TLinkSettings Settings;
    // The link's clock, which only the double moves on.
    TLinkClock::time_point Clock;
    // A busy broker: the nth message it hands over after the ones queued,
    // one every kBusyEvery on Clock, until a wait's deadline. Unset: a wait
    // ends once the queue is empty.
    std::function<TLinkMessage(int n)> Busy;
    // The n for the next call of Busy. A test that counts handed-over messages has to set it back
    // to 0 for each case.
    int BusySent = 0;
    // Whether a wait ended on its deadline.
    bool TimedOut = false;
};

// The clock moves by this much before each busy message, so a wait of 60 seconds would be 500
// steps.
constexpr std::chrono::milliseconds kBusyEvery{120};

// The link relayctl gets in place of a real connection. Its queue is its own, so messages a run
// did not read vanish with the link, but the broker is held by reference and must outlive it.
class TFakeLink final : public TBrokerLink {
public:
    explicit TFakeLink(TFakeBroker& broker)
        : FBroker(broker)
    {
    }

    bool Connect(TLinkClock::time_point, std::string& error) override
    {
        // Assigning even the empty text clears whatever the caller's error string held before.
        error = FBroker.ConnectError;
        return error.empty();
    }

    // Queues the retained messages and delivers none of them: they reach relayctl in its next
    // WaitUntil.
    bool Subscribe(const std::vector<std::string>& patterns, TLinkClock::time_point, std::string&) override
    {
        FBroker.Patterns = patterns;
        for (const auto& [topic, payload] : FBroker.Retained) {
            // The inner loop stops at the first pattern that fits, so a topic covered by two
            // patterns is queued once. The true marks the message as retained, which is how
            // relayctl can tell it from an echo.
            for (const std::string& pattern : patterns) {
                if (TopicMatches(pattern, topic)) {
                    FQueue.push_back({topic, payload, true});
                    break;
                }
            }
        }
        return true;
    }

    // Records the command before asking for the answer, so an answer or an interrupt check that
    // looks at Published already sees it. The echoes are queued and wait for the next WaitUntil,
    // so they cannot arrive in the middle of a publish.
    bool Publish(const std::string& topic, const std::string& payload, std::string&) override
    {
        FBroker.Published.emplace_back(topic, payload);
        if (FBroker.Answer) {
            for (const TLinkMessage& message : FBroker.Answer(topic, payload))
                FQueue.push_back(message);
        }
        return true;
    }

    // Delivers queued messages one at a time and tests the conditions before each. Messages behind
    // the one that satisfied the caller stay queued for the next wait. It returns true for done,
    // for stopped and for time run out alike, so the caller has to tell these apart from its own
    // state.
    bool WaitUntil(TLinkClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::string&) override
    {
        for (;;) {
            // Either function may be empty, and calling an empty std::function throws, hence the
            // tests before the calls.
            if ((done && done()) || (stop && stop()))
                return true;
            if (FQueue.empty()) {
                // Without a busy source nothing can fill the queue any more, so the wait ends at
                // once and the deadline is not looked at.
                if (!FBroker.Busy)
                    return true;
                // The clock moves before the comparison, so a step that lands exactly on the
                // deadline counts as timed out and hands over no message.
                FBroker.Clock += kBusyEvery;
                if (FBroker.Clock >= deadline) {
                    FBroker.TimedOut = true;
                    return true;
                }
                FQueue.push_back(FBroker.Busy(FBroker.BusySent++));
            }
            // Copied because the pop destroys the front element, and popped before the handler
            // runs so that the queue is already up to date if the handler publishes and thereby
            // appends to it.
            const TLinkMessage message = FQueue.front();
            FQueue.pop_front();
            if (OnMessage)
                OnMessage(message);
        }
    }

    void Close() override {}
    int ProtocolVersion() const override { return 5; }

private:
    TFakeBroker& FBroker;
    std::deque<TLinkMessage> FQueue;
};

// What the bridge does: the state of every relay a command wrote, published
// now (not retained).
std::vector<TLinkMessage> BridgeAnswer(const std::string& topic, const std::string& sentPayload)
{
    // The word without the sent time the command may carry.
    std::string payload = ReadSentTime(sentPayload).Payload;
    // Cuts trailing blanks so that the echoed state is exactly the word, for example "ON". With an
    // empty word find_last_not_of gives npos, npos + 1 wraps to 0, and the erase does nothing.
    payload.erase(payload.find_last_not_of(' ') + 1);
    std::vector<TLinkMessage> echoes;
    const std::string rest = topic.substr(kBase.size());
    // Has to be tested before the "/set" ending below, which this topic has as well. It echoes
    // sixteen relays whatever count the retained board list gives.
    if (rest == "all/set") {
        for (int relay = 1; relay <= 16; ++relay)
            echoes.push_back({kBase + "relay/" + std::to_string(relay), payload, false});
    } else if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, "/set") == 0) {
        // The state topic is the command topic without its ending: ".../relay/3/set" gives
        // ".../relay/3". The size test in the condition comes first because size() - 4 would wrap
        // around on a shorter text.
        echoes.push_back({topic.substr(0, topic.size() - 4), payload, false});
    } else if (rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/pulse") == 0) {
        // A pulse's payload is a duration and not a state, so the echo is made up here: on, then
        // off, both at once without waiting for the duration.
        const std::string state = topic.substr(0, topic.size() - 6);
        echoes.push_back({state, "ON", false});
        echoes.push_back({state, "OFF", false});
    }
    // A topic of no known form gets no echoes, which relayctl sees as a command left unanswered.
    return echoes;
}

std::string Result(const std::string& topic, const std::string& payload, const std::string& error)
{
    return "{\"topic\": \"" + topic + "\", \"payload\": \"" + payload + "\", \"ok\": false, \"error\": \""
           + error + "\"}";
}

class RemoteCtlTest : public testing::Test {
protected:
    // Sets up the good case that tests then change: bridge lab online, and its board b1 present
    // and available with sixteen relays. This list does not mention sent_time, so commands go out
    // as plain words.
    RemoteCtlTest()
    {
        Broker.Retained = {{"relaydesk/lab/status", "online"},
                           {"relaydesk/lab/boards", R"([{"id": "b1", "present": true, "relays": 16}])"},
                           {kBase + "availability", "online"}};
        // Every relay is retained as ON, so "set 1 on" finds the wanted state there already. A run
        // that took a retained state for an echo would wrongly succeed without any answer.
        for (int relay = 1; relay <= 16; ++relay)
            Broker.Retained[kBase + "relay/" + std::to_string(relay)] = "ON";
        Broker.Answer = BridgeAnswer;
        // Returns at once, so pauses asked for through the environment, such as those between
        // chase steps, cost the tests no time.
        Env.Sleep = [](std::chrono::milliseconds) {};
        // The same clock that WaitUntil moves and compares with the deadline. With a real clock
        // here the busy waits would not add up.
        Env.Now = [this] { return Broker.Clock; };
        Env.Interrupted = [this] {
            return Stop
                   || (StopAfterPublishes > 0
                       && static_cast<int>(Broker.Published.size()) >= StopAfterPublishes);
        };
        // Keeps the settings before any connection is tried, so a test can check how the command
        // line was read. Each call makes a link with an empty queue.
        Env.MakeBrokerLink = [this](const TLinkSettings& settings) {
            Broker.Settings = settings;
            return std::make_unique<TFakeLink>(Broker);
        };
    }

    int Run(TArgs args)
    {
        // Puts the broker option in front of the caller's arguments. OnBoard has put its --board
        // there before, so a board command starts with --broker, then --board, then the test's own
        // words.
        args.insert(args.begin(), {"--broker", "mqtt://localhost"});
        // Out and Err hold the text of the latest run alone, which lets tests compare them for
        // equality after several runs.
        Out.str("");
        Err.str("");
        return RunRelayCtl(args, Hid, Out, Err, Env);
    }

    int OnBoard(TArgs args)
    {
        args.insert(args.begin(), {"--board", "lab/b1"});
        return Run(args);
    }

    TFakeBroker Broker;
    TCtlEnvironment Env;
    TFakeHidApi Hid;
    std::ostringstream Out;
    std::ostringstream Err;
    bool Stop = false;
    int StopAfterPublishes = 0;
};

} // namespace

TEST_F(RemoteCtlTest, CommandsArePublishedAndDoneWithTheirEcho)
{
    std::vector<std::pair<std::string, std::string>> all;
    for (int relay = 1; relay <= 16; ++relay)
        all.emplace_back(kBase + "relay/" + std::to_string(relay) + "/set", "OFF");
    // Each case lists the exact messages in order. Pairs go out as given, 16 before 2, "all off"
    // is one message and not sixteen, and a pulse length is sent in milliseconds: 1.5s becomes
    // 1500.
    const struct {
        TArgs Args;
        TPublished Published;
    } cases[] = {
        {{"set", "1", "on"}, {{kBase + "relay/1/set", "ON"}}},
        {{"set", "16", "off", "2", "on"}, {{kBase + "relay/16/set", "OFF"}, {kBase + "relay/2/set", "ON"}}},
        {{"all", "off"}, {{kBase + "all/set", "OFF"}}},
        {{"pulse", "5", "1.5s"}, {{kBase + "relay/5/pulse", "1500"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.front());
        Broker.Published.clear();
        EXPECT_EQ(OnBoard(c.Args), kExitOk) << Err.str();
        EXPECT_EQ(Broker.Published, c.Published);
        EXPECT_EQ(Err.str(), "");
    }
    // The board's topics only, and nothing of this machine's HID library.
    EXPECT_EQ(Broker.Patterns,
              (std::vector<std::string>{"relaydesk/lab/status", "relaydesk/lab/boards",
                                        kBase + "availability", kBase + "relay/+", kBase + "result"}));
    EXPECT_TRUE(Hid.Calls.empty());
    EXPECT_EQ(Broker.Settings.Url.Host, "localhost");
    // rfind from position 0 can match at the start only, so this is a prefix test. What follows
    // the prefix is left open.
    EXPECT_EQ(Broker.Settings.ClientId.rfind("relayctl-", 0), 0u);
}

TEST_F(RemoteCtlTest, ABridgeThatReadsSentTimesGetsEachCommandsSentTime)
{
    // The sent_time flag in the board's entry is what makes relayctl add the time to its payloads.
    Broker.Retained["relaydesk/lab/boards"] =
        R"([{"id": "b1", "present": true, "relays": 16, "sent_time": true}])";
    std::chrono::system_clock::time_point sent{std::chrono::microseconds(1767225600000001)};
    // Steps a quarter second before returning, so the first command gets .250001 and not .000001.
    // The variable is captured by reference, so the time runs on into the second run, where the
    // pulse gets .750001. The odd last microsecond shows that all six digits are kept.
    Env.SentNow = [&sent] { return sent += std::chrono::microseconds(250000); };
    EXPECT_EQ(OnBoard({"set", "1", "on", "1", "off"}), kExitOk) << Err.str();
    EXPECT_EQ(OnBoard({"pulse", "2", "5ms"}), kExitOk) << Err.str();
    EXPECT_EQ(Broker.Published, (TPublished{{kBase + "relay/1/set", "ON sent=1767225600.250001"},
                                            {kBase + "relay/1/set", "OFF sent=1767225600.500001"},
                                            {kBase + "relay/2/pulse", "5 sent=1767225600.750001"}}));
    // The bridge's refusal names the payload as it came, sent time and all.
    Broker.Answer = [](const std::string& topic, const std::string& payload) {
        // Sends back the payload it was given. relayctl has to compare it with the full text it
        // published, sent time included, or it would not know the refusal as its own.
        return std::vector<TLinkMessage>{
            {kBase + "result", Result(topic, payload, "relay 3: a command sent later"), false}};
    };
    EXPECT_EQ(OnBoard({"set", "3", "on"}), kExitWriteFailed);
    EXPECT_NE(Err.str().find("relay 3 on: relay 3: a command sent later"), std::string::npos) << Err.str();
    // A bridge that does not say it reads them gets the plain words (the
    // other tests): it would refuse the payload.
}

// A command is confirmed by a state message that is not retained, for exactly its relay and
// exactly its state word. The fixture's retained ON for relay 3 is delivered in each case, even in
// the one where the bridge sends nothing. Results for other commands and results that cannot be
// parsed are passed over and the wait goes on.
TEST_F(RemoteCtlTest, WhatIsNoEchoOfTheCommand)
{
    const struct {
        const char* What;
        std::vector<TLinkMessage> Answer;
        int Exit;
        // Part of the expected error text; empty means that nothing at all may be written to Err.
        const char* Error;
    } cases[] = {
        {"nothing",
         {},
         kExitUnconfirmed,
         "relay 3 on: no echo from the bridge in time; it was sent and may still be carried out"},
        // The state the broker kept says what the relay was, not that the
        // command was carried out.
        {"a retained state", {{kBase + "relay/3", "ON", true}}, kExitUnconfirmed, "no echo"},
        {"another relay's", {{kBase + "relay/4", "ON", false}}, kExitUnconfirmed, "no echo"},
        {"the other state", {{kBase + "relay/3", "OFF", false}}, kExitUnconfirmed, "no echo"},
        // A relay is written one way in a topic, as the bridge reads it.
        {"relay 03's", {{kBase + "relay/03", "ON", false}}, kExitUnconfirmed, "no echo"},
        {"a state word in lower case", {{kBase + "relay/3", "on", false}}, kExitUnconfirmed, "no echo"},
        {"a deeper topic", {{kBase + "relay/3/x", "ON", false}}, kExitUnconfirmed, "no echo"},
        {"another command's result then the echo",
         {{kBase + "result", Result(kBase + "relay/4/set", "ON", "no"), false},
          {kBase + "relay/3", "ON", false}},
         kExitOk,
         ""},
        {"a result that is no JSON then the echo",
         {{kBase + "result", "{\"topic\":", false}, {kBase + "relay/3", "ON", false}},
         kExitOk,
         ""},
        {"its result",
         {{kBase + "result", Result(kBase + "relay/3/set", "ON", "relay 3: the write failed: EIO"), false}},
         kExitWriteFailed,
         "relay 3 on: relay 3: the write failed: EIO"},
        {"the bridge gone",
         {{"relaydesk/lab/status", "offline", false}},
         kExitUnconfirmed,
         "bridge 'lab' went offline before the echo came; it was sent and may still be carried out"},
        {"the board gone",
         {{kBase + "availability", "offline", false}},
         kExitUnconfirmed,
         "board lab/b1 went offline before the echo came; it was sent and may still be carried out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Broker.Answer = [&c](const std::string&, const std::string&) { return c.Answer; };
        EXPECT_EQ(OnBoard({"set", "3", "on"}), c.Exit);
        if (*c.Error)
            EXPECT_NE(Err.str().find(c.Error), std::string::npos) << Err.str();
        else
            EXPECT_EQ(Err.str(), "");
    }
}

TEST_F(RemoteCtlTest, AllWaitsForEveryRelayInOrderPastOtherClientsStates)
{
    Broker.Answer = [](const std::string& topic, const std::string& payload) {
        std::vector<TLinkMessage> echoes = BridgeAnswer(topic, payload);
        // Puts another client's OFF for relay 9 between the echoes of relays 3 and 4. Relay 9's
        // own ON follows later and must still count.
        echoes.insert(echoes.begin() + 3, {kBase + "relay/9", "OFF", false});
        return echoes;
    };
    EXPECT_EQ(OnBoard({"all", "on"}), kExitOk) << Err.str();
    // Fifteen echoes are not all sixteen.
    Broker.Answer = [](const std::string& topic, const std::string& payload) {
        std::vector<TLinkMessage> echoes = BridgeAnswer(topic, payload);
        // Drops the echo of relay 16, the last one.
        echoes.pop_back();
        return echoes;
    };
    EXPECT_EQ(OnBoard({"all", "on"}), kExitUnconfirmed);
}

TEST_F(RemoteCtlTest, ABridgesReasonIsEscapedOnTheTerminal)
{
    // The doubled backslashes leave JSON escapes in the payload, which parsing turns into a real
    // escape character and a real newline. Printed raw, the sequence ESC [2J would clear the
    // user's screen, so relayctl must write both out as visible text.
    Broker.Answer = [](const std::string&, const std::string&) {
        return std::vector<TLinkMessage>{
            {kBase + "result", Result(kBase + "relay/1/set", "ON", "bad\\u001b[2J\\nline"), false}};
    };
    EXPECT_EQ(OnBoard({"set", "1", "on"}), kExitWriteFailed);
    EXPECT_NE(Err.str().find("bad\\x1b[2J\\nline"), std::string::npos) << Err.str();
    // Looks for the raw character itself, because the visible text could be there in addition to
    // it.
    EXPECT_EQ(Err.str().find('\x1b'), std::string::npos);
}

TEST_F(RemoteCtlTest, ABoardThatIsNotThereGetsNothing)
{
    const struct {
        const char* What;
        // Changes laid over the fixture's topics. Erasing on an empty payload is also how MQTT
        // clears a retained message.
        std::map<std::string, std::string> Changed; // an empty payload: not retained
        const char* Error;
    } cases[] = {
        {"unknown bridge",
         {{"relaydesk/lab/status", ""}, {"relaydesk/lab/boards", ""}},
         "bridge 'lab' is not known on this broker (under 'relaydesk/lab'); nothing was sent"},
        {"bridge offline", {{"relaydesk/lab/status", "offline"}}, "bridge 'lab' is offline"},
        {"no status", {{"relaydesk/lab/status", ""}}, "bridge 'lab' is offline"},
        {"not listed",
         {{"relaydesk/lab/boards", R"([{"id": "b2", "present": true}])"}},
         "no board 'b1' on bridge 'lab' (its boards: b2)"},
        {"empty list", {{"relaydesk/lab/boards", "[]"}}, "(its boards: none)"},
        {"not present",
         {{"relaydesk/lab/boards", R"([{"id": "b1", "present": false}])"}},
         "board lab/b1 is not plugged in"},
        {"no list", {{"relaydesk/lab/boards", ""}}, "has no readable board list"},
        {"list too deep",
         {{"relaydesk/lab/boards", std::string(100, '[') + std::string(100, ']')}},
         "has no readable board list"},
        {"list no array", {{"relaydesk/lab/boards", R"({"id": "b1"})"}}, "has no readable board list"},
        {"offline", {{kBase + "availability", "offline"}}, "board lab/b1 is unavailable (offline)"},
        {"no availability", {{kBase + "availability", ""}}, "board lab/b1 is unavailable (no availability)"},
    };
    // Each case starts again from this copy, otherwise the topics removed for one case would be
    // missing in the next.
    const std::map<std::string, std::string> retained = Broker.Retained;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Broker.Retained = retained;
        for (const auto& [topic, payload] : c.Changed) {
            if (payload.empty())
                Broker.Retained.erase(topic);
            else
                Broker.Retained[topic] = payload;
        }
        Broker.Published.clear();
        // All these cases share one exit code, so the message is what tells them apart. A bridge
        // with neither status nor list is unknown, while one that has a list but no status counts
        // as offline.
        EXPECT_EQ(OnBoard({"set", "1", "on"}), kExitNoBoard);
        EXPECT_NE(Err.str().find(c.Error), std::string::npos) << Err.str();
        EXPECT_TRUE(Broker.Published.empty());
    }
}

TEST_F(RemoteCtlTest, NoBrokerExits1)
{
    Broker.ConnectError = "cannot connect: Connection refused";
    EXPECT_EQ(OnBoard({"--json", "set", "1", "on"}), kExitWriteFailed);
    // The broker's address goes in front on the terminal, while the JSON outcome carries the bare
    // message. With --json the error still goes to Err as well.
    EXPECT_EQ(Err.str(), "relayctl: mqtt://localhost: cannot connect: Connection refused\n");
    const std::optional<TJsonValue> outcome = ParseJson(Out.str());
    ASSERT_TRUE(outcome);
    // Member gives a pointer that is null if the kind is wrong, so a missing field would crash
    // here and not just fail the expectation.
    EXPECT_EQ(outcome->Member("exit_code", TJsonValue::TKind::Number)->Number, 1);
    EXPECT_EQ(outcome->Member("errors", TJsonValue::TKind::Array)->Items.at(0).String,
              "cannot connect: Connection refused");
}

TEST_F(RemoteCtlTest, InterruptedPulseAndChaseSwitchOff)
{
    // The pulse's off echo never comes: Ctrl-C while it is awaited.
    Broker.Answer = [](const std::string& topic, const std::string& payload) {
        std::vector<TLinkMessage> echoes = BridgeAnswer(topic, payload);
        // Only the pulse loses its last echo, the OFF. The "set" that switches the relay off
        // afterwards keeps its echo, and so do the chase commands below.
        if (topic.find("/pulse") != std::string::npos)
            echoes.pop_back();
        return echoes;
    };
    bool pulsed = false;
    // Interrupted while exactly one message has been published, that is from the pulse until the
    // OFF has gone out. It then reads false again, so the wait for the OFF's echo is not cut
    // short.
    Env.Interrupted = [this, &pulsed] {
        pulsed = pulsed || !Broker.Published.empty();
        return pulsed && Broker.Published.size() == 1;
    };
    EXPECT_EQ(OnBoard({"pulse", "2", "60s"}), kExitInterrupted);
    EXPECT_EQ(Broker.Published,
              (TPublished{{kBase + "relay/2/pulse", "60000"}, {kBase + "relay/2/set", "OFF"}}));

    // A chase with a given number of cycles was cut off before its end and exits as interrupted.
    // One without a number runs until it is stopped, so the same interrupt is its normal end.
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted);
        Broker.Published.clear();
        // Stays true from the third command on, so the closing "all off" has to go out although
        // the interrupt still stands. That makes the four commands in the summary: three ON and
        // one OFF.
        Env.Interrupted = [this] { return Broker.Published.size() >= 3; };
        TArgs args = {"chase", "--step", "1"};
        if (counted)
            args.insert(args.end(), {"--cycles", "5"});
        EXPECT_EQ(OnBoard(args), counted ? kExitInterrupted : kExitOk);
        EXPECT_EQ(Broker.Published, (TPublished{{kBase + "relay/1/set", "ON"},
                                                {kBase + "relay/2/set", "ON"},
                                                {kBase + "relay/3/set", "ON"},
                                                {kBase + "all/set", "OFF"}}));
        EXPECT_EQ(Out.str(), "chase: 0 cycles done, 4 commands sent, 0 failed, interrupted\n");
    }
}

TEST_F(RemoteCtlTest, TheFleetsList)
{
    // The bridge is offline while its board's retained availability still says online. The listing
    // must show the board as offline, because nothing keeps that availability up to date.
    Broker.Retained["relaydesk/far/status"] = "offline";
    Broker.Retained["relaydesk/far/boards"] =
        R"([{"id": "s-A", "present": true, "serial": "A\t\u009b1m", "vid": "5131", "pid": "2007", "port": "1-2"}])";
    Broker.Retained["relaydesk/far/s-A/availability"] = "online";
    // Left behind by a board no bridge lists any more, and a bridge with
    // nothing but that.
    Broker.Retained["relaydesk/lab/old/availability"] = "online";
    Broker.Retained["relaydesk/ghost/x/availability"] = "online";
    EXPECT_EQ(Run({"list"}), kExitOk) << Err.str();
    // Sorted by bridge, with tabs between the fields. The tab inside the serial is written as \t
    // so that it does not start a new column, and the control character as its two UTF-8 bytes.
    // Unknown ids leave their field empty but keep the colon.
    EXPECT_EQ(Out.str(), "far\toffline\ts-A\toffline\tpresent\t5131:2007\tA\\t\\xc2\\x9b1m\t1-2\n"
                         "lab\tonline\tb1\tonline\tpresent\t:\t\t\n");
    EXPECT_EQ(Broker.Patterns, (std::vector<std::string>{"relaydesk/+/status", "relaydesk/+/boards",
                                                         "relaydesk/+/+/availability"}));
    EXPECT_EQ(Run({"list", "--json"}), kExitOk);
    const std::optional<TJsonValue> fleet = ParseJson(Out.str());
    ASSERT_TRUE(fleet && fleet->Is(TJsonValue::TKind::Array));
    ASSERT_EQ(fleet->Items.size(), 2u);
    EXPECT_EQ(fleet->Items[0].Text("bridge"), "far");
    EXPECT_FALSE(fleet->Items[0].Member("online", TJsonValue::TKind::Boolean)->Boolean);
    const TJsonValue& board = fleet->Items[0].Member("boards", TJsonValue::TKind::Array)->Items.at(0);
    // JSON output gives the serial back unchanged after parsing, unlike the escaped text of the
    // plain lines.
    EXPECT_EQ(board.Text("serial"), "A\t\u009b1m");
    // The retained word is passed on as it is, and "online" next to it is the conclusion drawn
    // from board and bridge together.
    EXPECT_EQ(board.Text("availability"), "online");
    EXPECT_FALSE(board.Member("online", TJsonValue::TKind::Boolean)->Boolean);
    EXPECT_TRUE(fleet->Items[1]
                    .Member("boards", TJsonValue::TKind::Array)
                    ->Items.at(0)
                    .Member("online", TJsonValue::TKind::Boolean)
                    ->Boolean);
}

TEST_F(RemoteCtlTest, ARelayCountIsAWholeNumberFrom1To16OrUnreadable)
{
    // The board list's count as list shows it (null: unreadable) and as a
    // board command takes it (16 when unreadable).
    const struct {
        // Pasted into the list as raw JSON, so "\"8\"" is a string and not a number. Values such
        // as 1e308 and 1e19 do not fit an int, and converting them without a range check is
        // undefined in C++.
        const char* Relays;
        std::optional<int> Count;
    } cases[] = {
        {"1", 1},    {"8", 8},  {"16", 16}, {"1e308", {}}, {"1e19", {}}, {"-1e300", {}}, {"-5", {}},
        {"2.7", {}}, {"0", {}}, {"17", {}}, {"\"8\"", {}}, {"true", {}}, {"null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Relays);
        Broker.Retained["relaydesk/lab/boards"] =
            std::string(R"([{"id": "b1", "present": true, "relays": )") + c.Relays + "}]";
        EXPECT_EQ(Run({"list", "--json"}), kExitOk) << Err.str();
        const std::optional<TJsonValue> fleet = ParseJson(Out.str());
        ASSERT_TRUE(fleet) << Out.str();
        const TJsonValue& board = fleet->Items.at(0).Member("boards", TJsonValue::TKind::Array)->Items.at(0);
        EXPECT_EQ(board.Text("id"), "b1");
        const TJsonValue* relays = board.Member("relays", TJsonValue::TKind::Number);
        if (c.Count) {
            ASSERT_TRUE(relays) << Out.str();
            EXPECT_EQ(relays->Number, *c.Count);
        } else {
            // An unreadable count has to appear as an explicit null; leaving the key out would
            // fail here.
            EXPECT_TRUE(board.Member("relays", TJsonValue::TKind::Null)) << Out.str();
        }
        // The lines have no relay count: the board is listed as ever.
        EXPECT_EQ(Run({"list"}), kExitOk);
        EXPECT_EQ(Out.str(), "lab\tonline\tb1\tonline\tpresent\t:\t\t\n");
        EXPECT_EQ(Err.str(), "");

        Broker.Published.clear();
        const int code = OnBoard({"set", "16", "on"});
        // Relay 16 tells the counts apart: it exists with 16 and with an unreadable count taken as
        // 16. With 1 or 8 the command is a usage error that names the count, and nothing is
        // published.
        if (c.Count.value_or(16) == 16) {
            EXPECT_EQ(code, kExitOk) << Err.str();
            EXPECT_EQ(Broker.Published.size(), 1u);
        } else {
            EXPECT_EQ(code, kExitUsage);
            EXPECT_NE(Err.str().find("board lab/b1 has " + std::to_string(*c.Count)), std::string::npos)
                << Err.str();
            EXPECT_TRUE(Broker.Published.empty());
        }
    }
}

TEST_F(RemoteCtlTest, ABoardListThatCannotBeReadIsSaid)
{
    // A second bridge with a good list shows that one unreadable list does not spoil the rest. Its
    // board has no retained availability and so is listed as offline.
    Broker.Retained["relaydesk/far/status"] = "online";
    Broker.Retained["relaydesk/far/boards"] = R"([{"id": "s-A", "present": true}])";
    const struct {
        const char* What;
        std::string Boards;
    } cases[] = {
        {"no JSON", R"([{"id": "b1",)"},
        {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
        {"an object, no array", R"({"id": "b1", "present": true})"},
        {"an item no object", R"([{"id": "b1", "present": true}, 7])"},
    };
    const std::string said = "relayctl: mqtt://localhost: bridge 'lab' has no readable board list\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Broker.Retained["relaydesk/lab/boards"] = c.Boards;
        // The bridge is still listed, without boards; the other is as ever.
        EXPECT_EQ(Run({"list"}), kExitWriteFailed);
        // One bad item makes the whole list unreadable: in the case with the stray 7, b1 is not
        // shown either although its own entry is fine. The bridge's line keeps all its tabs with
        // empty fields.
        EXPECT_EQ(Out.str(), "far\tonline\ts-A\toffline\tpresent\t:\t\t\n"
                             "lab\tonline\t\t\t\t\t\t\n");
        // Compared for equality, so the message must appear once and alone. The exit code reports
        // the failure even though the lines were printed.
        EXPECT_EQ(Err.str(), said);
        EXPECT_EQ(Run({"list", "--json"}), kExitWriteFailed);
        EXPECT_EQ(Err.str(), said);
        const std::optional<TJsonValue> fleet = ParseJson(Out.str());
        ASSERT_TRUE(fleet && fleet->Items.size() == 2) << Out.str();
        EXPECT_EQ(fleet->Items[1].Text("bridge"), "lab");
        EXPECT_TRUE(fleet->Items[1].Member("boards", TJsonValue::TKind::Array)->Items.empty());
        // The board command reads the list the same way.
        EXPECT_EQ(OnBoard({"set", "1", "on"}), kExitNoBoard);
        EXPECT_NE(Err.str().find("bridge 'lab' has no readable board list"), std::string::npos) << Err.str();
    }
}

TEST_F(RemoteCtlTest, OnlyRetainedMessagesHoldTheWaitForThemOpen)
{
    // A busy broker: a message published now every 120 ms for as long as
    // relayctl listens, with --timeout 60. The wait for what is retained
    // ends kRetainedQuiet after the last retained message, long before the
    // timeout, and on the double's clock.
    const TLinkMessage live = {"relaydesk/lab/status", "online", false};
    // Board b2 is present but has no retained availability, so it is offline in the list and
    // unavailable to a command.
    const std::string labLines =
        "lab\tonline\tb1\tonline\tpresent\t:\t\t\nlab\tonline\tb2\toffline\tpresent\t:\t\t\n";
    const struct {
        const char* What;
        // The retained messages a slow broker hands over late, 120 ms apart.
        std::vector<TLinkMessage> Late;
        TArgs Args;
        int Exit;
        std::string Out;
    } cases[] = {
        {"list", {}, {"list"}, kExitOk, labLines},
        {"list, a bridge's retained topics late",
         {{"relaydesk/far/status", "online", true}, {"relaydesk/far/boards", R"([{"id": "s-A"}])", true}},
         {"list"},
         kExitOk,
         "far\tonline\ts-A\toffline\tabsent\t:\t\t\n" + labLines},
        // A board command waits for the same quiet when a topic is missing.
        {"a board without availability", {}, {"--board", "lab/b2", "set", "1", "on"}, kExitNoBoard, ""},
    };
    Broker.Retained["relaydesk/lab/boards"] =
        R"([{"id": "b1", "present": true}, {"id": "b2", "present": true}])";
    // The steps of the busy broker's clock until a quiet of kRetainedQuiet
    // has passed, the last of them the one at which it has.
    const int quietSteps =
        static_cast<int>((kRetainedQuiet + kBusyEvery - std::chrono::milliseconds(1)) / kBusyEvery);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Clock and counter start afresh for each case: Busy picks the late messages by n, so n
        // must begin at 0 for them to come first.
        Broker.Clock = {};
        Broker.TimedOut = false;
        Broker.BusySent = 0;
        Broker.Busy = [&c, &live](int n) {
            return n < static_cast<int>(c.Late.size()) ? c.Late[static_cast<std::size_t>(n)] : live;
        };
        TArgs args = {"--timeout", "60"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        EXPECT_EQ(Run(args), c.Exit) << Err.str();
        EXPECT_EQ(Out.str(), c.Out);
        // The double sets this whenever it reaches the deadline it was given. The quiet therefore
        // has to end the wait through relayctl's own condition, measured on Env.Now.
        EXPECT_FALSE(Broker.TimedOut);
        // The double hands a message over at each step of its clock: the
        // late retained ones first, then live ones, and the wait ended at
        // the first step the quiet after the last retained one let pass.
        const int liveHanded = Broker.BusySent - static_cast<int>(c.Late.size());
        EXPECT_EQ(liveHanded, quietSteps);
    }
}

TEST_F(RemoteCtlTest, ThePasswordComesFromItsFileAndIsNeverShown)
{
    const std::string file = testing::TempDir() + "relayctl-password";
    {
        // The unnamed stream is destroyed at the end of the statement, which writes and closes the
        // file before relayctl reads it. The carriage return must not become part of the password.
        std::ofstream(file) << "s3cret\r\nsecond line\n";
    }
    EXPECT_EQ(Run({"--username", "u", "--password-file", file, "list"}), kExitOk);
    EXPECT_EQ(Broker.Settings.Credentials.Username, "u");
    EXPECT_EQ(Broker.Settings.Password, "s3cret");
    {
        // Opening for writing empties the file first. The first line is now blank, and the second
        // must not be taken in its place.
        std::ofstream(file) << "\nsecond line\n";
    }
    EXPECT_EQ(Run({"--username", "u", "--password-file", file, "list"}), kExitUsage);
    EXPECT_NE(Err.str().find("holds no password on its first line"), std::string::npos);
    // The error may name the problem but must not quote what the file holds.
    EXPECT_EQ(Err.str().find("second"), std::string::npos);
    std::remove(file.c_str());
}

// Valid texts must parse and near misses must not, including text left over after a complete
// value. Lone surrogates, raw control characters and bytes that are not UTF-8 are refused inside
// strings.
TEST(JsonValueTest, ReadsStrictJson)
{
    const struct {
        const char* Text;
        bool Ok;
    } cases[] = {
        {"[]", true},
        {" {\"a\": [1, -2.5e3, true, false, null, \"x\"]} ", true},
        {"\"\\ud83d\\ude00\"", true},
        {"", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"[01]", false},
        {"[1.]", false},
        {"\"\\ud83d\"", false}, // a lone surrogate
        {"\"\\x41\"", false},   // no such escape
        {"\"a\nb\"", false},    // a raw control character
        {"\"\xff\"", false},    // not UTF-8
        {"[] []", false},
        {"tru", false},
        {"{\"a\": 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseJson(c.Text).has_value(), c.Ok);
    }
    // Depth is limited: 32 levels are accepted and 100000 are refused, although both texts are
    // well formed.
    EXPECT_TRUE(ParseJson(std::string(32, '[') + std::string(32, ']')));
    EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')));

    const std::optional<TJsonValue> value =
        ParseJson(R"({"s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "n": 16, "s": "last"})");
    ASSERT_TRUE(value);
    // The key "s" is there twice, and the later value wins without an error.
    EXPECT_EQ(value->Text("s"), "last");
    EXPECT_EQ(value->Member("n", TJsonValue::TKind::Number)->Number, 16);
    // Asking for a member under the wrong kind gives null, the same as having nothing to use.
    EXPECT_EQ(value->Member("n", TJsonValue::TKind::String), nullptr);
    EXPECT_EQ(ParseJson(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")")->String,
              "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}
