#include "Daemon.h"

#include "Bridge.h"
#include "BuildInfo.h"
#include "HexText.h"
#include "HidSession.h"
#include "MqttClient.h"
#include "Text.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <ostream>

namespace {

using TClock = std::chrono::steady_clock;

// A clean stop waits this long at most for the broker to acknowledge the
// offline messages.
constexpr std::chrono::seconds kOfflineWait{3};

// libmosquitto's global state for the life of the daemon.
class TMosquittoLibrary {
public:
    TMosquittoLibrary() { mosquitto_lib_init(); }
    ~TMosquittoLibrary() { mosquitto_lib_cleanup(); }
    TMosquittoLibrary(const TMosquittoLibrary&) = delete;
    TMosquittoLibrary& operator=(const TMosquittoLibrary&) = delete;
};

int Milliseconds(TClock::time_point until)
{
    const TClock::time_point now = TClock::now();
    if (until <= now)
        return 0;
    return static_cast<int>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 60'000));
}

// The broker connections of one daemon: the bridge's own and one per board
// that has been present, all served from the one poll() loop (each is a
// socket of its own). The bridge publishes through it: commands, states and
// everything else on the bridge's connection, a board's availability on the
// board's.
class TConnections final : public TMqttSink {
public:
    TConnections(const TBridgeConfig& config, const std::string& password, const TBridgeTopics& topics,
                 std::ostream& log, TMqttClient::TEvents events)
        : FConfig(config)
        , FPassword(password)
        , FLog(log)
        , FMain(config, password, {config.ClientId, true, topics.Status(), "offline", {}}, log,
                std::move(events))
    {
    }

    void SetBridge(TBridge* bridge) { FBridge = bridge; }

    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override
    {
        FMain.Publish(topic, payload, qos, retain);
    }
    void Subscribe(const std::string& pattern, int qos, bool commands) override
    {
        FMain.Subscribe(pattern, qos, commands);
    }

    void OpenBoardLink(const std::string& board, const std::string& willTopic,
                       const std::string& willPayload) override
    {
        if (const auto it = FLinks.find(board); it != FLinks.end()) {
            it->second->Resume();
            FOpened = true;
            return;
        }
        TMqttClient::TEvents events;
        events.Connected = [this, board] {
            if (FBridge)
                FBridge->BoardLinkUp(board);
        };
        TMqttClient::TOptions options{BoardClientId(FConfig.ClientId, board), false, willTopic, willPayload,
                                      "board " + board};
        FLinks.emplace(board, std::make_unique<TMqttClient>(FConfig, FPassword, std::move(options), FLog,
                                                            std::move(events)));
        FOpened = true;
    }

    bool CloseBoardLink(const std::string& board, const std::string& topic,
                        const std::string& payload) override
    {
        const auto it = FLinks.find(board);
        if (it == FLinks.end())
            return false;
        TMqttClient& link = *it->second;
        const bool up = link.IsConnected();
        if (up) {
            FMain.Forget(topic);
            link.Publish(topic, payload, 1, true);
        }
        // Not up: the broker holds no online from this connection, or it
        // sends the connection's will once it finds it gone.
        link.Stop();
        return up;
    }

    void PublishAvailability(const std::string& board, const std::string& topic, const std::string& payload,
                             bool online) override
    {
        const auto it = FLinks.find(board);
        if (it != FLinks.end() && it->second->IsConnected()) {
            // An offline the bridge's connection holds back would come after.
            FMain.Forget(topic);
            it->second->Publish(topic, payload, 1, true);
        } else if ((it == FLinks.end() || it->second->IsStopped()) && !online) {
            FMain.Publish(topic, payload, 1, true);
        }
    }

