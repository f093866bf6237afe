#include "Bridge.h"

#include "BrokerUrl.h"
#include "BuildInfo.h"
#include "HexText.h"
#include "JsonText.h"
#include "PlainText.h"
#include "SentTime.h"
#include "WideText.h"

#include <algorithm>
#include <ostream>

namespace {

constexpr int kCommandQos = 1;
constexpr int kStateQos = 1;
// A result goes out at its command's QoS, up to this.
constexpr int kMaxResultQos = 1;
// The retained messages of the first connection's subscriptions are all in
// once the bridge's own status comes back; a broker that refuses it that
// subscription is waited for this long instead.
constexpr std::chrono::seconds kSettleWait{5};
// Tasmota-style commands that wait for a board's power-on state, per board.
constexpr std::size_t kMaxDeferred = 64;
// A pulse button's length in Home Assistant's discovery.
constexpr long kButtonPulseMs = 1000;
// A payload is echoed in a result up to this many bytes.
constexpr std::size_t kEchoedPayload = 256;
// Home Assistant's announcement is answered after a random delay in this
// range, so that a restart of Home Assistant does not meet every bridge's
// discovery at the same instant.
constexpr std::chrono::milliseconds kDiscoveryDelayMin{500};
constexpr std::chrono::milliseconds kDiscoveryDelaySpread{2000};
// A board list entry's last member: the bridge reads the sent time of a
// command (TCommandOrder).
std::string SentTimeMember()
{
    return std::string(", \"") + kSentTimeListKey + "\": true";
}
// A relay a topic names is one of a board's.
static_assert(kTopicRelayCount == kRelayCount);

TDeviceIdentity IdentityOf(const THidDeviceEntry& entry)
{
    TDeviceIdentity device;
    device.Path = entry.Info.Path;
    device.VendorId = entry.Info.VendorId;
    device.ProductId = entry.Info.ProductId;
    device.Serial = WideToUtf8(entry.Info.SerialNumber);
    device.Location = entry.Location;
    return device;
}

} // namespace

// ---- Topics ------------------------------------------------------------------

TBridgeTopics::TBridgeTopics(const TBridgeConfig& config)
    : TTopics(config.Style, config.TopicRoot, config.BridgeId, config.DiscoveryPrefix)
{
}

// ---- Boards ------------------------------------------------------------------

struct TBridge::TBoard {
    // The kind follows the device's IDs: a 16c0:05df board gets its feature
    // reports and is read on open.
    explicit TBoard(THidSession& session)
        : Device(session, TRelayBoard::TKindChoice::ByIds)
    {
    }

    std::string Id;
    // Who the board is and whether it is plugged in, known again after a
    // replug, and its open after an arrival. Identity and Present mirror it
    // (Sync()) for the code that reads them.
    TFollowedBoard Follow{TFollowedBoard::TFollows::PresentBoard};
    TDeviceIdentity Identity;
    bool Present = false;
    void Sync()
    {
        Present = Follow.Present();
        if (Follow.Board())
            Identity = *Follow.Board();
    }
    TRelayBoard Device;
    // The state last written, per relay; empty while it is not known (at
    // start nothing is switched, so nothing is known).
    std::array<std::optional<bool>, kRelayCount> States;
    // When the pending off of a pulse is due, per relay.
    std::array<std::optional<TBridgeClock::time_point>, kRelayCount> PulseEnds;
    // The id without the bridge id a Tasmota-style default id starts with:
    // what the discovery's unique ids are made of, in either style.
    std::string LocalId;
    // The Tasmota style: a board named in the configuration waits, served
    // by nothing, until the bridge knows that no other device serves its
    // topic (or is told to take it over).
    bool AwaitsCheck = false;
    bool Subscribed = false;
    // The Tasmota style: the board is put into its power-on state once it
    // is open; the retained states first when they are restored. Commands
    // that need a known state wait meanwhile.
    bool PowerOnPending = false;
    bool PowerOnRestores = false;
    std::vector<TMqttMessage> Deferred;
    // The board's relays: its kind's count, known for good once it opened.
    int RelayCount = kRelayCount;
};

namespace {

bool Served(const TBridgeConfig& config, std::uint16_t vendorId, std::uint16_t productId)
{
    const auto ids = ServedIds(config);
    return std::find(ids.begin(), ids.end(), std::make_pair(vendorId, productId)) != ids.end();
}

// The relay count of a board of these IDs before it opened: its kind's,
// the most it may have when the count comes from the board.
int RelayCountBeforeOpen(const TDeviceIdentity& device)
{
    const TBoardKind* kind = KindForIds(device.VendorId, device.ProductId);
    return kind ? kind->MaxRelays : kRelayCount;
}

// Why a command names a relay the board does not have.
std::string NoSuchRelay(const std::string& board, int relay, int count)
{
    return "relay " + std::to_string(relay) + ": board " + board + " has " + std::to_string(count)
           + (count == 1 ? " relay" : " relays");
}

} // namespace

TBridge::TBridge(const TBridgeConfig& config, THidSession& session, TMqttSink& sink, std::ostream& log,
                 std::function<TBridgeClock::time_point()> now)
    : FConfig(config)
    , FSession(session)
    , FSink(sink)
    , FLog(log)
    , FNow(std::move(now))
    , FTopics(config)
    , FRandom(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count()))
{
}

TBridge::~TBridge() = default;

void TBridge::Log(const std::string& line)
{
    FLog << "relaydesk-mqtt: " << line << '\n' << std::flush;
}

TBridge::TBoard* TBridge::Find(const std::string& id)
{
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->Id == id)
            return board.get();
    }
    return nullptr;
}

