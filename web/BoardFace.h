#pragma once

#include <optional>
#include <string>
#include <vector>

// The boards as the web face sees them: the daemon's own (the same ids,
// kinds, availability and states the MQTT side publishes), through this
// interface so that the web face needs nothing of the broker's side.

struct TWebBoard {
    std::string Id;
    std::string Kind; // "5131:2007"
    std::string Serial;
    std::string Port;
    int Relays = 0;
    bool Present = false;   // plugged in
    bool Available = false; // plugged in and open
    std::vector<std::optional<bool>> States;

    bool operator==(const TWebBoard& other) const
    {
        return Id == other.Id && Kind == other.Kind && Serial == other.Serial && Port == other.Port
               && Relays == other.Relays && Present == other.Present && Available == other.Available
               && States == other.States;
    }
};

// The largest relay number a path may name: two digits. A board has
// fewer; its command says so.
inline constexpr int kMaxRelayNumber = 99;

enum class TWebAction { On, Off, Toggle, Pulse };

// How a command ended, as an HTTP status: 200 done, 404 no such board, 400
// no such relay, 503 the board is away, 409 a toggle of an unknown state,
// 502 the board refused the write.
struct TWebOutcome {
    int Status = 200;
    std::string Error;
};

// A command carried out through any face, for the event stream.
struct TWebCommandReport {
    std::string Board;
    int Relay = 0; // 0: all
    TWebAction Action = TWebAction::On;
    std::string Error;
};

class TBoardFace {
public:
    virtual ~TBoardFace() = default;
    virtual std::vector<TWebBoard> Boards() const = 0;
    // relay 0: every relay (On or Off).
    virtual TWebOutcome Command(const std::string& board, int relay, TWebAction action, long pulseMs) = 0;
};

// The board as JSON: {"id", "kind", "relays", "available", "present",
// "states", "serial", "port"}.
std::string BoardJson(const TWebBoard& board);
