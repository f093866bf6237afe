/*
 * Runs the real bridge and the real link routing against doubles for the HID library, sysfs, the
 * broker connections and the clock. A test changes Config and plugs boards in, calls Start, then
 * feeds in messages, device events or time, and reads the outcome from two places: the frames in
 * Hid and the publishes in Sink. A publish travels from the bridge to the recording sink, through
 * the routing, and back into one of the sink's links, which stores it together with the connection
 * it was given to. The Sink lists only grow until Clear, so tests note a size before a step and
 * look at what came after it. Several tests walk a table whose rows build on the state that
 * earlier rows left behind.
 */
#include "Bridge.h"
#include "BrokerUrl.h"
#include "LinkRouting.h"
#include "MqttClient.h"
#include "PlainText.h"

#include "FakeDeviceMonitor.h"
#include "FakeHidApi.h"
#include "FakeSysfs.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// TLink::Publish fills this with a braced list, so the order of the fields matters: Topic and
// Payload are both strings, and swapping them would still compile.
struct TPublished {
    std::string Topic;
    std::string Payload;
    int Qos;
    bool Retain;
    // The connection it went on: empty for the bridge's, a board's id for
    // that board's own.
    std::string Via;
};

// The daemon's connections as its routing (TLinkRouting) sees them, each
// recording what goes through it: the bridge's, always up, and a board's,
// up or down as the test says.
class TRecordingSink final : public TMqttSink {
public:
    // FMain is initialised before the constructor's body runs, so Clear can already hand it to the
    // routing it builds.
    TRecordingSink() { Clear(); }

    // As it was made, and a routing that knows no board.
    void Clear()
    {
        Published.clear();
        Subscriptions.clear();
        Links.clear();
        LinksUpAtOnce = true;
        Events.clear();
        // The routing goes before the links: the hook below gives it references to objects that
        // FLinks owns, and clearing FLinks first would leave those dangling.
        FRouting.reset();
        FLinks.clear();
        // The routing takes the bridge's connection and a hook it calls to get a connection for a
        // board. The sink stays the owner of what the hook returns, and the reference stays good
        // until that board is opened again or Clear runs.
        FRouting = std::make_unique<TLinkRouting>(
            FMain, TLinkRouting::THooks{[this](const std::string& board, const std::string& willTopic,
                                               const std::string& willPayload) -> TMqttLink& {
                                            // A reference to the map's slot: opening a board a
                                            // second time replaces its link, and the earlier TLink
                                            // is destroyed by the assignment below.
                                            auto& link = FLinks[board];
                                            link = std::make_unique<TLink>(*this, board);
                                            // Set before Resume, which writes the will into the
                                            // "open" event; the other way round the event would
                                            // show an empty will.
                                            link->Will = willTopic + " " + willPayload;
                                            link->Resume();
                                            return *link;
                                        },
                                        {}});
    }

    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override
    {
        // Nothing is recorded here. The routing picks a link and that link records the publish, so
        // a test sees the connection the routing chose and not just what the bridge asked for.
        FRouting->Publish(topic, payload, qos, retain);
    }
    void Subscribe(const std::string& pattern, int qos, bool commands) override
    {
        FRouting->Subscribe(pattern, qos, commands);
    }
    void OpenBoardLink(const std::string& board, const std::string& willTopic,
                       const std::string& willPayload) override
    {
        FRouting->OpenBoardLink(board, willTopic, willPayload);
    }
    bool CloseBoardLink(const std::string& board, const std::string& topic,
                        const std::string& payload) override
    {
        return FRouting->CloseBoardLink(board, topic, payload);
    }
    void PublishAvailability(const std::string& board, const std::string& topic, const std::string& payload,
                             bool online) override
    {
        FRouting->PublishAvailability(board, topic, payload, online);
    }

    // The payloads published on topic, in order.
    std::vector<std::string> On(const std::string& topic) const
    {
        // Matches the whole topic and leaves Via out of account, so publishes through the bridge's
        // and a board's connection come in one sequence. A topic without publishes gives an empty
        // vector, on which back() must not be called.
        std::vector<std::string> payloads;
        for (const TPublished& p : Published) {
            if (p.Topic == topic)
                payloads.push_back(p.Payload);
        }
        return payloads;
    }

    // Holds publishes of every connection in the order they were made, which lets a test check
    // order across topics as well.
    std::vector<TPublished> Published;
    // Each entry is the pattern, the QoS and, for a command subscription, the word commands, such
    // as "relaydesk/lab/+/all/set 1 commands". The other subscriptions end with the QoS.
    std::vector<std::string> Subscriptions;
    // A board's connection, by board; up as soon as it is opened unless a
    // test says otherwise.
    enum class TLinkState { Down, Up, Closed };
    // The links read their state from here on every query, so a test changes a connection by
    // assigning to its entry. That alone tells the bridge nothing: a test that wants it to react
    // calls BoardLinkUp afterwards.
    std::map<std::string, TLinkState> Links;
    // Looked at when a link is resumed, so it has to be set before the board's connection is
    // opened, and after Clear, which puts it back to true.
    bool LinksUpAtOnce = true;
    // Connections opened and closed and availabilities, in order.
    std::vector<std::string> Events;

private:
    // A connection without state of its own beyond its board and will: whether it is up is kept in
    // the sink's Links under the board's id, where tests can reach it. The bridge's link has the
    // empty id and no entry there.
    class TLink final : public TMqttLink {
    public:
        // board: empty for the bridge's connection.
        TLink(TRecordingSink& sink, std::string board)
            : FSink(sink)
            , FBoard(std::move(board))
        {
        }
        // The empty id is tested first, so the bridge's connection counts as up without an entry
        // in Links.
        bool IsConnected() const override { return FBoard.empty() || State() == TLinkState::Up; }
        // Down and Closed are different answers: a link that is Down is neither connected nor
        // stopped, while one that was closed, or has no entry, is stopped.
        bool IsStopped() const override { return !FBoard.empty() && State() == TLinkState::Closed; }
        void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override
        {
            // Recorded whatever the state of the link, so a publish the routing wrongly gave to a
            // connection that is down would still show up in a test.
            FSink.Published.push_back({topic, payload, qos, retain, FBoard});
            // Availabilities are written to Events too, beside the opens and closes, because their
            // order relative to those is what the connection tests compare.
            if (IsAvailability(topic))
                FSink.Events.push_back("via " + (FBoard.empty() ? std::string("bridge") : FBoard) + " "
                                       + topic + " " + payload);
        }
        void Subscribe(const std::string& pattern, int qos, bool commands) override
        {
            FSink.Subscriptions.push_back(pattern + " " + std::to_string(qos)
                                          + (commands ? " commands" : ""));
        }
        // Leaves the records alone: a pattern that was subscribed stays in Subscriptions.
        void Forget(const std::string&) override {}
        void Stop() override
        {
            // The entry is kept as Closed rather than erased, so the connection reads as stopped
            // until Resume is called.
            FSink.Links[FBoard] = TLinkState::Closed;
            FSink.Events.push_back("close " + FBoard);
        }
        void Resume() override
        {
            // Decides the state at the moment of opening. With LinksUpAtOnce false the link stays
            // Down until the test sets it to Up.
            FSink.Links[FBoard] = FSink.LinksUpAtOnce ? TLinkState::Up : TLinkState::Down;
            FSink.Events.push_back("open " + FBoard + " will " + Will);
        }

        std::string Will;

    private:
        TLinkState State() const
        {
            const auto it = FSink.Links.find(FBoard);
            // A board that was not opened since the last Clear has no entry and reads as Closed.
            return it != FSink.Links.end() ? it->second : TLinkState::Closed;
        }
        static bool IsAvailability(const std::string& topic)
        {
            // The size is compared first because the subtraction is unsigned and would wrap for a
            // topic shorter than the tail. For "tele/bench/LWT", 14 characters, and "/LWT", 4, the
            // comparison starts at position 10.
            const auto endsWith = [&topic](const std::string& tail) {
                return topic.size() >= tail.size()
                       && topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0;
            };
            // One ending for each topic style: /availability for the Relaydesk style, /LWT for the
            // Tasmota style.
            return endsWith("/availability") || endsWith("/LWT");
        }

        TRecordingSink& FSink;
        std::string FBoard;
    };

    // The order of these three members matters on destruction, which runs backwards: the routing
    // goes first, then the boards' links, then the bridge's link that the routing was built on.
    TLink FMain{*this, ""};
    std::map<std::string, std::unique_ptr<TLink>> FLinks;
    std::unique_ptr<TLinkRouting> FRouting;
};

// A bridge on the HID double with a clock the test moves.
class BridgeFixture : public ::testing::Test {
protected:
    // The settings common to the tests; a test adds its own before Start. The two ids are those
    // Plug gives its devices, so a plugged board is one the bridge looks for. BridgeId appears as
    // the second level of the Relaydesk topics and as the prefix of a board's id in the Tasmota
    // style.
    void SetUp() override
    {
        Config.BridgeId = "lab";
        Config.VendorId = 0x5131;
        Config.ProductId = 0x2007;
    }