std::vector<TBridge::TBoardView> TBridge::Boards() const
{
    std::vector<TBoardView> views;
    for (const std::unique_ptr<TBoard>& board : FBoards)
        views.push_back(
            {board->Id, board->Identity.Path, board->Present, board->Device.IsOpen(), board->States,
             DeviceIdToText(board->Identity.VendorId) + ':' + DeviceIdToText(board->Identity.ProductId),
             board->Identity.Serial, board->Identity.Location.Port, board->RelayCount});
    return views;
}

void TBridge::Start()
{
    std::vector<TDeviceIdentity> present;
    for (const auto& [vendorId, productId] : ServedIds(FConfig)) {
        for (const THidDeviceEntry& entry : FSession.Devices(vendorId, productId))
            present.push_back(IdentityOf(entry));
    }
    for (const TDeviceIdentity& device : present)
        Arrived(device, present, false);
    if (present.empty())
        Log("no board with the IDs " + ServedIdsText(FConfig) + " yet; waiting for one");
}

// A board's id: ChooseBoardId, with the names of the configuration, an id
// taken when another board holds it.
std::string TBridge::ChooseId(const TDeviceIdentity& device,
                              const std::vector<TDeviceIdentity>& present) const
{
    // A Tasmota topic names one device on the whole broker: an id the
    // configuration does not give has the bridge id before it, so that
    // identical hosts (the same ports, the same serial numbers) do not
    // share one.
    const std::string prefix = FTopics.Style == TTopicStyle::Tasmota ? FConfig.BridgeId + '-' : std::string();
    const auto topicId = [this, &prefix](const std::string& id) { return Named(id) ? id : prefix + id; };
    const auto taken = [this, &topicId](const std::string& id) {
        return std::any_of(FBoards.begin(), FBoards.end(),
                           [&](const std::unique_ptr<TBoard>& board) { return board->Id == topicId(id); });
    };
    return topicId(ChooseBoardId(device, present, FConfig.BoardNames, taken, TopicSegment));
}

bool TBridge::Named(const std::string& id) const
{
    return std::any_of(FConfig.BoardNames.begin(), FConfig.BoardNames.end(),
                       [&id](const TBoardName& name) { return name.Name == id; });
}

bool TBridge::ReadsRetainedStates() const
{
    return FConfig.Restore || FConfig.PowerOnState == TPowerOnState::Saved;
}

bool TBridge::ForeignOnline(const std::string& id) const
{
    return std::find(FForeignOnline.begin(), FForeignOnline.end(), id) != FForeignOnline.end();
}

void TBridge::Arrived(const TDeviceIdentity& device, const std::vector<TDeviceIdentity>& present,
                      bool relaysKnownOff)
{
    if (!Served(FConfig, device.VendorId, device.ProductId))
        return;
    TBoard* board = nullptr;
    for (const std::unique_ptr<TBoard>& known : FBoards) {
        if (known->Present && known->Identity.Path == device.Path)
            return; // announced twice (the list at start and an event)
    }
    for (const std::unique_ptr<TBoard>& known : FBoards) {
        if (known->Follow.Awaits(device))
            board = known.get();
    }
    const bool fresh = board == nullptr;
    if (fresh) {
        FBoards.push_back(std::make_unique<TBoard>(FSession));
        board = FBoards.back().get();
        board->Id = ChooseId(device, present);
        const std::string prefix = FConfig.BridgeId + '-';
        board->LocalId = !Named(board->Id) && FTopics.Style == TTopicStyle::Tasmota
                             ? board->Id.substr(prefix.size())
                             : board->Id;
    }
    // One plugged in while the bridge runs is opened again for a while when
    // refused for permission: udev may not have given its node the access.
    if (relaysKnownOff)
        board->Follow.Arrived(device, FNow());
    else
        board->Follow.Follow(device);
    board->Sync();
    // A board plugged in while the bridge runs had no power until now: its
    // relays are all released.
    board->RelayCount = RelayCountBeforeOpen(device);
    for (std::optional<bool>& state : board->States)
        state = relaysKnownOff ? std::optional<bool>(false) : std::nullopt;
    const bool tasmota = FTopics.Style == TTopicStyle::Tasmota;
    board->PowerOnPending = tasmota;
    board->PowerOnRestores = tasmota && !relaysKnownOff && ReadsRetainedStates();
    Log("board " + board->Id + " at " + PlainText(device.Path)
        + (device.Location.Port.empty() ? "" : ", port " + PlainText(device.Location.Port)) + ": plugged in");
    // A name the configuration gives is a topic another device may serve
    // already: nothing goes out on it before the bridge knows it does not.
    board->AwaitsCheck = tasmota && Named(board->Id) && !FConfig.TakeOver;
    if (board->AwaitsCheck && FSettled && !ForeignOnline(board->Id))
        board->AwaitsCheck = false;
    OpenBoard(*board);
    if (board->AwaitsCheck && FSettled) {
        Log("board " + board->Id + ": not served: " + FTopics.Availability(board->Id)
            + " reads Online for another device (take_over = true serves it here)");
        return;
    }
    if (!board->AwaitsCheck)
        Serve(*board);
}

void TBridge::Serve(TBoard& board)
{
    FSink.OpenBoardLink(board.Id, FTopics.Availability(board.Id), FTopics.Offline());
    if (!board.Subscribed)
        SubscribeBoard(board);
    board.Subscribed = true;
    PublishBoards();
    PublishAvailability(board);
    for (int relay = 1; relay <= board.RelayCount; ++relay)
        PublishState(board, relay);
    PublishDiscovery(board);
}

