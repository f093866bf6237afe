/*
 * Sends a command to the board and condenses the send result and the later reading into one
 * outcome. The three commands share a path: the board call goes through FromSend, and ReadBack
 * then compares the reading with what the command wanted of each relay. The order matters, because
 * a failed send must skip the reading and keep its own result.
 */
#include "CommandOutcome.h"

#include "RelaySequence.h"

namespace {

TCommandOutcome FromSend(TRelayBoard::TSendResult sent)
{
    TCommandOutcome outcome;
    switch (sent) {
    case TRelayBoard::TSendResult::NoBoard:
        outcome.Result = TCommandOutcome::TResult::NoBoard;
        break;
    case TRelayBoard::TSendResult::WriteFailed:
        outcome.Result = TCommandOutcome::TResult::WriteFailed;
        break;
    case TRelayBoard::TSendResult::Sent:
        outcome.Result = TCommandOutcome::TResult::Done;
        break;
    }
    return outcome;
}

// A sent command read back, where the board can tell: wanted says for each
// relay (1 first) whether the command meant it on, off, or left it alone.
template <typename TWanted>
TCommandOutcome ReadBack(TRelayBoard& board, TCommandOutcome outcome, TWanted wanted)
{
    // For a kind that can't be read, Done stands with Reading empty.
    if (outcome.Result != TCommandOutcome::TResult::Done || !board.Kind().ReadsState)
        return outcome;
    outcome.Reading = board.ReadState();
    if (!outcome.Reading) {
        outcome.Result = TCommandOutcome::TResult::ReadBackFailed;
        return outcome;
    }
    for (int relay = 1; relay <= board.RelayCount(); ++relay) {
        // An empty value means the command left this relay alone, so its state can't count as a
        // disagreement.
        const std::optional<bool> on = wanted(relay);
        if (on && outcome.Reading->On(relay) != *on)
            outcome.Disagreeing.push_back(relay);
    }
    // Reading is kept as well, so the caller can show the actual states.
    if (!outcome.Disagreeing.empty())
        outcome.Result = TCommandOutcome::TResult::NotSwitched;
    return outcome;
}

} // namespace

TCommandOutcome SwitchRelay(TRelayBoard& board, int relayNo, bool on)
{
    return ReadBack(board, FromSend(board.SendRelay(relayNo, on)), [relayNo, on](int relay) {
        return relay == relayNo ? std::optional<bool>(on) : std::nullopt;
    });
}

TCommandOutcome SwitchAllRelays(TRelayBoard& board, bool on)
{
    // Each relay is wanted in the same state: all on with 4 relays and states 0B lists relay 3 as
    // disagreeing.
    return ReadBack(board, FromSend(board.SendAll(on)), [on](int) { return std::optional<bool>(on); });
}

TCommandOutcome WriteSerial(TRelayBoard& board, const std::string& serial)
{
    // No relay state is wanted here, so ReadBack can't report NotSwitched; the serial number is
    // compared afterwards instead.
    TCommandOutcome outcome =
        ReadBack(board, FromSend(board.SetSerial(serial)), [](int) { return std::optional<bool>(); });
    // Without a reading there is nothing to compare, and the result stays as it was.
    if (outcome.Result == TCommandOutcome::TResult::Done && outcome.Reading
        && outcome.Reading->Serial != serial)
        outcome.Result = TCommandOutcome::TResult::NotSwitched;
    return outcome;
}

int DrivenRelayCount(const TRelayBoard& board)
{
    return board.IsOpen() ? board.RelayCount() : kRelayCount;
}