    // Puts a board into both doubles: the sysfs tree gives its port, the HID list its ids. The
    // board's id follows from the arguments: port 1-1 without a serial becomes p-1-1, and serial
    // T1 becomes s-T1. A bridge already running is not told; a test sends it a DeviceEvent as
    // well.
    void Plug(const std::string& path, const std::string& port, const std::string& serial = {})
    {
        Sysfs.AddUsbBoard(HidrawNodeName(path), port, serial);
        // The serial is widened character by character, which is right for plain ASCII serials
        // such as the ones used here.
        Hid.AddDevice(path, 0x5131, 0x2007, std::wstring(serial.begin(), serial.end()));
    }

    TBridge& Start()
    {
        // The clock is a function that reads Now through the fixture, so a later Advance is seen
        // by the bridge. When a bridge exists already, the new one is built before the assignment
        // destroys it; a test that wants the old one gone first resets Bridge itself.
        Bridge = std::make_unique<TBridge>(Config, Session, Sink, Log, [this] { return Now; });
        Session.Start();
        Bridge->Start();
        // Plays the broker connection coming up after the start. What the bridge publishes in both
        // places therefore appears twice, as the discovery message does.
        Bridge->Connected();
        return *Bridge;
    }

    void Command(const std::string& topic, const std::string& payload, bool retained = false)
    {
        // Adds the prefix of the Relaydesk style, so it does not serve for cmnd/ or stat/ topics.
        // Without the third argument the message is a live one, which matters where the bridge
        // treats retained messages differently.
        Bridge->Message({"relaydesk/lab/" + topic, payload, retained});
    }

    // The bridge's own status comes back live: the retained messages of its
    // subscriptions are all in.
    void StatusEcho() { Bridge->Message({"relaydesk/lab/status", "online", false}); }

    // The frames written since frames were.
    std::vector<std::string> WrittenSince(std::size_t frames) const
    {
        // The argument is a count taken earlier from the same list and must not be larger than the
        // list is now. The cast is there because iterator offsets are signed.
        const std::vector<std::string> written = Hid.WrittenHex();
        return {written.begin() + static_cast<long>(frames), written.end()};
    }

    // What was published on topics starting with prefix, as "topic payload".
    std::vector<std::string> PublishedUnder(const std::string& prefix, std::size_t since = 0) const
    {
        std::vector<std::string> shown;
        for (std::size_t i = since; i < Sink.Published.size(); ++i) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test that does not scan the topic.
            if (Sink.Published[i].Topic.rfind(prefix, 0) == 0)
                shown.push_back(Sink.Published[i].Topic + ' ' + Sink.Published[i].Payload);
        }
        return shown;
    }

    // Moves the clock on and runs what is due.
    void Advance(std::chrono::milliseconds by)
    {
        // One jump and one call of RunDue, however many deadlines lie in between: work that was
        // due earlier also runs with the clock at its new value. Tests that care about an exact
        // moment stop just before it and then step onto it.
        Now += by;
        Bridge->RunDue();
    }

    TBridgeConfig Config;
    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    THidSession Session{Hid, Sysfs.Root()};
    TRecordingSink Sink;
    std::ostringstream Log;
    // Time stands still unless a test calls Advance, so a deadline can be compared for equality
    // with Now plus a duration.
    TBridgeClock::time_point Now{std::chrono::hours(1)};
    // Declared last, hence destroyed first, while the session, the sink, the log and the clock
    // value it was given still exist.
    std::unique_ptr<TBridge> Bridge;
};

// Checks what a fresh connection does and, as much, what it leaves undone: this kind of board
// cannot report its relays, so no state may be claimed and no relay may be switched merely because
// the bridge came up.
TEST_F(BridgeFixture, AConnectionSubscribesTheCommandsAndPublishesWhatLasts)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    // Compared as a whole list, so the order counts, and so does the commands mark: the topics the
    // bridge itself publishes, availability and relay state, are subscribed without it.
    EXPECT_EQ(Sink.Subscriptions,
              (std::vector<std::string>{
                  "relaydesk/lab/+/relay/+/set 1 commands", "relaydesk/lab/+/relay/+/pulse 1 commands",
                  "relaydesk/lab/+/all/set 1 commands", "relaydesk/lab/+/availability 1",
                  "relaydesk/lab/+/relay/+ 1", "homeassistant/status 1"}));
    EXPECT_EQ(Sink.On("relaydesk/lab/status"), std::vector<std::string>{"online"});
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-1/availability").back(), "online");
    EXPECT_EQ(Sink.On("homeassistant/device/lab/relaydesk_lab_p-1-1/config").size(),
              2u); // at start, on connect
    // Everything published so far has to outlive the connection, hence retained and at QoS 1. A
    // topic with /relay/ in it would be a guess, as nothing has been written to the board yet.
    for (const TPublished& p : Sink.Published) {
        EXPECT_EQ(p.Topic.find("/relay/"), std::string::npos) << "a state that is not known: " << p.Topic;
        EXPECT_TRUE(p.Retain) << p.Topic;
        EXPECT_EQ(p.Qos, 1) << p.Topic;
    }
    EXPECT_TRUE(Hid.Writes.empty());
}

TEST_F(BridgeFixture, ABoardThatArrivesAfterAPermissionRefusalIsOpenedOnRetry)
{
    TFakeDeviceMonitor monitor;
    Start();
    Plug("/dev/hidraw2", "1-2");
    // Set before the event, because the bridge makes its first attempt to open the board while it
    // handles that event.
    Hid.OpenErrnos["/dev/hidraw2"] = EACCES;
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw2", "1-2")});
    // The board is announced as offline right after the first refusal and does not wait for the
    // retries to end.
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/availability").back(), "offline");
    ASSERT_TRUE(Bridge->NextDeadline());
    EXPECT_EQ(*Bridge->NextDeadline(), Now + kArrivalRetryStep);
    // Lands exactly on the first retry, which is refused again; the board has to stay on the retry
    // list for the next step to succeed.
    Advance(kArrivalRetryStep);
    EXPECT_FALSE(Bridge->Boards()[0].Open);
    Hid.OpenErrnos.clear();
    // The second retry finds the node accessible. It runs only because the failed one before it
    // set a new deadline.
    Advance(kArrivalRetryStep);
    EXPECT_TRUE(Bridge->Boards()[0].Open);
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/availability").back(), "online");
    // Its relays are known to be off: it had no power before.
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/relay/16"), std::vector<std::string>{"OFF"});
    // Once the board is open no retry is left over, which would otherwise wake the bridge for
    // nothing.
    EXPECT_FALSE(Bridge->NextDeadline());
}

TEST_F(BridgeFixture, APermissionRefusalThatLastsIsGivenUpAfterTheRetryTime)
{
    Start();
    Plug("/dev/hidraw2", "1-2");
    Hid.OpenErrnos["/dev/hidraw2"] = EACCES;
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw2", "1-2")});
    // Every step reaches the next retry. The limit of 40 makes a bridge that went on retrying fail
    // the check below instead of hanging the test.
    for (int i = 0; i < 40 && Bridge->NextDeadline(); ++i)
        Advance(kArrivalRetryStep);
    // Giving up shows as having no deadline. The reason goes to the log, and the board stays
    // listed, not open and offline.
    EXPECT_FALSE(Bridge->NextDeadline());
    EXPECT_FALSE(Bridge->Boards()[0].Open);
    EXPECT_NE(Log.str().find("does not open: permission denied"), std::string::npos) << Log.str();
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/availability").back(), "offline");
}

TEST_F(BridgeFixture, AllSetReportsTheRelaysWhoseWriteFailedAndPublishesTheOthers)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    // Set after each attempt, for the next: the third write fails.
    Hid.OnWrite = [this](int attempt) { Hid.FailWrites = attempt == 2; };
    // The hook sets FailWrites after attempt 2, so attempt 3 fails, and clears it after attempt 3,
    // so attempt 4 goes through. Sixteen relays with one failure leave 15 recorded writes.
    Command("p-1-1/all/set", "ON");
    EXPECT_EQ(Hid.Writes.size(), 15u); // the third failed, the rest were written
    // Relay 3 gets no state at all: after a failed write the bridge does not know how the relay
    // stands.
    EXPECT_TRUE(Sink.On("relaydesk/lab/p-1-1/relay/3").empty());
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-1/relay/4"), std::vector<std::string>{"ON"});
    const std::vector<std::string> results = Sink.On("relaydesk/lab/p-1-1/result");
    // One command gives one result that names the failed relays, not a result for each relay.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("the write failed for relays 3: "), std::string::npos) << results[0];
}

