#pragma once

#include "BridgeConfig.h"
#include "CommandOrder.h"
#include "CommandOutcome.h"
#include "DeviceMonitor.h"
#include "HidSession.h"
#include "RelayBoard.h"
#include "RelaySequence.h"
#include "Topics.h"

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using TBridgeClock = std::chrono::steady_clock;

// What the bridge needs of its broker connection. Messages handed over while
// there is no connection may be dropped: everything that lasts (status,
// board list, availability, states, discovery) is published again on every
// connection.
class TMqttSink {
public:
    virtual ~TMqttSink() = default;
    virtual void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
    // An answer to an MQTT 5 request: on the response topic it named, with
    // its correlation data, not retained. Without MQTT 5 there is none.
    virtual void PublishResponse(const std::string& topic, const std::string& payload, int qos,
                                 const std::string& correlationData)
    {
        (void)correlationData;
        Publish(topic, payload, qos, false);
    }
    // commands: a message on these topics keeps its retained flag as the
    // publisher set it, so that a retained command is told from a live one
    // whenever it comes (not only when the subscription is made).
    virtual void Subscribe(const std::string& pattern, int qos, bool commands) = 0;

    // A will belongs to one connection: a present board has a connection of
    // its own whose will is its availability offline (willPayload on
    // willTopic), opened when the board arrives. While it is not up, the
    // broker holds no online of the board that its will would not take back
    // (the connection publishes the online once it is up: BoardLinkUp).
    virtual void OpenBoardLink(const std::string& board, const std::string& willTopic,
                               const std::string& willPayload) = 0;
    // The board is gone: when its connection is up, offline (payload on
    // topic) goes through it, then a clean disconnect; true then. When it is
    // not up, it is closed with nothing published, and false.
    virtual bool CloseBoardLink(const std::string& board, const std::string& topic,
                                const std::string& payload) = 0;
    // A board's availability (QoS 1, retained): through the board's own
    // connection while that is up; nowhere while it is opened and not up
    // (it publishes the board's availability once it is, and one connection
    // keeps them in order, which two would not); through the bridge's when
    // the board has no connection (it is gone) and it is an offline.
    virtual void PublishAvailability(const std::string& board, const std::string& topic,
                                     const std::string& payload, bool online) = 0;
};

struct TMqttMessage {
    std::string Topic;
    std::string Payload;
    // The retained flag: on a command, as its publisher set it (a retained
    // command is ignored, live or replayed); on anything else, set on a
    // message the broker kept from before and delivers on subscription.
    bool Retained = false;
    // The QoS it came with: a command's result goes out at it (up to 1).
    int Qos = 0;
    // MQTT 5's request/response: where the requester wants the answer, and
    // what it tells the answer by. Empty when the message named none.
    std::string ResponseTopic{};
    std::string CorrelationData{};
};

// The topics of one bridge in its style, as its configuration gives them
// (contract/Topics.h builds and takes apart every topic).
struct TBridgeTopics : TTopics {
    TBridgeTopics(const TBridgeConfig& config);
};

// What a command does to one relay (or, with relay 0, to every relay: on
// and off only).
enum class TBridgeAction { On, Off, Toggle, Pulse };

// A command carried out to a board, through any face (MQTT, HTTP): what was
// asked and how it ended, for those who show the last commands.
struct TBridgeCommandReport {
    std::string Board;
    int Relay = 0; // 0: all relays
    TBridgeAction Action = TBridgeAction::On;
    std::string Error; // empty: done
};

// How a command of Command() ended.
struct TBridgeOutcome {
    enum class TKind {
        Done,
        NoBoard,      // no board of that id
        NoRelay,      // the board has no such relay
        Away,         // the board is unplugged or does not open
        StateUnknown, // a toggle of a relay whose state is not known yet
        Failed,       // the write (or its read-back) failed
    };
    TKind Kind = TKind::Done;
    std::string Error; // empty when done
};

// The bridge between the boards and the broker: which boards there are and
// what they are called, the topics, the commands and their results. It does
// no I/O of its own besides the boards: the daemon's loop hands it the
// broker's messages, the monitor's events and the time, and it publishes
// through the sink.
class TBridge {
public:
    TBridge(const TBridgeConfig& config, THidSession& session, TMqttSink& sink, std::ostream& log,
            std::function<TBridgeClock::time_point()> now = TBridgeClock::now);
    ~TBridge();
    TBridge(const TBridge&) = delete;
    TBridge& operator=(const TBridge&) = delete;

    // The boards attached at start: opened, nothing switched.
    void Start();
    // A connection (the first or a new one) is up: subscribe, then publish
    // everything that lasts.
    void Connected();
    void Message(const TMqttMessage& message);
    void DeviceEvent(const TDeviceEvent& event);
    // The board's own connection is up (the first time or again): it
    // publishes the board's availability.
    void BoardLinkUp(const std::string& board);
    // When RunDue wants to run next; empty when nothing is waiting.
    std::optional<TBridgeClock::time_point> NextDeadline() const;
    // Pulses that end, opens to retry, discovery to send again.
    void RunDue();
    // A clean stop: every board's availability offline, each through its
    // own connection while that is up. The daemon then publishes the
    // bridge's status itself.
    void Shutdown();

