#include "MqttClient.h"

#include "BrokerUrl.h"
#include "MosquittoSetup.h"
#include "PlainText.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFirstBackoff = TReconnectSchedule::kFirstBackoff;
// The broker keeps the bridge's session (its subscriptions and the QoS-1
// commands for it) while the bridge is away: as long as it can, as an MQTT
// 3.1.1 broker keeps a persistent session.
constexpr std::uint32_t kSessionExpiry = 0xFFFFFFFF;
// A clean disconnect after Stop is given this long to be written.
constexpr std::chrono::seconds kCloseWait{2};
// The longest MQTT string, a client id included.
constexpr std::size_t kMaxClientId = 65535;

// The CONNECT properties of an asynchronous connect. libmosquitto takes
// CONNECT properties in its blocking connect only; that call stores them in
// the client before it checks its other arguments, and the asynchronous
// connect that follows sends what is stored. Given a keep-alive it refuses,
// the blocking call stores the properties and connects nowhere.
int SetConnectProperties(mosquitto* client, const char* host, int port)
{
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpiry);
    if (rc == MOSQ_ERR_SUCCESS) {
        constexpr int kRefusedKeepAlive = 1;
        rc = mosquitto_connect_bind_v5(client, host, port, kRefusedKeepAlive, nullptr, properties);
        rc = rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NOT_SUPPORTED;
    }
    mosquitto_property_free_all(&properties);
    return rc;
}

// An MQTT 5 reason code for "not authorized": the broker's access control
// refused what was asked.
constexpr int kNotAuthorized = 0x87;

// A refusal's reason, and where it is the broker's access control, what it
// did not let this client do.
std::string RefusalReason(int reason, const std::string& denied)
{
    std::string text = mosquitto_reason_string(reason);
    if (reason == kNotAuthorized)
        text += " (the broker's access control does not let this client " + denied + ')';
    return text;
}

} // namespace

std::string BoardClientId(const std::string& bridgeClientId, const std::string& board)
{
    std::string id = TopicSegment(bridgeClientId + '-' + board);
    if (id.size() <= kMaxClientId)
        return id;
    // FNV-1a, 64 bits, of the whole id.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : id)
        hash = (hash ^ c) * 0x100000001b3ULL;
    static const char kHex[] = "0123456789abcdef";
    std::string tail = "-";
    for (int shift = 60; shift >= 0; shift -= 4)
        tail += kHex[(hash >> shift) & 0xF];
    id.resize(kMaxClientId - tail.size());
    return id + tail;
}

TMqttClient::TMqttClient(const TBridgeConfig& config, const std::string& password, TOptions options,
                         std::ostream& log, TEvents events)
    : FConfig(config)
    , FPassword(password)
    , FOptions(std::move(options))
    , FLog(log)
    , FEvents(std::move(events))
    , FSchedule(config.Brokers.size(), TClock::now())
    , FKeepAlive(std::chrono::seconds(config.KeepAlive), TClock::now())
{
}

TMqttClient::~TMqttClient()
{
    Destroy();
}

void TMqttClient::Destroy()
{
    if (FClient) {
        mosquitto_destroy(FClient);
        FClient = nullptr;
        ++FGeneration;
    }
}

void TMqttClient::Log(const std::string& line)
{
    FLog << "relaydesk-mqtt: " << (FOptions.Name.empty() ? "" : FOptions.Name + ": ") << line << '\n'
         << std::flush;
}

int TMqttClient::Fd() const
{
    return FClient ? mosquitto_socket(FClient) : -1;
}

bool TMqttClient::WantsWrite() const
{
    return FClient && mosquitto_want_write(FClient);
}

void TMqttClient::Check(int rc, const char* what)
{
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
        Log(std::string(what) + ": " + mosquitto_strerror(rc));
}