TEST_F(BridgeFixture, ACommandSentBeforeOneCarriedOutForItsRelayIsNotCarriedOut)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    // The rows run in order on one bridge, which remembers for each relay the sent time of the
    // last command carried out. In a frame the last byte is the sum of the three before it: A0 +
    // 03 + 01 = A4 switches relay 3 on, A0 + 03 + 00 = A3 switches it off.
    const struct {
        std::string Topic;
        std::string Payload;
        std::vector<std::string> Frames; // written by this command
        std::string Result;              // part of its result; empty: none
    } steps[] = {
        {"relay/3/set", "ON sent=100.000002", {"00 A0 03 01 A4"}, ""},
        // Published before it and handed over after it, as a clustered
        // broker does with a command whose node died on its way.
        {"relay/3/set",
         "OFF sent=100.000001",
         {},
         "relay 3: a command sent later (at 100.000002) was carried out"},
        // The same command handed over again.
        {"relay/3/set",
         "ON sent=100.000002",
         {},
         "relay 3: this command (sent at 100.000002) was carried out already"},
        {"relay/3/pulse", "50 sent=99", {}, "relay 3: a command sent later"},
        // Another relay has an order of its own; a command without a sent
        // time is carried out as it comes.
        {"relay/4/set", "OFF sent=1", {"00 A0 04 00 A4"}, ""},
        {"relay/3/set", "off", {"00 A0 03 00 A3"}, ""},
        {"relay/3/set", "TOGGLE sent=100.5", {"00 A0 03 01 A4"}, ""},
        // All of them but relay 3, which had a command sent later.
        {"all/set", "OFF sent=100.25", {}, "not switched: relays 3 ("},
        {"relay/3/set", "ON sent=yesterday", {}, "the sent time is seconds since 1970"},
    };
    // For relay 3 the remembered time is 100.000002 after the first row, so 100.000001, the repeat
    // and 99 are turned down. The TOGGLE at 100.5 moves it on, and all/set at 100.25 is then too
    // old for relay 3 but not for relay 4, whose time is 1.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Topic + ' ' + step.Payload);
        const std::size_t written = Hid.WrittenHex().size();
        const std::size_t results = Sink.On("relaydesk/lab/p-1-1/result").size();
        Command("p-1-1/" + step.Topic, step.Payload);
        const std::vector<std::string> all = Hid.WrittenHex();
        const std::vector<std::string> frames(all.begin() + static_cast<long>(written), all.end());
        const std::vector<std::string> said = Sink.On("relaydesk/lab/p-1-1/result");
        // The row for all relays lists no frames in the table. It is checked by count, 16 less the
        // relay held back, and by the absence of the frame that would switch relay 3 off.
        if (step.Topic == "all/set") {
            EXPECT_EQ(frames.size(), 15u);
            EXPECT_EQ(std::count(frames.begin(), frames.end(), "00 A0 03 00 A3"), 0);
        } else {
            EXPECT_EQ(frames, step.Frames);
        }
        // A command that is carried out says nothing on the result topic; the published state is
        // its answer. Only refusals, in whole or in part, add a result.
        if (step.Result.empty()) {
            EXPECT_EQ(said.size(), results);
        } else {
            ASSERT_EQ(said.size(), results + 1);
            EXPECT_NE(said.back().find(step.Result), std::string::npos) << said.back();
            // The payload is echoed as it came, sent time and all.
            EXPECT_NE(said.back().find(step.Payload), std::string::npos) << said.back();
        }
    }
    // States counts from 0, so index 2 is relay 3: still ON from the TOGGLE, because the later row
    // for all relays passed it over. Index 3 is relay 4, which is OFF.
    EXPECT_EQ(Bridge->Boards()[0].States[2], std::optional<bool>(true));
    EXPECT_EQ(Bridge->Boards()[0].States[3], std::optional<bool>(false));
}

TEST_F(BridgeFixture, TheBoardListSaysTheBridgeReadsSentTimes)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    // The closing brace is part of the text looked for, so the entry has to be the last one in the
    // board's object.
    EXPECT_NE(Sink.On("relaydesk/lab/boards").back().find("\"sent_time\": true}"), std::string::npos)
        << Sink.On("relaydesk/lab/boards").back();
}

TEST_F(BridgeFixture, RestoreWritesTheRetainedStatesOnceAndOnlyRetainedOnes)
{
    Config.Restore = true;
    Plug("/dev/hidraw1", "1-1");
    Start();
    EXPECT_NE(std::find(Sink.Subscriptions.begin(), Sink.Subscriptions.end(), "relaydesk/lab/+/relay/+ 1"),
              Sink.Subscriptions.end());
    // Frames holds everything written up to and including the row, so a row that repeats the list
    // of the row before it means that nothing was written.
    const struct {
        std::string Topic;
        std::string Payload;
        bool Retained;
        std::vector<std::string> Frames; // all written so far
    } steps[] = {
        {"p-1-1/relay/2", "ON", false, {}},                                   // live, not kept
        {"p-1-1/relay/2", "ON", true, {"00 A0 02 01 A3"}},                    // restored
        {"p-1-1/relay/2", "OFF", true, {"00 A0 02 01 A3"}},                   // known now
        {"p-1-1/relay/3", "nonsense", true, {"00 A0 02 01 A3"}},              // no state
        {"p-1-1/relay/17", "ON", true, {"00 A0 02 01 A3"}},                   // no relay
        {"nosuch/relay/1", "ON", true, {"00 A0 02 01 A3"}},                   // no board
        {"p-1-1/relay/4", "off", true, {"00 A0 02 01 A3", "00 A0 04 00 A4"}}, // restored
    };
    // Relay 2 is restored by the second row with the frame ending in A0 + 02 + 01 = A3. From then
    // on its state is known, and the retained OFF that follows must not override it. Relay 4 is
    // restored independently, from a lower-case payload.
    for (const auto& step : steps) {
        Command(step.Topic, step.Payload, step.Retained);
        EXPECT_EQ(Hid.WrittenHex(), step.Frames) << step.Topic << ' ' << step.Payload;
    }
    // Retained values that cannot be used are passed over in silence: they are not commands, so
    // nobody is waiting for an answer.
    EXPECT_TRUE(Sink.On("relaydesk/lab/p-1-1/result").empty());
}

TEST_F(BridgeFixture, AvailabilityLeftOnlineByAnEarlierRunIsPutRight)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    const struct {
        std::string Board;
        std::string Payload;
        bool Retained;
        bool Corrected;
    } cases[] = {
        {"gone", "online", true, true},    // not here now
        {"p-1-1", "online", true, false},  // here and open
        {"gone2", "offline", true, false}, // right already
        {"gone3", "online", false, false}, // live: the bridge's own, or another's
    };
    // A correction is an offline published on the same topic. It is made only for a retained
    // online of a board that is not here; a live message is left alone, since the bridge receives
    // its own publishes on this subscription too.
    for (const auto& c : cases) {
        const std::string topic = "relaydesk/lab/" + c.Board + "/availability";
        // Counted from here because the board that is present has already published its own
        // availability on this topic.
        const std::size_t before = Sink.On(topic).size();
        Bridge->Message({topic, c.Payload, c.Retained});
        EXPECT_EQ(Sink.On(topic).size() - before, c.Corrected ? 1u : 0u) << c.Board;
        if (c.Corrected) {
            EXPECT_EQ(Sink.On(topic).back(), "offline");
        }
    }
}

// A pulse switches its relay on at once and off when its time has gone by
// on the bridge's clock; two pulses end each at its own time.
TEST_F(BridgeFixture, APulseEndsWhenItsTimeHasGoneBy)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    // The longer pulse is started first, so the deadline checked below has to be the nearest one,
    // 100 ms, and not that of the first command.
    Command("p-1-1/relay/7/pulse", "300");
    Command("p-1-1/relay/8/pulse", "100");
    const std::string relay7 = "relaydesk/lab/p-1-1/relay/7";
    const std::string relay8 = "relaydesk/lab/p-1-1/relay/8";
    EXPECT_EQ(Sink.On(relay7), std::vector<std::string>{"ON"});
    EXPECT_EQ(Sink.On(relay8), std::vector<std::string>{"ON"});
    ASSERT_TRUE(Bridge->NextDeadline());
    EXPECT_EQ(*Bridge->NextDeadline(), Now + std::chrono::milliseconds(100));
    // One millisecond early nothing may happen; at exactly 100 ms the off is due. The same is done
    // for relay 7, with 100 + 199 = 299 and then 300.
    Advance(std::chrono::milliseconds(99));
    EXPECT_EQ(Sink.On(relay8), std::vector<std::string>{"ON"});
    Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Sink.On(relay8), (std::vector<std::string>{"ON", "OFF"}));
    EXPECT_EQ(Sink.On(relay7), std::vector<std::string>{"ON"});
    Advance(std::chrono::milliseconds(199));
    EXPECT_EQ(Sink.On(relay7), std::vector<std::string>{"ON"});
    Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Sink.On(relay7), (std::vector<std::string>{"ON", "OFF"}));
    // Two writes on and two off: ending one pulse does not touch the other relay.
    EXPECT_EQ(Hid.Writes.size(), 4u);
    EXPECT_FALSE(Bridge->NextDeadline());
}