void TBridge::OpenBoard(TBoard& board)
{
    const bool opened = board.Device.OpenByPath(board.Identity.Path);
    const TBoardFailure& failure = board.Device.LastFailure();
    const TOpenDecision decision =
        board.Follow.OpenResult(opened ? TFailureReason::None : failure.Reason, FNow());
    board.Sync();
    if (opened) {
        Opened(board);
        return;
    }
    if (decision.Kind == TOpenDecision::TKind::RetryAt)
        return;
    Log("board " + board.Id + " at " + PlainText(board.Identity.Path)
        + " does not open: " + PlainText(failure.ReasonText()));
    if (failure.Reason == TFailureReason::PermissionDenied) {
        for (const std::string& hint : AccessHintLines({board.Identity.Path}))
            Log("hint: " + PlainText(hint));
    }
}

// A board that can tell its states says them on open: they stand for what
// was known (or not) before, so its state topics start from the truth.
void TBridge::Opened(TBoard& board)
{
    board.RelayCount = std::min(board.Device.RelayCount(), kRelayCount);
    for (int relay = board.RelayCount + 1; relay <= kRelayCount; ++relay)
        board.States[relay - 1].reset();
    if (board.Device.Kind().ReadsState) {
        const std::optional<TBoardReading>& reading = board.Device.State();
        if (reading) {
            for (int relay = 1; relay <= board.RelayCount; ++relay)
                board.States[relay - 1] = reading->On(relay);
        } else {
            Log("board " + board.Id
                + ": its relay states cannot be read: " + PlainText(board.Device.LastFailure().ReasonText()));
        }
    }
    ApplyPowerOn(board);
}

// A Tasmota device always knows its relays: it puts them into its power-on
// state when it starts. A board that cannot say its states is put into
// one the same way, so that every query has an answer: all on (On), or
// all off where the state is not known otherwise (Off; Saved, after the
// states retained on the broker were written back). A board that says its
// states keeps them, but for those it could not say.
void TBridge::ApplyPowerOn(TBoard& board)
{
    if (!board.PowerOnPending || board.AwaitsCheck || !board.Present || !board.Device.IsOpen()
        || (board.PowerOnRestores && !FSettled))
        return;
    board.PowerOnPending = false;
    const bool allOn = FConfig.PowerOnState == TPowerOnState::On && !board.PowerOnRestores;
    for (int relay = 1; relay <= board.RelayCount; ++relay) {
        const std::optional<bool>& state = board.States[relay - 1];
        if (allOn && !board.Device.Kind().ReadsState ? state == true : state.has_value())
            continue;
        const bool on = FConfig.PowerOnState == TPowerOnState::On;
        if (const std::string error = Switch(board, relay, on); !error.empty())
            Log("board " + board.Id + ": power-on state of relay " + std::to_string(relay) + ": "
                + PlainText(error));
    }
    if (!board.AwaitsCheck)
        PublishAvailability(board);
    std::vector<TMqttMessage> deferred;
    deferred.swap(board.Deferred);
    for (const TMqttMessage& message : deferred)
        Message(message);
}

void TBridge::Removed(const TDeviceIdentity& device)
{
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (!board->Present || board->Identity.Path != device.Path)
            continue;
        board->Follow.Removed(device);
        board->Sync();
        board->Device.Close();
        for (std::optional<TBridgeClock::time_point>& end : board->PulseEnds)
            end.reset();
        Log("board " + board->Id + " at " + PlainText(device.Path) + ": unplugged");
        FSink.CloseBoardLink(board->Id, FTopics.Availability(board->Id), FTopics.Offline());
        PublishBoards();
        return;
    }
}

void TBridge::BoardLinkUp(const std::string& board)
{
    if (const TBoard* known = Find(board))
        PublishAvailability(*known);
}

void TBridge::DeviceEvent(const TDeviceEvent& event)
{
    if (event.Kind == TDeviceEvent::TKind::Removed) {
        Removed(event.Device);
        return;
    }
    std::vector<TDeviceIdentity> present;
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->Present)
            present.push_back(board->Identity);
    }
    present.push_back(event.Device);
    Arrived(event.Device, present, true);
}

// ---- Publishing ----------------------------------------------------------------

void TBridge::SubscribeBoard(const TBoard& board)
{
    if (FTopics.Style != TTopicStyle::Tasmota)
        return;
    // Tasmota's topics are shared with every such device on the broker:
    // the bridge listens to its own boards' only.
    FSink.Subscribe(FTopics.SetPattern(board.Id), kCommandQos, true);
    if (ReadsRetainedStates())
        FSink.Subscribe(FTopics.StatePattern(board.Id), kStateQos, false);
}

void TBridge::Connected()
{
    if (FTopics.Style == TTopicStyle::Relaydesk) {
        FSink.Subscribe(FTopics.SetPattern(kAnyLevel), kCommandQos, true);
        FSink.Subscribe(FTopics.PulsePattern(kAnyLevel), kCommandQos, true);
        FSink.Subscribe(FTopics.AllPattern(kAnyLevel), kCommandQos, true);
        // Availability retained from a run that ended without its clean
        // stop, of a board that is not here now, is put right.
        FSink.Subscribe(FTopics.Availability(kAnyLevel), kStateQos, false);
        // The states retained: written back (restore), or cleared where
        // the bridge does not know the relay's state.
        FSink.Subscribe(FTopics.StatePattern(kAnyLevel), kStateQos, false);
    } else {
        // Who else holds the configured names' topics, and the bridge's own
        // status, whose echo says that the retained messages of the
        // subscriptions before it are all in.
        for (const TBoardName& name : FConfig.BoardNames)
            FSink.Subscribe(FTopics.Availability(name.Name), kStateQos, false);
        if (!FSettled) {
            FSink.Subscribe(FTopics.Status(), kStateQos, false);
            if (!FSettleDue)
                FSettleDue = FNow() + kSettleWait;
        }
    }
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->Subscribed)
            SubscribeBoard(*board);
    }
    if (FConfig.Discovery)
        FSink.Subscribe(FTopics.DiscoveryStatus(), kStateQos, false);

    FSink.Publish(FTopics.Status(), kPayloadOnline, kStateQos, true);
    PublishBoards();
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->AwaitsCheck)
            continue;
        PublishAvailability(*board);
        for (int relay = 1; relay <= board->RelayCount; ++relay)
            PublishState(*board, relay);
        PublishDiscovery(*board);
    }
}