void TMqttClient::Attempt()
{
    Destroy();
    FConnected = false;
    FUp = false;
    FPendingLoss.clear();
    FQueue.Clear();
    FSubscribing.clear();
    if (FOptions.Follow && FOptions.Follow->IsConnected())
        FSchedule.UseBroker(FOptions.Follow->FBroker);
    FBroker = FSchedule.Broker();
    const TBrokerUrl& url = FConfig.Brokers[FBroker];
    FV311 = FV311Brokers.count(FBroker) > 0;
    const auto fail = [this, &url](const std::string& why) { Lost(PlainText(url.Text) + ": " + why); };
    FClient = mosquitto_new(FOptions.ClientId.c_str(), !FOptions.PersistentSession, this);
    if (!FClient) {
        FOwnFailure = true;
        fail("no MQTT client: out of memory");
        return;
    }
    // Every state a command wrote is published at QoS 1: many at once may be
    // on their way (a burst of commands) without waiting for each.
    mosquitto_max_inflight_messages_set(FClient, 0);
    FWatch.Start(url.Host);
    mosquitto_log_callback_set(FClient, OnLog);
    mosquitto_connect_v5_callback_set(FClient, OnConnect);
    mosquitto_disconnect_v5_callback_set(FClient, OnDisconnect);
    mosquitto_message_v5_callback_set(FClient, OnMessage);
    mosquitto_publish_v5_callback_set(FClient, OnPublish);
    mosquitto_subscribe_v5_callback_set(FClient, OnSubscribe);
    const std::string& will = FOptions.WillPayload;
    int rc = mosquitto_will_set(FClient, FOptions.WillTopic.c_str(), static_cast<int>(will.size()),
                                will.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = SetUpMosquittoClient(FClient, url, FV311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5,
                                  FConfig.Credentials, FPassword);
    if (rc != MOSQ_ERR_SUCCESS) {
        FOwnFailure = true;
        fail("the client cannot be set up: " + Failure(rc, errno));
        return;
    }
    // In MQTT 3.1.1 a persistent session is CONNECT's clean session flag
    // unset (mosquitto_new's), kept as long as the broker can.
    if (FOptions.PersistentSession && !FV311)
        rc = SetConnectProperties(FClient, url.Host.c_str(), url.Port);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(FClient, url.Host.c_str(), url.Port, FConfig.KeepAlive);
    // A broker's host that refuses at once does so within the connect.
    if (rc == MOSQ_ERR_SUCCESS && FWatch.SocketFailed(FClient, errno))
        rc = MOSQ_ERR_ERRNO;
    if (rc != MOSQ_ERR_SUCCESS) {
        fail(Failure(rc, errno));
        return;
    }
    const TClock::time_point now = TClock::now();
    FAttemptTimeout = FSchedule.AttemptStarted(now);
    FAttemptDeadline = now + FAttemptTimeout;
    FRefusalTold = false;
    FSubscribeRefusalTold = false;
    // libmosquitto counts the keep-alive from the connect on.
    FKeepAlive = TKeepAlive(std::chrono::seconds(FConfig.KeepAlive), now);
}

// The attempt or connection is over: the next broker, or after a round with
// none the backoff.
void TMqttClient::Lost(const std::string& failure)
{
    // What a callback saw (a refusal and its reason) says more than the
    // error the read that called it returns.
    const std::string why = FPendingLoss.empty() ? failure : FPendingLoss;
    const bool wasConnected = FUp;
    const bool ownFailure = FOwnFailure;
    const bool retryV311 = FRetryV311;
    FRetryV311 = false;
    FConnected = false;
    FUp = false;
    FOwnFailure = false;
    FPendingLoss.clear();
    Destroy();
    if (!FWanted)
        return; // stopped: the end of the closing
    if (retryV311) {
        // The same broker again at once, in MQTT 3.1.1: not a failure.
        if (FOptions.Name.empty())
            Log(PlainText(FConfig.Brokers[FBroker].Text)
                + " speaks MQTT 3.1.1 only: connecting in it; a retained command published while the bridge"
                  " is connected cannot be told from a plain one there");
        FSchedule.RetryNow(TClock::now());
        return;
    }
    const std::chrono::seconds wait = FSchedule.Lost(wasConnected, TClock::now());
    if ((why != FLastFailure || wasConnected) && (FOptions.Name.empty() || ownFailure))
        Log((wasConnected ? "connection lost: " : "cannot connect: ") + why
            + (wait > kFirstBackoff
                   ? "; it was up less than " + std::to_string(TReconnectSchedule::kShortLived.count())
                         + " s (as when another client connects with the same client id "
                           "and the broker closes the older connection): the next attempt in "
                         + std::to_string(wait.count()) + " s"
                   : ""));
    FLastFailure = why;
}

void TMqttClient::Readable()
{
    if (!FClient)
        return;
    if (!FUp && FWatch.SocketFailed(FClient, 0)) {
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": " + Failure(MOSQ_ERR_ERRNO, 0));
        return;
    }
    const int rc = mosquitto_loop_read(FClient, 1);
    const int errorNumber = errno;
    FKeepAlive.Received(TClock::now());
    if (rc != MOSQ_ERR_SUCCESS && FClient) {
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": " + Failure(rc, errorNumber));
        return;
    }
    // The broker's acknowledgements of the states the bridge publishes get
    // no answer, so the kernel would delay its TCP acknowledgement of them
    // (up to 40 ms); a broker that does not set TCP_NODELAY then holds the
    // next command back until that comes. Acknowledging at once keeps a
    // command's way to its board short. Linux turns this back off by
    // itself, so it is set after every read.
    const int quick = 1;
    if (const int fd = mosquitto_socket(FClient); fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

void TMqttClient::Writable()
{
    if (!FClient)
        return;
    if (!FUp && FWatch.SocketFailed(FClient, 0)) {
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": " + Failure(MOSQ_ERR_ERRNO, 0));
        return;
    }
    if (mosquitto_want_write(FClient))
        FKeepAlive.Sent(TClock::now());
    const int rc = mosquitto_loop_write(FClient, 1);
    const int errorNumber = errno;
    if (rc != MOSQ_ERR_SUCCESS && FClient)
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": " + Failure(rc, errorNumber));
}

