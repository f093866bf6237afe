#include "Bridge.h"

#include "BrokerUrl.h"
#include "BuildInfo.h"
#include "HexText.h"
#include "JsonText.h"
#include "PlainText.h"
#include "WideText.h"

#include <algorithm>
#include <ostream>

namespace {

constexpr int kCommandQos = 1;
constexpr int kStateQos = 1;
constexpr int kResultQos = 0;
// A payload is echoed in a result up to this many bytes.
constexpr std::size_t kEchoedPayload = 256;
// Home Assistant's announcement is answered after a random delay in this
// range, so that a restart of Home Assistant does not meet every bridge's
// discovery at the same instant.
constexpr std::chrono::milliseconds kDiscoveryDelayMin{500};
constexpr std::chrono::milliseconds kDiscoveryDelaySpread{2000};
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
    // The states retained on the broker were looked at (restore).
    bool Restored = false;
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
    const auto taken = [this](const std::string& id) {
        return std::any_of(FBoards.begin(), FBoards.end(),
                           [&id](const std::unique_ptr<TBoard>& board) { return board->Id == id; });
    };
    return ChooseBoardId(device, present, FConfig.BoardNames, taken, TopicSegment);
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
    Log("board " + board->Id + " at " + PlainText(device.Path)
        + (device.Location.Port.empty() ? "" : ", port " + PlainText(device.Location.Port)) + ": plugged in");
    OpenBoard(*board);
    FSink.OpenBoardLink(board->Id, FTopics.Availability(board->Id), FTopics.Offline());
    if (fresh)
        SubscribeBoard(*board);
    PublishBoards();
    PublishAvailability(*board);
    for (int relay = 1; relay <= board->RelayCount; ++relay)
        PublishState(*board, relay);
    PublishDiscovery(*board);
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
    if (!board.Device.Kind().ReadsState)
        return;
    const std::optional<TBoardReading>& reading = board.Device.State();
    if (!reading) {
        Log("board " + board.Id
            + ": its relay states cannot be read: " + PlainText(board.Device.LastFailure().ReasonText()));
        return;
    }
    for (int relay = 1; relay <= board.RelayCount; ++relay)
        board.States[relay - 1] = reading->On(relay);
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
    if (FConfig.Restore)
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
        if (FConfig.Restore)
            FSink.Subscribe(FTopics.StatePattern(kAnyLevel), kStateQos, false);
    }
    for (const std::unique_ptr<TBoard>& board : FBoards)
        SubscribeBoard(*board);
    if (FConfig.Discovery)
        FSink.Subscribe(FTopics.DiscoveryStatus(), kStateQos, false);

    FSink.Publish(FTopics.Status(), kPayloadOnline, kStateQos, true);
    PublishBoards();
    for (const std::unique_ptr<TBoard>& board : FBoards) {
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
        const TDeviceIdentity& d = board->Identity;
        json += (json.size() > 1 ? ", " : "");
        json += "{\"id\": " + JsonString(board->Id) + ", \"path\": " + JsonString(d.Path)
                + ", \"port\": " + JsonString(d.Location.Port) + ", \"serial\": " + JsonString(d.Serial)
                + ", \"vid\": " + JsonString(DeviceIdToText(d.VendorId))
                + ", \"pid\": " + JsonString(DeviceIdToText(d.ProductId))
                + ", \"relays\": " + std::to_string(board->RelayCount)
                + ", \"present\": " + (board->Present ? "true" : "false") + '}';
    }
    FSink.Publish(FTopics.Boards(), json + ']', kStateQos, true);
}

void TBridge::PublishAvailability(const TBoard& board)
{
    const bool online = board.Present && board.Device.IsOpen();
    FSink.PublishAvailability(board.Id, FTopics.Availability(board.Id),
                              online ? FTopics.Online() : FTopics.Offline(), online);
}

