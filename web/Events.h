#pragma once

#include "BoardFace.h"
#include "HttpServer.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The event stream of GET /api/events: every client gets a snapshot of the
// boards first, then one event per change, in order, each one "data:" line
// of JSON. The changes are found by comparing the boards with what was last
// told (Sync), after every pass of the loop and before every command's
// event, so that a state is told before the command that made it. The
// snapshot also carries the last commands (kKeptCommands, oldest first), so
// that a client that comes late, or back, sees what was done.
class TEventHub {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::size_t kKeptCommands = 50;
    // wallClock: the time a command's event carries.
    TEventHub(
        const TBoardFace& boards, unsigned maxClients,
        std::function<std::chrono::system_clock::time_point()> wallClock = std::chrono::system_clock::now);

    bool Full() const { return FClients.size() >= FMaxClients; }
    std::size_t Clients() const { return FClients.size(); }
    void Open(THttpStream& stream);
    void Close(THttpStream& stream);

    // Tells every client what changed since the last time.
    void Sync();
    void Command(const TWebCommandReport& report);

    // Keep-alive comments, so that proxies and clients see the stream live.
    std::optional<TClock::time_point> NextDeadline() const;
    void RunDue(TClock::time_point now);

private:
    void Broadcast(const std::string& json);

    const TBoardFace& FBoards;
    unsigned FMaxClients;
    std::function<std::chrono::system_clock::time_point()> FWallClock;
    std::vector<THttpStream*> FClients;
    std::vector<TWebBoard> FLast;
    std::deque<std::string> FRecentCommands;
    TClock::time_point FKeepAliveDue = TClock::time_point::max();
};

// "2027-01-03T19:36:38.123Z"
std::string IsoTime(std::chrono::system_clock::time_point when);