// A command for the relay before its pulse ends cancels the pulse's off.
TEST_F(BridgeFixture, ALaterCommandCancelsThePendingOff)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    const std::string relay8 = "relaydesk/lab/p-1-1/relay/8";
    Command("p-1-1/relay/8/pulse", "400");
    // One millisecond before the pulse ends, so the off is still waiting when the next command
    // comes.
    Advance(std::chrono::milliseconds(399));
    Command("p-1-1/relay/8/set", "ON");
    Advance(std::chrono::milliseconds(1000));
    // The second ON is published although the state is the same, since each command carried out
    // reports its state. An off that had survived would show as a third entry and a third write.
    EXPECT_EQ(Sink.On(relay8), (std::vector<std::string>{"ON", "ON"}));
    EXPECT_EQ(Hid.Writes.size(), 2u);
    EXPECT_FALSE(Bridge->NextDeadline());
}

TEST_F(BridgeFixture, HomeAssistantsAnnouncementIsAnsweredAfterAShortDelay)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    const std::string topic = "homeassistant/device/lab/relaydesk_lab_p-1-1/config";
    const std::size_t before = Sink.On(topic).size();
    // Home Assistant going away calls for nothing, so no deadline may be set.
    Bridge->Message({"homeassistant/status", "offline", false});
    EXPECT_FALSE(Bridge->NextDeadline());
    Bridge->Message({"homeassistant/status", "online", false});
    ASSERT_TRUE(Bridge->NextDeadline());
    // The delay is checked as a range, 500 to 2500 ms, because the test does not know which value
    // in it the bridge takes.
    EXPECT_GE(*Bridge->NextDeadline(), Now + std::chrono::milliseconds(500));
    EXPECT_LE(*Bridge->NextDeadline(), Now + std::chrono::milliseconds(2500));
    // 400 ms is below the shortest delay, so nothing may have been sent yet. The 2100 ms that
    // follow bring the sum to 2500, the longest delay, by which the one answer must be out
    // whatever value was taken.
    Advance(std::chrono::milliseconds(400));
    EXPECT_EQ(Sink.On(topic).size(), before);
    Advance(std::chrono::milliseconds(2100));
    EXPECT_EQ(Sink.On(topic).size(), before + 1);
}

// The Tasmota style's topic of a board the configuration does not name has
// the bridge id in it: one topic names one device on the whole broker.
TEST_F(BridgeFixture, TasmotaStyleListensToItsOwnBoardsOnly)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.PowerOnState = TPowerOnState::Off;
    Plug("/dev/hidraw1", "1-1", "T1");
    Start();
    EXPECT_NE(std::find(Sink.Subscriptions.begin(), Sink.Subscriptions.end(), "cmnd/lab-s-T1/+ 1 commands"),
              Sink.Subscriptions.end());
    EXPECT_EQ(Sink.On("tele/lab-s-T1/LWT").back(), "Online");
    // Taken after the start, as putting the board into its power-on state has already written
    // frames.
    const std::size_t frames = Hid.Writes.size();
    // The first topic lacks the bridge id and the second is another device's. Neither may switch a
    // relay, nor may it be answered, which the loop below checks on the stat topics.
    Bridge->Message({"cmnd/s-T1/POWER1", "ON", false});
    Bridge->Message({"cmnd/other-device/POWER", "ON", false});
    EXPECT_EQ(Hid.Writes.size(), frames);
    for (const TPublished& p : Sink.Published) {
        EXPECT_NE(p.Topic.rfind("stat/other-device", 0), 0u) << p.Topic;
        EXPECT_NE(p.Topic.rfind("stat/s-T1", 0), 0u) << p.Topic;
    }
    ASSERT_EQ(Bridge->Boards().size(), 1u);
    EXPECT_EQ(Bridge->Boards()[0].Id, "lab-s-T1");
    // Home Assistant's unique ids stay what they were.
    EXPECT_FALSE(Sink.On("homeassistant/device/lab/relaydesk_lab_s-T1/config").empty());
}

// Tasmota's documented POWER commands, each answered as a device answers:
// RESULT first, then the state of each relay it names.
TEST_F(BridgeFixture, TasmotaStyleTakesTheDevicesPowerVocabulary)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.PowerOnState = TPowerOnState::Off;
    Plug("/dev/hidraw1", "1-1", "T1");
    Start();
    // The start of the JSON that lists the relays after all were switched on; the check further
    // down adds a comma to show that more relays follow.
    const std::string on4 = "{\"POWER1\":\"ON\",\"POWER2\":\"ON\",\"POWER3\":\"ON\",\"POWER4\":\"ON\"";
    // The rows depend on each other. Relay 3 starts off, the rows 1, 0, true, False and On leave
    // it on, so 2, which toggles, gives OFF and the toggle after it ON. POWER without a number
    // means relay 1. A command in error gets a single RESULT and writes nothing.
    const struct {
        std::string Command; // the level after cmnd/lab-s-T1/
        std::string Payload;
        std::vector<std::string> Frames;
        // What comes under stat/lab-s-T1/, in order (a piece of a RESULT
        // that is an error).
        std::vector<std::string> Answers;
    } cases[] = {
        {"POWER3", "", {}, {"RESULT {\"POWER3\":\"OFF\"}", "POWER3 OFF"}},
        {"POWER3", "?", {}, {"RESULT {\"POWER3\":\"OFF\"}", "POWER3 OFF"}},
        {"POWER3", "1", {"00 A0 03 01 A4"}, {"RESULT {\"POWER3\":\"ON\"}", "POWER3 ON"}},
        {"POWER3", "0", {"00 A0 03 00 A3"}, {"RESULT {\"POWER3\":\"OFF\"}", "POWER3 OFF"}},
        {"POWER3", "true", {"00 A0 03 01 A4"}, {"RESULT {\"POWER3\":\"ON\"}", "POWER3 ON"}},
        {"POWER3", "False", {"00 A0 03 00 A3"}, {"RESULT {\"POWER3\":\"OFF\"}", "POWER3 OFF"}},
        {"power3", "On", {"00 A0 03 01 A4"}, {"RESULT {\"POWER3\":\"ON\"}", "POWER3 ON"}},
        {"Power3", "2", {"00 A0 03 00 A3"}, {"RESULT {\"POWER3\":\"OFF\"}", "POWER3 OFF"}},
        {"POWER3", "toggle", {"00 A0 03 01 A4"}, {"RESULT {\"POWER3\":\"ON\"}", "POWER3 ON"}},
        {"POWER", "ON", {"00 A0 01 01 A2"}, {"RESULT {\"POWER1\":\"ON\"}", "POWER1 ON"}},
        {"POWER17", "ON", {}, {"RESULT relays are 1 to 16, or 0 for all"}},
        {"POWER2", "blink", {}, {"RESULT the payload is ON, OFF, TOGGLE, 1, 0, 2, true, false or empty"}},
        {"POWER2", "3", {}, {"RESULT the payload is"}},
        {"Dimmer", "50", {}, {"RESULT unknown command: POWER<n>, POWER0 and STATE are taken"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command + " '" + c.Payload + "'");
        const std::size_t frames = Hid.Writes.size();
        const std::size_t since = Sink.Published.size();
        Bridge->Message({"cmnd/lab-s-T1/" + c.Command, c.Payload, false});
        EXPECT_EQ(WrittenSince(frames), c.Frames);
        const std::vector<std::string> answers = PublishedUnder("stat/lab-s-T1/", since);
        // Must hold before the loop, which uses the same index in both lists; the message shows
        // the first answer when there is one.
        ASSERT_EQ(answers.size(), c.Answers.size()) << (answers.empty() ? "" : answers.front());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::string& expected = c.Answers[i];
            // Splits an expectation at its first blank: "POWER3 OFF" gives the level POWER3, which
            // must follow the prefix in the topic, and OFF, which must occur in the payload.
            // Looking for a part is enough here, so the error rows can give just a piece of the
            // message.
            const std::string level = expected.substr(0, expected.find(' '));
            EXPECT_EQ(answers[i].rfind("stat/lab-s-T1/" + level + ' ', 0), 0u) << answers[i];
            EXPECT_NE(answers[i].find(expected.substr(level.size() + 1)), std::string::npos) << answers[i];
        }
    }
    // POWER0: every relay, in order; STATE: every relay on RESULT alone.
    std::size_t frames = Hid.Writes.size();
    std::size_t since = Sink.Published.size();
    Bridge->Message({"cmnd/lab-s-T1/POWER0", "ON", false});
    const std::vector<std::string> all = WrittenSince(frames);
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all.front(), "00 A0 01 01 A2");
    // Relay 16 is 10 in hexadecimal, and A0 + 10 + 01 = B1.
    EXPECT_EQ(all.back(), "00 A0 10 01 B1");
    std::vector<std::string> answers = PublishedUnder("stat/lab-s-T1/", since);
    // One RESULT for all the relays, then one state for each of the 16.
    ASSERT_EQ(answers.size(), 17u);
    EXPECT_EQ(answers.front().rfind("stat/lab-s-T1/RESULT " + on4 + ",", 0), 0u) << answers.front();
    EXPECT_NE(answers.front().find("\"POWER16\":\"ON\"}"), std::string::npos) << answers.front();
    EXPECT_EQ(answers[1], "stat/lab-s-T1/POWER1 ON");
    EXPECT_EQ(answers[16], "stat/lab-s-T1/POWER16 ON");
    frames = Hid.Writes.size();
    since = Sink.Published.size();
    Bridge->Message({"cmnd/lab-s-T1/POWER3", "OFF", false});
    // STATE only asks, so the single frame checked below comes from the POWER3 command before it.
    // That command gives two answers and STATE one, which makes three, with the full RESULT at
    // index 2.
    Bridge->Message({"cmnd/lab-s-T1/STATE", "", false});
    EXPECT_EQ(WrittenSince(frames), std::vector<std::string>{"00 A0 03 00 A3"});
    answers = PublishedUnder("stat/lab-s-T1/", since);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(
        answers[2].rfind("stat/lab-s-T1/RESULT {\"POWER1\":\"ON\",\"POWER2\":\"ON\",\"POWER3\":\"OFF\",", 0),
        0u)
        << answers[2];
}