    // One pass of the loop: waits for the brokers' sockets, the monitor, the
    // stop descriptor and the extra one until the earliest deadline, then
    // serves what is ready. True when the stop descriptor is readable.
    bool Serve(TBridge* bridge, TDeviceMonitor* monitor, const TDaemonEnvironment& env)
    {
        Polled();
        TClock::time_point deadline = TClock::time_point::max();
        for (const TMqttClient* client : FPolled)
            deadline = std::min(deadline, client->NextDeadline());
        if (bridge) {
            if (const std::optional<TClock::time_point> due = bridge->NextDeadline())
                deadline = std::min(deadline, *due);
        }
        FFds.clear();
        const auto watch = [this](int fd, short events) -> int {
            if (fd < 0)
                return -1;
            FFds.push_back({fd, events, 0});
            return static_cast<int>(FFds.size() - 1);
        };
        const int stopAt = watch(env.StopFd, POLLIN);
        const int monitorAt = watch(monitor ? monitor->Fd() : -1, POLLIN);
        const int extraAt = watch(env.ExtraFd, POLLIN);
        FSocketAt.clear();
        for (const TMqttClient* client : FPolled)
            FSocketAt.push_back(
                watch(client->Fd(), static_cast<short>(POLLIN | (client->WantsWrite() ? POLLOUT : 0))));
        const int ready = ::poll(FFds.data(), FFds.size(), Milliseconds(deadline));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        const auto has = [this, ready](int at, short events) {
            return ready > 0 && at >= 0 && (FFds[static_cast<std::size_t>(at)].revents & events) != 0;
        };
        if (has(stopAt, POLLIN | POLLHUP | POLLERR))
            return true;
        for (std::size_t i = 0; i < FPolled.size(); ++i) {
            TMqttClient& client = *FPolled[i];
            const int at = FSocketAt[i];
            if (has(at, POLLIN | POLLHUP | POLLERR))
                client.Readable();
            if (has(at, POLLOUT) && client.Fd() == FFds[static_cast<std::size_t>(at)].fd)
                client.Writable();
        }
        if (bridge && has(monitorAt, POLLIN)) {
            for (const TDeviceEvent& event : monitor->ReadEvents())
                bridge->DeviceEvent(event);
        }
        if (has(extraAt, POLLIN | POLLHUP) && env.ExtraReadable)
            env.ExtraReadable();
        if (bridge)
            bridge->RunDue();
        // The connections the work above opened or resumed are served from
        // here on.
        if (FOpened)
            Polled();
        for (TMqttClient* client : FPolled) {
            client->Tick();
            // What the work above queued goes out in this pass.
            if (client->WantsWrite())
                client->Writable();
        }
        return false;
    }

    // A clean stop: the connections that are not up try no more; those that
    // are get what was published acknowledged (or are given up on after a
    // while), then disconnect, so that the broker sends no will.
    void StopCleanly()
    {
        const TClock::time_point end = TClock::now() + kOfflineWait;
        for (;;) {
            // Not up (now or any more): no attempt, which could come up and
            // publish online again.
            if (!FMain.IsConnected())
                FMain.Stop();
            for (const auto& [board, link] : FLinks) {
                if (!link->IsConnected())
                    link->Stop();
            }
            if (TClock::now() >= end || AllAcknowledged())
                break;
            TDaemonEnvironment quiet;
            Serve(nullptr, nullptr, quiet);
        }
        for (const auto& [board, link] : FLinks)
            link->Disconnect();
        FMain.Disconnect();
    }

private:
    // The connections to serve: the bridge's, and every board's that is
    // wanted or still closing.
    void Polled()
    {
        FOpened = false;
        FPolled.clear();
        FPolled.push_back(&FMain);
        for (const auto& [board, link] : FLinks) {
            if (!link->IsStopped() || link->Fd() >= 0)
                FPolled.push_back(link.get());
        }
    }