void TBridge::PublishBoards()
{
    std::string json = "[";
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->AwaitsCheck)
            continue; // not served (yet)
        const TDeviceIdentity& d = board->Identity;
        json += (json.size() > 1 ? ", " : "");
        json += "{\"id\": " + JsonString(board->Id) + ", \"path\": " + JsonString(d.Path)
                + ", \"port\": " + JsonString(d.Location.Port) + ", \"serial\": " + JsonString(d.Serial)
                + ", \"vid\": " + JsonString(DeviceIdToText(d.VendorId))
                + ", \"pid\": " + JsonString(DeviceIdToText(d.ProductId))
                + ", \"relays\": " + std::to_string(board->RelayCount)
                + ", \"present\": " + (board->Present ? "true" : "false") + SentTimeMember() + '}';
    }
    FSink.Publish(FTopics.Boards(), json + ']', kStateQos, true);
}

void TBridge::PublishAvailability(const TBoard& board)
{
    if (board.AwaitsCheck)
        return; // maybe another device's topic
    const bool online = board.Present && board.Device.IsOpen() && !board.PowerOnPending;
    FSink.PublishAvailability(board.Id, FTopics.Availability(board.Id),
                              online ? FTopics.Online() : FTopics.Offline(), online);
}

void TBridge::PublishState(const TBoard& board, int relay)
{
    const std::optional<bool>& state = board.States[relay - 1];
    if (board.AwaitsCheck)
        return;
    if (FHoldStates)
        FHeldStates.emplace_back(&board, relay);
    else if (state)
        FSink.Publish(FTopics.State(board.Id, relay), StateWord(*state), kStateQos, true);
}

// An empty retained message deletes the one the broker kept, so that a
// consumer shows the state unknown instead of what it was before.
void TBridge::ClearState(const TBoard& board, int relay)
{
    FSink.Publish(FTopics.State(board.Id, relay), "", kStateQos, true);
}

// A state retained from before that the bridge cannot vouch for: a relay
// of a board that cannot tell its states, which nothing switched since the
// bridge started.
void TBridge::ClearUnvouched(const TMqttMessage& message, const TTopic& topic)
{
    if (!message.Retained || message.Payload.empty())
        return;
    const TBoard* board = topic.Relay ? Find(topic.Board) : nullptr;
    if (board && topic.Relay <= board->RelayCount && !board->States[topic.Relay - 1])
        ClearState(*board, topic.Relay);
}

void TBridge::PublishDiscovery(const TBoard& board)
{
    if (!FConfig.Discovery || board.AwaitsCheck)
        return;
    const std::string unique = "relaydesk_" + FConfig.BridgeId + '_' + board.LocalId;
    const TDeviceIdentity& d = board.Identity;
    std::string components;
    for (int relay = 1; relay <= board.RelayCount; ++relay) {
        const std::string id = unique + "_relay_" + std::to_string(relay);
        components +=
            (relay > 1 ? ", " : "") + JsonString(id) + ": {\"platform\": \"switch\", \"unique_id\": "
            + JsonString(id) + ", \"name\": " + JsonString("Relay " + std::to_string(relay))
            + ", \"command_topic\": " + JsonString(FTopics.Command(board.Id, relay))
            + ", \"state_topic\": " + JsonString(FTopics.State(board.Id, relay))
            + ", \"payload_on\": " + JsonString(kPayloadOn) + ", \"payload_off\": " + JsonString(kPayloadOff)
            + ", \"state_on\": " + JsonString(kPayloadOn) + ", \"state_off\": " + JsonString(kPayloadOff)
            + ", \"optimistic\": false, \"qos\": 1, \"retain\": false}";
    }
    // The commands that have no state to show are Home Assistant's buttons:
    // a pulse of each relay (in the relaydesk style, which has pulses) and
    // every relay on and off.
    const auto button = [&components](const std::string& id, const std::string& name,
                                      const std::string& topic, const std::string& payload) {
        components += ", " + JsonString(id) + ": {\"platform\": \"button\", \"unique_id\": " + JsonString(id)
                      + ", \"name\": " + JsonString(name) + ", \"command_topic\": " + JsonString(topic)
                      + ", \"payload_press\": " + JsonString(payload) + ", \"qos\": 1, \"retain\": false}";
    };
    if (FTopics.Style == TTopicStyle::Relaydesk) {
        for (int relay = 1; relay <= board.RelayCount; ++relay)
            button(unique + "_relay_" + std::to_string(relay) + "_pulse",
                   "Relay " + std::to_string(relay) + " pulse", FTopics.Pulse(board.Id, relay),
                   PulsePayload(kButtonPulseMs));
    }
    button(unique + "_all_on", "All relays on", FTopics.All(board.Id), kPayloadOn);
    button(unique + "_all_off", "All relays off", FTopics.All(board.Id), kPayloadOff);
    std::string device =
        "{\"identifiers\": [" + JsonString(unique) + "], \"name\": " + JsonString("Relay board " + board.Id)
        + ", \"model\": "
        + JsonString("USB HID relay board " + DeviceIdToText(d.VendorId) + ':' + DeviceIdToText(d.ProductId));
    if (!d.Serial.empty())
        device += ", \"serial_number\": " + JsonString(d.Serial);
    device += '}';
    const std::string json =
        "{\"device\": " + device + ", \"origin\": {\"name\": \"relaydesk-mqtt\", \"sw_version\": "
        + JsonString(RELAYDESK_VERSION) + "}, \"availability\": [{\"topic\": " + JsonString(FTopics.Status())
        + ", \"payload_available\": " + JsonString(kPayloadOnline) + ", \"payload_not_available\": "
        + JsonString(kPayloadOffline) + "}, {\"topic\": " + JsonString(FTopics.Availability(board.Id))
        + ", \"payload_available\": " + JsonString(FTopics.Online())
        + ", \"payload_not_available\": " + JsonString(FTopics.Offline())
        + "}], \"availability_mode\": \"all\", \"qos\": 1, \"components\": {" + components + "}}";
    // The bridge id as the topic's node id: a broker that grants topics by
    // host lets each host publish the discovery of its own boards with one
    // pattern (<prefix>/device/<bridge>/#), which no pattern on the unique
    // id alone could do. Home Assistant reads the node id as part of the
    // topic only; the unique ids stay as they were.
    FSink.Publish(FTopics.DiscoveryConfig(unique), json, kStateQos, true);
}