// A board that cannot tell its states is put into its power-on state when
// it arrives, so that a query right after the start is answered; what was
// retained is restored first (3, Tasmota's default), and the board reads
// Online only once its relays are known.
TEST_F(BridgeFixture, TasmotaStylePutsABoardIntoItsPowerOnState)
{
    // The frames that switch each relay off, in order. The checksum is A0 plus the relay's number,
    // as the state adds 0: relay 16 gives A0 + 10 = B0. The mask keeps it to the two digits of one
    // byte.
    const std::vector<std::string> allOff = [] {
        std::vector<std::string> frames;
        for (int relay = 1; relay <= 16; ++relay) {
            char frame[32];
            std::snprintf(frame, sizeof frame, "00 A0 %02X 00 %02X", relay, (0xA0 + relay) & 0xFF);
            frames.push_back(frame);
        }
        return frames;
    }();
    std::vector<std::string> othersOff = allOff;
    // Index 1 is relay 2, the one restored from its retained state: it must not be switched off
    // again with the rest.
    othersOff.erase(othersOff.begin() + 1);
    const std::vector<std::string> restoredFrames{"00 A0 02 01 A3"}; // relay 2, retained ON
    // With Off the frames go out at the start and none later. With Saved only the retained relay
    // is written at first, and the other 15 follow once the bridge knows that no more retained
    // states will come, either from the echo of its status or because the wait is over.
    const struct {
        TPowerOnState State;
        bool SettleByClock; // no echo of the status: the wait runs out
        std::vector<std::string> FramesAtStart;
        std::vector<std::string> FramesSettled;
    } cases[] = {
        {TPowerOnState::Off, false, allOff, {}},
        {TPowerOnState::Saved, false, restoredFrames, othersOff},
        {TPowerOnState::Saved, true, restoredFrames, othersOff},
    };
    Config.Style = TTopicStyle::Tasmota;
    Plug("/dev/hidraw1", "1-1", "T1");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.State) * 10 + c.SettleByClock);
        Sink.Clear();
        Hid.Writes.clear();
        // Config is changed only while no bridge exists, and the new one starts with empty
        // records.
        Bridge.reset();
        Config.PowerOnState = c.State;
        Start();
        // A query before the state is known waits for it.
        Bridge->Message({"cmnd/lab-s-T1/POWER2", "", false});
        // The retained state comes after the query, so in the Saved cases an answer given too
        // early could not say ON. With Off the relays were written during Start, and this message
        // must change nothing.
        Bridge->Message({"stat/lab-s-T1/POWER2", "ON", true});
        EXPECT_EQ(Hid.WrittenHex(), c.FramesAtStart);
        if (c.SettleByClock) {
            // At 4 seconds the bridge is still waiting and writes nothing more; the fifth second
            // ends the wait without an echo.
            Advance(std::chrono::seconds(4));
            EXPECT_EQ(Hid.WrittenHex(), c.FramesAtStart);
            Advance(std::chrono::seconds(1));
        } else {
            StatusEcho();
        }
        EXPECT_EQ(Hid.WrittenHex().size(), c.FramesAtStart.size() + c.FramesSettled.size());
        EXPECT_EQ(WrittenSince(c.FramesAtStart.size()), c.FramesSettled);
        const bool restored = c.State == TPowerOnState::Saved;
        // The query is answered exactly once, with the state the relay ended up in: neither lost
        // during the wait nor answered a second time when it ends.
        EXPECT_EQ(Sink.On("stat/lab-s-T1/RESULT"),
                  std::vector<std::string>{restored ? "{\"POWER2\":\"ON\"}" : "{\"POWER2\":\"OFF\"}"});
        EXPECT_EQ(Sink.On("tele/lab-s-T1/LWT").back(), "Online");
        // While its states were unknown the board was shown as Offline, so a client that trusts
        // Online does not meet unknown relays.
        if (restored) {
            EXPECT_EQ(Sink.On("tele/lab-s-T1/LWT").front(), "Offline");
        }
        for (const TBridge::TBoardView& board : Bridge->Boards()) {
            // An optional without a value is unequal to both true and false, so this comparison
            // also shows that every state is known.
            for (int relay = 1; relay <= 16; ++relay)
                EXPECT_EQ(board.States[relay - 1], restored && relay == 2) << relay;
        }
    }
}

// A board plugged in while the bridge runs had no power: off, or all on
// with power-on state 1.
TEST_F(BridgeFixture, TasmotaStylePowerOnStateOneSwitchesABoardPluggedInOn)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.PowerOnState = TPowerOnState::On;
    // Started without a board, so the one that follows counts as plugged in. Its relays are
    // switched within the event, with no wait for retained states.
    Start();
    Plug("/dev/hidraw2", "1-2");
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw2", "1-2")});
    const std::vector<std::string> written = Hid.WrittenHex();
    ASSERT_EQ(written.size(), 16u);
    EXPECT_EQ(written.front(), "00 A0 01 01 A2");
    EXPECT_EQ(Sink.On("stat/lab-p-1-2/POWER16").back(), "ON");
    EXPECT_EQ(Sink.On("tele/lab-p-1-2/LWT").back(), "Online");
}

// A board the configuration names keeps its name as its topic, which
// another device may serve: the bridge refuses to start then, and sends
// nothing on it, unless told to take it over.
TEST_F(BridgeFixture, TasmotaStyleRefusesANamedTopicAnotherDeviceServes)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.PowerOnState = TPowerOnState::Off;
    // The name is tied to port 1-1, so the board is called bench, and its topics carry neither the
    // bridge id nor the port.
    Config.BoardNames.push_back({"bench", TBoardName::TBy::Port, "1-1"});
    Plug("/dev/hidraw1", "1-1");
    const struct {
        std::string Lwt; // retained on tele/bench/LWT; empty: nothing
        bool TakeOver;
        bool Refused;
    } cases[] = {
        {"Online", false, true},
        {"Offline", false, false},
        {"", false, false},
        {"Online", true, false},
    };
    // Only a retained Online without take_over leads to a refusal. Offline, or no message at all,
    // leaves the topic free, and take_over goes ahead in spite of the Online.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lwt + (c.TakeOver ? " take over" : ""));
        Sink.Clear();
        Hid.Writes.clear();
        Bridge.reset();
        Config.TakeOver = c.TakeOver;
        Start();
        // The bridge has to listen on the very topic it will publish its own availability on, or
        // it could not see that another device is there.
        EXPECT_NE(std::find(Sink.Subscriptions.begin(), Sink.Subscriptions.end(), "tele/bench/LWT 1"),
                  Sink.Subscriptions.end());
        if (!c.Lwt.empty())
            Bridge->Message({"tele/bench/LWT", c.Lwt, true});
        // Tells the bridge that the retained messages are all in. Until then silence on the LWT
        // topic proves nothing, and the refused case shows that no relay was written in the
        // meantime.
        StatusEcho();
        EXPECT_EQ(Bridge->Refusal().empty(), !c.Refused) << Bridge->Refusal();
        if (c.Refused) {
            EXPECT_NE(Bridge->Refusal().find("tele/bench/LWT reads Online"), std::string::npos);
            EXPECT_NE(Bridge->Refusal().find("take_over = true"), std::string::npos);
            // After the refusal neither a command nor the shutdown may touch the board or its
            // topics: an Offline sent now would land on the other device's topic.
            Bridge->Message({"cmnd/bench/POWER1", "ON", false});
            Bridge->Shutdown();
            EXPECT_TRUE(Hid.Writes.empty());
            EXPECT_EQ(PublishedUnder("tele/bench"), std::vector<std::string>{});
            EXPECT_EQ(PublishedUnder("stat/bench"), std::vector<std::string>{});
            EXPECT_EQ(PublishedUnder("cmnd/bench"), std::vector<std::string>{});
            EXPECT_EQ(Sink.On("relaydesk/lab/boards").back(), "[]");
        } else {
            EXPECT_EQ(Sink.On("tele/bench/LWT").back(), "Online");
            // The 16 frames of the power-on state Off: nothing was held back once the topic was
            // free.
            EXPECT_EQ(Hid.WrittenHex().size(), 16u);
        }
    }
}

