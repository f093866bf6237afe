#include "RemoteCtl.h"

#include "JsonText.h"
#include "JsonValue.h"
#include "RemoteLinkLoader.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <sstream>

using std::chrono::milliseconds;

// Retained messages have no end marker. A broker hands a subscription's
// retained messages over right behind its acknowledgement, from what it
// holds in memory, back to back: on loopback or a LAN they arrive within a
// few milliseconds of it, and the round trip to a far broker lies before the
// acknowledgement, which is waited for. A gap after it comes from a busy
// broker or a clustered one fetching the messages from its store; 250 ms
// leaves room for that many times over and is still short for a person at a
// terminal. A board command does not wait it out when every topic it needs
// has come (each holds one retained message); the timeout bounds it all.
const milliseconds kRetainedQuiet{250};

namespace {

const char* OnOffPayload(bool on)
{
    return on ? "ON" : "OFF";
}

std::optional<std::string> ReadWholeFile(const TRemoteEnvironment& env, const std::string& path,
                                         std::string& error)
{
    if (env.ReadFile)
        return env.ReadFile(path, error);
    return ReadFileBytes(path, error);
}

// "relayctl-<pid>-<random>": unique among the clients of one broker, so that
// two relayctl runs never take over each other's connection.
std::string ClientId()
{
    std::random_device random;
    std::ostringstream id;
    id << "relayctl-" << ::getpid() << '-' << std::hex << random() << random();
    return id.str();
}

TLinkClock::time_point Deadline(milliseconds timeout)
{
    return TLinkClock::now() + timeout;
}

} // namespace

// ---- One board ----------------------------------------------------------------

TRemoteBoard::TRemoteBoard(TBrokerLink& link, const std::string& topicRoot, std::string bridge,
                           std::string board, std::function<bool()> interrupted)
    : FLink(link)
    , FBase(topicRoot + '/' + bridge)
    , FPrefix(FBase + '/' + board + '/')
    , FBridge(std::move(bridge))
    , FBoard(std::move(board))
    , FInterrupted(std::move(interrupted))
{
    FLink.OnMessage = [this](const TLinkMessage& message) { Received(message); };
}

void TRemoteBoard::Received(const TLinkMessage& message)
{
    FLastMessage = TLinkClock::now();
    const std::string& topic = message.Topic;
    if (topic == FBase + "/status") {
        FStatus = message.Payload;
        if (!message.Retained && message.Payload != "online")
            FWentOffline = true;
        return;
    }
    if (topic == FBase + "/boards") {
        FBoards = message.Payload;
        return;
    }
    if (topic.compare(0, FPrefix.size(), FPrefix) != 0)
        return;
    const std::string rest = topic.substr(FPrefix.size());
    if (rest == "availability") {
        FAvailability = message.Payload;
        if (!message.Retained && message.Payload != "online")
            FWentOffline = true;
        return;
    }
    if (rest == "result") {
        // {"topic", "payload", "ok", "error"}: this command's when it names
        // its topic; the end of a pulse names it with an empty payload.
        const std::optional<TJsonValue> result = ParseJson(message.Payload);
        if (!result || !result->Is(TJsonValue::TKind::Object) || FCommandTopic.empty())
            return;
        const std::string payload = result->Text("payload");
        if (result->Text("topic") != FCommandTopic || (payload != FCommandPayload && !payload.empty()))
            return;
        const TJsonValue* ok = result->Member("ok", TJsonValue::TKind::Boolean);
        if (ok && ok->Boolean)
            return;
        FFailure = result->Text("error", "the bridge gave no reason");
        return;
    }
    // A state kept on the broker says what a relay was, not that a command
    // was carried out: only a state published now is an echo.
    if (message.Retained || rest.compare(0, 6, "relay/") != 0)
        return;
    const std::string number = rest.substr(6);
    if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos)
        return;
    const int relay = std::stoi(number);
    if (IsRelayNumber(relay) && (message.Payload == "ON" || message.Payload == "OFF"))
        FEchoes.push_back({relay, message.Payload == "ON"});
}