void TBridge::PublishResult(const std::string& boardSegment, const TMqttMessage& message,
                            const std::string& error)
{
    std::string payload = message.Payload.substr(0, kEchoedPayload);
    const std::string json = "{\"topic\": " + JsonString(message.Topic) + ", \"payload\": "
                             + JsonString(payload) + ", \"ok\": false, \"error\": " + JsonString(error) + '}';
    FSink.Publish(FTopics.Result(TopicSegment(boardSegment)), json, std::min(message.Qos, kMaxResultQos),
                  false);
    Respond(message, json);
}

// MQTT 5's request/response: a command that names a response topic gets
// its answer there too, with its correlation data, a success as well as a
// failure, so that the requester waits for one message.
void TBridge::Respond(const TMqttMessage& message, const std::string& payload)
{
    if (!message.ResponseTopic.empty())
        FSink.PublishResponse(message.ResponseTopic, payload, std::min(message.Qos, kMaxResultQos),
                              message.CorrelationData);
}

void TBridge::Shutdown()
{
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->AwaitsCheck)
            continue; // another device's topic
        const std::string topic = FTopics.Availability(board->Id);
        if (!board->Present || !FSink.CloseBoardLink(board->Id, topic, FTopics.Offline()))
            FSink.PublishAvailability(board->Id, topic, FTopics.Offline(), false);
    }
}

// ---- Commands ------------------------------------------------------------------

std::string TBridge::Switch(TBoard& board, int relay, bool on)
{
    board.PulseEnds[relay - 1].reset();
    if (!board.Present || !board.Device.IsOpen())
        return "board " + board.Id + " is not there";
    if (relay > board.RelayCount)
        return NoSuchRelay(board.Id, relay, board.RelayCount);
    return Outcome(board, SwitchRelay(board.Device, relay, on), {{relay, on}});
}

// A board that can tell its states is read back after a write: the states
// published are what the board says, and a relay that is not as it was
// switched fails the write. One that cannot is taken at its word.
std::string TBridge::Outcome(TBoard& board, const TCommandOutcome& outcome,
                             const std::vector<TRelaySwitch>& switches)
{
    const bool one = switches.size() == 1;
    const std::string what = one ? "relay " + std::to_string(switches.front().Relay) : "all";
    switch (outcome.Result) {
    case TCommandOutcome::TResult::NoBoard:
        return "board " + board.Id + " is not there";
    case TCommandOutcome::TResult::WriteFailed:
        return (one ? what + ": " : std::string())
               + "the write failed: " + board.Device.LastFailure().ReasonText();
    case TCommandOutcome::TResult::ReadBackFailed:
        for (const TRelaySwitch& s : switches) {
            board.States[s.Relay - 1].reset();
            ClearState(board, s.Relay);
        }
        return what
               + ": written, but the board cannot be read back: " + board.Device.LastFailure().ReasonText();
    case TCommandOutcome::TResult::NotSwitched:
    case TCommandOutcome::TResult::Done:
        break;
    }
    if (!outcome.Reading) {
        for (const TRelaySwitch& s : switches) {
            board.States[s.Relay - 1] = s.On;
            PublishState(board, s.Relay);
        }
        return {};
    }
    // The relays written are echoed, as for any board; another relay only
    // when the board says it is not as it was known (switched by another
    // program meanwhile).
    for (int relay = 1; relay <= board.RelayCount; ++relay) {
        const bool written = std::any_of(switches.begin(), switches.end(),
                                         [relay](const TRelaySwitch& s) { return s.Relay == relay; });
        const bool on = outcome.Reading->On(relay);
        if (!written && board.States[relay - 1] == on)
            continue;
        board.States[relay - 1] = on;
        PublishState(board, relay);
    }
    if (outcome.Disagreeing.empty())
        return {};
    std::string wrong;
    for (const int relay : outcome.Disagreeing)
        wrong += (wrong.empty() ? "" : ", ") + std::to_string(relay);
    const bool single = outcome.Disagreeing.size() == 1;
    return std::string(single ? "relay " : "relays ") + wrong + ": the board reports "
           + (single ? "it " : "them ") + StateWord(!switches.front().On) + " after the write";
}