TEST_F(BridgeFixture, ShutdownPublishesEveryBoardOffline)
{
    Plug("/dev/hidraw1", "1-1");
    Plug("/dev/hidraw2", "1-2");
    Start();
    Sink.Links["p-1-2"] = TRecordingSink::TLinkState::Down; // the bridge's connection takes the offline
    Bridge->Shutdown();
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-1/availability").back(), "offline");
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/availability").back(), "offline");
    // The offlines are the last two publishes, in the order of the boards. The one for p-1-2 went
    // over the bridge's connection, as its own was down, and the one for p-1-1 over its own.
    EXPECT_EQ(Sink.Published.back().Via, "");
    EXPECT_EQ(Sink.Published[Sink.Published.size() - 2].Via, "p-1-1");
}

TEST_F(BridgeFixture, ABoardsAvailabilityGoesThroughItsOwnConnectionWhoseWillSaysOffline)
{
    const struct {
        TTopicStyle Style;
        std::string Board;
        std::string Availability;
        std::string Online;
        std::string Offline;
    } styles[] = {
        {TTopicStyle::Relaydesk, "p-1-2", "relaydesk/lab/p-1-2/availability", "online", "offline"},
        {TTopicStyle::Tasmota, "lab-p-1-2", "tele/lab-p-1-2/LWT", "Online", "Offline"},
    };
    // The sysfs entry is made once and serves both styles, while the HID device is removed and
    // added again for each.
    Sysfs.AddUsbBoard("hidraw2", "1-2", "");
    for (const auto& style : styles) {
        SCOPED_TRACE(style.Availability);
        Config.Style = style.Style;
        Sink.Clear();
        // Has to come after Clear, which would set it back to true. With the links down at first,
        // the test itself decides when a board's connection comes up.
        Sink.LinksUpAtOnce = false;
        // Emptied before Start, so the board is absent at the start and its arrival is a step of
        // its own.
        Hid.Devices.clear();
        Start();
        const std::string open = "open " + style.Board + " will " + style.Availability + " " + style.Offline;
        const std::string online = style.Availability + " " + style.Online;
        const std::string offline = style.Availability + " " + style.Offline;
        const TDeviceIdentity board = TFakeDeviceMonitor::Board("/dev/hidraw2", "1-2");
        const auto plug = [&] { Bridge->DeviceEvent({TDeviceEvent::TKind::Added, board}); };
        const auto unplug = [&] { Bridge->DeviceEvent({TDeviceEvent::TKind::Removed, board}); };
        // The state is changed before the bridge is told, because the routing asks the link
        // whether it is connected when the bridge publishes in response.
        const auto up = [&] {
            Sink.Links[style.Board] = TRecordingSink::TLinkState::Up;
            Bridge->BoardLinkUp(style.Board);
        };
        const auto reconnected = [&] { Bridge->Connected(); };
        // One story in order: each step starts from the connection state the step before it left,
        // and Events lists only what the step adds. Moving a step changes what the later ones
        // should give.
        const struct {
            const char* What;
            std::function<void()> Step;
            std::vector<std::string> Events; // what it adds
        } steps[] = {
            // The online waits for the board's connection: the bridge's has
            // no will for it.
            {"plugged in",
             [&] {
                 Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007, L"");
                 plug();
             },
             {open}},
            {"its connection up", up, {"via " + style.Board + " " + online}},
            {"unplugged: offline, then a clean disconnect",
             unplug,
             {"via " + style.Board + " " + offline, "close " + style.Board}},
            {"the bridge's connection again: the absent board's offline is its",
             reconnected,
             {"via bridge " + offline}},
            {"plugged in again, its connection down: nothing yet", plug, {open}},
            // Nothing through the bridge's: an offline there could overtake
            // the online the board's connection publishes once it is up.
            {"the bridge's connection again", reconnected, {}},
            {"unplugged before its connection was up: no offline of ours (its will or nothing)",
             unplug,
             {"close " + style.Board}},
            {"plugged in again", plug, {open}},
            {"and up", up, {"via " + style.Board + " " + online}},
            {"an unknown board's connection changes nothing", [&] { Bridge->BoardLinkUp("nosuch"); }, {}},
            {"a clean stop",
             [&] { Bridge->Shutdown(); },
             {"via " + style.Board + " " + offline, "close " + style.Board}},
        };
        for (const auto& step : steps) {
            const std::size_t before = Sink.Events.size();
            step.Step();
            EXPECT_EQ(
                std::vector<std::string>(Sink.Events.begin() + static_cast<long>(before), Sink.Events.end()),
                step.Events)
                << step.What;
        }
    }
}

TEST_F(BridgeFixture, ABoardThatDoesNotOpenHasItsConnectionAndReadsOffline)
{
    Sink.LinksUpAtOnce = false;
    Plug("/dev/hidraw1", "1-1");
    // Set before Start, which makes the attempt to open the board. The failure must not keep its
    // connection from being opened.
    Hid.OpenErrnos["/dev/hidraw1"] = EIO;
    Start();
    // The opening is the only event: the offline waits for the board's own connection even though
    // the bridge's is up.
    EXPECT_EQ(Sink.Events,
              std::vector<std::string>{"open p-1-1 will relaydesk/lab/p-1-1/availability offline"});
    Sink.Links["p-1-1"] = TRecordingSink::TLinkState::Up;
    Bridge->BoardLinkUp("p-1-1");
    EXPECT_EQ(Sink.Events.back(), "via p-1-1 relaydesk/lab/p-1-1/availability offline");
}

TEST(BoardClientId, IsTheBridgesWithTheBoardsSafeForAnyBrokerAndUnique)
{
    // Longer than 65535 bytes, the most an MQTT string can hold, since its length is sent in two
    // bytes.
    const std::string longId(70000, 'a');
    // A byte that is not allowed becomes one underscore, so "/#" turns into two, and so does a
    // letter that takes two bytes in UTF-8. The bridge's and the board's parts are joined with a
    // hyphen.
    const struct {
        std::string Bridge;
        std::string Board;
        std::string Expected; // empty: checked below
    } cases[] = {
        {"relaydesk-mqtt-lab", "p-1-1_4", "relaydesk-mqtt-lab-p-1-1_4"},
        {"my bridge/#1+", "s-A1", "my_bridge__1_-s-A1"},
        {"gr\xc3\xbcn", "heater", "gr__n-heater"},
        {longId, "s-1", ""},
        {longId, "s-2", ""},
    };
    std::vector<std::string> bounded;
    for (const auto& c : cases) {
        const std::string id = BoardClientId(c.Bridge, c.Board);
        if (!c.Expected.empty()) {
            EXPECT_EQ(id, c.Expected);
            continue;
        }
        // The limit is used in full, and the shortened id must still be a valid topic segment.
        EXPECT_EQ(id.size(), 65535u);
        EXPECT_TRUE(IsTopicSegment(id)) << id.substr(id.size() - 40);
        bounded.push_back(id);
    }
    ASSERT_EQ(bounded.size(), 2u);
    // Both inputs begin with the same 70000 letters, so simply keeping the first 65535 bytes would
    // make them equal. A broker drops the older of two connections with one client id, and the
    // boards would push each other off.
    EXPECT_NE(bounded[0], bounded[1]) << "cut to the same id";
}

} // namespace

namespace {

TEST_F(BridgeFixture, TasmotaStyleRestoresFromItsStateTopics)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.Restore = true;
    Plug("/dev/hidraw1", "1-1", "T1");
    Start();
    EXPECT_NE(std::find(Sink.Subscriptions.begin(), Sink.Subscriptions.end(), "stat/lab-s-T1/+ 1"),
              Sink.Subscriptions.end());
    // Three messages that must not restore anything: RESULT matches the subscription but is not a
    // relay's state topic, the second topic lacks the bridge id, and the third is live and not
    // retained.
    Bridge->Message({"stat/lab-s-T1/RESULT", "{\"POWER2\":\"ON\"}", true});
    Bridge->Message({"stat/s-T1/POWER2", "ON", true});
    Bridge->Message({"stat/lab-s-T1/POWER2", "ON", false});
    EXPECT_TRUE(Hid.Writes.empty());
    // The same topic and payload as the message before, now retained; that flag alone makes it a
    // state to restore.
    Bridge->Message({"stat/lab-s-T1/POWER2", "ON", true});
    EXPECT_EQ(Hid.WrittenHex(), std::vector<std::string>{"00 A0 02 01 A3"});
}

