// An MQTT message as relaydesk-mqtt reads it, topic and payload from the
// network: the contract takes any topic apart or refuses it, a topic it
// takes apart is the one its builders make (one spelling per topic), and a
// bridge of either style over the HID double carries the message out or
// answers it without a crash, publishing only topics a broker takes and
// payloads in UTF-8.
//
// The input: a byte of flags (1: the Tasmota style, 2: retained), a byte
// with the topic's length, the topic, then the payload.
#include "Bridge.h"
#include "DeviceLocation.h"
#include "Topics.h"
#include "Utf8.h"

#include "FakeHidApi.h"
#include "FakeSysfs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace {

// A topic a broker hands over: UTF-8, no wildcard and no NUL.
bool IsDeliveredTopic(const std::string& topic)
{
    return !topic.empty() && IsValidUtf8(topic)
           && topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

class TCheckingSink final : public TMqttSink {
public:
    void Publish(const std::string& topic, const std::string& payload, int, bool) override
    {
        Check(topic, payload);
    }
    void Subscribe(const std::string& pattern, int, bool) override
    {
        if (!IsValidUtf8(pattern))
            std::abort();
    }
    void OpenBoardLink(const std::string&, const std::string& willTopic,
                       const std::string& willPayload) override
    {
        Check(willTopic, willPayload);
    }
    bool CloseBoardLink(const std::string&, const std::string& topic, const std::string& payload) override
    {
        Check(topic, payload);
        return true;
    }
    void PublishAvailability(const std::string&, const std::string& topic, const std::string& payload,
                             bool) override
    {
        Check(topic, payload);
    }

private:
    static void Check(const std::string& topic, const std::string& payload)
    {
        if (!IsDeliveredTopic(topic) || !IsValidUtf8(payload))
            std::abort();
    }
};

// One bridge on two boards: a 5131:2007 (s-T1) and a 16c0:05df of four
// relays that reads its states back (p-1-2), restoring states and sending
// discovery.
struct TFuzzBridge {
    explicit TFuzzBridge(TTopicStyle style)
    {
        Config.BridgeId = "lab";
        Config.Style = style;
        Config.Restore = true;
        Config.BoardIds = {{0x5131, 0x2007}, {0x16C0, 0x05DF}};
        Sysfs.AddUsbBoard(HidrawNodeName("/dev/hidraw1"), "1-1", "T1");
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007, L"T1");
        Sysfs.AddUsbBoard(HidrawNodeName("/dev/hidraw2"), "1-2");
        Hid.AddFeatureBoard("/dev/hidraw2", L"USBRelay4", "FB001");
        Bridge = std::make_unique<TBridge>(Config, Session, Sink, Log, [this] { return Now; });
        Session.Start();
        Bridge->Start();
        Bridge->Connected();
    }

    void Message(const TMqttMessage& message)
    {
        Bridge->Message(message);
        // Whatever the message started (a pulse, discovery) runs out.
        for (int i = 0; i < 40; ++i) {
            const std::optional<TBridgeClock::time_point> next = Bridge->NextDeadline();
            if (!next)
                break;
            Now = std::max(Now, *next);
            Bridge->RunDue();
        }
        Hid.Writes.clear();
        Hid.Calls.clear();
        Log.str("");
    }

    TBridgeConfig Config;
    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    THidSession Session{Hid, Sysfs.Root()};
    TCheckingSink Sink;
    std::ostringstream Log;
    TBridgeClock::time_point Now{std::chrono::hours(1)};
    std::unique_ptr<TBridge> Bridge;
};

// A topic taken apart is built again into itself: there is one spelling of
// each (no relay 01, no second form of a level).
void CheckRoundTrip(const TTopics& topics, const std::string& topic)
{
    const TTopic parsed = topics.Parse(topic);
    std::string built;
    switch (parsed.Kind) {
    case TTopicKind::Status:
        built = topics.Status();
        break;
    case TTopicKind::Boards:
        built = topics.Boards();
        break;
    case TTopicKind::Availability:
        built = topics.Availability(parsed.Board);
        break;
    case TTopicKind::Result:
        built = topics.Result(parsed.Board);
        break;
    case TTopicKind::All:
    case TTopicKind::StateQuery:
        // Tasmota takes its commands in any case; it builds one.
        if (topics.Style == TTopicStyle::Tasmota)
            return;
        built = topics.All(parsed.Board);
        break;
    case TTopicKind::State:
    case TTopicKind::Set:
    case TTopicKind::Pulse:
        if (parsed.Relay == 0 || parsed.Relay > kTopicRelayCount)
            return;
        // Tasmota takes a command's POWER in any case; it builds one.
        if (topics.Style == TTopicStyle::Tasmota && parsed.Kind == TTopicKind::Set)
            return;
        built = parsed.Kind == TTopicKind::State ? topics.State(parsed.Board, parsed.Relay)
                : parsed.Kind == TTopicKind::Set ? topics.Command(parsed.Board, parsed.Relay)
                                                 : topics.Pulse(parsed.Board, parsed.Relay);
        if (RelayNumber(parsed.RelayLevel, kTopicRelayCount) != parsed.Relay)
            std::abort();
        break;
    case TTopicKind::None:
    case TTopicKind::Unknown:
        return;
    }
    if (built != topic)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool tasmota = (data[0] & 1) != 0;
    const bool retained = (data[0] & 2) != 0;
    const std::size_t topicLength = std::min<std::size_t>(data[1], size - 2);
    const std::string topic(reinterpret_cast<const char*>(data) + 2, topicLength);
    const std::string payload(reinterpret_cast<const char*>(data) + 2 + topicLength, size - 2 - topicLength);

    // The bridges live from one input to the next, as the daemon's does;
    // made again before their clock, moved on by up to a day a pulse, could
    // run out.
    static std::unique_ptr<TFuzzBridge> bridges[2];
    for (std::unique_ptr<TFuzzBridge>& bridge : bridges) {
        if (bridge && bridge->Now > TBridgeClock::time_point(std::chrono::hours(24 * 365 * 100)))
            bridge.reset();
        if (!bridge)
            bridge = std::make_unique<TFuzzBridge>(&bridge == &bridges[0] ? TTopicStyle::Relaydesk
                                                                          : TTopicStyle::Tasmota);
    }
    TFuzzBridge& relaydesk = *bridges[0];
    TFuzzBridge& tasmotaBridge = *bridges[1];
    CheckRoundTrip(relaydesk.Bridge->Topics(), topic);
    CheckRoundTrip(tasmotaBridge.Bridge->Topics(), topic);
    // relayctl's list takes every bridge's apart: one level each.
    const TTopic fleet = TTopics(TTopicStyle::Relaydesk, kDefaultTopicRoot, kAnyLevel).Parse(topic);
    if (fleet.Bridge.find('/') != std::string::npos || fleet.Board.find('/') != std::string::npos)
        std::abort();

    if (!IsDeliveredTopic(topic))
        return 0;
    (tasmota ? tasmotaBridge : relaydesk).Message({topic, payload, retained});
    return 0;
}
