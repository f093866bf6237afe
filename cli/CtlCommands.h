#pragma once

#include "BoardFailure.h"
#include "CtlArguments.h"
#include "RelayCtl.h"

#include <iosfwd>
#include <string>
#include <vector>

class THidSession;
class TFrameSender;
struct TChaseOutcome;

// relayctl's commands on the boards of this machine: list, and set, all,
// pulse, chase, state and set-serial on the board asked for, with their
// lines and JSON outcomes.

// list: every HID device the library lists, and what a board of a kind
// that can tell them reports.
int RunList(const TCommandLine& line, THidSession& session, std::ostream& out, std::ostream& err);

// A board command: opens the board (with a monitor, waits for it as --wait
// says), checks the relays asked for and runs the command.
int RunBoardCommand(const TCommandLine& line, THidSession& session, TDeviceMonitor* monitor,
                    const TCtlEnvironment& env, std::ostream& out, std::ostream& err);

// The outcome of a board command as one JSON object on standard output.
class TJsonOutcome {
public:
    explicit TJsonOutcome(std::ostream& out)
        : FOut(out)
    {
    }

    void NoBoard(const TCommandLine& line, const TBoardFailure& failure,
                 const std::vector<std::string>& deniedNodes);
    void NoMonitor(const TCommandLine& line, const std::string& reason);
    void Done(const TCommandLine& line, int exitCode, const TFrameSender& sender, const TChaseOutcome* chase);

private:
    std::ostream& FOut;
};
