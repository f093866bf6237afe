#pragma once

#include "RemoteCtl.h"

#include <iosfwd>
#include <string>
#include <vector>

// relayctl --broker's board commands on a board that opened: set, all,
// pulse and chase, each command done when its echoes came, and what they
// did as lines or one JSON object.

// What a board command did, for its lines or its JSON outcome.
struct TRemoteOutcome {
    int ExitCode = kExitOk;
    long Sent = 0;
    long Failed = 0;
    // Sent, with no echo to confirm them (kExitUnconfirmed): not failed.
    long Unconfirmed = 0;
    std::vector<std::string> Errors;
    long CyclesDone = 0;
    bool Interrupted = false;
};

// Runs the request's command (set, all, pulse or chase) on a board that
// opened, and counts what was sent and what failed.
class TRemoteRun {
public:
    TRemoteRun(const TRemoteRequest& request, TRemoteBoard& board, const TRemoteEnvironment& env,
               TBrokerLink& link, std::ostream& err)
        : FRequest(request)
        , FBoard(board)
        , FEnv(env)
        , FLink(link)
        , FErr(err)
    {
    }

    TRemoteOutcome Run();

private:
    bool Interrupted() const { return FEnv.Interrupted && FEnv.Interrupted(); }

    // One command's end: false when the run stops here (no answer: the
    // bridge may be gone, and every further command would wait as long).
    bool Step(int code, const std::string& what);

    // A command that failed: counted, its reason kept and shown.
    void Failed(const std::string& what);
    // A command sent and not confirmed: counted, its reason kept and shown.
    void Unconfirmed(const std::string& what);
    // A command's end besides success and an interruption: failed or not
    // confirmed.
    void NotDone(int code, const std::string& what);
    // The command's reason (FError) kept in the outcome and shown.
    void Report(const std::string& what);

    // The connection broke while no command waited (a chase's step).
    void LostBetweenCommands(const std::string& why);

    void Pulse();

    // Interrupted, a pulse's relay is switched off at once, as relayctl
    // does with a local board.
    void SwitchOffAfterInterrupt(int relay);

    void Chase();

    const TRemoteRequest& FRequest;
    TRemoteBoard& FBoard;
    const TRemoteEnvironment& FEnv;
    TBrokerLink& FLink;
    std::ostream& FErr;
    std::string FError;
    TRemoteOutcome FOutcome;
};

// The outcome of a board command as one JSON object; error, when given,
// is the first of the errors.
void JsonOutcome(std::ostream& out, const TRemoteRequest& request, int exitCode,
                 const TRemoteOutcome& outcome, const std::string& error);