int TRemoteBoard::Open(milliseconds timeout, std::string& error)
{
    const TLinkClock::time_point deadline = Deadline(timeout);
    const std::vector<std::string> patterns = {FBase + "/status", FBase + "/boards", FPrefix + "availability",
                                               FPrefix + "relay/+", FPrefix + "result"};
    if (!FLink.Subscribe(patterns, deadline, error))
        return kExitWriteFailed;
    FLastMessage = TLinkClock::now();
    const auto allThere = [this] { return FStatus && FBoards && FAvailability; };
    const auto quiet = [this] { return TLinkClock::now() - FLastMessage >= kRetainedQuiet; };
    if (!FLink.WaitUntil(
            deadline, [&] { return allThere() || quiet(); }, FInterrupted, error))
        return kExitWriteFailed;
    if (FInterrupted && FInterrupted())
        return kExitInterrupted;

    const std::string bridge = "bridge '" + FBridge + "'";
    if (!FStatus && !FBoards) {
        error = bridge + " is not known on this broker (under '" + FBase + "')";
        return kExitNoBoard;
    }
    if (FStatus.value_or("") != "online") {
        error = bridge + " is offline";
        return kExitNoBoard;
    }
    const std::optional<TJsonValue> list = FBoards ? ParseJson(*FBoards) : std::nullopt;
    if (!list || !list->Is(TJsonValue::TKind::Array)) {
        error = bridge + " has no readable board list";
        return kExitNoBoard;
    }
    const TJsonValue* entry = nullptr;
    std::vector<std::string> ids;
    for (const TJsonValue& item : list->Items) {
        if (!item.Is(TJsonValue::TKind::Object))
            continue;
        ids.push_back(item.Text("id"));
        if (item.Text("id") == FBoard)
            entry = &item;
    }
    if (!entry) {
        std::string known;
        for (const std::string& id : ids)
            known += (known.empty() ? "" : ", ") + id;
        error = "no board '" + FBoard + "' on " + bridge + " (its boards: " + (known.empty() ? "none" : known)
                + ')';
        return kExitNoBoard;
    }
    const TJsonValue* present = entry->Member("present", TJsonValue::TKind::Boolean);
    if (!present || !present->Boolean) {
        error = "board " + Name() + " is not plugged in";
        return kExitNoBoard;
    }
    if (FAvailability.value_or("") != "online") {
        error =
            "board " + Name() + " is unavailable (" + (FAvailability ? "offline" : "no availability") + ')';
        return kExitNoBoard;
    }
    const TJsonValue* relays = entry->Member("relays", TJsonValue::TKind::Number);
    if (relays && relays->Number >= 1 && relays->Number <= kRelayCount)
        FRelayCount = static_cast<int>(relays->Number);
    return kExitOk;
}

int TRemoteBoard::AwaitEchoes(const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline,
                              std::string& error)
{
    // The echoes come in the order the bridge wrote the relays; another
    // client's states in between are passed over.
    std::size_t matched = 0;
    std::size_t seen = 0;
    const auto done = [&] {
        for (; seen < FEchoes.size() && matched < echoes.size(); ++seen) {
            if (FEchoes[seen].Relay == echoes[matched].Relay && FEchoes[seen].On == echoes[matched].On)
                ++matched;
        }
        return matched == echoes.size() || FFailure || FWentOffline;
    };
    FUnanswered = false;
    if (!FLink.WaitUntil(deadline, done, FInterrupted, error)) {
        FUnanswered = true;
        return kExitWriteFailed;
    }
    FEchoes.erase(FEchoes.begin(), FEchoes.begin() + static_cast<long>(seen));
    if (FFailure) {
        error = *FFailure;
        return kExitWriteFailed;
    }
    if (matched == echoes.size())
        return kExitOk;
    if (FWentOffline) {
        FUnanswered = true;
        error = (FStatus.value_or("") != "online" ? "bridge '" + FBridge + "'" : "board " + Name())
                + " went offline before the echo came";
        return kExitWriteFailed;
    }
    if (FInterrupted && FInterrupted())
        return kExitInterrupted;
    FUnanswered = true;
    error = "no echo from the bridge in time";
    return kExitWriteFailed;
}