void TBridge::Message(const TMqttMessage& message)
{
    if (FConfig.Discovery && message.Topic == FTopics.DiscoveryStatus()) {
        if (PayloadWord(message.Payload) == PayloadWord(kPayloadOnline)) {
            std::uniform_int_distribution<long> spread(0, kDiscoveryDelaySpread.count());
            FDiscoveryDue = FNow() + kDiscoveryDelayMin + std::chrono::milliseconds(spread(FRandom));
        }
        return;
    }
    // The bridge's own status, live: what the broker retained for the
    // subscriptions made before it has all come.
    if (!FSettled && !message.Retained && message.Topic == FTopics.Status()) {
        Settled();
        return;
    }
    const TTopic topic = FTopics.Parse(message.Topic);
    if (FTopics.Style == TTopicStyle::Tasmota)
        TasmotaCommand(message, topic);
    else
        RelaydeskCommand(message, topic);
}

void TBridge::RestoreState(const TMqttMessage& message, const TTopic& topic)
{
    // Only what the broker kept from before counts, once per board: the
    // bridge's own publishing comes back without the retained flag.
    if (!message.Retained)
        return;
    const int relay = topic.Relay;
    TBoard* board = relay ? Find(topic.Board) : nullptr;
    const std::optional<bool> state = StateOfPayload(PayloadWord(message.Payload));
    if (!board || board->States[relay - 1] || !state)
        return;
    if (const std::string error = Switch(*board, relay, *state); !error.empty())
        Log("board " + board->Id + ": restoring relay " + std::to_string(relay) + ": " + PlainText(error));
}

void TBridge::StaleAvailability(const TMqttMessage& message, const TTopic& topic)
{
    if (!message.Retained || PayloadWord(message.Payload) == PayloadWord(kPayloadOffline))
        return;
    const TBoard* board = Find(topic.Board);
    if (!board)
        FSink.Publish(message.Topic, kPayloadOffline, kStateQos, true);
    else if (!board->Present || !board->Device.IsOpen())
        PublishAvailability(*board);
}

void TBridge::RelaydeskCommand(const TMqttMessage& message, const TTopic& topic)
{
    if (topic.Kind == TTopicKind::None)
        return; // not the bridge's topic
    const std::string& boardSegment = topic.Board;
    if (topic.Kind == TTopicKind::Availability) {
        StaleAvailability(message, topic);
        return;
    }
    if (topic.Kind == TTopicKind::State) {
        if (FConfig.Restore)
            RestoreState(message, topic);
        else
            ClearUnvouched(message, topic);
        return;
    }
    const bool pulse = topic.Kind == TTopicKind::Pulse;
    const bool set = topic.Kind == TTopicKind::Set;
    const bool all = topic.Kind == TTopicKind::All;
    if (!pulse && !set && !all) {
        PublishResult(boardSegment, message, "unknown command topic");
        return;
    }
    if (message.Retained) {
        // An empty retained message deletes the one the broker kept: the
        // way to clear a retained command, which needs no answer.
        if (!message.Payload.empty())
            PublishResult(boardSegment, message,
                          "a retained command is ignored: publish commands without retain");
        return;
    }
    const int relay = all ? 0 : topic.Relay;
    if (!all && relay == 0) {
        PublishResult(boardSegment, message,
                      "no relay '" + PlainText(topic.RelayLevel) + "': relays are 1 to "
                          + std::to_string(kRelayCount));
        return;
    }
    TBoard* board = Find(boardSegment);
    if (!board) {
        PublishResult(boardSegment, message, "no board '" + PlainText(boardSegment) + "' on this bridge");
        return;
    }
    // A command that says when it was sent is not carried out for a relay
    // that has had a command sent later (TCommandOrder).
    const TSentCommand command = ReadSentTime(message.Payload);
    if (!command.Error.empty()) {
        PublishResult(boardSegment, message, command.Error);
        return;
    }
    const std::string word = PayloadWord(command.Payload);
    TBridgeAction action = word == kPayloadOn ? TBridgeAction::On : TBridgeAction::Off;
    long ms = 0;
    if (pulse) {
        const std::optional<long> pulseMs = PulseMs(word);
        if (!pulseMs) {
            PublishResult(boardSegment, message,
                          "a pulse is a number of milliseconds from 1 to " + std::to_string(kMaxPulseMs));
            return;
        }
        action = TBridgeAction::Pulse;
        ms = *pulseMs;
    } else if (word != kPayloadOn && word != kPayloadOff && (all || word != kPayloadToggle)) {
        PublishResult(boardSegment, message,
                      all ? "the payload is ON or OFF" : "the payload is ON, OFF or TOGGLE");
        return;
    } else if (word == kPayloadToggle) {
        action = TBridgeAction::Toggle;
    }
    if (const std::string error = Carry(*board, relay, action, ms, command.Sent); !error.empty())
        PublishResult(boardSegment, message, error);
    else
        Respond(message, "{\"topic\": " + JsonString(message.Topic) + ", \"payload\": "
                             + JsonString(message.Payload.substr(0, kEchoedPayload)) + ", \"ok\": true}");
}