void TMqttClient::Tick()
{
    const TClock::time_point now = TClock::now();
    if (!FWanted) {
        // Closing: done once libmosquitto has written the disconnect and
        // closed the socket, or given up on after a while.
        if (FClient && (mosquitto_socket(FClient) < 0 || now >= FCloseDeadline))
            Destroy();
        return;
    }
    if (!FClient) {
        if (now >= FSchedule.NextAttempt())
            Attempt();
        return;
    }
    if (!FPendingLoss.empty()) {
        Lost(FPendingLoss);
        return;
    }
    if (!FConnected && now >= FAttemptDeadline) {
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": no answer in "
             + std::to_string(FAttemptTimeout.count()) + " s");
        return;
    }
    if (now < FKeepAlive.Due())
        return;
    const int rc = mosquitto_loop_misc(FClient);
    const int errorNumber = errno;
    FKeepAlive.Served(now);
    if (rc != MOSQ_ERR_SUCCESS && FClient)
        Lost(PlainText(FConfig.Brokers[FBroker].Text) + ": " + Failure(rc, errorNumber));
}

TClock::time_point TMqttClient::NextDeadline() const
{
    if (!FWanted)
        return FClient ? FCloseDeadline : TClock::time_point::max();
    if (!FClient)
        return FSchedule.NextAttempt();
    if (!FPendingLoss.empty())
        return TClock::now();
    return FConnected ? TClock::time_point::max() : FAttemptDeadline;
}

const TKeepAlive* TMqttClient::KeepAlive() const
{
    if (!FWanted || !FClient || !FPendingLoss.empty())
        return nullptr;
    return &FKeepAlive;
}

void TMqttClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    if (!FClient || !FConnected)
        return;
    if (qos > 0 && !FQueue.Offer(topic, payload, retain))
        return;
    Send(topic, payload, qos, retain);
}

