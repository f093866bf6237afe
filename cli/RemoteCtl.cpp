/*
 * Takes one parsed request through a single broker session. The password and the credential files
 * are settled first, then the link connects, and from there a list goes to RunFleetList while any
 * other command opens its board, has its relay numbers checked and is run. A stage that fails ends
 * the session with its own exit code, and each return after the link is made closes it first.
 * Errors go to err as text; with Json set, a board command that got as far as making the link also
 * leaves one JSON object on out.
 */
#include "RemoteCtl.h"

#include "FleetList.h"
#include "RemoteClock.h"
#include "RemoteLinkLoader.h"
#include "RemoteRun.h"

#include <unistd.h>

#include <ostream>
#include <random>
#include <sstream>

// One board is a TRemoteBoard (RemoteBoard), its command a TRemoteRun
// (RemoteRun), the fleet's list RunFleetList (FleetList).

namespace {

// "relayctl-<pid>-<random>": unique among the clients of one broker, so that
// two relayctl runs never take over each other's connection.
std::string ClientId()
{
    std::random_device random;
    std::ostringstream id;
    // The pid goes in before std::hex and so is decimal; the random words follow in hex. Pids
    // repeat from one machine to the next, so the pid alone would not keep two clients of a broker
    // apart.
    id << "relayctl-" << ::getpid() << '-' << std::hex << random() << random();
    return id.str();
}

} // namespace

int RunRemoteCtl(const TRemoteRequest& request, std::ostream& out, std::ostream& err,
                 const TRemoteEnvironment& env)
{
    TLinkSettings settings;
    settings.Url = request.Broker;
    settings.ClientId = ClientId();
    settings.Credentials = request.Credentials;
    {
        std::string error;
        // Only an optional without a value ends the run; an empty password is a value and is
        // passed on.
        const std::optional<std::string> password = PasswordOf(request.Credentials, env.ReadFile, error);
        if (!password) {
            err << "relayctl: --password-file: " << ListField(error) << '\n';
            return kExitUsage;
        }
        settings.Password = *password;
    }
    {
        // Before anything is sent: a TLS file that cannot be read, a secret
        // others may change, stop it; one others may read is told once.
        const TFileReport files = CheckCredentialFiles(
            request.Credentials,
            {"--username", "--password-file", "--ca-file", "--cert-file", "--key-file", "--broker"}, "",
            nullptr, static_cast<unsigned>(::geteuid()));
        // Told before the refusal is looked at, so a run that is refused still shows its warnings.
        for (const std::string& warning : files.Warnings)
            err << "relayctl: warning: " << ListField(warning) << '\n';
        if (!files.Refusal.empty()) {
            err << "relayctl: " << ListField(files.Refusal) << "; nothing was sent\n";
            return kExitUsage;
        }
    }

    // A module that cannot be loaded gives no null here: MakeModuleLink still returns a link, and
    // its Connect fails with the reason.
    const std::unique_ptr<TBrokerLink> link =
        env.MakeLink ? env.MakeLink(settings) : MakeModuleLink(settings);
    std::string error;
    // For failures once the link exists. The empty outcome makes the JSON counts 0, with reason as
    // the one entry of errors.
    const auto fail = [&](int code, const std::string& reason) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(reason) << '\n';
        if (request.Json && request.Command != TRemoteCommand::List)
            JsonOutcome(out, request, code, {}, reason);
        link->Close();
        return code;
    };
    if (!link->Connect(Deadline(request.Timeout), error))
        return fail(kExitWriteFailed, error);
    // Connect takes no stop condition, so an interruption that came while it waited is first
    // noticed here.
    if (env.Interrupted && env.Interrupted())
        return fail(kExitInterrupted, "interrupted");

    if (request.Command == TRemoteCommand::List) {
        const int code = RunFleetList(request, *link, env, out, err);
        link->Close();
        return code;
    }

    TRemoteBoard board(*link, request.TopicRoot, request.Bridge, request.Board, env.Interrupted, env.Now,
                       env.SentNow);
    const int opened = board.Open(request.Timeout, error);
    // An interrupted look at the board writes nothing to err, and its JSON has an empty errors
    // list; the exit code alone tells it.
    if (opened == kExitInterrupted) {
        if (request.Json)
            JsonOutcome(out, request, opened, {}, "");
        link->Close();
        return opened;
    }
    if (opened != kExitOk)
        return fail(opened, opened == kExitNoBoard ? error + "; nothing was sent" : error);

    // As for a board of this machine: a relay the board lacks is a bad
    // argument, and nothing is sent.
    if (request.Command == TRemoteCommand::Set || request.Command == TRemoteCommand::Pulse) {
        // All switches are checked before the first is sent, so a bad one late in the list leaves
        // no half-done command. With 4 relays, 4 passes and 5 is refused.
        for (const TRelaySwitch& s : request.Switches) {
            if (s.Relay > board.RelayCount())
                return fail(kExitUsage, "relay " + std::to_string(s.Relay) + ": board " + board.Name()
                                            + " has " + std::to_string(board.RelayCount())
                                            + (board.RelayCount() == 1 ? " relay" : " relays")
                                            + "; nothing was sent");
        }
    }

    TRemoteRun run(request, board, env, *link, err);
    const TRemoteOutcome outcome = run.Run();
    if (request.Command == TRemoteCommand::Chase && !request.Json)
        out << "chase: " << outcome.CyclesDone << (outcome.CyclesDone == 1 ? " cycle" : " cycles")
            << " done, " << outcome.Sent << (outcome.Sent == 1 ? " command" : " commands") << " sent, "
            << outcome.Failed << " failed"
            << (outcome.Unconfirmed ? ", " + std::to_string(outcome.Unconfirmed) + " not confirmed" : "")
            << (outcome.Interrupted ? ", interrupted" : "") << '\n';
    // The run has already put its reasons in outcome.Errors, so the separate error stays empty;
    // passing one again would list it twice.
    if (request.Json)
        JsonOutcome(out, request, outcome.ExitCode, outcome, "");
    link->Close();
    return outcome.ExitCode;
}
