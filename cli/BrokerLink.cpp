/*
 * Keeps one MQTT connection on libmosquitto, driven from the caller's thread. Network turns are
 * run by WaitUntil, plus one in Close; the library's callbacks run inside its calls on that same
 * thread and leave their results in fields, which the waiting code then checks, so no lock is
 * needed. Connect makes up to two attempts, each with a fresh client, and has to succeed before
 * Subscribe or Publish is of use. After Close there is no client until the next Connect.
 */
#include "BrokerLink.h"

#include "ConnectFailure.h"
#include "MosquittoSetup.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

// The network is run in slices of at most this long, so that a stop request
// (Ctrl-C) is seen promptly.
constexpr std::chrono::milliseconds kSlice{100};

// libmosquitto is set up once for the program and stays until it ends.
void InitLibrary()
{
    // A local static is initialised once, however many links are made, and the constructor's call
    // puts that ahead of any mosquitto_new.
    static const int kInit = [] {
        mosquitto_lib_init();
        return 0;
    }();
    static_cast<void>(kInit);
}

// Owns at most one client at a time. The object must stay at its address while a client lives,
// because the client holds a pointer to it for the callbacks.
class TMosquittoLink final : public TBrokerLink {
public:
    explicit TMosquittoLink(TLinkSettings settings)
        : FSettings(std::move(settings))
    {
        InitLibrary();
    }

    // Without a Close before it, the connection is dropped with no DISCONNECT sent.
    ~TMosquittoLink() override { Destroy(); }

    // Both attempts share one deadline, so MQTT 3.1.1 gets only the time MQTT 5 left over.
    // RefusedVersion comes from the MQTT 5 attempt alone, so the second attempt always settles the
    // result.
    bool Connect(TLinkClock::time_point deadline, std::string& error) override
    {
        for (const int version : {MQTT_PROTOCOL_V5, MQTT_PROTOCOL_V311}) {
            const TAttempt attempt = Attempt(version, deadline, error);
            if (attempt == TAttempt::Connected) {
                FVersion = version == MQTT_PROTOCOL_V5 ? 5 : 4;
                return true;
            }
            if (attempt == TAttempt::Failed)
                return false;
        }
        return false;
    }

    bool Subscribe(const std::vector<std::string>& patterns, TLinkClock::time_point deadline,
                   std::string& error) override
    {
        // The library wants an array of non-const pointers; they borrow the text of patterns,
        // which stays alive through the call.
        std::vector<char*> texts;
        texts.reserve(patterns.size());
        for (const std::string& pattern : patterns)
            texts.push_back(const_cast<char*>(pattern.c_str()));
        int mid = 0;
        const int rc = mosquitto_subscribe_multiple(FClient, &mid, static_cast<int>(texts.size()),
                                                    texts.data(), 0, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot subscribe: ") + mosquitto_strerror(rc);
            return false;
        }
        // The acknowledgement is only read in a later network turn, so clearing after the request
        // loses nothing. MQTT does not use message ID 0, so 0 cannot match mid.
        FAckedMid = 0;
        FGranted.clear();
        if (!WaitUntil(
                deadline, [this, mid] { return FAckedMid == mid; }, nullptr, error))
            return false;
        // WaitUntil also returns true when the deadline passes, so the ID has to be checked again.
        if (FAckedMid != mid) {
            error = "the broker did not acknowledge the subscription in time";
            return false;
        }
        // There is one code per pattern, in the same order: 0 to 2 is the QoS granted, higher is a
        // refusal. Codes 0 and 128 thus name patterns[1], and one refusal fails the whole call.
        for (std::size_t i = 0; i < FGranted.size() && i < patterns.size(); ++i) {
            if (FGranted[i] > 2) {
                error = "the broker refused the subscription to " + patterns[i];
                return false;
            }
        }
        return true;
    }

    bool Publish(const std::string& topic, const std::string& payload, std::string& error) override
    {
        // Success means the library took the message; the broker's acknowledgement is not waited
        // for. The payload goes with its size, so it may hold zero bytes.
        const int rc = mosquitto_publish(FClient, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot publish: ") + mosquitto_strerror(rc);
            return false;
        }
        return true;
    }