void TMqttClient::PublishResponse(const std::string& topic, const std::string& payload, int qos,
                                  const std::string& correlationData)
{
    if (!FClient || !FConnected || FV311)
        return;
    mosquitto_property* properties = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    if (!correlationData.empty())
        rc = mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                           static_cast<std::uint16_t>(correlationData.size()));
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_publish_v5(FClient, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, false, properties);
    mosquitto_property_free_all(&properties);
    FKeepAlive.Sent(TClock::now());
    // A response topic the broker or libmosquitto refuses (a wildcard in
    // it, say) is the requester's mistake: it costs the connection nothing.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_INVAL)
        Check(rc, "publish");
}

void TMqttClient::Send(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(FClient, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    FKeepAlive.Sent(TClock::now());
    if (rc == MOSQ_ERR_SUCCESS && qos > 0)
        FQueue.Sent(mid, topic);
    Check(rc, "publish");
}

void TMqttClient::SendWaiting()
{
    while (FClient && FConnected) {
        const std::optional<TSendQueue::TMessage> next = FQueue.Next();
        if (!next)
            return;
        Send(next->Topic, next->Payload, 1, next->Retain);
    }
}

void TMqttClient::Subscribe(const std::string& pattern, int qos, bool commands)
{
    if (!FClient || !FConnected)
        return;
    int mid = 0;
    // MQTT 3.1.1 has no subscription options: a command's retained flag is
    // set only when the broker replays what it kept, at subscription.
    const int rc = mosquitto_subscribe_v5(FClient, &mid, pattern.c_str(), qos,
                                          commands && !FV311 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr);
    FKeepAlive.Sent(TClock::now());
    if (rc == MOSQ_ERR_SUCCESS)
        FSubscribing[mid] = pattern;
    Check(rc, "subscribe");
}

void TMqttClient::Disconnect()
{
    if (FClient && FConnected) {
        mosquitto_disconnect(FClient);
        // The DISCONNECT packet goes out before the socket closes.
        mosquitto_loop_write(FClient, 1);
    }
    FConnected = false;
}

void TMqttClient::Stop()
{
    if (!FWanted)
        return;
    FWanted = false;
    FQueue.DropHeldBack();
    if (FClient && FConnected) {
        FConnected = false;
        FCloseDeadline = TClock::now() + kCloseWait;
        // Queued after what was published, so the broker takes that first;
        // libmosquitto closes the socket once it has written it.
        if (mosquitto_disconnect(FClient) == MOSQ_ERR_SUCCESS)
            return;
    }
    // Not connected: an attempt under way is dropped. A broker that took
    // its CONNECT sends its will, which says offline too.
    FConnected = false;
    FUp = false;
    Destroy();
}

void TMqttClient::Resume()
{
    if (FWanted)
        return;
    FWanted = true;
    Destroy();
    FConnected = false;
    FUp = false;
    FPendingLoss.clear();
    FSchedule.Restart(TClock::now());
}

void TMqttClient::Forget(const std::string& topic)
{
    FQueue.Forget(topic);
}

std::string TMqttClient::Failure(int rc, int errorNumber) const
{
    // A certificate's names come from the network.
    return PlainText(FWatch.Reason(rc, errorNumber));
}

void TMqttClient::OnLog(mosquitto* client, void* self, int level, const char* line)
{
    static_cast<TMqttClient*>(self)->FWatch.Log(client, level, line);
}

void TMqttClient::OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    const TBrokerUrl& url = client->FConfig.Brokers[client->FBroker];
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && !client->FV311) {
        // A broker that speaks MQTT 3.1.1 only answers an MQTT 5 CONNECT
        // so (libmosquitto maps its 3.1.1 refusal to this code): that
        // broker is spoken to in 3.1.1 from now on, tried again at once.
        client->FV311Brokers.insert(client->FBroker);
        client->FRetryV311 = true;
        client->FPendingLoss = PlainText(url.Text) + ": MQTT 5 refused";
        return;
    }
    if (rc != 0) {
        // Refused (bad credentials, client id refused): the next broker, or
        // the backoff. Lost destroys the client, which libmosquitto allows
        // only outside its callbacks: the refusal is acted on in Tick.
        client->FPendingLoss =
            PlainText(url.Text) + ": refused: "
            + (client->FV311 ? std::string(mosquitto_connack_string(rc))
                             : RefusalReason(rc, "connect as it is: its user, its client id, or its will on "
                                                     + PlainText(client->FOptions.WillTopic)));
        client->FOwnFailure = true;
        return;
    }
    client->FConnected = true;
    client->FUp = true;
    // With a log callback libmosquitto formats a line for every packet:
    // only an attempt's failures are wanted.
    mosquitto_log_callback_set(client->FClient, nullptr);
    client->FSchedule.Connected(TClock::now());
    client->FLastFailure.clear();
    // Session present: the broker kept the subscriptions and what came for
    // them while the bridge was away.
    if (client->FOptions.Name.empty())
        client->Log("connected to " + PlainText(url.Text)
                    + ((flags & 1) != 0 ? ", session kept" : ", new session"));
    if (client->FEvents.Connected)
        client->FEvents.Connected();
}