int TRemoteBoard::Command(const std::string& subtopic, const std::string& payload,
                          const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline,
                          std::string& error)
{
    FCommandTopic = FPrefix + subtopic;
    FCommandPayload = payload;
    FEchoes.clear();
    FFailure.reset();
    if (!FLink.Publish(FCommandTopic, payload, error))
        return kExitWriteFailed;
    return AwaitEchoes(echoes, deadline, error);
}

int TRemoteBoard::Switch(int relay, bool on, TLinkClock::time_point deadline, std::string& error)
{
    return Command("relay/" + std::to_string(relay) + "/set", OnOffPayload(on), {{relay, on}}, deadline,
                   error);
}

int TRemoteBoard::All(bool on, TLinkClock::time_point deadline, std::string& error)
{
    return Command("all/set", OnOffPayload(on), AllRelays(on, FRelayCount), deadline, error);
}

// ---- The commands ---------------------------------------------------------------

namespace {

// What a board command did, for its lines or its JSON outcome.
struct TRemoteOutcome {
    int ExitCode = kExitOk;
    long Sent = 0;
    long Failed = 0;
    std::vector<std::string> Errors;
    long CyclesDone = 0;
    bool Interrupted = false;
};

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

    TRemoteOutcome Run()
    {
        switch (FRequest.Command) {
        case TRemoteCommand::Set:
            for (const TRelaySwitch& s : FRequest.Switches) {
                if (!Step(FBoard.Switch(s.Relay, s.On, Deadline(FRequest.Timeout), FError),
                          "relay " + std::to_string(s.Relay) + (s.On ? " on" : " off")))
                    break;
            }
            break;
        case TRemoteCommand::All: {
            const bool on = FRequest.Switches.front().On;
            Step(FBoard.All(on, Deadline(FRequest.Timeout), FError),
                 std::string("all ") + (on ? "on" : "off"));
            break;
        }
        case TRemoteCommand::Pulse:
            Pulse();
            break;
        case TRemoteCommand::Chase:
            Chase();
            break;
        case TRemoteCommand::List:
            break;
        }
        return FOutcome;
    }

private:
    bool Interrupted() const { return FEnv.Interrupted && FEnv.Interrupted(); }

    // One command's end: false when the run stops here (no answer: the
    // bridge may be gone, and every further command would wait as long).
    bool Step(int code, const std::string& what)
    {
        ++FOutcome.Sent;
        if (code == kExitOk)
            return true;
        if (code == kExitInterrupted) {
            FOutcome.Interrupted = true;
            FOutcome.ExitCode = FOutcome.ExitCode == kExitOk ? kExitInterrupted : FOutcome.ExitCode;
            return false;
        }
        Failed(what);
        return !FBoard.Unanswered();
    }

    // A command that failed: counted, its reason kept and shown.
    void Failed(const std::string& what)
    {
        ++FOutcome.Failed;
        FOutcome.ExitCode = kExitWriteFailed;
        FOutcome.Errors.push_back(what + ": " + FError);
        FErr << "relayctl: " << FBoard.Name() << ": " << ListField(what + ": " + FError) << '\n';
    }

    // The connection broke while no command waited (a chase's step).
    void LostBetweenCommands(const std::string& why)
    {
        FOutcome.ExitCode = kExitWriteFailed;
        FOutcome.Errors.push_back(why);
        FErr << "relayctl: " << FBoard.Name() << ": " << ListField(why) << '\n';
    }

