/*
 * Turns board events and the times passed in with them into decisions: when to try an open again,
 * whether an arrival or removal concerns the board followed, and which id a board gets. A followed
 * board moves between Here, Opening and Gone. Arrived opens the retry window, the caller reports
 * each attempt through OpenResult, and Removed or Forget closes the window. The pending deadline
 * changes just through these calls, so an attempt that goes unreported stays due.
 */
#include "BoardFollower.h"

#include <algorithm>

// ---- TArrivalOpen --------------------------------------------------------------

void TArrivalOpen::Start(TFollowClock::time_point now, std::optional<TFollowClock::time_point> until)
{
    FEnd = now + kArrivalRetryFor;
    // The caller's end can shorten the window but not lengthen it.
    if (until && *until < FEnd)
        FEnd = *until;
    FNext = now;
}

TOpenDecision TArrivalOpen::Result(TFailureReason reason, TFollowClock::time_point now)
{
    if (reason == TFailureReason::None) {
        FNext.reset();
        return {TOpenDecision::TKind::Opened, now};
    }
    // With an arrival at 0 ms, a refusal at 980 ms is tried again at 1000 rather than 1030, and a
    // refusal at 1000 is given up because now is no longer before FEnd.
    if (FNext && reason == TFailureReason::PermissionDenied && now < FEnd) {
        FNext = std::min(now + kArrivalRetryStep, FEnd);
        return {TOpenDecision::TKind::RetryAt, *FNext};
    }
    FNext.reset();
    return {TOpenDecision::TKind::GiveUp, now};
}

// ---- TFollowedBoard ------------------------------------------------------------

void TFollowedBoard::Follow(const TDeviceIdentity& device)
{
    FBoard = device;
    FState = TState::Here;
    FOpen.Stop();
}

void TFollowedBoard::Forget()
{
    FBoard.reset();
    FState = TState::Gone;
    FOpen.Stop();
}

bool TFollowedBoard::Awaits(const TDeviceIdentity& device) const
{
    // While an OpenBoard open is pending, a second arrival of the same board still counts, and
    // Arrived then replaces the identity and restarts the window.
    const bool waiting =
        FState == TState::Gone || (FFollows == TFollows::OpenBoard && FState == TState::Opening);
    return FBoard && waiting && SameBoard(*FBoard, device);
}

void TFollowedBoard::Arrived(const TDeviceIdentity& device, TFollowClock::time_point now,
                             std::optional<TFollowClock::time_point> until)
{
    FBoard = device;
    FState = TState::Opening;
    FOpen.Start(now, until);
}

TOpenDecision TFollowedBoard::OpenResult(TFailureReason reason, TFollowClock::time_point now)
{
    // Runs before the FBoard check, so the retry schedule advances even when nothing is followed.
    const TOpenDecision decision = FOpen.Result(reason, now);
    if (!FBoard)
        return decision;
    // RetryAt leaves the state at Opening. Giving up makes an OpenBoard board Gone, so that Awaits
    // accepts its next arrival, while a PresentBoard board is still plugged in and becomes Here.
    if (decision.Kind == TOpenDecision::TKind::Opened)
        FState = TState::Here;
    else if (decision.Kind == TOpenDecision::TKind::GiveUp && FState == TState::Opening)
        FState = FFollows == TFollows::OpenBoard ? TState::Gone : TState::Here;
    return decision;
}

TFollowedBoard::TRemoval TFollowedBoard::Removed(const TDeviceIdentity& device)
{
    // Matches by path, not by SameBoard. A second removal of the same node finds the state Gone
    // and yields Other.
    if (!FBoard || FState == TState::Gone || FBoard->Path != device.Path)
        return TRemoval::Other;
    // Read before FState is overwritten, as the return value depends on it.
    const bool opening = FState == TState::Opening;
    FState = TState::Gone;
    FOpen.Stop();
    return opening ? TRemoval::OpenDropped : TRemoval::Unplugged;
}

// ---- Ids -----------------------------------------------------------------------

std::string ChooseBoardId(const TDeviceIdentity& device, const std::vector<TDeviceIdentity>& present,
                          const std::vector<TBoardName>& names,
                          const std::function<bool(const std::string&)>& taken,
                          const std::function<std::string(std::string_view)>& segment)
{
    std::vector<std::string> candidates;
    for (const TBoardName& name : names) {
        const std::string& value = name.By == TBoardName::TBy::Port     ? device.Location.Port
                                   : name.By == TBoardName::TBy::Serial ? device.Serial
                                                                        : device.Path;
        if (value == name.Value)
            candidates.push_back(name.Name);
    }
    if (!device.Serial.empty()) {
        // The device itself may be in present, so entries with its own path don't count as
        // duplicates.
        const auto sameSerial =
            std::count_if(present.begin(), present.end(), [&device](const TDeviceIdentity& d) {
                return d.Serial == device.Serial && d.Path != device.Path;
            });
        if (sameSerial == 0)
            candidates.push_back("s-" + segment(device.Serial));
    }
    if (!device.Location.Port.empty())
        candidates.push_back("p-" + segment(device.Location.Port));
    if (!device.Location.Node.empty())
        candidates.push_back("n-" + segment(device.Location.Node));
    // Added unconditionally, which keeps candidates.back() below valid.
    candidates.push_back("d-" + segment(device.Path));
    for (const std::string& id : candidates) {
        if (!taken(id))
            return id;
    }
    // Ends once taken returns false; with d-x, d-x-2 and d-x-3 taken the result is d-x-4.
    for (int n = 2;; ++n) {
        std::string id = candidates.back() + '-' + std::to_string(n);
        if (!taken(id))
            return id;
    }
}
