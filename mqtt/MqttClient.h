#pragma once

#include "Bridge.h"
#include "BridgeConfig.h"

#include <chrono>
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
// The brokers are tried in order; after a round in which none answered the
// next round waits 1 s, doubling to 60 s, and a connection that was up is
// tried again 1 s after it broke. Each attempt has its own libmosquitto
// client (TLS is set per client, and brokers may differ in it) under the
// same client id with a persistent session, so the broker keeps QoS-1
// commands for the bridge while it is away. The will is the bridge's status
// "offline", retained.
//
// The protocol is MQTT 5, for one subscription option: "retain as
// published" keeps a command's retained flag as its publisher set it, so a
// retained command is ignored even when it arrives live (MQTT 3.1.1 clears
// the flag for every message but those replayed on subscription). A
// persistent session in MQTT 5 needs a session expiry interval in CONNECT.
class TMqttClient final : public TMqttSink {
public:
    struct TEvents {
        std::function<void()> Connected;
        std::function<void(const TMqttMessage&)> Message;
    };

    TMqttClient(const TBridgeConfig& config, std::string password, std::string willTopic, std::ostream& log,
                TEvents events);
    ~TMqttClient() override;
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // -1 while there is no socket.
    int Fd() const;
    bool WantsWrite() const;
    bool IsConnected() const { return FConnected; }
    void Readable();
    void Writable();
    // Keep-alive, connection attempts and their timeouts; call it at
    // NextDeadline() and after every wake-up.
    void Tick();
    std::chrono::steady_clock::time_point NextDeadline() const;

    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
    void Subscribe(const std::string& pattern, int qos, bool commands) override;

    // Whether every QoS-1 message published so far was acknowledged.
    bool AllAcknowledged() const { return FUnacknowledged.empty() && FWaiting.empty(); }
    // A clean disconnect: the will is not sent.
    void Disconnect();

private:
    void Attempt();
    void Lost(const std::string& failure);
    void Check(int rc, const char* what);

    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);

    const TBridgeConfig& FConfig;
    std::string FPassword;
    std::string FWillTopic;
    std::ostream& FLog;
    TEvents FEvents;
    mosquitto* FClient = nullptr;
    bool FConnected = false;
    // The broker accepted this attempt's connection.
    bool FUp = false;
    // Why a callback found the connection over; acted on in Tick, outside
    // libmosquitto's callbacks (a client may not be destroyed inside one).
    std::string FPendingLoss;
    std::size_t FBroker = 0; // the broker tried now or next
    std::size_t FFailedInRound = 0;
    std::chrono::seconds FBackoff{1};
    std::chrono::steady_clock::time_point FNextAttempt;
    std::chrono::steady_clock::time_point FAttemptDeadline;
    std::string FLastFailure; // logged once until it changes
    std::set<int> FUnacknowledged;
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