    void Pulse()
    {
        const int relay = FRequest.Switches.front().Relay;
        const std::string what = "pulse " + std::to_string(relay);
        const int on = FBoard.Command("relay/" + std::to_string(relay) + "/pulse",
                                      std::to_string(FRequest.Duration.count()), {{relay, true}},
                                      Deadline(FRequest.Timeout), FError);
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
        --FOutcome.Sent; // one command, two echoes
        Step(off, what + " off");
    }

    // Interrupted, a pulse's relay is switched off at once, as relayctl
    // does with a local board.
    void SwitchOffAfterInterrupt(int relay)
    {
        FOutcome.Interrupted = true;
        FBoard.IgnoreInterruption();
        const int code = FBoard.Switch(relay, false, Deadline(FRequest.Timeout), FError);
        ++FOutcome.Sent;
        if (code != kExitOk && code != kExitInterrupted) {
            Failed("relay " + std::to_string(relay) + " off");
            return;
        }
        FOutcome.ExitCode = kExitInterrupted;
    }

    void Chase()
    {
        const std::vector<TRelaySwitch> cycle = ChaseCycle(FBoard.RelayCount());
        bool interrupted = false;
        bool failed = false;
        while (!interrupted && !failed && (!FRequest.Cycles || FOutcome.CyclesDone < *FRequest.Cycles)) {
            for (std::size_t i = 0; i < cycle.size(); ++i) {
                const int code =
                    FBoard.Switch(cycle[i].Relay, cycle[i].On, Deadline(FRequest.Timeout), FError);
                interrupted = code == kExitInterrupted;
                if (interrupted) {
                    ++FOutcome.Sent; // published; its echo was not waited for
                    break;
                }
                if (!Step(code, "relay " + std::to_string(cycle[i].Relay) + (cycle[i].On ? " on" : " off"))) {
                    failed = true;
                    break;
                }
                if (i + 1 == cycle.size())
                    ++FOutcome.CyclesDone;
                std::string lost;
                if (!FLink.WaitUntil(Deadline(FRequest.Step), nullptr, FEnv.Interrupted, lost)) {
                    LostBetweenCommands(lost);
                    failed = true;
                    break;
                }
                interrupted = Interrupted();
                if (interrupted)
                    break;
            }
        }
        if (!interrupted)
            return;
        // Every relay off, as a local chase ends when interrupted.
        FOutcome.Interrupted = true;
        FBoard.IgnoreInterruption();
        const int code = FBoard.All(false, Deadline(FRequest.Timeout), FError);
        ++FOutcome.Sent;
        if (code != kExitOk) {
            Failed("all off");
            return;
        }
        // A chase without a number of cycles is done when it is interrupted.
        if (FOutcome.ExitCode == kExitOk && FRequest.Cycles)
            FOutcome.ExitCode = kExitInterrupted;
    }

    const TRemoteRequest& FRequest;
    TRemoteBoard& FBoard;
    const TRemoteEnvironment& FEnv;
    TBrokerLink& FLink;
    std::ostream& FErr;
    std::string FError;
    TRemoteOutcome FOutcome;
};

void JsonOutcome(std::ostream& out, const TRemoteRequest& request, int exitCode,
                 const TRemoteOutcome& outcome, const std::string& error)
{
    out << "{\"exit_code\": " << exitCode << ", \"bridge\": " << JsonString(request.Bridge)
        << ", \"board\": " << JsonString(request.Board) << ", \"sent\": " << outcome.Sent
        << ", \"failed\": " << outcome.Failed;
    if (request.Command == TRemoteCommand::Chase)
        out << ", \"cycles\": " << outcome.CyclesDone
            << ", \"interrupted\": " << (outcome.Interrupted ? "true" : "false");
    std::vector<std::string> errors = outcome.Errors;
    if (!error.empty())
        errors.insert(errors.begin(), error);
    out << ", \"errors\": " << JsonStringArray(errors) << "}\n";
}

// ---- The fleet's list -----------------------------------------------------------

