#pragma once

#include "Bridge.h"
#include "BridgeConfig.h"
#include "ConnectFailure.h"
#include "KeepAlive.h"
#include "LinkRouting.h"
#include "ReconnectSchedule.h"
#include "SendQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>

struct mosquitto;
struct mosquitto_message;
// libmosquitto's own name for an MQTT 5 property list.
struct mqtt5__property; // NOLINT(bugprone-reserved-identifier)

// The broker connection on libmosquitto, driven from the daemon's own poll()
// loop: Fd() and WantsWrite() say what to wait for, Readable(), Writable()
// and Tick() do the work. libmosquitto's own thread is not used: with one
// thread, the boards, the device monitor, the pulse timers and the broker's
// messages are handled one after the other with nothing shared between
// threads and no lock, a command is written to its board from the same
// wake-up that read it off the socket, and a clean stop (offline, then
// disconnect) needs no hand-over between threads.
//
// The brokers are tried as TReconnectSchedule says. Each attempt has its
// own libmosquitto client (TLS is set per client, and brokers may differ in
// it) under the same client id. libmosquitto's keep-alive work is done when
// TKeepAlive says it is due, not at a fixed rate: an idle connection wakes
// the loop once a keep-alive interval.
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
class TMqttClient final : public TMqttLink {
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
    ~TMqttClient() override;
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // -1 while there is no socket.
    int Fd() const;
    bool WantsWrite() const;
    bool IsConnected() const override { return FConnected; }
    // Changes whenever the socket is closed by the client's end: a socket
    // of the same number after it is another one.
    std::uint64_t Generation() const { return FGeneration; }
    void Readable();
    void Writable();
    // Keep-alive, connection attempts and their timeouts; call it at
    // NextDeadline(), by KeepAlive()->Latest() and after every wake-up.
    void Tick();
    // Connection attempts, their timeouts, a loss to act on, the end of a
    // close: met on time.
    std::chrono::steady_clock::time_point NextDeadline() const;
    // When libmosquitto's keep-alive work is due; null while there is none
    // (no socket, or a loss to act on at once).
    const TKeepAlive* KeepAlive() const;

    // As TMqttSink's: what is handed over while there is no connection is
    // dropped.
    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
    // At once, past the queue: an answer is no state whose latest alone
    // counts.
    void PublishResponse(const std::string& topic, const std::string& payload, int qos,
                         const std::string& correlationData) override;
    void Subscribe(const std::string& pattern, int qos, bool commands) override;

    // Whether every QoS-1 message published so far was acknowledged.
    bool AllAcknowledged() const { return FQueue.AllAcknowledged(); }
    // A clean disconnect: the will is not sent.
    void Disconnect();
    // A clean disconnect, after what was published is written, and no
    // attempt after it until Resume.
    void Stop() override;
    // Connects again (at once) after a Stop.
    void Resume() override;
    bool IsStopped() const override { return !FWanted; }
    // What waits to be published on topic is not sent: another connection
    // publishes the topic now.
    void Forget(const std::string& topic) override;

private:
    void Attempt();
    void Lost(const std::string& failure);
    void Check(int rc, const char* what);
    void Destroy();
    void Log(const std::string& line);
    // Publishes at once, with no queue.
    void Send(const std::string& topic, const std::string& payload, int qos, bool retain);

    // Why the attempt or connection ended, from rc and what libmosquitto
    // logged of it.
    std::string Failure(int rc, int errorNumber) const;

    static void OnLog(mosquitto* client, void* self, int level, const char* line);
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* properties);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mqtt5__property* properties);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property* properties);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mqtt5__property* properties);

    const TBridgeConfig& FConfig;
    const std::string& FPassword;
    TOptions FOptions;
    std::ostream& FLog;
    TEvents FEvents;
    mosquitto* FClient = nullptr;
    // What libmosquitto and OpenSSL told of this attempt.
    TConnectWatch FWatch;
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
    TReconnectSchedule FSchedule;
    // The broker of this attempt or connection, by its place in the list.
    std::size_t FBroker = 0;
    std::chrono::seconds FAttemptTimeout{10};
    std::chrono::steady_clock::time_point FAttemptDeadline;
    TKeepAlive FKeepAlive;
    // False after Stop: no attempt; a client still there is closing.
    bool FWanted = true;
    std::chrono::steady_clock::time_point FCloseDeadline;
    std::string FLastFailure; // logged once until it changes
    // The subscriptions the broker has not answered yet, by message id.
    std::map<int, std::string> FSubscribing;
    TSendQueue FQueue;
    void SendWaiting();
};

// The client id of a board's connection: "<bridge's client id>-<board id>",
// every byte outside A-Z, a-z, 0-9, '_' and '-' made '_', so that any broker
// takes it; one longer than an MQTT string holds is cut and ends in a hash of
// the whole, so that two boards never share one.
std::string BoardClientId(const std::string& bridgeClientId, const std::string& board);
