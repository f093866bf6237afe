#pragma once

#include "BrokerLink.h"
#include "BrokerUrl.h"
#include "RelayCtl.h"
#include "RelaySequence.h"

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
    std::string TopicRoot = "relaydesk";
    std::string Bridge; // a board command's
    std::string Board;
    // How long the connection, the look at the retained topics and each
    // command's echo may take.
    std::chrono::milliseconds Timeout{3000};
    std::string Username;
    std::string PasswordFile;
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;
    std::vector<TRelaySwitch> Switches;    // set; pulse's one relay
    std::chrono::milliseconds Duration{0}; // pulse
    std::optional<long> Cycles;            // chase; none: until interrupted
    std::chrono::milliseconds Step{20};    // chase
};

struct TRemoteEnvironment {
    // True once the user asked the program to stop (Ctrl-C, SIGTERM).
    std::function<bool()> Interrupted;
    // Unset: libmosquitto, in relayctl's MQTT module (MakeModuleLink).
    std::function<std::unique_ptr<TBrokerLink>(const TLinkSettings&)> MakeLink;
    // The bytes of a file; empty with the reason in error. Unset: the file
    // system.
    std::function<std::optional<std::string>(const std::string& path, std::string& error)> ReadFile;
};

// Runs a remote command; returns relayctl's exit code.
int RunRemoteCtl(const TRemoteRequest& request, std::ostream& out, std::ostream& err,
                 const TRemoteEnvironment& env);

// How long after the broker's acknowledgement of a subscription relayctl
// waits for more retained messages once none came: see RemoteCtl.cpp.
extern const std::chrono::milliseconds kRetainedQuiet;

// One board of one bridge, through a connected link: what a remote command
// (and the benchmark) drives.
class TRemoteBoard {
public:
    TRemoteBoard(TBrokerLink& link, const std::string& topicRoot, std::string bridge, std::string board,
                 std::function<bool()> interrupted);
    TRemoteBoard(const TRemoteBoard&) = delete;
    TRemoteBoard& operator=(const TRemoteBoard&) = delete;

    // Subscribes to the bridge's status, board list, the board's
    // availability, states and results, and reads what is retained there:
    // kExitOk when the board is listed, present and online; kExitNoBoard
    // when it is not, kExitWriteFailed when the broker cannot be used; the
    // reason in error.
    int Open(std::chrono::milliseconds timeout, std::string& error);

    // A command on <board>/<subtopic> and the echoes it is done with (each
    // relay's state, in order); the deadline is for them all. kExitOk,
    // kExitWriteFailed (a result, no echo in time, the bridge or board
    // gone), kExitInterrupted.
    int Command(const std::string& subtopic, const std::string& payload,
                const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline, std::string& error);
    // Waits for more echoes of the last command (a pulse's end).
    int AwaitEchoes(const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline,
                    std::string& error);

    int Switch(int relay, bool on, TLinkClock::time_point deadline, std::string& error);
    int All(bool on, TLinkClock::time_point deadline, std::string& error);

    std::string Name() const { return FBridge + '/' + FBoard; }
    // The board's relays as its bridge lists them (a 16c0:05df board has 1
    // to 8); 16 when the list does not say. Known after Open.
    int RelayCount() const { return FRelayCount; }
    // Whether the last command failed without an answer: no echo in time,
    // or the bridge or board gone. The bridge may be away then, and every
    // further command would wait as long.
    bool Unanswered() const { return FUnanswered; }

    // After an interruption: the commands that switch off what was left on
    // wait for their echo in full, rather than end at once on the same
    // interruption. (A second Ctrl-C ends the program: the handlers are
    // reset by the first.)
    void IgnoreInterruption() { FInterrupted = nullptr; }

private:
    void Received(const TLinkMessage& message);

    TBrokerLink& FLink;
    std::string FBase;   // <root>/<bridge>
    std::string FPrefix; // <root>/<bridge>/<board>/
    std::string FBridge;
    std::string FBoard;
    std::function<bool()> FInterrupted;
    std::optional<std::string> FStatus;
    std::optional<std::string> FBoards;
    std::optional<std::string> FAvailability;
    TLinkClock::time_point FLastMessage;
    // The command waited for and what came back for it.
    std::string FCommandTopic;
    std::string FCommandPayload;
    std::vector<TRelaySwitch> FEchoes;
    std::optional<std::string> FFailure;
    bool FWentOffline = false;
    bool FUnanswered = false;
    int FRelayCount = kRelayCount;
};