struct TFleetBridge {
    std::optional<std::string> Status;
    std::optional<std::string> Boards;
    std::map<std::string, std::string> Availability;
};

// The level after root in topic and what follows it: "lab", "boards".
bool SplitFleetTopic(const std::string& root, const std::string& topic, std::string& bridge,
                     std::string& rest)
{
    if (topic.size() <= root.size() + 1 || topic.compare(0, root.size(), root) != 0
        || topic[root.size()] != '/')
        return false;
    const std::size_t slash = topic.find('/', root.size() + 1);
    if (slash == std::string::npos)
        return false;
    bridge = topic.substr(root.size() + 1, slash - root.size() - 1);
    rest = topic.substr(slash + 1);
    return true;
}

const char* StateWord(const std::optional<std::string>& state)
{
    if (!state)
        return "unknown";
    return *state == "online" ? "online" : "offline";
}

int RunFleetList(const TRemoteRequest& request, TBrokerLink& link, const TRemoteEnvironment& env,
                 std::ostream& out, std::ostream& err)
{
    std::map<std::string, TFleetBridge> fleet;
    TLinkClock::time_point lastMessage = TLinkClock::now();
    link.OnMessage = [&](const TLinkMessage& message) {
        lastMessage = TLinkClock::now();
        std::string bridge;
        std::string rest;
        if (!SplitFleetTopic(request.TopicRoot, message.Topic, bridge, rest))
            return;
        TFleetBridge& b = fleet[bridge];
        if (rest == "status")
            b.Status = message.Payload;
        else if (rest == "boards")
            b.Boards = message.Payload;
        else if (rest.size() > 13 && rest.compare(rest.size() - 13, 13, "/availability") == 0)
            b.Availability[rest.substr(0, rest.size() - 13)] = message.Payload;
    };
    const std::string& root = request.TopicRoot;
    const TLinkClock::time_point deadline = Deadline(request.Timeout);
    std::string error;
    if (!link.Subscribe({root + "/+/status", root + "/+/boards", root + "/+/+/availability"}, deadline,
                        error)) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(error) << '\n';
        return kExitWriteFailed;
    }
    lastMessage = TLinkClock::now();
    if (!link.WaitUntil(
            deadline, [&] { return TLinkClock::now() - lastMessage >= kRetainedQuiet; }, env.Interrupted,
            error)) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(error) << '\n';
        return kExitWriteFailed;
    }
    if (env.Interrupted && env.Interrupted())
        return kExitInterrupted;

    std::string json = "[";
    for (const auto& [id, bridge] : fleet) {
        // A bridge is what published its status or its board list; a
        // leftover availability alone is no bridge.
        if (!bridge.Status && !bridge.Boards)
            continue;
        const bool bridgeOnline = bridge.Status.value_or("") == "online";
        const std::optional<TJsonValue> list = bridge.Boards ? ParseJson(*bridge.Boards) : std::nullopt;
        std::string boardsJson = "[";
        std::vector<std::string> lines;
        if (list && list->Is(TJsonValue::TKind::Array)) {
            for (const TJsonValue& item : list->Items) {
                if (!item.Is(TJsonValue::TKind::Object))
                    continue;
                const std::string board = item.Text("id");
                const auto found = bridge.Availability.find(board);
                const std::optional<std::string> availability =
                    found == bridge.Availability.end() ? std::nullopt
                                                       : std::optional<std::string>(found->second);
                const TJsonValue* presentValue = item.Member("present", TJsonValue::TKind::Boolean);
                const bool present = presentValue && presentValue->Boolean;
                const bool online = bridgeOnline && present && availability.value_or("") == "online";
                const TJsonValue* relays = item.Member("relays", TJsonValue::TKind::Number);
                boardsJson +=
                    (boardsJson.size() > 1 ? ", " : "") + std::string("{\"id\": ") + JsonString(board)
                    + ", \"online\": " + (online ? "true" : "false") + ", \"availability\": "
                    + (availability ? JsonString(StateWord(availability)) : "null") + ", \"present\": "
                    + (present ? "true" : "false") + ", \"vid\": " + JsonString(item.Text("vid"))
                    + ", \"pid\": " + JsonString(item.Text("pid")) + ", \"serial\": "
                    + JsonString(item.Text("serial")) + ", \"port\": " + JsonString(item.Text("port"))
                    + ", \"path\": " + JsonString(item.Text("path")) + ", \"relays\": "
                    + (relays ? std::to_string(static_cast<long>(relays->Number)) : "null") + '}';
                lines.push_back(ListField(id) + '\t' + StateWord(bridge.Status) + '\t' + ListField(board)
                                + '\t' + (online ? "online" : "offline") + '\t'
                                + (present ? "present" : "absent") + '\t' + ListField(item.Text("vid")) + ':'
                                + ListField(item.Text("pid")) + '\t' + ListField(item.Text("serial")) + '\t'
                                + ListField(item.Text("port")));
            }
        }
        boardsJson += ']';
        json += (json.size() > 1 ? ",\n  " : "\n  ") + std::string("{\"bridge\": ") + JsonString(id)
                + ", \"status\": " + (bridge.Status ? JsonString(StateWord(bridge.Status)) : "null")
                + ", \"online\": " + (bridgeOnline ? "true" : "false") + ", \"boards\": " + boardsJson + '}';
        if (request.Json)
            continue;
        // A bridge without boards still has its line.
        if (lines.empty())
            lines.push_back(ListField(id) + '\t' + StateWord(bridge.Status) + "\t\t\t\t\t\t");
        for (const std::string& line : lines)
            out << line << '\n';
    }
    if (request.Json)
        out << json << (json.size() > 1 ? "\n]\n" : "]\n");
    return kExitOk;
}

} // namespace

