// The MQTT bridge in the guest kernel: relaydesk-mqtt on the real hidapi,
// hidraw and uhid against vboard, and the kernel's own device events (the
// guest runs no udev daemon), with a Mosquitto broker on the guest's
// loopback. Commands go in with mosquitto_pub, the frames are read where
// they reach the board (vboard's output), and the bridge's answers are read
// with mosquitto_sub, as a user of the bridge sees them.

#include "Guest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace e2e;

constexpr int kBrokerPort = 1883;
const std::string kBrokerHost = "127.0.0.1";
const std::string kBase = "relaydesk/e2e/";

std::string Program(const std::string& name)
{
    return MqttDir() + "/" + name;
}

// Whether the broker takes connections on the loopback port.
bool BrokerListens()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBrokerPort);
    inet_pton(AF_INET, kBrokerHost.c_str(), &address.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The frames a command must make the board see, in order.
struct TFrame {
    int Relay;
    bool On;
};

class MqttBridge : public testing::Test {
protected:
    void SetUp() override
    {
        // A broker of its own for each case, without persistence, so no
        // retained message of one case reaches the next.
        const std::string config = "/tmp/e2e-mosquitto.conf";
        std::ofstream(config) << "listener " << kBrokerPort << ' ' << kBrokerHost << "\n"
                              << "allow_anonymous true\n"
                              << "persistence false\n"
                              << "user root\n"
                              << "log_dest stderr\n"
                              << "log_type error\n"
                              << "log_type warning\n";
        Broker = std::make_unique<TGuestProcess>(
            "mosquitto", std::vector<std::string>{Program("mosquitto"), "-c", config}, true);
        const auto deadline = TClock::now() + kDeviceTimeout;
        while (!BrokerListens() && TClock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(BrokerListens()) << "the broker does not listen on " << kBrokerHost << ':' << kBrokerPort;
        Step("broker listens on " + kBrokerHost + ":" + std::to_string(kBrokerPort));
    }

    void TearDown() override
    {
        Bridge.reset();
        Watch.reset();
        Broker.reset();
    }

    // mosquitto_sub on everything below the bridge's topics, printing
    // "topic payload" a line.
    void StartWatch()
    {
        Watch = std::make_unique<TGuestProcess>(
            "mosquitto_sub",
            std::vector<std::string>{Program("mosquitto_sub"), "-h", kBrokerHost, "-p",
                                     std::to_string(kBrokerPort), "-q", "1", "-v", "-t", kBase + "#"},
            true);
    }

    void StartBridge(const std::vector<std::string>& extraArgs = {})
    {
        // An empty configuration of its own: the bridge is told everything
        // on its command line and reads no /etc/relaydesk/mqtt.conf.
        const std::string config = "/tmp/e2e-relaydesk-mqtt.conf";
        std::ofstream(config, std::ios::trunc).close();
        std::vector<std::string> args{Program("relaydesk-mqtt"),
                                      "--config",
                                      config,
                                      "--broker",
                                      "mqtt://" + kBrokerHost + ":" + std::to_string(kBrokerPort),
                                      "--bridge-id",
                                      "e2e",
                                      "--keepalive",
                                      "10"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        Bridge = std::make_unique<TGuestProcess>("relaydesk-mqtt", args, true);
    }

    // One message, published with mosquitto_pub at QoS 1; whether it went.
    bool Publish(const std::string& topic, const std::string& payload)
    {
        Step("publish " + topic + " " + payload);
        TGuestProcess publish("mosquitto_pub",
                              {Program("mosquitto_pub"), "-h", kBrokerHost, "-p", std::to_string(kBrokerPort),
                               "-q", "1", "-t", topic, "-m", payload},
                              true);
        return publish.Wait(kLineTimeout) == 0;
    }

    // The next message on topic that the watch prints, as "topic payload";
    // the bridge's log is kept flowing meanwhile.
    std::string NextMessage(const std::string& topic, TClock::duration timeout = kLineTimeout)
    {
        if (Bridge)
            Bridge->Drain();
        return Watch->WaitForLine(
            [&](const std::string& line) { return line.compare(0, topic.size() + 1, topic + " ") == 0; },
            timeout);
    }

    // Waits for every one of lines ("topic payload") in whatever order they
    // come: the bridge and each board publish on connections of their own,
    // whose messages the broker does not order among each other. Returns the
    // lines that did not come.
    std::set<std::string> AllMessages(std::set<std::string> lines, TClock::duration timeout = kLineTimeout)
    {
        const auto deadline = TClock::now() + timeout;
        while (!lines.empty() && TClock::now() < deadline) {
            if (Bridge)
                Bridge->Drain();
            const std::string line =
                Watch->WaitForLine([&](const std::string& text) { return lines.count(text) != 0; },
                                   std::chrono::duration_cast<TClock::duration>(deadline - TClock::now()));
            if (line.empty())
                break;
            lines.erase(line);
        }
        return lines;
    }

    // The next relay state the bridge publishes for board: "relay/N STATE".
    std::string NextState(const std::string& board, TClock::duration timeout = kLineTimeout)
    {
        const std::string prefix = kBase + board + "/relay/";
        const std::string line = Watch->WaitForLine(
            [&](const std::string& text) {
                if (text.compare(0, prefix.size(), prefix) != 0)
                    return false;
                const std::size_t space = text.find(' ', prefix.size());
                // relay/N only: the commands on relay/N/set and /pulse pass by too.
                return space != std::string::npos
                       && text.find_first_not_of("0123456789", prefix.size()) == space;
            },
            timeout);
        return line.empty() ? "(no state)" : line.substr(kBase.size() + board.size() + 1);
    }

    std::unique_ptr<TGuestProcess> Broker;
    std::unique_ptr<TGuestProcess> Watch;
    std::unique_ptr<TGuestProcess> Bridge;
};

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
    std::set<std::string> back{kBase + board + "/availability online"};
    for (int relay = 1; relay <= kRelayCount; ++relay)
        back.insert(kBase + board + "/relay/" + std::to_string(relay) + " OFF");
    EXPECT_EQ(AllMessages(back, kDeviceTimeout), std::set<std::string>{});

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
    std::string path;
    const auto deadline = TClock::now() + kDeviceTimeout;
    while (path.empty() && TClock::now() < deadline) {
        for (const THidDeviceInfo& info : SystemHidApi().Enumerate(0x16C0, 0x05DF))
            path = info.Path;
        std::this_thread::sleep_for(20ms);
    }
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
