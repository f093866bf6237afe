/*
 * Carries out one command on an opened board and writes the outcome as JSON. Each command goes out
 * through FBoard, which gives an exit code and leaves its reason in FError; Step counts the
 * command, folds the code into FOutcome and says whether to go on. Report reads FError, so a code
 * must be judged before the next board call. A pulse or chase that is interrupted still sends a
 * last command to switch off, with further interruption ignored.
 */
#include "RemoteRun.h"

#include "JsonText.h"
#include "RemoteClock.h"

#include <ostream>

TRemoteOutcome TRemoteRun::Run()
{
    switch (FRequest.Command) {
    case TRemoteCommand::Set:
        // Each switch is finished before the next is sent. If relay 2 of 1, 2, 3 fails but the
        // board does not count as unanswered, 3 is still sent and the exit code stays
        // kExitWriteFailed.
        for (const TRelaySwitch& s : FRequest.Switches) {
            if (!Step(FBoard.Switch(s.Relay, s.On, Deadline(FRequest.Timeout), FError),
                      "relay " + std::to_string(s.Relay) + (s.On ? " on" : " off")))
                break;
        }
        break;
    case TRemoteCommand::All: {
        // Switches must hold at least one entry here, as for a pulse; front() of an empty vector
        // is undefined.
        const bool on = FRequest.Switches.front().On;
        Step(FBoard.All(on, Deadline(FRequest.Timeout), FError), std::string("all ") + (on ? "on" : "off"));
        break;
    }
    case TRemoteCommand::Pulse:
        Pulse();
        break;
    case TRemoteCommand::Chase:
        Chase();
        break;
    // RunRemoteCtl hands a list to RunFleetList before a run is made; the case completes the
    // switch.
    case TRemoteCommand::List:
        break;
    }
    return FOutcome;
}

// Returns whether the next command may be sent, which is not the same as success: a failed or
// unconfirmed command gives false only when the board is unanswered.
bool TRemoteRun::Step(int code, const std::string& what)
{
    ++FOutcome.Sent;
    if (code == kExitOk)
        return true;
    if (code == kExitInterrupted) {
        FOutcome.Interrupted = true;
        // An interruption does not hide an earlier failure: after one, the exit code remains the
        // failure's and only Interrupted tells of the stop.
        FOutcome.ExitCode = FOutcome.ExitCode == kExitOk ? kExitInterrupted : FOutcome.ExitCode;
        return false;
    }
    NotDone(code, what);
    return !FBoard.Unanswered();
}

// Any code but kExitUnconfirmed counts as a failure and ends up as kExitWriteFailed, whatever it
// was.
void TRemoteRun::NotDone(int code, const std::string& what)
{
    if (code == kExitUnconfirmed)
        Unconfirmed(what);
    else
        Failed(what);
}

void TRemoteRun::Failed(const std::string& what)
{
    ++FOutcome.Failed;
    FOutcome.ExitCode = kExitWriteFailed;
    Report(what);
}

void TRemoteRun::Unconfirmed(const std::string& what)
{
    ++FOutcome.Unconfirmed;
    // A failure said more: the command that failed did not happen.
    if (FOutcome.ExitCode != kExitWriteFailed)
        FOutcome.ExitCode = kExitUnconfirmed;
    Report(what);
}

void TRemoteRun::Report(const std::string& what)
{
    // Errors keeps the text as it is, for the JSON; only the line for err goes through ListField.
    FOutcome.Errors.push_back(what + ": " + FError);
    FErr << "relayctl: " << FBoard.Name() << ": " << ListField(what + ": " + FError) << '\n';
}

// For a link that fails during a chase's pause. No command was under way, so Sent and Failed stay
// as they are, and the exit code can be kExitWriteFailed with 0 failed.
void TRemoteRun::LostBetweenCommands(const std::string& why)
{
    FOutcome.ExitCode = kExitWriteFailed;
    FOutcome.Errors.push_back(why);
    FErr << "relayctl: " << FBoard.Name() << ": " << ListField(why) << '\n';
}

// Waits for two echoes of one command: on within Timeout, then off within Duration plus Timeout,
// so 500 ms and 3000 ms allow up to 3500 ms. An interruption in either wait is caught before Step
// sees it, because the relay may be on and has to be switched off.
void TRemoteRun::Pulse()
{
    const int relay = FRequest.Switches.front().Relay;
    const std::string what = "pulse " + std::to_string(relay);
    const int on = FBoard.Pulse(relay, FRequest.Duration, Deadline(FRequest.Timeout), FError);
    if (on == kExitInterrupted) {
        SwitchOffAfterInterrupt(relay);
        return;
    }
    if (!Step(on, what))
        return;
    // The bridge switches the relay off after the duration.
    const int off =
        FBoard.AwaitEchoes({{relay, false}}, Deadline(FRequest.Duration + FRequest.Timeout), FError);
    if (off == kExitInterrupted) {
        SwitchOffAfterInterrupt(relay);
        return;
    }
    // Step(on) made Sent 1; taking it back to 0 lets the second Step judge the off echo and leave
    // Sent at 1.
    --FOutcome.Sent; // one command, two echoes
    Step(off, what + " off");
}