void TMqttClient::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*)
{
    // The next read or write reports the loss, or Tick's deadline does.
    auto* client = static_cast<TMqttClient*>(self);
    if (client->FClient && client->FWanted && client->FPendingLoss.empty()) {
        std::string why = PlainText(client->FConfig.Brokers[client->FBroker].Text) + ": disconnected";
        // A DISCONNECT from an MQTT 5 broker says why; libmosquitto's own
        // errors (the socket closed) are all below its reason codes.
        if (rc >= 0x80) {
            why += std::string(" by the broker: ") + mosquitto_reason_string(rc);
            if (rc == MQTT_RC_SESSION_TAKEN_OVER)
                why += " (another client connected with the client id " + PlainText(client->FOptions.ClientId)
                       + ": every bridge needs a bridge id and client id of its own)";
        }
        client->FPendingLoss = why;
    }
    client->FConnected = false;
}

void TMqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                            const mosquitto_property* properties)
{
    auto* client = static_cast<TMqttClient*>(self);
    // libmosquitto answers a QoS-1 or QoS-2 message (PUBACK, PUBREC)
    // within the read that delivers it.
    if (message->qos > 0)
        client->FKeepAlive.Sent(TClock::now());
    if (!client->FEvents.Message || !message->topic)
        return;
    TMqttMessage received;
    received.Topic = message->topic;
    if (message->payload && message->payloadlen > 0)
        received.Payload.assign(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
    received.Retained = message->retain;
    received.Qos = message->qos;
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        received.ResponseTopic = responseTopic;
        std::free(responseTopic);
        void* correlation = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                           false)) {
            received.CorrelationData.assign(static_cast<const char*>(correlation), length);
            std::free(correlation);
        }
    }
    client->FEvents.Message(received);
}

void TMqttClient::OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    const std::optional<std::string> acknowledged = client->FQueue.Acknowledged(mid);
    // A broker that grants topics by user refuses what this one may not
    // publish (a board's availability, say) in its acknowledgement: told
    // once a connection, as every message after it would be too.
    if (reason >= 0x80 && !client->FRefusalTold) {
        client->FRefusalTold = true;
        const std::string topic = acknowledged ? PlainText(*acknowledged) : "a topic";
        client->Log("the broker refused a message on " + topic + ": " + RefusalReason(reason, "publish there")
                    + "; what it refuses next on this connection is not logged");
    }
    client->SendWaiting();
}

void TMqttClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                              const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    const auto it = client->FSubscribing.find(mid);
    if (it == client->FSubscribing.end())
        return;
    const std::string pattern = std::move(it->second);
    client->FSubscribing.erase(it);
    // One pattern a SUBSCRIBE. A refused one gets no message from the
    // broker; told once a connection, as a broker that refuses one
    // subscription of the bridge mostly refuses them all.
    for (int i = 0; i < count; ++i) {
        if (granted[i] >= 0x80 && !client->FSubscribeRefusalTold) {
            client->FSubscribeRefusalTold = true;
            client->Log("the broker refused the subscription to " + PlainText(pattern) + ": "
                        + RefusalReason(granted[i], "read there")
                        + "; what it refuses next on this connection is not logged");
        }
    }
}
