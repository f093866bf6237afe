#pragma once

#include "BrokerLink.h"
#include "BrokerUrl.h"
#include "Credentials.h"
#include "RelayCtl.h"
#include "RelaySequence.h"
#include "RemoteBoard.h"
#include "RemoteClock.h"
#include "Topics.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// relayctl --broker: the boards of relaydesk-mqtt bridges anywhere, through
// their MQTT broker. A command goes to <root>/<bridge>/<board>/... at QoS 1,
// never retained, and is done when the bridge echoes the state of each relay
// it wrote on <root>/<bridge>/<board>/relay/<n>; a failure the bridge reports
// on <root>/<bridge>/<board>/result ends it with the bridge's reason.

enum class TRemoteCommand { List, Set, All, Pulse, Chase };

// What the command line asked for; relayctl's parser fills it in.
struct TRemoteRequest {
    TRemoteCommand Command = TRemoteCommand::List;
    bool Json = false;
    TBrokerUrl Broker;
    std::string TopicRoot = kDefaultTopicRoot;
    std::string Bridge; // a board command's
    std::string Board;
    // How long the connection, the look at the retained topics and each
    // command's echo may take.
    std::chrono::milliseconds Timeout{3000};
    TBrokerCredentials Credentials;        // checked (CheckCredentials)
    std::vector<TRelaySwitch> Switches;    // set; pulse's one relay
    std::chrono::milliseconds Duration{0}; // pulse
    std::optional<long> Cycles;            // chase; none: until interrupted
    std::chrono::milliseconds Step{20};    // chase
};

struct TRemoteEnvironment {
    // True once the user asked the program to stop (Ctrl-C, SIGTERM).
    std::function<bool()> Interrupted;
    // The link's clock: the waits for retained messages are measured on it.
    // Unset: the steady clock.
    TLinkNow Now;
    // The clock of the commands' sent times. Unset: the system's.
    TSentNow SentNow;
    // Unset: libmosquitto, in relayctl's MQTT module (MakeModuleLink).
    std::function<std::unique_ptr<TBrokerLink>(const TLinkSettings&)> MakeLink;
    // The bytes of a file; empty with the reason in error. Unset: the file
    // system.
    TReadFile ReadFile;
};

// Runs a remote command; returns relayctl's exit code.
int RunRemoteCtl(const TRemoteRequest& request, std::ostream& out, std::ostream& err,
                 const TRemoteEnvironment& env);