void TRemoteRun::SwitchOffAfterInterrupt(int relay)
{
    FOutcome.Interrupted = true;
    // Must come before Switch: the interruption is still in force and could otherwise cut short
    // the very command that switches the relay off.
    FBoard.IgnoreInterruption();
    const int code = FBoard.Switch(relay, false, Deadline(FRequest.Timeout), FError);
    ++FOutcome.Sent;
    if (code != kExitOk && code != kExitInterrupted) {
        NotDone(code, "relay " + std::to_string(relay) + " off");
        return;
    }
    // Reached when the off command was not reported as failed or unconfirmed; otherwise the code
    // NotDone set stands.
    FOutcome.ExitCode = kExitInterrupted;
}

void TRemoteRun::Chase()
{
    const std::vector<TRelaySwitch> cycle = ChaseCycle(FBoard.RelayCount());
    bool interrupted = false;
    bool failed = false;
    // Without Cycles the loop ends only on an interruption or a failure that stops it; with Cycles
    // 0 nothing is switched.
    while (!interrupted && !failed && (!FRequest.Cycles || FOutcome.CyclesDone < *FRequest.Cycles)) {
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            const int code = FBoard.Switch(cycle[i].Relay, cycle[i].On, Deadline(FRequest.Timeout), FError);
            // Kept from Step, which would set kExitInterrupted at once; a chase without a number
            // of cycles must be able to end with kExitOk.
            interrupted = code == kExitInterrupted;
            if (interrupted) {
                ++FOutcome.Sent; // published; its echo was not waited for
                break;
            }
            if (!Step(code, "relay " + std::to_string(cycle[i].Relay) + (cycle[i].On ? " on" : " off"))) {
                failed = true;
                break;
            }
            // Counted before the pause, so an interruption during the last pause of a cycle does
            // not lose that cycle.
            if (i + 1 == cycle.size())
                ++FOutcome.CyclesDone;
            std::string lost;
            // The pause between switches, with no done condition. It runs on the link, so a lost
            // connection is noticed here, and it starts after the echo, so switches lie a step
            // plus the echo's time apart.
            if (!FLink.WaitUntil(Deadline(FRequest.Step), nullptr, FEnv.Interrupted, lost)) {
                LostBetweenCommands(lost);
                failed = true;
                break;
            }
            // WaitUntil succeeds both when the time is up and when it was stopped, so the
            // interruption has to be asked for again.
            interrupted = Interrupted();
            if (interrupted)
                break;
        }
    }
    // A chase that ran out its cycles or failed sends no closing all off.
    if (!interrupted)
        return;
    // Every relay off, as a local chase ends when interrupted.
    FOutcome.Interrupted = true;
    FBoard.IgnoreInterruption();
    const int code = FBoard.All(false, Deadline(FRequest.Timeout), FError);
    ++FOutcome.Sent;
    if (code != kExitOk) {
        NotDone(code, "all off");
        return;
    }
    // A chase without a number of cycles is done when it is interrupted.
    if (FOutcome.ExitCode == kExitOk && FRequest.Cycles)
        FOutcome.ExitCode = kExitInterrupted;
}

void JsonOutcome(std::ostream& out, const TRemoteRequest& request, int exitCode,
                 const TRemoteOutcome& outcome, const std::string& error)
{
    out << "{\"exit_code\": " << exitCode << ", \"bridge\": " << JsonString(request.Bridge)
        << ", \"board\": " << JsonString(request.Board) << ", \"sent\": " << outcome.Sent
        << ", \"failed\": " << outcome.Failed << ", \"unconfirmed\": " << outcome.Unconfirmed;
    // Only a chase has these two fields; an interrupted set shows it by exit_code alone.
    if (request.Command == TRemoteCommand::Chase)
        out << ", \"cycles\": " << outcome.CyclesDone
            << ", \"interrupted\": " << (outcome.Interrupted ? "true" : "false");
    // Copied because outcome is const; error goes in front, so "x" with errors "a", "b" gives "x",
    // "a", "b".
    std::vector<std::string> errors = outcome.Errors;
    if (!error.empty())
        errors.insert(errors.begin(), error);
    out << ", \"errors\": " << JsonStringArray(errors) << "}\n";
}
