#pragma once

#include "Bridge.h"
#include "BridgeConfig.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

// The broker connection on libmosquitto, driven from the daemon's own poll()
// loop: Fd() and WantsWrite() say what to wait for, Readable(), Writable()
// and Tick() do the work. libmosquitto's own thread is not used: with one
// thread, the boards, the device monitor, the pulse timers and the broker's
// messages are handled one after the other with nothing shared between
// threads and no lock, a command is written to its board from the same
// wake-up that read it off the socket, and a clean stop (offline, then
// disconnect) needs no hand-over between threads.
//
// The brokers are tried in order; after a round in which none answered,
// the next round starts 1 s after that one began, doubling to 60 s. A
// connection that was up is tried again 1 s after it broke; when it broke
// within 30 s of coming up, and the one before it on the same broker did
// too, after 2 s, doubling with each more such one to 60 s (two daemons
// with one client id take the connection from each other). An attempt the
// broker does not answer is given up after 10 s; with more brokers listed,
// after 2 s in the first three rounds, then doubling with each round to
// 10 s, so that a cluster node that holds connections while the cluster
// elects does not hold the bridge back from one that can take it. Each
// attempt has its own libmosquitto client (TLS is set per client, and
// brokers may differ in it) under the same client id.
//
// A will belongs to one connection, so the daemon keeps one connection per
// present board beside the bridge's own (TOptions says which): the bridge's
// has a persistent session, so the broker keeps QoS-1 commands for it while
// it is away, and its will is the bridge's status "offline"; a board's has a
// clean session with no subscriptions, and its will is that board's
// availability "offline". Killed, cut off or without power, the daemon
// leaves the broker to send every one of them once the connections are
// closed or their keep-alive runs out.
//
// The protocol is MQTT 5, for one subscription option: "retain as
// published" keeps a command's retained flag as its publisher set it, so a
// retained command is ignored even when it arrives live (MQTT 3.1.1 clears
// the flag for every message but those replayed on subscription). A
// persistent session in MQTT 5 needs a session expiry interval in CONNECT.
// A broker that refuses MQTT 5 as a protocol version it does not speak
// (some clustered brokers speak only 3.1.1) is tried again at once in
// MQTT 3.1.1, and spoken to in it for the rest of the run: the bridge works
// there, but a retained command published while it is connected is carried
// out as a plain one (the replay at subscription is still ignored).
class TMqttClient final {
public:
    struct TEvents {
        std::function<void()> Connected;
        std::function<void(const TMqttMessage&)> Message;
    };

    struct TOptions {
        std::string ClientId;
        // The bridge's connection: the broker keeps its session (its
        // subscriptions and the commands for them) while it is away. A
        // board's: a clean session, as it subscribes to nothing.
        bool PersistentSession = true;
        std::string WillTopic;
        std::string WillPayload;
        // A board's: the bridge's connection, whose broker it goes to while
        // that is up (a board's availability belongs beside its bridge's
        // status, on brokers that share nothing); the brokers in their
        // order when it is not.
        const TMqttClient* Follow = nullptr;
        // Empty for the bridge's connection, which logs every connection
        // and loss. "board <id>" for a board's, which logs only what is its
        // own: a refusal or a client that cannot be set up (the bridge's
        // connection tells of the broker's coming and going).
        std::string Name;
    };

    TMqttClient(const TBridgeConfig& config, const std::string& password, TOptions options, std::ostream& log,
                TEvents events);
    ~TMqttClient();
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // -1 while there is no socket.
    int Fd() const;
    bool WantsWrite() const;
    bool IsConnected() const { return FConnected; }
    // Changes whenever the socket is closed by the client's end: a socket
    // of the same number after it is another one.
    std::uint64_t Generation() const { return FGeneration; }
    void Readable();
    void Writable();
    // Keep-alive, connection attempts and their timeouts; call it at
    // NextDeadline() and after every wake-up.
    void Tick();
    std::chrono::steady_clock::time_point NextDeadline() const;

    // As TMqttSink's: what is handed over while there is no connection is
    // dropped.
    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void Subscribe(const std::string& pattern, int qos, bool commands);