    bool WaitUntil(TLinkClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::string& error) override
    {
        for (;;) {
            // Loss is checked before done(), so it wins when both hold. Done, stop and deadline
            // all return true, and the caller must find out which it was.
            if (FLost) {
                error = "the connection to the broker was lost";
                return false;
            }
            if ((done && done()) || (stop && stop()))
                return true;
            const TLinkClock::time_point now = TLinkClock::now();
            if (now >= deadline)
                return true;
            // With 250 ms left the slices are about 100, 100 and 50 ms. Rounding up turns a rest
            // of 0.4 ms into 1 ms instead of a zero wait that would spin.
            const auto slice = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1),
                std::min<std::chrono::milliseconds>(
                    kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
            // Asked only until the broker has accepted the connection; the continue leads back to
            // the check for loss at the top.
            if (!FUp && FWatch.SocketFailed(FClient, errno)) {
                FLost = true;
                FLoopError = MOSQ_ERR_ERRNO;
                continue;
            }
            QuickAck();
            const int rc = mosquitto_loop(FClient, static_cast<int>(slice.count()), 1);
            // A signal (Ctrl-C) cuts the wait short; the caller looks at it.
            const bool interrupted = rc == MOSQ_ERR_ERRNO && errno == EINTR;
            if (rc != MOSQ_ERR_SUCCESS && !interrupted) {
                FLost = true;
                FLoopError = rc;
                // Saved at once, since later calls may overwrite errno before Attempt words the
                // reason.
                FLoopErrno = errno;
            }
        }
    }

    void Close() override
    {
        // Only an accepted connection gets a DISCONNECT. After a failed Connect, or on a second
        // call, just Destroy runs.
        if (FClient && FUp) {
            mosquitto_disconnect(FClient);
            // The DISCONNECT is written at once; one short turn sends
            // anything libmosquitto still holds.
            mosquitto_loop(FClient, 1, 1);
        }
        Destroy();
    }

    int ProtocolVersion() const override { return FVersion; }

private:
    // RefusedVersion alone leads to another attempt and leaves error unset; Failed comes with the
    // reason in error.
    enum class TAttempt { Connected, RefusedVersion, Failed };