    const TBridgeTopics& Topics() const { return FTopics; }
    // Why the bridge does not start, once it knows: a board named in the
    // configuration whose Tasmota topic another device serves. Empty while
    // there is none; the daemon then stops with the configuration's status.
    const std::string& Refusal() const { return FRefusal; }

    // What the bridge knows of one board: for the tests, and for the web
    // face, which shows the boards as the MQTT side publishes them.
    struct TBoardView {
        std::string Id;
        std::string Path;
        bool Present = false;
        bool Open = false;
        std::array<std::optional<bool>, kRelayCount> States;
        std::string Kind; // "5131:2007"
        std::string Serial;
        std::string Port;
        int RelayCount = 0;
    };
    std::vector<TBoardView> Boards() const;

    // A command from another face than the broker's: relay 0 for every
    // relay (On or Off). The states it changes are published as any
    // command's; pulseMs only for a Pulse.
    TBridgeOutcome Command(const std::string& board, int relay, TBridgeAction action, long pulseMs = 0);
    // Told of every command carried out to a board, from any face.
    void SetCommandObserver(std::function<void(const TBridgeCommandReport&)> observer)
    {
        FCommandObserver = std::move(observer);
    }

private:
    struct TBoard;

    TBoard* Find(const std::string& id);
    void Arrived(const TDeviceIdentity& device, const std::vector<TDeviceIdentity>& present,
                 bool relaysKnownOff);
    void Removed(const TDeviceIdentity& device);
    // Opens the board; refused, again later while its arrival's open is
    // pending (TFollowedBoard).
    void OpenBoard(TBoard& board);
    std::string ChooseId(const TDeviceIdentity& device, const std::vector<TDeviceIdentity>& present) const;
    void SubscribeBoard(const TBoard& board);
    void PublishBoards();
    void PublishAvailability(const TBoard& board);
    void PublishState(const TBoard& board, int relay);
    void PublishDiscovery(const TBoard& board);
    void PublishResult(const std::string& boardSegment, const TMqttMessage& message,
                       const std::string& error);
    // The answer on the command's response topic, when it named one.
    void Respond(const TMqttMessage& message, const std::string& payload);
    void RelaydeskCommand(const TMqttMessage& message, const TTopic& topic);
    void TasmotaCommand(const TMqttMessage& message, const TTopic& topic);
    void RestoreState(const TMqttMessage& message, const TTopic& topic);
    void StaleAvailability(const TMqttMessage& message, const TTopic& topic);
    // Switches one relay and publishes its state; the failure's reason, or
    // empty when the frame was written.
    std::string Switch(TBoard& board, int relay, bool on);
    // What a command to the relays in switches came to, published; the
    // failure's reason, or empty.
    std::string Outcome(TBoard& board, const TCommandOutcome& outcome,
                        const std::vector<TRelaySwitch>& switches);
    // Carries a command out (relay 0: all) and tells the observer; the
    // failure's reason, or empty.
    // A command with a sent time is refused for a relay that has had one
    // sent later carried out (TCommandOrder).
    std::string Carry(TBoard& board, int relay, TBridgeAction action, long pulseMs,
                      std::optional<TSentMicros> sent = {});
    std::string SwitchAll(TBoard& board, bool on, std::optional<TSentMicros> sent = {});
    void Opened(TBoard& board);
    void Log(const std::string& line);
    // The rest of an arrival once the board may be served: its connection,
    // subscriptions and everything that lasts.
    void Serve(TBoard& board);
    bool Named(const std::string& id) const;
    // The states retained on the broker are read for the boards: restore,
    // or the power-on state Saved.
    bool ReadsRetainedStates() const;
    // Another device holds the topic id's LWT Online (FForeignOnline).
    bool ForeignOnline(const std::string& id) const;
    // The retained messages of the first connection's subscriptions have
    // all come (or their wait ran out).
    void Settled();
    // The Tasmota style: a board whose relays are not known is put into its
    // power-on state once it is open (and the retained states came where
    // they are restored).
    void ApplyPowerOn(TBoard& board);
    void ClearUnvouched(const TMqttMessage& message, const TTopic& topic);
    void ClearState(const TBoard& board, int relay);
    void TasmotaAnswer(TBoard& board, const TMqttMessage& message, const std::vector<int>& relays);
    void TasmotaAvailability(const TMqttMessage& message, const TTopic& topic);

    TBridgeConfig FConfig;
    THidSession& FSession;
    TMqttSink& FSink;
    std::ostream& FLog;
    std::function<TBridgeClock::time_point()> FNow;
    TBridgeTopics FTopics;
    std::vector<std::unique_ptr<TBoard>> FBoards;
    std::optional<TBridgeClock::time_point> FDiscoveryDue;
    std::minstd_rand FRandom;
    bool FSettled = false;
    std::optional<TBridgeClock::time_point> FSettleDue;
    // The Tasmota style: the configured board names whose LWT another
    // device holds Online.
    std::vector<std::string> FForeignOnline;
    std::string FRefusal;
    // While a Tasmota-style command runs: the states it switched, published
    // after its RESULT, as the devices do.
    bool FHoldStates = false;
    std::vector<std::pair<const TBoard*, int>> FHeldStates;
    std::function<void(const TBridgeCommandReport&)> FCommandObserver;
    TCommandOrder FOrder;
};
