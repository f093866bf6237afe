#pragma once

#include "BoardFailure.h"
#include "DeviceMonitor.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How every front end follows a board that comes and goes: when an arrived
// board is opened and opened again, whether a board that arrives is the one
// it had, and what the board is called. Plain decisions on the events and
// the time handed in: no timer, no clock of its own, no I/O. Each front end
// opens the board itself and schedules its own wake-up at NextDeadline()
// (the panel with a Qt timer, the daemon in its poll loop, relayctl in its
// wait loop).

using TFollowClock = std::chrono::steady_clock;

// A board's node may be announced before udev's access rule for the seat
// has reached it (and always is when the kernel's events are heard): an
// open refused for want of permission right after an arrival is tried
// again every kArrivalRetryStep, for kArrivalRetryFor at most.
constexpr std::chrono::milliseconds kArrivalRetryStep{50};
constexpr std::chrono::milliseconds kArrivalRetryFor{1000};

// What comes of one open attempt.
struct TOpenDecision {
    enum class TKind {
        Opened,  // it opened
        RetryAt, // refused for want of permission soon after the arrival: open again at At
        GiveUp,  // the failure stands: refused otherwise, for too long, or with no arrival before it
    };
    TKind Kind = TKind::GiveUp;
    TFollowClock::time_point At{};
};

// The open of one arrived board: the first attempt as it arrives, then, as
// long as it is refused for want of permission, one every kArrivalRetryStep
// until kArrivalRetryFor after the arrival (or an earlier end the caller
// has, such as the end of its wait), the last one at that end exactly.
class TArrivalOpen {
public:
    // The board arrived at now: the first attempt is due now.
    void Start(TFollowClock::time_point now, std::optional<TFollowClock::time_point> until = std::nullopt);
    // The outcome of the attempt made at now (reason None: it opened). An
    // attempt with no arrival pending is given up at its first failure.
    TOpenDecision Result(TFailureReason reason, TFollowClock::time_point now);
    // No more attempts (the board went, or another one is wanted).
    void Stop() { FNext.reset(); }
    bool Pending() const { return FNext.has_value(); }
    // When the next attempt is due; empty when none is.
    std::optional<TFollowClock::time_point> NextDeadline() const { return FNext; }
    bool Due(TFollowClock::time_point now) const { return FNext && *FNext <= now; }

private:
    std::optional<TFollowClock::time_point> FNext;
    TFollowClock::time_point FEnd{};
};

// One board followed through unplugging and plugging in: the one a front
// end has, known again when it comes back (SameBoard: the same serial
// number where it has one, else the same USB port, ...), and opened again
// through TArrivalOpen.
class TFollowedBoard {
public:
    enum class TFollows {
        // The board is followed while it is open: one whose open is given
        // up is still waited for (the panel, whose one board is the one it
        // opened).
        OpenBoard,
        // The board is followed while it is plugged in, open or not (the
        // daemon, which serves every board there is).
        PresentBoard,
    };
    // What a removal meant.
    enum class TRemoval {
        Other,       // not the board followed, or it was gone already
        Unplugged,   // the board followed was there and went
        OpenDropped, // it went while its open was pending after an arrival
    };

    explicit TFollowedBoard(TFollows follows = TFollows::OpenBoard)
        : FFollows(follows)
    {
    }

    // The board is there as device, and is the one followed from now on.
    void Follow(const TDeviceIdentity& device);
    // Nothing is followed any more.
    void Forget();
    // The board followed (as last seen), while there is one.
    const std::optional<TDeviceIdentity>& Board() const { return FBoard; }
    // Followed and there: open, or its open pending, or (PresentBoard) there
    // and not open.
    bool Present() const { return FBoard && FState != TState::Gone; }
    // Followed and unplugged (OpenBoard: or its reopen given up): an arrival
    // of the same board is to be opened.
    bool Gone() const { return FBoard && FState == TState::Gone; }

    // Whether device, just arrived, is the board followed and gone (and,
    // OpenBoard, while its open after an arrival is pending: the newest
    // arrival is the one opened).
    bool Awaits(const TDeviceIdentity& device) const;
    // device arrived at now and is to be opened as the board followed: the
    // first attempt is due now, then as TArrivalOpen says.
    void Arrived(const TDeviceIdentity& device, TFollowClock::time_point now,
                 std::optional<TFollowClock::time_point> until = std::nullopt);
    // The outcome of the attempt made at now to open the board followed.
    TOpenDecision OpenResult(TFailureReason reason, TFollowClock::time_point now);
    // A device went away (its identity as the monitor remembers it: its node
    // counts).
    TRemoval Removed(const TDeviceIdentity& device);

    // Whether an open after an arrival is pending.
    bool OpenPending() const { return FOpen.Pending(); }
    std::optional<TFollowClock::time_point> NextDeadline() const { return FOpen.NextDeadline(); }
    bool Due(TFollowClock::time_point now) const { return FOpen.Due(now); }

private:
    enum class TState { Here, Opening, Gone };

    TFollows FFollows;
    std::optional<TDeviceIdentity> FBoard;
    TState FState = TState::Gone;
    TArrivalOpen FOpen;
};

// A name a configuration gives one board, found by exactly one trait.
struct TBoardName {
    enum class TBy { Port, Serial, Path };
    std::string Name; // a topic segment
    TBy By = TBy::Port;
    std::string Value;
};

// A board's id: the name names give it; else s-<serial> when its serial
// number is there and no other board present has it; else p-<USB port>;
// else n-<node>; else d-<path>. Each trait is made a part of an id by
// segment. An id taken already (by another board) is passed over for the
// next rule, so two boards never share one; when all are taken, the last
// one with -2, -3, ... after it.
std::string ChooseBoardId(const TDeviceIdentity& device, const std::vector<TDeviceIdentity>& present,
                          const std::vector<TBoardName>& names,
                          const std::function<bool(const std::string&)>& taken,
                          const std::function<std::string(std::string_view)>& segment);