    // A broker that leaves Nagle's algorithm on (Mosquitto without
    // set_tcp_nodelay) holds a small packet back until its last one is
    // acknowledged, and Linux delays an acknowledgement up to 40 ms: the
    // retained messages behind a SUBACK then come 40 ms late. Acknowledging
    // at once ends that wait. The kernel clears the flag as it pleases, so
    // it is set again before every wait.
    void QuickAck() const
    {
        const int fd = mosquitto_socket(FClient);
        if (fd < 0)
            return;
        // The result of setsockopt is not examined, because a failure costs only the delay.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }

    void Destroy()
    {
        if (FClient)
            mosquitto_destroy(FClient);
        // Set to null because Close, Attempt and the destructor may each call this in turn, and a
        // client may be destroyed only once.
        FClient = nullptr;
        FUp = false;
    }

    TAttempt Attempt(int version, TLinkClock::time_point deadline, std::string& error)
    {
        // Everything the previous attempt left is cleared; with FLost still set, the MQTT 3.1.1
        // attempt would end before its first network turn.
        Destroy();
        FConnack.reset();
        FLost = false;
        FLoopError = MOSQ_ERR_SUCCESS;
        FClient = mosquitto_new(FSettings.ClientId.c_str(), true, this);
        if (!FClient) {
            error = "no MQTT client: out of memory";
            return TAttempt::Failed;
        }
        // Started before the log callback is set, because OnLog hands its lines to the watch.
        FWatch.Start(FSettings.Url.Host);
        mosquitto_log_callback_set(FClient, OnLog);
        mosquitto_connect_v5_callback_set(FClient, OnConnect);
        mosquitto_disconnect_callback_set(FClient, OnDisconnect);
        mosquitto_message_callback_set(FClient, OnMessageCallback);
        mosquitto_subscribe_callback_set(FClient, OnSubscribe);
        int rc =
            SetUpMosquittoClient(FClient, FSettings.Url, version, FSettings.Credentials, FSettings.Password);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "the client cannot be set up: " + FWatch.Reason(rc, errno);
            return TAttempt::Failed;
        }
        // This only begins the connection; the broker's answer arrives through OnConnect during
        // the wait below.
        rc = mosquitto_connect_async(FClient, FSettings.Url.Host.c_str(), FSettings.Url.Port,
                                     FSettings.KeepAlive);
        // A broker's host that refuses at once does so within the connect.
        if (rc == MOSQ_ERR_SUCCESS && FWatch.SocketFailed(FClient, errno))
            rc = MOSQ_ERR_ERRNO;
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot connect: " + FWatch.Reason(rc, errno);
            return TAttempt::Failed;
        }
        std::string lost;
        const bool running = WaitUntil(
            deadline, [this] { return FConnack.has_value(); }, nullptr, lost);
        // The answer is looked at before the outcome of the wait: a broker may refuse and then
        // hang up, and its code says more than the loss does.
        if (FConnack && *FConnack == 0) {
            FUp = true;
            return TAttempt::Connected;
        }
        const bool v5 = version == MQTT_PROTOCOL_V5;
        if (FConnack) {
            // libmosquitto reports an MQTT 3.1.1 refusal of the version to an
            // MQTT 5 client as MQTT 5's reason code.
            if (v5
                && (*FConnack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION
                    || *FConnack == CONNACK_REFUSED_PROTOCOL_VERSION))
                return TAttempt::RefusedVersion;
            // The two versions number their refusals differently, so each needs its own table:
            // "not authorized" is 135 in MQTT 5 and 5 in MQTT 3.1.1.
            error = std::string("the broker refused the connection: ")
                    + (v5 ? mosquitto_reason_string(*FConnack) : mosquitto_connack_string(*FConnack));
            return TAttempt::Failed;
        }
        // The wait ended without loss and without an answer, so only the deadline can have ended
        // it.
        if (running) {
            error = "no answer from the broker in time";
            return TAttempt::Failed;
        }
        // A broker that does not know MQTT 5 may close the connection
        // rather than answer.
        if (v5
            && (FLoopError == MOSQ_ERR_CONN_LOST || FLoopError == MOSQ_ERR_PROTOCOL
                || FLoopError == MOSQ_ERR_MALFORMED_PACKET))
            return TAttempt::RefusedVersion;
        // FLost without a loop error means OnDisconnect set it, so there is no error code to
        // explain.
        error = "cannot connect: "
                + (FLoopError == MOSQ_ERR_SUCCESS ? std::string("the connection was closed")
                                                  : FWatch.Reason(FLoopError, FLoopErrno));
        return TAttempt::Failed;
    }

    static TMosquittoLink& Self(void* self) { return *static_cast<TMosquittoLink*>(self); }

    static void OnLog(mosquitto* client, void* self, int level, const char* line)
    {
        Self(self).FWatch.Log(client, level, line);
    }

    static void OnConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*)
    {
        Self(self).FConnack = rc;
        // With a log callback libmosquitto formats a line for every packet:
        // only an attempt's failures are wanted.
        if (rc == 0)
            mosquitto_log_callback_set(client, nullptr);
    }

    // Also runs for the disconnect that Close asks for; the next Attempt clears the flag.
    static void OnDisconnect(mosquitto*, void* self, int) { Self(self).FLost = true; }

    static void OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message)
    {
        TMosquittoLink& link = Self(self);
        if (!link.OnMessage)
            return;
        // Copied because the library frees its message after the callback. OnMessage runs inside a
        // network turn, so it must not call Close, which would destroy the client in use.
        TLinkMessage got;
        got.Topic = message->topic;
        if (message->payloadlen > 0)
            got.Payload.assign(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
        got.Retained = message->retain;
        link.OnMessage(got);
    }

    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted)
    {
        TMosquittoLink& link = Self(self);
        link.FAckedMid = mid;
        // The codes are copied, as the array is the library's and is valid only during the
        // callback.
        link.FGranted.assign(granted, granted + count);
    }

    TLinkSettings FSettings;
    mosquitto* FClient = nullptr;
    int FVersion = 0;
    bool FUp = false;
    // Empty until the broker answers; then 0 for accepted or the refusal code.
    std::optional<int> FConnack;
    bool FLost = false;
    int FLoopError = 0;
    int FLoopErrno = 0;
    // What libmosquitto and OpenSSL told of this attempt.
    TConnectWatch FWatch;
    int FAckedMid = 0;
    std::vector<int> FGranted;
};

} // namespace

std::unique_ptr<TBrokerLink> MakeMosquittoLink(const TLinkSettings& settings)
{
    // The link works on its own copy of the settings, so the caller's may go away.
    return std::make_unique<TMosquittoLink>(settings);
}
