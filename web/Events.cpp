/*
 * Turns changes of the boards and commands into server-sent events for the connected clients. Sync
 * compares the boards with FLast, the state last told, and broadcasts the differences; Open and
 * Command call it first, so that what they send builds on a state already told. Clients are
 * borrowed pointers, added by Open and removed by Close, which must come before a stream is
 * destroyed. FKeepAliveDue is the one timer, at its maximum while nothing is due.
 */
#include "Events.h"

#include "JsonText.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr std::chrono::seconds kKeepAlive{15};

const char* ActionWord(TWebAction action, int relay)
{
    // Relay 0 takes only On or Off, so what is not On is told as "all-off".
    if (relay == 0)
        return action == TWebAction::On ? "all-on" : "all-off";
    switch (action) {
    case TWebAction::On:
        return "on";
    case TWebAction::Off:
        return "off";
    case TWebAction::Toggle:
        return "toggle";
    case TWebAction::Pulse:
        return "pulse";
    }
    return "on";
}

// The blank line ends the event. The JSON must hold no raw line break, since one would cut the
// data line short.
std::string Event(const std::string& json)
{
    return "data: " + json + "\n\n";
}

} // namespace

std::string IsoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // The part of a second that time_t drops: 5123 ms since the epoch leaves 123.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

TEventHub::TEventHub(const TBoardFace& boards, unsigned maxClients,
                     std::function<std::chrono::system_clock::time_point()> wallClock)
    : FBoards(boards)
    , FMaxClients(maxClients)
    , FWallClock(std::move(wallClock))
{
}

void TEventHub::Open(THttpStream& stream)
{
    // Runs before the stream joins FClients: older clients get the changes as events, the new one
    // finds them in its snapshot and is not told twice.
    Sync();
    std::string json = "{\"type\": \"snapshot\", \"boards\": [";
    for (std::size_t i = 0; i < FLast.size(); ++i)
        json += (i ? ", " : "") + BoardJson(FLast[i]);
    json += "], \"commands\": [";
    for (std::size_t i = 0; i < FRecentCommands.size(); ++i)
        json += (i ? ", " : "") + FRecentCommands[i];
    json += "]}";
    // A retry hint, then the snapshot.
    if (stream.Send("retry: 2000\n" + Event(json)))
        FClients.push_back(&stream);
    // Only an idle timer is set; a further client must not push back the keep-alive the others
    // wait for.
    if (FKeepAliveDue == TClock::time_point::max())
        FKeepAliveDue = TClock::now() + kKeepAlive;
}

void TEventHub::Close(THttpStream& stream)
{
    FClients.erase(std::remove(FClients.begin(), FClients.end(), &stream), FClients.end());
    if (FClients.empty())
        FKeepAliveDue = TClock::time_point::max();
}

void TEventHub::Broadcast(const std::string& json)
{
    const std::string text = Event(json);
    // A client that takes nothing any more is dropped by its stream (its
    // backlog is bounded); it leaves through Close.
    const std::vector<THttpStream*> clients = FClients;
    for (THttpStream* client : clients)
        client->Send(text);
}

// Tells at most one event for a board in a pass, the first case that fits: plugged in or out, then
// availability, then anything else that differs.
void TEventHub::Sync()
{
    std::vector<TWebBoard> now = FBoards.Boards();
    if (now == FLast)
        return;
    for (const TWebBoard& board : now) {
        const auto before = std::find_if(FLast.begin(), FLast.end(),
                                         [&board](const TWebBoard& last) { return last.Id == board.Id; });
        const char* change = nullptr;
        // A board seen for the first time is told only if it is plugged in; one known but away
        // stays silent until it arrives.
        if (before == FLast.end() || (!before->Present && board.Present))
            change = board.Present ? "arrival" : nullptr;
        else if (before->Present && !board.Present) {
            if (!FClients.empty())
                Broadcast("{\"type\": \"removed\", \"id\": " + JsonString(board.Id) + "}");
            continue;
        } else if (before->Available != board.Available)
            change = "availability";
        else if (!(*before == board))
            change = "state";
        if (change && !FClients.empty())
            Broadcast("{\"type\": \"board\", \"change\": \"" + std::string(change)
                      + "\", \"board\": " + BoardJson(board) + "}");
    }
    // Also done with no client connected, so that a later one is not sent old changes as new.
    FLast = std::move(now);
}

void TEventHub::Command(const TWebCommandReport& report)
{
    Sync();
    std::string json = "{\"type\": \"command\", \"id\": " + JsonString(report.Board)
                       + ", \"relay\": " + (report.Relay ? std::to_string(report.Relay) : "null")
                       + ", \"action\": \"" + ActionWord(report.Action, report.Relay)
                       + "\", \"ok\": " + (report.Error.empty() ? "true" : "false")
                       + ", \"error\": " + (report.Error.empty() ? "null" : JsonString(report.Error))
                       + ", \"time\": \"" + IsoTime(FWallClock()) + "\"}";
    if (!FClients.empty())
        Broadcast(json);
    // Kept whether or not a client listens, as the text itself, which the next snapshot joins in
    // unchanged.
    FRecentCommands.push_back(std::move(json));
    if (FRecentCommands.size() > kKeptCommands)
        FRecentCommands.pop_front();
}

std::optional<TEventHub::TClock::time_point> TEventHub::NextDeadline() const
{
    if (FKeepAliveDue == TClock::time_point::max())
        return std::nullopt;
    return FKeepAliveDue;
}

void TEventHub::RunDue(TClock::time_point now)
{
    // With no timer set the due time is the maximum, so this returns as well.
    if (now < FKeepAliveDue)
        return;
    // Counted from now and not from the missed time, so a late pass sends one keep-alive and not
    // several in a row.
    FKeepAliveDue = FClients.empty() ? TClock::time_point::max() : now + kKeepAlive;
    const std::vector<THttpStream*> clients = FClients;
    // A line that starts with a colon is a comment in an event stream: it moves bytes but raises
    // no event in the client.
    for (THttpStream* client : clients)
        client->Send(": keep-alive\n\n");
}