void TBridge::TasmotaAvailability(const TMqttMessage& message, const TTopic& topic)
{
    // Only a configured name's LWT is listened to; once the board is
    // served here, what comes there is the bridge's own.
    const TBoard* board = Find(topic.Board);
    if (board && board->Present && !board->AwaitsCheck)
        return;
    const auto known = std::find(FForeignOnline.begin(), FForeignOnline.end(), topic.Board);
    const bool online = PayloadWord(message.Payload) == PayloadWord(kTasmotaOnline);
    if (online && known == FForeignOnline.end())
        FForeignOnline.push_back(topic.Board);
    else if (!online && known != FForeignOnline.end())
        FForeignOnline.erase(known);
}

void TBridge::Settled()
{
    FSettled = true;
    FSettleDue.reset();
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->AwaitsCheck && ForeignOnline(board->Id)) {
            FRefusal = "board " + board->Id + ": " + FTopics.Availability(board->Id)
                       + " reads Online: another device serves the topic " + board->Id
                       + "; name the board otherwise, or take it over with take_over = true (--take-over)";
            return;
        }
    }
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        const bool checked = board->AwaitsCheck;
        board->AwaitsCheck = false;
        ApplyPowerOn(*board);
        if (checked)
            Serve(*board);
    }
}

std::string TBridge::SwitchAll(TBoard& board, bool on, std::optional<TSentMicros> sent)
{
    if (!board.Present || !board.Device.IsOpen())
        return "board " + board.Id + " is not there";
    // The relays with a command sent later keep their state; the others are
    // switched one by one then.
    std::array<bool, kRelayCount> late{};
    std::string lateRelays;
    for (int r = 1; sent && r <= board.RelayCount; ++r) {
        late[r - 1] = !FOrder.Late(board.Id, r, *sent).empty();
        if (late[r - 1])
            lateRelays += (lateRelays.empty() ? "" : ", ") + std::to_string(r);
    }
    const auto carried = [&](int r) {
        if (sent)
            FOrder.Carried(board.Id, r, *sent);
    };
    if (board.Device.Kind().HasAllCommand && lateRelays.empty()) {
        for (std::optional<TBridgeClock::time_point>& end : board.PulseEnds)
            end.reset();
        if (std::string error =
                Outcome(board, SwitchAllRelays(board.Device, on), AllRelays(on, board.RelayCount));
            !error.empty())
            return error;
        for (int r = 1; r <= board.RelayCount; ++r)
            carried(r);
        return {};
    }
    std::string failed;
    for (const TRelaySwitch& s : AllRelays(on, board.RelayCount)) {
        if (late[s.Relay - 1])
            continue;
        if (!Switch(board, s.Relay, s.On).empty())
            failed += (failed.empty() ? "" : ", ") + std::to_string(s.Relay);
        else
            carried(s.Relay);
    }
    if (!failed.empty())
        return "the write failed for relays " + failed + ": " + board.Device.LastFailure().ReasonText();
    if (!lateRelays.empty())
        return "not switched: relays " + lateRelays
               + " (a command for them sent later, or this one, was carried out)";
    return {};
}

std::string TBridge::Carry(TBoard& board, int relay, TBridgeAction action, long pulseMs,
                           std::optional<TSentMicros> sent)
{
    std::string error;
    if (relay == 0) {
        error = SwitchAll(board, action == TBridgeAction::On, sent);
    } else if (action == TBridgeAction::Toggle && !board.States[relay - 1]) {
        return "relay " + std::to_string(relay) + "'s state is not known yet: send ON or OFF";
    } else if (std::string why = sent ? FOrder.Late(board.Id, relay, *sent) : ""; !why.empty()) {
        // Refused before anything is written: a command sent later (or this
        // one, handed over again) was carried out for the relay.
        return why;
    } else {
        if (action == TBridgeAction::Pulse)
            error = Switch(board, relay, true);
        else if (action == TBridgeAction::Toggle)
            error = Switch(board, relay, !*board.States[relay - 1]);
        else
            error = Switch(board, relay, action == TBridgeAction::On);
        if (error.empty() && action == TBridgeAction::Pulse)
            board.PulseEnds[relay - 1] = FNow() + std::chrono::milliseconds(pulseMs);
        if (error.empty() && sent)
            FOrder.Carried(board.Id, relay, *sent);
    }
    if (FCommandObserver)
        FCommandObserver({board.Id, relay, action, error});
    return error;
}

TBridgeOutcome TBridge::Command(const std::string& id, int relay, TBridgeAction action, long pulseMs)
{
    using TKind = TBridgeOutcome::TKind;
    TBoard* board = Find(id);
    if (!board)
        return {TKind::NoBoard, "no board '" + PlainText(id) + "' on this bridge"};
    if (relay < 0 || relay > board->RelayCount)
        return {TKind::NoRelay, NoSuchRelay(board->Id, relay, board->RelayCount)};
    if (!board->Present || !board->Device.IsOpen())
        return {TKind::Away, "board " + board->Id + " is not there"};
    if (action == TBridgeAction::Toggle && relay > 0 && !board->States[relay - 1])
        return {TKind::StateUnknown,
                "relay " + std::to_string(relay) + "'s state is not known yet: send on or off"};
    if (std::string error = Carry(*board, relay, action, pulseMs); !error.empty())
        return {TKind::Failed, std::move(error)};
    return {};
}

