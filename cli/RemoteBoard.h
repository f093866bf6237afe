#pragma once

#include "BrokerLink.h"
#include "JsonValue.h"
#include "RelaySequence.h"
#include "RemoteClock.h"
#include "Topics.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How long after the broker's acknowledgement of a subscription relayctl
// waits for more retained messages once none came: see RemoteBoard.cpp.
extern const std::chrono::milliseconds kRetainedQuiet;

// Whether the retained messages a subscription brings are over: kRetainedQuiet
// passed without one since the broker's acknowledgement (Restart) or the
// last of them. Messages published now do not count: they tell nothing of
// what the broker still has to hand over, and on a busy broker they never
// pause.
class TRetainedQuiet {
public:
    explicit TRetainedQuiet(TLinkNow now)
        : FNow(std::move(now))
        , FLast(LinkNow(FNow))
    {
    }

    void Restart() { FLast = LinkNow(FNow); }
    void Saw(const TLinkMessage& message)
    {
        if (message.Retained)
            Restart();
    }
    bool Over() const { return LinkNow(FNow) - FLast >= kRetainedQuiet; }

private:
    TLinkNow FNow;
    TLinkClock::time_point FLast;
};

// A bridge's board list (<root>/<bridge>/boards) as list and the board
// commands read it: a JSON array with one object per board. None when it
// cannot be read: no JSON, nested too deep, no array, or an item that is no
// object.
std::optional<TJsonValue> ReadBoardList(const std::string& payload);

// A board's relay count as its entry in the board list gives it: a whole
// number from 1 to kRelayCount. None when the entry gives none or gives
// anything else (a fraction, a number out of that range, a string).
std::optional<int> ListedRelayCount(const TJsonValue& entry);

// The clock a command's sent time is read from (contract/SentTime.h).
using TSentNow = std::function<std::chrono::system_clock::time_point()>;

// One board of one bridge, through a connected link: what a remote command
// (and the benchmark) drives.
class TRemoteBoard {
public:
    // now: the link's clock (unset: the steady clock); sentNow: the clock of
    // the commands' sent times (unset: the system's).
    TRemoteBoard(TBrokerLink& link, const std::string& topicRoot, std::string bridge, std::string board,
                 std::function<bool()> interrupted, TLinkNow now = nullptr, TSentNow sentNow = nullptr);
    TRemoteBoard(const TRemoteBoard&) = delete;
    TRemoteBoard& operator=(const TRemoteBoard&) = delete;

    // Subscribes to the bridge's status, board list, the board's
    // availability, states and results, and reads what is retained there:
    // kExitOk when the board is listed, present and online; kExitNoBoard
    // when it is not, kExitWriteFailed when the broker cannot be used; the
    // reason in error.
    int Open(std::chrono::milliseconds timeout, std::string& error);

    // A command on the board's topic, with its sent time when the bridge
    // lists the board as reading it, and the echoes it is done with (each
    // relay's state, in order); the deadline is for them all. kExitOk,
    // kExitWriteFailed (not sent, or a result: the bridge's failure),
    // kExitUnconfirmed (sent, and no echo in time, the connection lost or
    // the bridge or board gone before it came), kExitInterrupted.
    int Command(const std::string& topic, const std::string& payload, const std::vector<TRelaySwitch>& echoes,
                TLinkClock::time_point deadline, std::string& error);
    // Waits for more echoes of the last command (a pulse's end).
    int AwaitEchoes(const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline,
                    std::string& error);

    int Switch(int relay, bool on, TLinkClock::time_point deadline, std::string& error);
    int All(bool on, TLinkClock::time_point deadline, std::string& error);
    int Pulse(int relay, std::chrono::milliseconds duration, TLinkClock::time_point deadline,
              std::string& error);

    std::string Name() const { return FBridge + '/' + FBoard; }
    // The board's relays as its bridge lists them (a 16c0:05df board has 1
    // to 8); 16 when the list does not say (ListedRelayCount). Known after
    // Open.
    int RelayCount() const { return FRelayCount; }
    // Whether the last command ended without an answer (kExitUnconfirmed):
    // no echo in time, or the bridge or board gone. The bridge may be away then, and every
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
    TTopics FTopics;
    std::string FBridge;
    std::string FBoard;
    std::function<bool()> FInterrupted;
    TLinkNow FNow;
    std::optional<std::string> FStatus;
    std::optional<std::string> FBoards;
    std::optional<std::string> FAvailability;
    TRetainedQuiet FQuiet;
    // The command waited for and what came back for it.
    std::string FCommandTopic;
    std::string FCommandPayload;
    std::vector<TRelaySwitch> FEchoes;
    std::optional<std::string> FFailure;
    bool FWentOffline = false;
    bool FUnanswered = false;
    int FRelayCount = kRelayCount;
    TSentNow FSentNow;
    // The bridge reads a command's sent time (its board list says so).
    bool FTakesSentTime = false;
};
