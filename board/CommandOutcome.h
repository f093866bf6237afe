#pragma once

#include "RelayBoard.h"

#include <optional>
#include <string>
#include <vector>

// Commands to an open board, each with what became of it: the panel's, and
// relayctl's serial number.
//
// The board's kind decides the reports (TRelayBoard, made to choose the
// kind by the IDs of the device it opens). A board whose kind reads its
// state is read back after every command, and a command is done only when
// the reading says so: a front end shows what the board did, not what it
// was asked. A board that tells nothing (5131:2007, and any device of no known
// kind) is taken at its word once the report went out, as designed.

struct TCommandOutcome {
    enum class TResult {
        NoBoard,        // nothing was sent: no board is open
        WriteFailed,    // the library refused the report (LastFailure says why)
        ReadBackFailed, // sent, but the board could not be read back (LastFailure says why)
        NotSwitched,    // sent, and the reading disagrees with the command
        Done,           // sent, and read back where the board can tell
    };
    TResult Result = TResult::NoBoard;
    // The board's relay states and serial number after the command, for a
    // board that reads its state and answered.
    std::optional<TBoardReading> Reading;
    // NotSwitched: the relays whose read-back state is not the one
    // commanded, in number order (none for a serial number).
    std::vector<int> Disagreeing;

    bool Failed() const { return Result != TResult::Done; }
};

// Relay relayNo switched on or off.
TCommandOutcome SwitchRelay(TRelayBoard& board, int relayNo, bool on);
// Every relay of the board switched with the kind's one report for all
// relays; only for a kind that HasAllCommand.
TCommandOutcome SwitchAllRelays(TRelayBoard& board, bool on);
// The board given the serial number serial (SerialProblem empty), then read
// back: NotSwitched when it reports another one. NoBoard, with nothing
// sent, for a kind that takes no serial number or a serial it cannot take.
TCommandOutcome WriteSerial(TRelayBoard& board, const std::string& serial);

// The relays a front end drives: the open board's, and all sixteen with no
// board open.
int DrivenRelayCount(const TRelayBoard& board);