void TBridge::PublishState(const TBoard& board, int relay)
{
    const std::optional<bool>& state = board.States[relay - 1];
    if (state)
        FSink.Publish(FTopics.State(board.Id, relay), StateWord(*state), kStateQos, true);
}

void TBridge::PublishDiscovery(const TBoard& board)
{
    if (!FConfig.Discovery)
        return;
    const std::string unique = "relaydesk_" + FConfig.BridgeId + '_' + board.Id;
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
    FSink.Publish(FTopics.Result(TopicSegment(boardSegment)), json, kResultQos, false);
}

void TBridge::Shutdown()
{
    for (const std::unique_ptr<TBoard>& board : FBoards) {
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
        return "relay " + std::to_string(relay) + ": board " + board.Id + " has "
               + std::to_string(board.RelayCount) + (board.RelayCount == 1 ? " relay" : " relays");
    const TRelayBoard::TSendResult sent = board.Device.SendRelay(relay, on);
    if (sent != TRelayBoard::TSendResult::Sent)
        return "relay " + std::to_string(relay)
               + ": the write failed: " + board.Device.LastFailure().ReasonText();
    if (board.Device.Kind().ReadsState)
        return ReadBack(board, {{relay, on}});
    board.States[relay - 1] = on;
    PublishState(board, relay);
    return {};
}

// A write to a board that can tell its states is confirmed by reading them
// back: the states published are what the board says, and a relay that is
// not as it was switched fails the write.
std::string TBridge::ReadBack(TBoard& board, const std::vector<TRelaySwitch>& switches)
{
    const std::optional<TBoardReading> reading = board.Device.ReadState();
    if (!reading) {
        for (const TRelaySwitch& s : switches)
            board.States[s.Relay - 1].reset();
        return std::string(switches.size() == 1 ? "relay " + std::to_string(switches.front().Relay) : "all")
               + ": written, but the board cannot be read back: " + board.Device.LastFailure().ReasonText();
    }
    // The relays written are echoed, as for any board; another relay only
    // when the board says it is not as it was known (switched by another
    // program meanwhile).
    std::string wrong;
    for (int relay = 1; relay <= board.RelayCount; ++relay) {
        const bool written = std::any_of(switches.begin(), switches.end(),
                                         [relay](const TRelaySwitch& s) { return s.Relay == relay; });
        const bool on = reading->On(relay);
        if (!written && board.States[relay - 1] == on)
            continue;
        board.States[relay - 1] = on;
        PublishState(board, relay);
    }
    for (const TRelaySwitch& s : switches) {
        if (reading->On(s.Relay) != s.On)
            wrong += (wrong.empty() ? "" : ", ") + std::to_string(s.Relay);
    }
    if (wrong.empty())
        return {};
    const bool one = wrong.find(',') == std::string::npos;
    return std::string(one ? "relay " : "relays ") + wrong + ": the board reports " + (one ? "it " : "them ")
           + StateWord(!switches.front().On) + " after the write";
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
    if (topic.Kind == TTopicKind::State && FConfig.Restore) {
        RestoreState(message, topic);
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
    const std::string word = PayloadWord(message.Payload);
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
    if (const std::string error = Carry(*board, relay, action, ms); !error.empty())
        PublishResult(boardSegment, message, error);
}

std::string TBridge::SwitchAll(TBoard& board, bool on)
{
    if (!board.Present || !board.Device.IsOpen())
        return "board " + board.Id + " is not there";
    if (board.Device.Kind().HasAllCommand) {
        for (std::optional<TBridgeClock::time_point>& end : board.PulseEnds)
            end.reset();
        if (board.Device.SendAll(on) != TRelayBoard::TSendResult::Sent)
            return "the write failed: " + board.Device.LastFailure().ReasonText();
        if (board.Device.Kind().ReadsState)
            return ReadBack(board, AllRelays(on, board.RelayCount));
        return {};
    }
    std::string failed;
    for (const TRelaySwitch& s : AllRelays(on, board.RelayCount)) {
        if (!Switch(board, s.Relay, s.On).empty())
            failed += (failed.empty() ? "" : ", ") + std::to_string(s.Relay);
    }
    if (!failed.empty())
        return "the write failed for relays " + failed + ": " + board.Device.LastFailure().ReasonText();
    return {};
}

std::string TBridge::Carry(TBoard& board, int relay, TBridgeAction action, long pulseMs)
{
    std::string error;
    if (relay == 0) {
        error = SwitchAll(board, action == TBridgeAction::On);
    } else if (action == TBridgeAction::Pulse) {
        error = Switch(board, relay, true);
        if (error.empty())
            board.PulseEnds[relay - 1] = FNow() + std::chrono::milliseconds(pulseMs);
    } else if (action == TBridgeAction::Toggle) {
        const std::optional<bool>& state = board.States[relay - 1];
        if (!state)
            return "relay " + std::to_string(relay) + "'s state is not known yet: send ON or OFF";
        error = Switch(board, relay, !*state);
    } else {
        error = Switch(board, relay, action == TBridgeAction::On);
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
        return {TKind::NoRelay, "relay " + std::to_string(relay) + ": board " + board->Id + " has "
                                    + std::to_string(board->RelayCount)
                                    + (board->RelayCount == 1 ? " relay" : " relays")};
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
        if (FConfig.Restore)
            RestoreState(message, topic);
        return;
    }
    if (topic.Kind != TTopicKind::Set && topic.Kind != TTopicKind::Unknown)
        return;
    TBoard* board = Find(topic.Board);
    if (!board)
        return; // another device's
    if (topic.Kind == TTopicKind::Unknown) {
        PublishResult(board->Id, message, "unknown command: only POWER<n> is taken");
        return;
    }
    const int relay = topic.Relay;
    if (relay == 0) {
        PublishResult(board->Id, message,
                      "no relay '" + PlainText(topic.RelayLevel) + "': relays are 1 to "
                          + std::to_string(kRelayCount));
        return;
    }
    if (message.Retained) {
        if (!message.Payload.empty())
            PublishResult(board->Id, message,
                          "a retained command is ignored: publish commands without retain");
        return;
    }
    const std::string word = PayloadWord(message.Payload);
    const std::optional<bool>& state = board->States[relay - 1];
    std::string error;
    if (word.empty()) {
        if (!state) {
            PublishResult(board->Id, message, "relay " + std::to_string(relay) + "'s state is not known yet");
            return;
        }
    } else if (word != kPayloadOn && word != kPayloadOff && word != kPayloadToggle) {
        PublishResult(board->Id, message, "the payload is ON, OFF, TOGGLE or empty");
        return;
    } else if (word == kPayloadToggle && !state) {
        PublishResult(board->Id, message,
                      "relay " + std::to_string(relay) + "'s state is not known yet: send ON or OFF");
        return;
    } else {
        error = Switch(*board, relay, word == kPayloadToggle ? !*state : word == kPayloadOn);
        if (FCommandObserver)
            FCommandObserver({board->Id, relay,
                              word == kPayloadToggle ? TBridgeAction::Toggle
                              : word == kPayloadOn   ? TBridgeAction::On
                                                     : TBridgeAction::Off,
                              error});
    }
    if (!error.empty()) {
        PublishResult(board->Id, message, error);
        return;
    }
    if (word.empty())
        PublishState(*board, relay);
    FSink.Publish(FTopics.Result(board->Id),
                  "{" + JsonString(TTopics::PowerLevel(relay)) + ":" + JsonString(StateWord(*state)) + "}",
                  kResultQos, false);
}

// ---- Time ------------------------------------------------------------------------

std::optional<TBridgeClock::time_point> TBridge::NextDeadline() const
{
    std::optional<TBridgeClock::time_point> next = FDiscoveryDue;
    const auto consider = [&next](const std::optional<TBridgeClock::time_point>& t) {
        if (t && (!next || *t < *next))
            next = t;
    };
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
