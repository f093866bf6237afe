// The MQTT bridge in the guest kernel: relaydesk-mqtt on the real hidapi,
// hidraw and uhid against vboard, and the kernel's own device events (the
// guest runs no udev daemon), with a Mosquitto broker on the guest's
// loopback. Commands go in with mosquitto_pub, the frames are read where
// they reach the board (vboard's output), and the bridge's answers are read
// with mosquitto_sub, as a user of the bridge sees them.

#include "Guest.h"
#include "MqttGuest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// The frames a command must make the board see, in order.
struct TFrame {
    int Relay;
    bool On;
};

class MqttBridge : public TMqttGuest {};

// Each command reaches the board as its frames, in order, and comes back as
// the state of each relay it wrote; a bad one makes no frame and a result
// that says why. A clean stop leaves the board and the bridge offline.
TEST_F(MqttBridge, CommandsReachTheBoardAndTheirStatesComeBack)
{
    TVboard vboard("E2E-MQTT");
    ASSERT_FALSE(WaitForPath(vboard.Serial()).empty());
    const std::string board = "s-E2E-MQTT";
    StartWatch();
    StartBridge();
    // The bridge's status and the board's availability, each from its own
    // connection.
    ASSERT_EQ(AllMessages({kBase + "status online", kBase + board + "/availability online"}, kDeviceTimeout),
              std::set<std::string>{});

    std::vector<TFrame> allOff;
    std::vector<std::string> allOffStates;
    for (int relay = 1; relay <= kRelayCount; ++relay) {
        allOff.push_back({relay, false});
        allOffStates.push_back("relay/" + std::to_string(relay) + " OFF");
    }
    struct TCase {
        std::string Topic; // below the board's topics
        std::string Payload;
        std::vector<TFrame> Frames;
        std::vector<std::string> States;
        bool Refused; // a result with the error, no frame, no state
    };
    const TCase cases[] = {
        {"relay/5/set", "ON", {{5, true}}, {"relay/5 ON"}, false},
        {"relay/5/set", "off", {{5, false}}, {"relay/5 OFF"}, false},
        {"relay/5/set", "Toggle", {{5, true}}, {"relay/5 ON"}, false},
        {"relay/16/set", "ON", {{16, true}}, {"relay/16 ON"}, false},
        {"all/set", "OFF", allOff, allOffStates, false},
        {"relay/3/pulse", "300", {{3, true}, {3, false}}, {"relay/3 ON", "relay/3 OFF"}, false},
        {"relay/17/set", "ON", {}, {}, true},
        {"relay/0/set", "ON", {}, {}, true},
        {"relay/5/set", "BLINK", {}, {}, true},
        {"relay/3/pulse", "0", {}, {}, true},
    };
    for (const TCase& c : cases) {
        const std::string topic = kBase + board + "/" + c.Topic;
        SCOPED_TRACE(topic + " " + c.Payload);
        ASSERT_TRUE(Publish(topic, c.Payload));
        for (const TFrame& frame : c.Frames)
            EXPECT_EQ(vboard.NextFrame(), Accepted(frame.Relay, frame.On));
        for (const std::string& state : c.States)
            EXPECT_EQ(NextState(board), state);
        if (c.Refused) {
            const std::string result = NextMessage(kBase + board + "/result");
            EXPECT_NE(result.find("\"" + topic + "\""), std::string::npos) << result;
            EXPECT_NE(result.find("false"), std::string::npos) << result;
            EXPECT_EQ(vboard.NextFrame(kQuietTime), "(no frame)");
        }
    }

    Step("SIGTERM: the bridge says offline and ends with 0");
    EXPECT_EQ(Bridge->Stop(SIGTERM, kDeviceTimeout), 0);
    EXPECT_EQ(NextMessage(kBase + board + "/availability"), kBase + board + "/availability offline");
    EXPECT_EQ(NextMessage(kBase + "status"), kBase + "status offline");
    EXPECT_EQ(vboard.NextFrame(kQuietTime), "(no frame)") << "the bridge switched a relay when it stopped";
}