    // Whether every QoS-1 message published so far was acknowledged.
    bool AllAcknowledged() const { return FUnacknowledged.empty() && FWaiting.empty(); }
    // A clean disconnect: the will is not sent.
    void Disconnect();
    // A clean disconnect, after what was published is written, and no
    // attempt after it until Resume.
    void Stop();
    // Connects again (at once) after a Stop.
    void Resume();
    bool IsStopped() const { return !FWanted; }
    // What waits to be published on topic is not sent: another connection
    // publishes the topic now.
    void Forget(const std::string& topic);

private:
    void Attempt();
    void Lost(const std::string& failure);
    void Check(int rc, const char* what);
    void Destroy();
    void Log(const std::string& line);

    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* properties);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property* properties);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mqtt5__property* properties);

    const TBridgeConfig& FConfig;
    const std::string& FPassword;
    TOptions FOptions;
    std::ostream& FLog;
    TEvents FEvents;
    mosquitto* FClient = nullptr;
    std::uint64_t FGeneration = 0;
    bool FConnected = false;
    // The broker accepted this attempt's connection.
    bool FUp = false;
    // This attempt failed for a reason of its own, not the broker's being
    // away: refused, or the client could not be set up.
    bool FOwnFailure = false;
    // The brokers that refused MQTT 5 and are spoken to in MQTT 3.1.1, by
    // their place in the list; FV311 for this attempt's, and FRetryV311
    // once such a refusal was seen, so that Lost tries the same broker again
    // at once.
    std::set<std::size_t> FV311Brokers;
    bool FV311 = false;
    bool FRetryV311 = false;
    // A refused message, a refused subscription was logged on this
    // connection.
    bool FRefusalTold = false;
    bool FSubscribeRefusalTold = false;
    // Why a callback found the connection over; acted on in Tick, outside
    // libmosquitto's callbacks (a client may not be destroyed inside one).
    std::string FPendingLoss;
    // When the connection now up was accepted; and how long the next attempt
    // after a connection that broke soon after waits: it doubles with each
    // one, so that a connection the broker keeps closing (another client
    // with this client id takes it over, and this one takes it back) is
    // not tried, and logged, every second.
    std::chrono::steady_clock::time_point FUpSince;
    std::chrono::seconds FShortLivedBackoff{1};
    // The broker the last such connection was on: only one broken soon
    // after on the same broker as the one before counts towards the wait.
    std::optional<std::size_t> FShortLivedOn;
    std::size_t FBroker = 0; // the broker tried now or next
    std::size_t FFailedInRound = 0;
    std::chrono::seconds FBackoff{1};
    // Rounds in which no broker answered since the last connection, and
    // when this round began; how long this attempt waits to be accepted.
    std::size_t FFailedRounds = 0;
    std::chrono::steady_clock::time_point FRoundStart;
    std::chrono::seconds FAttemptTimeout{10};
    std::chrono::steady_clock::time_point FNextAttempt;
    std::chrono::steady_clock::time_point FAttemptDeadline;
    // libmosquitto's keep-alive and retry work is done next at this time.
    std::chrono::steady_clock::time_point FNextMisc;
    // False after Stop: no attempt; a client still there is closing.
    bool FWanted = true;
    std::chrono::steady_clock::time_point FCloseDeadline;
    std::string FLastFailure; // logged once until it changes
    // The QoS-1 messages on their way, by message id: their topics, for
    // the log when the broker refuses one.
    std::map<int, std::string> FUnacknowledged;
    // The subscriptions the broker has not answered yet, by message id.
    std::map<int, std::string> FSubscribing;
    // QoS-1 messages held back while kMaxUnacknowledged are on their way,
    // by topic, the latest payload of each, in the order their topics came.
    // Every QoS-1 message of the bridge says what a topic holds now (a
    // state, an availability, the board list), so when the broker takes
    // them more slowly than commands come, only the latest of a topic is
    // sent: what the broker holds is right as soon as it catches up, and
    // the bridge's memory stays bounded however long that takes.
    struct TWaiting {
        std::string Payload;
        bool Retain = false;
    };
    std::map<std::string, TWaiting> FWaiting;
    std::deque<std::string> FWaitingOrder;
    void SendWaiting();
};

// The client id of a board's connection: "<bridge's client id>-<board id>",
// every byte outside A-Z, a-z, 0-9, '_' and '-' made '_', so that any broker
// takes it; one longer than an MQTT string holds is cut and ends in a hash of
// the whole, so that two boards never share one.
std::string BoardClientId(const std::string& bridgeClientId, const std::string& board);