    // Every connection that is up has had what was published on it
    // acknowledged, and every one closing is closed.
    bool AllAcknowledged() const
    {
        const auto done = [](const TMqttClient& client) {
            return client.IsConnected() ? client.AllAcknowledged() : !client.IsStopped() || client.Fd() < 0;
        };
        return done(FMain) && std::all_of(FLinks.begin(), FLinks.end(), [&done](const auto& link) {
                   return done(*link.second);
               });
    }

    const TBridgeConfig& FConfig;
    const std::string& FPassword;
    std::ostream& FLog;
    TMqttClient FMain;
    std::map<std::string, std::unique_ptr<TMqttClient>> FLinks;
    TBridge* FBridge = nullptr;
    std::vector<TMqttClient*> FPolled;
    std::vector<pollfd> FFds;
    std::vector<int> FSocketAt;
    // A board's connection was opened or resumed since FPolled was made.
    bool FOpened = false;
};

int StopPipe[2] = {-1, -1};

extern "C" void StopSignalHandler(int)
{
    const char byte = 1;
    if (::write(StopPipe[1], &byte, 1) < 0) {
        // The pipe is full: a stop is waiting already.
    }
}

} // namespace

int InstallStopSignals()
{
    if (StopPipe[0] < 0 && ::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction action {};
    action.sa_handler = StopSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return StopPipe[0];
}

int RunBridgeDaemon(const std::vector<std::string>& args, const TDaemonEnvironment& env, std::ostream& out,
                    std::ostream& err)
{
    TBridgeConfig config;
    std::string password;
    try {
        config = ReadBridgeConfig(args, env.Sources);
        if (config.Help) {
            out << kBridgeUsage << '\n' << kBridgeHelp;
            return kBridgeExitOk;
        }
        if (config.Version) {
            out << "relaydesk-mqtt " RELAYDESK_VERSION "\n";
            return kBridgeExitOk;
        }
        password = ReadPassword(config, env.Sources);
    } catch (const EConfigError& error) {
        err << "relaydesk-mqtt: " << error.what() << '\n';
        return kBridgeExitUsage;
    }

    try {
        TMosquittoLibrary library;
        // Made before the first enumeration, so that no board plugged in
        // between is missed.
        std::unique_ptr<TDeviceMonitor> monitor;
        if (env.MakeMonitor) {
            std::string error;
            monitor = env.MakeMonitor(error);
            if (!monitor)
                err << "relaydesk-mqtt: no device monitor (" << PlainText(error)
                    << "): boards plugged in later are not seen\n";
        }
        THidSession session(*env.Hid, env.SysfsRoot);
        session.Start();

        std::unique_ptr<TBridge> bridge;
        TMqttClient::TEvents events;
        events.Connected = [&bridge] {
            if (bridge)
                bridge->Connected();
        };
        events.Message = [&bridge](const TMqttMessage& message) {
            if (bridge)
                bridge->Message(message);
        };
        const TBridgeTopics topics(config);
        TConnections connections(config, password, topics, err, events);
        bridge = std::make_unique<TBridge>(config, session, connections, err);
        connections.SetBridge(bridge.get());
        err << "relaydesk-mqtt " RELAYDESK_VERSION ": bridge " << config.BridgeId << ", topics under "
            << PlainText(topics.Base()) << ", boards " << DeviceIdToText(config.VendorId) << ':'
            << DeviceIdToText(config.ProductId) << '\n'
            << std::flush;
        bridge->Start();

        while (!connections.Serve(bridge.get(), monitor.get(), env)) {
        }

        // The clean stop: every board and the bridge offline, then
        // disconnects that send no will.
        bridge->Shutdown();
        connections.Publish(topics.Status(), "offline", 1, true);
        connections.StopCleanly();
        err << "relaydesk-mqtt: stopped\n" << std::flush;
        connections.SetBridge(nullptr);
        bridge.reset();
        session.Stop();
        return kBridgeExitOk;
    } catch (const std::exception& error) {
        err << "relaydesk-mqtt: " << PlainText(error.what()) << '\n';
        return kBridgeExitFailed;
    }
}