void TBridge::TasmotaCommand(const TMqttMessage& message, const TTopic& topic)
{
    if (topic.Kind == TTopicKind::State) {
        if (ReadsRetainedStates())
            RestoreState(message, topic);
        return;
    }
    if (topic.Kind == TTopicKind::Availability) {
        TasmotaAvailability(message, topic);
        return;
    }
    const bool all = topic.Kind == TTopicKind::All;
    const bool stateQuery = topic.Kind == TTopicKind::StateQuery;
    if (topic.Kind != TTopicKind::Set && topic.Kind != TTopicKind::Unknown && !all && !stateQuery)
        return;
    TBoard* board = Find(topic.Board);
    if (!board || board->AwaitsCheck)
        return; // another device's
    if (topic.Kind == TTopicKind::Unknown) {
        PublishResult(board->Id, message, "unknown command: POWER<n>, POWER0 and STATE are taken");
        return;
    }
    if (topic.Kind == TTopicKind::Set && topic.Relay == 0) {
        PublishResult(board->Id, message,
                      "no relay '" + PlainText(topic.RelayLevel) + "': relays are 1 to "
                          + std::to_string(kRelayCount) + ", or 0 for all");
        return;
    }
    if (message.Retained) {
        if (!message.Payload.empty())
            PublishResult(board->Id, message,
                          "a retained command is ignored: publish commands without retain");
        return;
    }
    const TPowerAsk ask = stateQuery ? TPowerAsk::Query : PowerAskOf(message.Payload);
    if (ask == TPowerAsk::Invalid) {
        PublishResult(board->Id, message, "the payload is ON, OFF, TOGGLE, 1, 0, 2, true, false or empty");
        return;
    }
    // A query or a toggle before the board is in its power-on state is
    // answered once it is.
    if (board->PowerOnPending && ask != TPowerAsk::On && ask != TPowerAsk::Off) {
        if (board->Deferred.size() < kMaxDeferred)
            board->Deferred.push_back(message);
        else
            PublishResult(board->Id, message, "too many commands wait for the board's power-on state");
        return;
    }
    std::vector<int> relays;
    for (int relay = all || stateQuery ? 1 : topic.Relay;
         relay <= (all || stateQuery ? board->RelayCount : topic.Relay); ++relay)
        relays.push_back(relay);
    std::string error;
    FHoldStates = true;
    for (const int relay : relays) {
        const std::optional<bool> state = board->States[relay - 1];
        if (relay > board->RelayCount)
            error = NoSuchRelay(board->Id, relay, board->RelayCount);
        else if ((ask == TPowerAsk::Query || ask == TPowerAsk::Toggle) && !state)
            error = "relay " + std::to_string(relay) + "'s state is not known";
        else if (ask != TPowerAsk::Query)
            error = Carry(*board, relay,
                          ask == TPowerAsk::Toggle ? TBridgeAction::Toggle
                          : ask == TPowerAsk::On   ? TBridgeAction::On
                                                   : TBridgeAction::Off,
                          0);
        if (!error.empty())
            break;
    }
    FHoldStates = false;
    std::vector<std::pair<const TBoard*, int>> held;
    held.swap(FHeldStates);
    if (error.empty())
        TasmotaAnswer(*board, message, relays);
    else
        PublishResult(board->Id, message, error);
    // The states after the RESULT, as a device sends them; a query of
    // POWER<n> is answered on its state topic too, STATE on RESULT only.
    for (const auto& [switched, relay] : held)
        PublishState(*switched, relay);
    if (error.empty() && ask == TPowerAsk::Query && !stateQuery) {
        for (const int relay : relays)
            PublishState(*board, relay);
    }
}

// Tasmota's RESULT: {"POWER<n>":"ON"} with every relay asked for.
void TBridge::TasmotaAnswer(TBoard& board, const TMqttMessage& message, const std::vector<int>& relays)
{
    std::string json;
    for (const int relay : relays) {
        json += (json.empty() ? "{" : ",") + JsonString(TTopics::PowerLevel(relay)) + ":"
                + JsonString(StateWord(board.States[relay - 1].value_or(false)));
    }
    FSink.Publish(FTopics.Result(board.Id), json + "}", std::min(message.Qos, kMaxResultQos), false);
    Respond(message, json + "}");
}

// ---- Time ------------------------------------------------------------------------

std::optional<TBridgeClock::time_point> TBridge::NextDeadline() const
{
    std::optional<TBridgeClock::time_point> next = FDiscoveryDue;
    const auto consider = [&next](const std::optional<TBridgeClock::time_point>& t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    consider(FSettleDue);
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        consider(board->Follow.NextDeadline());
        for (const std::optional<TBridgeClock::time_point>& end : board->PulseEnds)
            consider(end);
    }
    return next;
}

void TBridge::RunDue()
{
    const TBridgeClock::time_point now = FNow();
    if (FSettleDue && *FSettleDue <= now)
        Settled();
    if (FDiscoveryDue && *FDiscoveryDue <= now) {
        FDiscoveryDue.reset();
        for (const std::unique_ptr<TBoard>& board : FBoards)
            PublishDiscovery(*board);
    }
    for (const std::unique_ptr<TBoard>& board : FBoards) {
        if (board->Follow.Due(now)) {
            OpenBoard(*board);
            if (board->Device.IsOpen() || !board->Follow.OpenPending())
                PublishAvailability(*board);
            // A board read on its late open has states to tell now.
            if (board->Device.IsOpen() && board->Device.Kind().ReadsState) {
                for (int relay = 1; relay <= board->RelayCount; ++relay)
                    PublishState(*board, relay);
            }
        }
        for (int relay = 1; relay <= kRelayCount; ++relay) {
            std::optional<TBridgeClock::time_point>& end = board->PulseEnds[relay - 1];
            if (!end || *end > now)
                continue;
            end.reset();
            if (const std::string error = Switch(*board, relay, false); !error.empty()) {
                TMqttMessage pulse{FTopics.Pulse(board->Id, relay), "", false};
                PublishResult(board->Id, pulse, "the end of the pulse: " + error);
            }
        }
    }
}
