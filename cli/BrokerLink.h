#pragma once

#include "BrokerUrl.h"
#include "Credentials.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// relayctl's connection to an MQTT broker, for the commands it sends to a
// board through a relaydesk-mqtt bridge and for the fleet's list. Blocking
// and on one thread: the program does one thing at a time, so the network is
// run only while it waits (WaitUntil), in short slices that a Ctrl-C ends.

using TLinkClock = std::chrono::steady_clock;

struct TLinkMessage {
    std::string Topic;
    std::string Payload;
    // Set on a message the broker kept and hands over because of a new
    // subscription; clear on one forwarded as it is published.
    bool Retained = false;
};

// Who connects where, and how.
struct TLinkSettings {
    TBrokerUrl Url;
    std::string ClientId;
    TBrokerCredentials Credentials; // checked (CheckCredentials)
    std::string Password;           // never shown
    int KeepAlive = 30;
};

// The seam between relayctl's remote commands and the MQTT library.
class TBrokerLink {
public:
    virtual ~TBrokerLink() = default;

    // Called with every message, from inside WaitUntil.
    std::function<void(const TLinkMessage&)> OnMessage;

    // Connects and waits for the broker's answer until deadline; false with
    // the reason in error.
    virtual bool Connect(TLinkClock::time_point deadline, std::string& error) = 0;
    // Subscribes to the patterns at QoS 0 and waits until deadline for the
    // broker's acknowledgement; false with the reason in error (refused,
    // no answer, the connection lost). The broker sends a pattern's
    // retained messages after its acknowledgement. QoS 0 is enough for a
    // clean session that lives for one command: what it waits for comes
    // live on the connection it has, and a QoS-1 subscription would only
    // help a session that comes back, while on a clustered broker it is a
    // replicated consumer that takes seconds to set up (nats-server).
    virtual bool Subscribe(const std::vector<std::string>& patterns, TLinkClock::time_point deadline,
                           std::string& error) = 0;
    // Publishes at QoS 1, not retained; the message is written at once.
    virtual bool Publish(const std::string& topic, const std::string& payload, std::string& error) = 0;
    // Runs the network until done() is true, deadline has passed or stop()
    // is true (each looked at after every message and at least every 100 ms);
    // false, with the reason in error, when the connection is lost.
    virtual bool WaitUntil(TLinkClock::time_point deadline, const std::function<bool()>& done,
                           const std::function<bool()>& stop, std::string& error) = 0;
    // A clean disconnect.
    virtual void Close() = 0;
    // 5 or 4 (3.1.1) once connected.
    virtual int ProtocolVersion() const = 0;
};

// The connection on libmosquitto. MQTT 5 is asked for first; a broker that
// refuses that protocol version (or closes the connection before it answers)
// is asked again in MQTT 3.1.1.
std::unique_ptr<TBrokerLink> MakeMosquittoLink(const TLinkSettings& settings);