int RunRemoteCtl(const TRemoteRequest& request, std::ostream& out, std::ostream& err,
                 const TRemoteEnvironment& env)
{
    TLinkSettings settings;
    settings.Url = request.Broker;
    settings.ClientId = ClientId();
    settings.Username = request.Username;
    settings.CaFile = request.CaFile;
    settings.CertFile = request.CertFile;
    settings.KeyFile = request.KeyFile;
    if (!request.PasswordFile.empty()) {
        std::string error;
        const std::optional<std::string> bytes = ReadWholeFile(env, request.PasswordFile, error);
        const std::optional<std::string> password = bytes ? PasswordFromFile(*bytes) : std::nullopt;
        if (!password) {
            err << "relayctl: --password-file: "
                << ListField(bytes ? request.PasswordFile + " holds no password on its first line"
                                   : "cannot read " + request.PasswordFile + ": " + error)
                << '\n';
            return kExitUsage;
        }
        settings.Password = *password;
    }

    const std::unique_ptr<TBrokerLink> link =
        env.MakeLink ? env.MakeLink(settings) : MakeModuleLink(settings);
    std::string error;
    const auto fail = [&](int code, const std::string& reason) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(reason) << '\n';
        if (request.Json && request.Command != TRemoteCommand::List)
            JsonOutcome(out, request, code, {}, reason);
        link->Close();
        return code;
    };
    if (!link->Connect(Deadline(request.Timeout), error))
        return fail(kExitWriteFailed, error);
    if (env.Interrupted && env.Interrupted())
        return fail(kExitInterrupted, "interrupted");

    if (request.Command == TRemoteCommand::List) {
        const int code = RunFleetList(request, *link, env, out, err);
        link->Close();
        return code;
    }

    TRemoteBoard board(*link, request.TopicRoot, request.Bridge, request.Board, env.Interrupted);
    const int opened = board.Open(request.Timeout, error);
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
            << outcome.Failed << " failed" << (outcome.Interrupted ? ", interrupted" : "") << '\n';
    if (request.Json)
        JsonOutcome(out, request, outcome.ExitCode, outcome, "");
    link->Close();
    return outcome.ExitCode;
}
