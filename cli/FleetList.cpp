/*
 * Collects what the broker delivers into a map keyed by bridge, then renders that map once the
 * retained messages have gone quiet. The message callback stores raw payloads; judging them,
 * parsing the board lists and joining boards to their availabilities wait until collection has
 * ended, so topics may arrive in any order. Text and JSON fields come from the same pass over the
 * map, but text is written bridge by bridge while JSON goes out in one piece at the end.
 */
#include "FleetList.h"

#include "JsonText.h"
#include "RemoteClock.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The last payload seen on each topic, unparsed. An unset optional means that no message came,
// which the output shows differently from a payload that is not the online one.
struct TFleetBridge {
    std::optional<std::string> Status;
    std::optional<std::string> Boards;
    std::map<std::string, std::string> Availability;
};

// Without a message the state is unknown; with one, anything but the exact online payload counts
// as offline.
const char* AvailabilityWord(const std::optional<std::string>& state)
{
    if (!state)
        return "unknown";
    return *state == kPayloadOnline ? kPayloadOnline : kPayloadOffline;
}

} // namespace

int RunFleetList(const TRemoteRequest& request, TBrokerLink& link, const TRemoteEnvironment& env,
                 std::ostream& out, std::ostream& err)
{
    std::map<std::string, TFleetBridge> fleet;
    TRetainedQuiet quiet(env.Now);
    // Every bridge's topics under the root.
    const TTopics topics(TTopicStyle::Relaydesk, request.TopicRoot, kAnyLevel);
    // Set before Subscribe, so that retained messages are caught however early they are delivered.
    link.OnMessage = [&](const TLinkMessage& message) {
        quiet.Saw(message);
        const TTopic topic = topics.Parse(message.Topic);
        const TTopicKind kind = topic.Kind;
        if (kind != TTopicKind::Status && kind != TTopicKind::Boards && kind != TTopicKind::Availability)
            return;
        // Creates the entry on a bridge's first message, whichever of the three kinds it is; a
        // later message on the same topic overwrites the earlier payload.
        TFleetBridge& b = fleet[topic.Bridge];
        if (kind == TTopicKind::Status)
            b.Status = message.Payload;
        else if (kind == TTopicKind::Boards)
            b.Boards = message.Payload;
        else
            b.Availability[topic.Board] = message.Payload;
    };
    // One deadline covers both subscribing and waiting, so a slow subscription leaves less time
    // for the messages.
    const TLinkClock::time_point deadline = Deadline(request.Timeout, env.Now);
    std::string error;
    if (!link.Subscribe({topics.Status(), topics.Boards(), topics.Availability(kAnyLevel)}, deadline,
                        error)) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(error) << '\n';
        return kExitWriteFailed;
    }
    // What is retained is the list; what comes live meanwhile is shown as
    // well, but it is no reason to wait longer.
    quiet.Restart();
    if (!link.WaitUntil(
            deadline, [&] { return quiet.Over(); }, env.Interrupted, error)) {
        err << "relayctl: " << ListField(request.Broker.Text) << ": " << ListField(error) << '\n';
        return kExitWriteFailed;
    }
    // Checked before the first write to out, so an interrupted run leaves no partial list there.
    if (env.Interrupted && env.Interrupted())
        return kExitInterrupted;

    int exitCode = kExitOk;
    std::string json = "[";
    for (const auto& [id, bridge] : fleet) {
        // A bridge is what published its status or its board list; a
        // leftover availability alone is no bridge.
        if (!bridge.Status && !bridge.Boards)
            continue;
        const bool bridgeOnline = bridge.Status.value_or("") == kPayloadOnline;
        const std::optional<TJsonValue> list = bridge.Boards ? ReadBoardList(*bridge.Boards) : std::nullopt;
        // The bridge is still listed, with no boards: a list that is there
        // but cannot be read is said, and the listing is no clean success.
        if (bridge.Boards && !list) {
            err << "relayctl: " << ListField(request.Broker.Text) << ": bridge '" << ListField(id)
                << "' has no readable board list\n";
            exitCode = kExitWriteFailed;
        }
        std::string boardsJson = "[";
        std::vector<std::string> lines;
        if (list) {
            for (const TJsonValue& item : list->Items) {
                const std::string board = item.Text("id");
                // Availability comes on a topic of its own and is matched by board id; a listed
                // board without one stays in the list, with null in the JSON.
                const auto found = bridge.Availability.find(board);
                const std::optional<std::string> availability =
                    found == bridge.Availability.end() ? std::nullopt
                                                       : std::optional<std::string>(found->second);
                const TJsonValue* presentValue = item.Member("present", TJsonValue::TKind::Boolean);
                const bool present = presentValue && presentValue->Boolean;
                // All three must agree. With a bridge that is offline, a board listed as present
                // whose retained availability still says online comes out as offline here, while
                // the JSON availability field keeps the board's own word.
                const bool online = bridgeOnline && present && availability.value_or("") == kPayloadOnline;
                const std::optional<int> relays = ListedRelayCount(item);
                // A size above 1 means that an element already follows the opening bracket, so a
                // comma is due.
                boardsJson += (boardsJson.size() > 1 ? ", " : "") + std::string("{\"id\": ")
                              + JsonString(board) + ", \"online\": " + (online ? "true" : "false")
                              + ", \"availability\": "
                              + (availability ? JsonString(AvailabilityWord(availability)) : "null")
                              + ", \"present\": " + (present ? "true" : "false") + ", \"vid\": "
                              + JsonString(item.Text("vid")) + ", \"pid\": " + JsonString(item.Text("pid"))
                              + ", \"serial\": " + JsonString(item.Text("serial")) + ", \"port\": "
                              + JsonString(item.Text("port")) + ", \"path\": " + JsonString(item.Text("path"))
                              + ", \"relays\": " + (relays ? std::to_string(*relays) : "null") + '}';
                // Eight tab-separated columns, with vid and pid sharing one. The line for a bridge
                // without boards must keep the same count: its id, its status and six empty
                // columns, hence seven tabs.
                lines.push_back(ListField(id) + '\t' + AvailabilityWord(bridge.Status) + '\t'
                                + ListField(board) + '\t' + (online ? "online" : "offline") + '\t'
                                + (present ? "present" : "absent") + '\t' + ListField(item.Text("vid")) + ':'
                                + ListField(item.Text("pid")) + '\t' + ListField(item.Text("serial")) + '\t'
                                + ListField(item.Text("port")));
            }
        }
        boardsJson += ']';
        json += (json.size() > 1 ? ",\n  " : "\n  ") + std::string("{\"bridge\": ") + JsonString(id)
                + ", \"status\": " + (bridge.Status ? JsonString(AvailabilityWord(bridge.Status)) : "null")
                + ", \"online\": " + (bridgeOnline ? "true" : "false") + ", \"boards\": " + boardsJson + '}';
        if (request.Json)
            continue;
        // A bridge without boards still has its line.
        if (lines.empty())
            lines.push_back(ListField(id) + '\t' + AvailabilityWord(bridge.Status) + "\t\t\t\t\t\t");
        for (const std::string& line : lines)
            out << line << '\n';
    }
    // With no bridges json is still the lone bracket, so the output is [] on one line; in text
    // mode nothing is printed.
    if (request.Json)
        out << json << (json.size() > 1 ? "\n]\n" : "]\n");
    return exitCode;
}