TEST_F(BridgeFixture, DevicesWithOtherIdsAndRemovalsOfUnknownNodesChangeNothing)
{
    Plug("/dev/hidraw1", "1-1");
    Start();
    const std::size_t published = Sink.Published.size();
    // Of the three events the first has ids the bridge does not serve, the second removes a node
    // it does not know, and the third repeats a board it already has.
    Bridge->DeviceEvent(
        {TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw4", "1-4", "", 0x046d, 0xc52b)});
    Bridge->DeviceEvent({TDeviceEvent::TKind::Removed, TFakeDeviceMonitor::Board("/dev/hidraw9", "1-9")});
    // Announced again by the monitor after the list at start.
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw1", "1-1")});
    EXPECT_EQ(Sink.Published.size(), published);
    ASSERT_EQ(Bridge->Boards().size(), 1u);
    EXPECT_TRUE(Bridge->Boards()[0].Open);
    // A board announced again must not be opened a second time, which the publishes alone would
    // not show.
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw1"), 1);
}

TEST_F(BridgeFixture, ABoardNamedInTheConfigurationKeepsItsNameAcrossAReplug)
{
    Config.BoardNames.push_back({"heater", TBoardName::TBy::Port, "1-3"});
    Start();
    // The node's path changes between the two rounds while the port stays the same, and it is the
    // port that the configured name is tied to.
    for (const char* path : {"/dev/hidraw3", "/dev/hidraw8"}) {
        Plug(path, "1-3");
        Bridge->DeviceEvent({TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board(path, "1-3")});
        // On the second round this also shows that the returning board takes its old place in the
        // list and is not added beside it.
        ASSERT_EQ(Bridge->Boards().size(), 1u);
        EXPECT_EQ(Bridge->Boards()[0].Id, "heater");
        EXPECT_EQ(Bridge->Boards()[0].Path, path);
        Bridge->DeviceEvent({TDeviceEvent::TKind::Removed, TFakeDeviceMonitor::Board(path, "1-3")});
        // A board that was pulled out stays listed, marked as not present.
        EXPECT_FALSE(Bridge->Boards()[0].Present);
    }
    EXPECT_EQ(Sink.On("relaydesk/lab/heater/availability"),
              (std::vector<std::string>{"online", "offline", "online", "offline"}));
}

// ---- Board kinds ----

// A bridge that serves both kinds, with a 16c0:05df board of four relays.
class BridgeKinds : public BridgeFixture {
protected:
    void SetUp() override
    {
        // The base class sets the bridge id and the single pair of ids; without this call the
        // topics would lack "lab".
        BridgeFixture::SetUp();
        Config.BoardIds = {{0x5131, 0x2007}, {0x16C0, 0x05DF}};
    }

    // Returns the double's own board, so a test can set what it reports, or make it ignore writes,
    // before or after the bridge starts. As with Plug, a running bridge is not told.
    TFakeHidApi::TFeatureBoard& PlugFeature(const std::string& path, const std::string& port)
    {
        Sysfs.AddUsbBoard(HidrawNodeName(path), port);
        return Hid.AddFeatureBoard(path, L"USBRelay4", "FB001");
    }

    // The last payload on each relay's topic, with 16 entries whatever the board has. A dash means
    // that nothing was published for the relay, which differs from an empty payload, the sign of a
    // state that was cleared.
    std::vector<std::string> States(const std::string& board) const
    {
        std::vector<std::string> last;
        for (int relay = 1; relay <= 16; ++relay) {
            const std::vector<std::string> on =
                Sink.On("relaydesk/lab/" + board + "/relay/" + std::to_string(relay));
            last.push_back(on.empty() ? "-" : on.back());
        }
        return last;
    }

    // An empty string means that the board has had no result so far.
    std::string LastResult(const std::string& board) const
    {
        const std::vector<std::string> results = Sink.On("relaydesk/lab/" + board + "/result");
        return results.empty() ? "" : results.back();
    }
};

// Relays 5 to 16 of a four-relay board, which get no topic; 4 states and these 12 make up the 16
// entries that States returns.
const std::vector<std::string> kUnknownBeyondFour(12, "-");

TEST_F(BridgeKinds, AFeatureBoardsStatesStartFromWhatItSays)
{
    Plug("/dev/hidraw1", "1-1");
    // The lowest bit is relay 1: 0x05 is 0101 in binary, so relays 1 and 3 are on.
    PlugFeature("/dev/hidraw2", "1-2").States = 0x05;
    Start();
    EXPECT_EQ(States("p-1-2"), (std::vector<std::string>{"ON", "OFF", "ON", "OFF"} + kUnknownBeyondFour));
    // The 5131:2007 board beside it tells nothing: its states are not known.
    EXPECT_EQ(States("p-1-1"), std::vector<std::string>(16, "-"));
    for (const TPublished& p : Sink.Published) {
        if (p.Topic.find("/relay/") != std::string::npos) {
            EXPECT_TRUE(p.Retain) << p.Topic;
        }
    }
    const std::string boards = Sink.On("relaydesk/lab/boards").back();
    EXPECT_NE(boards.find("\"vid\": \"16c0\", \"pid\": \"05df\", \"relays\": 4"), std::string::npos)
        << boards;
    EXPECT_NE(boards.find("\"vid\": \"5131\", \"pid\": \"2007\", \"relays\": 16"), std::string::npos)
        << boards;
    const std::vector<std::string> discoveries =
        Sink.On("homeassistant/device/lab/relaydesk_lab_p-1-2/config");
    ASSERT_FALSE(discoveries.empty());
    const std::string& discovery = discoveries.back();
    // The closing quote belongs to the search, so that the relay's whole number is matched. Relay
    // 4 is offered to Home Assistant and relay 5 is not, in line with the count in the board list.
    EXPECT_NE(discovery.find("_relay_4\""), std::string::npos);
    EXPECT_EQ(discovery.find("_relay_5\""), std::string::npos);
    // The states came from reading alone; finding them out must not switch anything.
    EXPECT_TRUE(Hid.Writes.empty());
}

TEST_F(BridgeKinds, EachBoardGetsItsKindsReports)
{
    Plug("/dev/hidraw1", "1-1");
    PlugFeature("/dev/hidraw2", "1-2");
    Start();
    Command("p-1-2/relay/3/set", "ON");
    Command("p-1-1/relay/3/set", "ON");
    Command("p-1-2/all/set", "ON");
    // Switching all relays takes the feature board one report, where the other kind needs a frame
    // for each relay.
    ASSERT_EQ(Hid.Writes.size(), 3u);
    EXPECT_EQ(HexBytes(Hid.Writes[0].Bytes), "00 FF 03 00 00 00 00 00 00");
    EXPECT_EQ(Hid.Writes[0].Kind, TFakeHidApi::TReportKind::Feature);
    EXPECT_EQ(HexBytes(Hid.Writes[1].Bytes), "00 A0 03 01 A4");
    EXPECT_EQ(Hid.Writes[1].Kind, TFakeHidApi::TReportKind::Output);
    EXPECT_EQ(HexBytes(Hid.Writes[2].Bytes), "00 FE 00 00 00 00 00 00 00");
    EXPECT_EQ(States("p-1-2"), (std::vector<std::string>(4, "ON") + kUnknownBeyondFour));
    EXPECT_EQ(LastResult("p-1-2"), "");
    // Read on open, and after each write.
    EXPECT_EQ(Hid.Count("get_feature /dev/hidraw2"), 3);
}

TEST_F(BridgeKinds, AWriteTheBoardDoesNotShowIsAFailedWrite)
{
    // The board accepts the report but does not change its relays, so only reading it back can
    // uncover the failure.
    PlugFeature("/dev/hidraw2", "1-2").Ignores = true;
    Start();
    Command("p-1-2/relay/2/set", "ON");
    EXPECT_EQ(LastResult("p-1-2"),
              "{\"topic\": \"relaydesk/lab/p-1-2/relay/2/set\", \"payload\": \"ON\", \"ok\": false, "
              "\"error\": \"relay 2: the board reports it OFF after the write\"}");
    // The state the board reported is published, not the one that was asked for.
    EXPECT_EQ(Sink.On("relaydesk/lab/p-1-2/relay/2").back(), "OFF");
    Command("p-1-2/all/set", "ON");
    EXPECT_NE(LastResult("p-1-2").find(
                  "\"error\": \"relays 1, 2, 3, 4: the board reports them OFF after the write\""),
              std::string::npos)
        << LastResult("p-1-2");
}

// The read-back echoes the relays written, and a relay another program
// switched meanwhile, not the others.
TEST_F(BridgeKinds, TheReadBackPublishesWhatChanged)
{
    TFakeHidApi::TFeatureBoard& feature = PlugFeature("/dev/hidraw2", "1-2");
    Start();
    // Changed after Start, so the bridge still believes that all four are off. 0x08 is the fourth
    // bit, and writing relay 2 adds 0x02, so the board reads 0x0A afterwards; relays 1 and 3 are
    // as before and are not published.
    feature.States = 0x08; // relay 4, switched by relayctl
    const std::size_t before = Sink.Published.size();
    Command("p-1-2/relay/2/set", "ON");
    std::vector<std::string> states;
    for (std::size_t i = before; i < Sink.Published.size(); ++i) {
        // Cuts the topic from its last "relay/", which leaves "relay/2"; the "relaydesk" at its
        // start does not match because of the slash.
        if (Sink.Published[i].Topic.find("/relay/") != std::string::npos)
            states.push_back(Sink.Published[i].Topic.substr(Sink.Published[i].Topic.rfind("relay/")) + " "
                             + Sink.Published[i].Payload);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"relay/2 ON", "relay/4 ON"}));
}

