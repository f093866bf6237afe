#include "RemoteBoard.h"

#include "JsonValue.h"
#include "RelayCtl.h"
#include "RemoteClock.h"
#include "SentTime.h"

#include <cmath>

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

std::optional<TJsonValue> ReadBoardList(const std::string& payload)
{
    std::optional<TJsonValue> list = ParseJson(payload);
    if (!list || !list->Is(TJsonValue::TKind::Array))
        return std::nullopt;
    for (const TJsonValue& item : list->Items) {
        if (!item.Is(TJsonValue::TKind::Object))
            return std::nullopt;
    }
    return list;
}

std::optional<int> ListedRelayCount(const TJsonValue& entry)
{
    // Compared as a double first: a number from the network may be any
    // double, and only one in range converts to int.
    const TJsonValue* relays = entry.Member("relays", TJsonValue::TKind::Number);
    if (!relays || !(relays->Number >= 1 && relays->Number <= kRelayCount)
        || relays->Number != std::floor(relays->Number))
        return std::nullopt;
    return static_cast<int>(relays->Number);
}

TRemoteBoard::TRemoteBoard(TBrokerLink& link, const std::string& topicRoot, std::string bridge,
                           std::string board, std::function<bool()> interrupted, TLinkNow now,
                           TSentNow sentNow)
    : FLink(link)
    , FTopics(TTopicStyle::Relaydesk, topicRoot, bridge)
    , FBridge(std::move(bridge))
    , FBoard(std::move(board))
    , FInterrupted(std::move(interrupted))
    , FNow(std::move(now))
    , FQuiet(FNow)
    , FSentNow(sentNow ? std::move(sentNow) : TSentNow(std::chrono::system_clock::now))
{
    FLink.OnMessage = [this](const TLinkMessage& message) { Received(message); };
}

void TRemoteBoard::Received(const TLinkMessage& message)
{
    FQuiet.Saw(message);
    const TTopic topic = FTopics.Parse(message.Topic);
    if (topic.Kind == TTopicKind::Status) {
        FStatus = message.Payload;
        if (!message.Retained && message.Payload != kPayloadOnline)
            FWentOffline = true;
        return;
    }
    if (topic.Kind == TTopicKind::Boards) {
        FBoards = message.Payload;
        return;
    }
    if (topic.Board != FBoard)
        return;
    if (topic.Kind == TTopicKind::Availability) {
        FAvailability = message.Payload;
        if (!message.Retained && message.Payload != kPayloadOnline)
            FWentOffline = true;
        return;
    }
    if (topic.Kind == TTopicKind::Result) {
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
    if (message.Retained || topic.Kind != TTopicKind::State || topic.Relay == 0)
        return;
    if (const std::optional<bool> on = StateOfPayload(message.Payload))
        FEchoes.push_back({topic.Relay, *on});
}

int TRemoteBoard::Open(milliseconds timeout, std::string& error)
{
    const TLinkClock::time_point deadline = Deadline(timeout, FNow);
    const std::vector<std::string> patterns = {FTopics.Status(), FTopics.Boards(),
                                               FTopics.Availability(FBoard), FTopics.StatePattern(FBoard),
                                               FTopics.Result(FBoard)};
    if (!FLink.Subscribe(patterns, deadline, error))
        return kExitWriteFailed;
    FQuiet.Restart();
    const auto allThere = [this] { return FStatus && FBoards && FAvailability; };
    if (!FLink.WaitUntil(
            deadline, [&] { return allThere() || FQuiet.Over(); }, FInterrupted, error))
        return kExitWriteFailed;
    if (FInterrupted && FInterrupted())
        return kExitInterrupted;

    const std::string bridge = "bridge '" + FBridge + "'";
    if (!FStatus && !FBoards) {
        error = bridge + " is not known on this broker (under '" + FTopics.Base() + "')";
        return kExitNoBoard;
    }
    if (FStatus.value_or("") != kPayloadOnline) {
        error = bridge + " is offline";
        return kExitNoBoard;
    }
    const std::optional<TJsonValue> list = FBoards ? ReadBoardList(*FBoards) : std::nullopt;
    if (!list) {
        error = bridge + " has no readable board list";
        return kExitNoBoard;
    }
    const TJsonValue* entry = nullptr;
    std::vector<std::string> ids;
    for (const TJsonValue& item : list->Items) {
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
    if (FAvailability.value_or("") != kPayloadOnline) {
        error =
            "board " + Name() + " is unavailable (" + (FAvailability ? "offline" : "no availability") + ')';
        return kExitNoBoard;
    }
    FRelayCount = ListedRelayCount(*entry).value_or(kRelayCount);
    const TJsonValue* sentTime = entry->Member(kSentTimeListKey, TJsonValue::TKind::Boolean);
    FTakesSentTime = sentTime && sentTime->Boolean;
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
    // The command is on its way: without its echo nothing says whether the
    // bridge carried it out, nor that it will not (a broker hands a QoS-1
    // command over late, and a bridge that comes back takes what its session
    // kept). Neither a success nor a failure: a script that retried it as a
    // failure would switch the relay twice.
    const auto unconfirmed = [&](const std::string& why) {
        FUnanswered = true;
        error = why + "; it was sent and may still be carried out";
        return kExitUnconfirmed;
    };
    FUnanswered = false;
    if (!FLink.WaitUntil(deadline, done, FInterrupted, error))
        return unconfirmed(error);
    FEchoes.erase(FEchoes.begin(), FEchoes.begin() + static_cast<long>(seen));
    if (FFailure) {
        error = *FFailure;
        return kExitWriteFailed;
    }
    if (matched == echoes.size())
        return kExitOk;
    if (FWentOffline)
        return unconfirmed(
            (FStatus.value_or("") != kPayloadOnline ? "bridge '" + FBridge + "'" : "board " + Name())
            + " went offline before the echo came");
    if (FInterrupted && FInterrupted())
        return kExitInterrupted;
    return unconfirmed("no echo from the bridge in time");
}

int TRemoteBoard::Command(const std::string& topic, const std::string& payload,
                          const std::vector<TRelaySwitch>& echoes, TLinkClock::time_point deadline,
                          std::string& error)
{
    // The sent time keeps a command the broker hands over late from undoing
    // a newer one; a bridge that does not read it would refuse the payload.
    FCommandTopic = topic;
    FCommandPayload =
        FTakesSentTime ? WithSentTime(
            payload,
            std::chrono::duration_cast<std::chrono::microseconds>(FSentNow().time_since_epoch()).count())
                       : payload;
    FEchoes.clear();
    FFailure.reset();
    if (!FLink.Publish(FCommandTopic, FCommandPayload, error))
        return kExitWriteFailed;
    return AwaitEchoes(echoes, deadline, error);
}

int TRemoteBoard::Switch(int relay, bool on, TLinkClock::time_point deadline, std::string& error)
{
    return Command(FTopics.Command(FBoard, relay), StateWord(on), {{relay, on}}, deadline, error);
}

int TRemoteBoard::All(bool on, TLinkClock::time_point deadline, std::string& error)
{
    return Command(FTopics.All(FBoard), StateWord(on), AllRelays(on, FRelayCount), deadline, error);
}

int TRemoteBoard::Pulse(int relay, milliseconds duration, TLinkClock::time_point deadline, std::string& error)
{
    return Command(FTopics.Pulse(FBoard, relay), PulsePayload(duration.count()), {{relay, true}}, deadline,
                   error);
}
