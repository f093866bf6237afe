// The MQTT side of the guest-kernel tests: a Mosquitto broker of its own on
// the guest's loopback for each case, relaydesk-mqtt started on it, a
// mosquitto_sub watching everything below the bridge's topics, and
// mosquitto_pub for the commands, as a user of the bridge sees them.
#pragma once

#include "Guest.h"
#include "RelaySequence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace e2e {

constexpr int kBrokerPort = 1883;
inline const std::string kBrokerHost = "127.0.0.1";
inline const std::string kBase = "relaydesk/e2e/";

// Whether the broker takes connections on the loopback port.
inline bool BrokerListens()
{
    const int fd = ConnectToLoopback(kBrokerPort);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class TMqttGuest : public testing::Test {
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

    // What the bridge and a board that came back publish (for AllMessages):
    // the board online, from its new connection, and every relay OFF.
    static std::set<std::string> BackOnline(const std::string& board)
    {
        std::set<std::string> lines{kBase + board + "/availability online"};
        for (int relay = 1; relay <= kRelayCount; ++relay)
            lines.insert(kBase + board + "/relay/" + std::to_string(relay) + " OFF");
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

} // namespace e2e