TEST_F(BridgeKinds, AnAnswerThatIsNoReadingLeavesTheStatesUnknown)
{
    PlugFeature("/dev/hidraw2", "1-2");
    // Three bytes where nine are needed. The bridge must take no state at all from such an answer,
    // not even from the bytes that did arrive.
    Hid.FeatureAnswers["/dev/hidraw2"] = {{0x00, 0x01, 0x02}, 0};
    Start();
    EXPECT_EQ(States("p-1-2"), std::vector<std::string>(16, "-"));
    EXPECT_NE(Log.str().find(
                  "board p-1-2: its relay states cannot be read: short answer: 3 bytes, the report has 9"),
              std::string::npos)
        << Log.str();
    // A board that cannot be read is still served: the report goes out, and the result says that
    // it was written but not confirmed.
    Command("p-1-2/relay/1/set", "ON");
    EXPECT_EQ(Hid.Writes.size(), 1u);
    EXPECT_NE(LastResult("p-1-2").find("relay 1: written, but the board cannot be read back: short answer"),
              std::string::npos)
        << LastResult("p-1-2");
    // The state retained from before is cleared: the bridge cannot vouch
    // for it.
    std::vector<std::string> cleared(16, "-");
    // Publishing an empty retained payload makes the broker drop the retained message. Only relay
    // 1 is cleared, as it is the only one that was written.
    cleared[0] = "";
    EXPECT_EQ(States("p-1-2"), cleared);
}

TEST_F(BridgeKinds, ARelayTheBoardDoesNotHaveIsRefused)
{
    PlugFeature("/dev/hidraw2", "1-2");
    Start();
    // The topic is well formed and the other kind of board has a relay 5, so the check has to use
    // this board's own count, and it has to come before the write.
    Command("p-1-2/relay/5/set", "ON");
    EXPECT_NE(LastResult("p-1-2").find("\"error\": \"relay 5: board p-1-2 has 4 relays\""), std::string::npos)
        << LastResult("p-1-2");
    EXPECT_TRUE(Hid.Writes.empty());
}

TEST_F(BridgeKinds, OnlyTheConfiguredKindsAreServed)
{
    // With the list empty the bridge falls back on VendorId and ProductId from the base class's
    // SetUp.
    Config.BoardIds.clear(); // vid and pid alone: 5131:2007
    Plug("/dev/hidraw1", "1-1");
    PlugFeature("/dev/hidraw2", "1-2");
    Start();
    ASSERT_EQ(Bridge->Boards().size(), 1u);
    EXPECT_EQ(Bridge->Boards()[0].Path, "/dev/hidraw1");
    // A board of another kind must not even be opened, as some other program may be using it.
    EXPECT_EQ(Hid.Count("open_path /dev/hidraw2"), 0);
}

TEST_F(BridgeKinds, AFeatureBoardPluggedInIsReadOnArrival)
{
    Start();
    PlugFeature("/dev/hidraw2", "1-2").States = 0x08;
    // The event carries the feature board's ids, which the default ones of Board would not match.
    Bridge->DeviceEvent(
        {TDeviceEvent::TKind::Added, TFakeDeviceMonitor::Board("/dev/hidraw2", "1-2", "", 0x16C0, 0x05DF)});
    // Read from the board and not assumed: a 5131:2007 board that is plugged in is taken to be
    // off, while this one reports relay 4 as on.
    EXPECT_EQ(States("p-1-2"), (std::vector<std::string>{"OFF", "OFF", "OFF", "ON"} + kUnknownBeyondFour));
}

} // namespace

// MQTT 5's request/response: the answer also goes to the response topic a
// command names, at the command's QoS up to 1, in either style.
TEST_F(BridgeFixture, ACommandsAnswerGoesToItsResponseTopicToo)
{
    const struct {
        TTopicStyle Style;
        std::string Topic;
        std::string Payload;
        int Qos;
        std::string Answer; // a piece of it
    } cases[] = {
        {TTopicStyle::Relaydesk, "relaydesk/lab/p-1-1/relay/1/set", "ON", 1, "\"ok\": true"},
        {TTopicStyle::Relaydesk, "relaydesk/lab/p-1-1/relay/1/set", "UP", 2, "\"ok\": false"},
        {TTopicStyle::Relaydesk, "relaydesk/lab/p-1-1/relay/1/pulse", "0", 0, "a pulse is a number"},
        {TTopicStyle::Tasmota, "cmnd/lab-p-1-1/POWER1", "", 1, "{\"POWER1\":\"OFF\"}"},
        {TTopicStyle::Tasmota, "cmnd/lab-p-1-1/POWER1", "blink", 1, "\"ok\": false"},
    };
    Plug("/dev/hidraw1", "1-1");
    // Lets the Tasmota query be answered at once with OFF, since the relays are put into a known
    // state during the start.
    Config.PowerOnState = TPowerOnState::Off;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Topic + ' ' + c.Payload);
        Config.Style = c.Style;
        Sink.Clear();
        Bridge.reset();
        Start();
        // Built by hand because Command has no way to pass on the QoS, the response topic or the
        // correlation data.
        TMqttMessage message{c.Topic, c.Payload, false};
        message.Qos = c.Qos;
        message.ResponseTopic = "requester/answers";
        message.CorrelationData = "id-1";
        Bridge->Message(message);
        const auto answer = std::find_if(Sink.Published.begin(), Sink.Published.end(),
                                         [](const TPublished& p) { return p.Topic == "requester/answers"; });
        // A command that succeeds gets an answer here too, though it would leave the result topic
        // silent. The pointer is used below, so its absence has to stop the test.
        ASSERT_NE(answer, Sink.Published.end());
        EXPECT_NE(answer->Payload.find(c.Answer), std::string::npos) << answer->Payload;
        // The command's QoS 2 becomes 1, while 0 and 1 stay as they are.
        EXPECT_EQ(answer->Qos, std::min(c.Qos, 1));
        // An answer belongs to one request; if it were retained, a later subscriber would take it
        // for its own.
        EXPECT_FALSE(answer->Retain);
        for (const TPublished& p : Sink.Published) {
            if (p.Topic.find("result") != std::string::npos || p.Topic.find("RESULT") != std::string::npos) {
                EXPECT_EQ(p.Qos, std::min(c.Qos, 1)) << p.Topic;
            }
        }
    }
}

// A named board plugged in while another device serves its topic is not
// served; once that device is gone, it is, when it comes again.
TEST_F(BridgeFixture, TasmotaStyleLeavesANamedBoardPluggedInOnAnotherDevicesTopic)
{
    Config.Style = TTopicStyle::Tasmota;
    Config.PowerOnState = TPowerOnState::Off;
    Config.BoardNames.push_back({"bench", TBoardName::TBy::Port, "1-1"});
    Start();
    // Ends the phase of retained messages, so the Online that follows is news from a device that
    // is running now.
    StatusEcho();
    Bridge->Message({"tele/bench/LWT", "Online", false});
    const TDeviceIdentity board = TFakeDeviceMonitor::Board("/dev/hidraw1", "1-1");
    Plug("/dev/hidraw1", "1-1");
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, board});
    EXPECT_NE(Log.str().find("board bench: not served: tele/bench/LWT reads Online"), std::string::npos)
        << Log.str();
    // The conflict arose while the bridge was running, so only this board is left out and the
    // bridge as a whole goes on; at the start it would have refused.
    EXPECT_TRUE(Bridge->Refusal().empty());
    EXPECT_TRUE(Hid.Writes.empty());
    EXPECT_EQ(PublishedUnder("tele/bench"), std::vector<std::string>{});
    Bridge->Message({"cmnd/bench/POWER1", "ON", false});
    EXPECT_TRUE(Hid.Writes.empty());

    Bridge->DeviceEvent({TDeviceEvent::TKind::Removed, board});
    Bridge->Message({"tele/bench/LWT", "Offline", false});
    // The topic is checked again when the board arrives. By now it reads Offline, so the board is
    // served.
    Bridge->DeviceEvent({TDeviceEvent::TKind::Added, board});
    EXPECT_EQ(Sink.On("tele/bench/LWT").back(), "Online");
    Bridge->Message({"cmnd/bench/POWER1", "ON", false});
    // The command's frame is the only one ever written: a board that has just been plugged in is
    // off already, so the power-on state Off needs no frames.
    EXPECT_EQ(Hid.WrittenHex(), std::vector<std::string>{"00 A0 01 01 A2"});
}