// The bridge hears the kernel's events: a board pulled out reads offline at
// once, and when it is back (on whatever node) it reads online with every
// relay OFF, and takes commands again.
TEST_F(MqttBridge, BoardPulledOutAndPluggedInAgain)
{
    TVboard vboard("E2E-MQTT-REPLUG", {"--replug-after", "1", "--replug-delay", "500"});
    ASSERT_FALSE(WaitForPath(vboard.Serial()).empty());
    const std::string board = "s-E2E-MQTT-REPLUG";
    StartWatch();
    StartBridge();
    ASSERT_EQ(NextMessage(kBase + board + "/availability", kDeviceTimeout),
              kBase + board + "/availability online");

    ASSERT_TRUE(Publish(kBase + board + "/relay/2/set", "ON"));
    EXPECT_EQ(vboard.NextFrame(), Accepted(2, true));
    EXPECT_EQ(NextState(board), "relay/2 ON");
    EXPECT_EQ(vboard.WaitFor("event: destroyed"),
              "event: destroyed (unplugged after 1 frames, back in 500 ms)");
    EXPECT_EQ(NextMessage(kBase + board + "/availability", kDeviceTimeout),
              kBase + board + "/availability offline");

    EXPECT_EQ(vboard.WaitFor("event: created", kDeviceTimeout).rfind("event: created", 0), 0u);
    // Back: online (from the board's new connection) and every relay OFF
    // (from the bridge's), in whatever order the two connections give them.
    EXPECT_EQ(AllMessages(BackOnline(board), kDeviceTimeout), std::set<std::string>{});

    ASSERT_TRUE(Publish(kBase + board + "/relay/2/set", "ON"));
    EXPECT_EQ(vboard.NextFrame(), Accepted(2, true));
    EXPECT_EQ(NextState(board), "relay/2 ON");
}

// A 16c0:05df board beside a 5131:2007 one: its states come from the board
// (relay 1 was switched on before the bridge started), and a command reaches
// it as its feature report, read back.
TEST_F(MqttBridge, AFeatureBoardBesideAFrameBoard)
{
    TVboard frameBoard("E2E-MQTT-KINDS");
    ASSERT_FALSE(WaitForPath(frameBoard.Serial()).empty());
    TGuestProcess featureBoard("vboard 16c0:05df", {VboardPath(), "--kind", "16c0:05df", "--relays", "2"});
    const std::string path = WaitForFeatureBoard();
    ASSERT_FALSE(path.empty());
    TGuestProcess relayctl("relayctl", {RelayctlPath(), "--path", path, "set", "1", "on"}, true);
    ASSERT_EQ(relayctl.Wait(kLineTimeout), 0);
    EXPECT_NE(featureBoard.WaitFor("frame 1").find("relay 1 on"), std::string::npos);

    const std::string board = "n-" + path.substr(path.rfind('/') + 1);
    StartWatch();
    StartBridge({"--ids", "5131:2007 16c0:05df"});
    ASSERT_EQ(AllMessages({kBase + "status online", kBase + board + "/availability online",
                           kBase + "s-E2E-MQTT-KINDS/availability online", kBase + board + "/relay/1 ON",
                           kBase + board + "/relay/2 OFF"},
                          kDeviceTimeout),
              std::set<std::string>{});

    ASSERT_TRUE(Publish(kBase + board + "/relay/2/set", "ON"));
    const std::string line = featureBoard.WaitFor("frame 2");
    EXPECT_NE(line.find("FF 02 00 00 00 00 00 00 (report ID 00 dropped): relay 2 on"), std::string::npos)
        << line;
    EXPECT_EQ(NextState(board), "relay/2 ON");
    ASSERT_TRUE(Publish(kBase + "s-E2E-MQTT-KINDS/relay/2/set", "ON"));
    EXPECT_EQ(frameBoard.NextFrame(), Accepted(2, true));
    EXPECT_EQ(NextState("s-E2E-MQTT-KINDS"), "relay/2 ON");
    EXPECT_EQ(Bridge->Stop(SIGTERM, kDeviceTimeout), 0);
}

} // namespace
