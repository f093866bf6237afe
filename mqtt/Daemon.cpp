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
#include <sys/epoll.h>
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
// that has been present, all served from the one poll() loop. The bridge
// publishes through it: commands, states and everything else on the
// bridge's connection, a board's availability on the board's.
//
// The boards' connections are idle but for a keep-alive now and then: their
// sockets sit in an epoll set, which the loop's poll() watches as one
// descriptor, so that a pass costs the same with 64 boards as with one (a
// poll() over 65 sockets costs a quarter of a core at 20 000 commands a
// second). A board's connection is looked at when its socket is ready, when
// the bridge publishes on it, and at its own deadlines.
class TConnections final : public TMqttSink {
public:
    TConnections(const TBridgeConfig& config, const std::string& password, const TBridgeTopics& topics,
                 std::ostream& log, TMqttClient::TEvents events)
        : FConfig(config)
        , FPassword(password)
        , FLog(log)
        , FMain(config, password, {config.ClientId, true, topics.Status(), "offline", nullptr, {}}, log,
                std::move(events))
        , FEpoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (FEpoll < 0)
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    }
    ~TConnections() override
    {
        FLinks.clear();
        ::close(FEpoll);
    }
    TConnections(const TConnections&) = delete;
    TConnections& operator=(const TConnections&) = delete;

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
            it->second.Client->Resume();
            Sync(it->second);
            return;
        }
        TMqttClient::TEvents events;
        events.Connected = [this, board] {
            if (FBridge)
                FBridge->BoardLinkUp(board);
        };
        TMqttClient::TOptions options{
            BoardClientId(FConfig.ClientId, board), false, willTopic, willPayload, &FMain, "board " + board};
        TLink& link = FLinks[board];
        link.Client =
            std::make_unique<TMqttClient>(FConfig, FPassword, std::move(options), FLog, std::move(events));
        Sync(link);
    }

    bool CloseBoardLink(const std::string& board, const std::string& topic,
                        const std::string& payload) override
    {
        const auto it = FLinks.find(board);
        if (it == FLinks.end())
            return false;
        TMqttClient& client = *it->second.Client;
        const bool up = client.IsConnected();
        if (up) {
            FMain.Forget(topic);
            client.Publish(topic, payload, 1, true);
            if (FStopping) {
                Sync(it->second);
                return true;
            }
        }
        // Not up: the broker holds no online from this connection, or it
        // sends the connection's will once it finds it gone.
        client.Stop();
        Sync(it->second);
        return up;
    }

    void PublishAvailability(const std::string& board, const std::string& topic, const std::string& payload,
                             bool online) override
    {
        const auto it = FLinks.find(board);
        if (it != FLinks.end() && it->second.Client->IsConnected()) {
            // An offline the bridge's connection holds back would come after.
            FMain.Forget(topic);
            it->second.Client->Publish(topic, payload, 1, true);
            Sync(it->second);
        } else if ((it == FLinks.end() || it->second.Client->IsStopped()) && !online) {
            FMain.Publish(topic, payload, 1, true);
        }
    }

    // One pass of the loop: waits for the brokers' sockets, the monitor, the
    // stop descriptor and the extra one until the earliest deadline, then
    // serves what is ready. True when the stop descriptor is readable.
    bool Serve(TBridge* bridge, TDeviceMonitor* monitor, const TDaemonEnvironment& env)
    {
        TClock::time_point deadline = std::min(FMain.NextDeadline(), FLinksDue);
        if (bridge) {
            if (const std::optional<TClock::time_point> due = bridge->NextDeadline())
                deadline = std::min(deadline, *due);
        }
        pollfd fds[5];
        nfds_t count = 0;
        const auto watch = [&fds, &count](int fd, short events) -> int {
            if (fd < 0)
                return -1;
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int stopAt = watch(env.StopFd, POLLIN);
        const int socketAt =
            watch(FMain.Fd(), static_cast<short>(POLLIN | (FMain.WantsWrite() ? POLLOUT : 0)));
        const int linksAt = watch(FLinks.empty() ? -1 : FEpoll, POLLIN);
        const int monitorAt = watch(monitor ? monitor->Fd() : -1, POLLIN);
        const int extraAt = watch(env.ExtraFd, POLLIN);
        const int ready = ::poll(fds, count, Milliseconds(deadline));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        const auto has = [&fds, ready](int at, short events) {
            return ready > 0 && at >= 0 && (fds[at].revents & events) != 0;
        };
        if (has(stopAt, POLLIN | POLLHUP | POLLERR))
            return true;
        if (has(socketAt, POLLIN | POLLHUP | POLLERR))
            FMain.Readable();
        if (has(socketAt, POLLOUT) && FMain.Fd() == fds[socketAt].fd)
            FMain.Writable();
        if (has(linksAt, POLLIN))
            ServeReadyLinks();
        if (bridge && has(monitorAt, POLLIN)) {
            for (const TDeviceEvent& event : monitor->ReadEvents())
                bridge->DeviceEvent(event);
        }
        if (has(extraAt, POLLIN | POLLHUP) && env.ExtraReadable)
            env.ExtraReadable();
        if (bridge)
            bridge->RunDue();
        if (TClock::now() >= FLinksDue) {
            FLinksDue = TClock::time_point::max();
            for (auto& [board, link] : FLinks) {
                link.Client->Tick();
                Flush(link);
            }
        }
        FMain.Tick();
        // What the work above queued goes out in this pass.
        if (FMain.WantsWrite())
            FMain.Writable();
        return false;
    }

    // From here on a board that goes keeps its connection, up, for the
    // clean stop (StopCleanly ends it).
    void BeginStop() { FStopping = true; }

    // A clean stop, after the bridge published every board's offline: once
    // the broker has taken those, the bridge's own offline (so that nobody
    // sees the bridge offline and a board still online), then, once that is
    // taken too, a disconnect of every connection, so that the broker sends
    // no will. The connections that are not up try no more; the whole is
    // given up on after a while.
    void StopCleanly(const std::string& statusTopic)
    {
        const TClock::time_point end = TClock::now() + kOfflineWait;
        ServeUntil(end, false);
        FMain.Publish(statusTopic, "offline", 1, true);
        ServeUntil(end, true);
        for (auto& [board, link] : FLinks)
            link.Client->Disconnect();
        FMain.Disconnect();
    }

private:
    struct TLink {
        std::unique_ptr<TMqttClient> Client;
        // The socket in the epoll set (-1: none), of which of the client's
        // sockets, and whether it is watched for writing too.
        int Fd = -1;
        std::uint64_t Generation = 0;
        bool Out = false;
    };

    // Serves the connections until what was published on the boards' (and,
    // with main, on the bridge's too) is acknowledged, or until end.
    void ServeUntil(TClock::time_point end, bool main)
    {
        for (;;) {
            // Not up (now or any more): no attempt, which could come up and
            // publish online again.
            if (!FMain.IsConnected())
                FMain.Stop();
            for (auto& [board, link] : FLinks) {
                if (!link.Client->IsConnected()) {
                    link.Client->Stop();
                    Sync(link);
                }
            }
            if (TClock::now() >= end || AllAcknowledged(main))
                return;
            TDaemonEnvironment quiet;
            Serve(nullptr, nullptr, quiet);
        }
    }

    void ServeReadyLinks()
    {
        epoll_event events[64];
        const int ready = ::epoll_wait(FEpoll, events, 64, 0);
        for (int i = 0; i < ready; ++i) {
            TLink& link = *static_cast<TLink*>(events[i].data.ptr);
            const std::uint32_t got = events[i].events;
            if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                link.Client->Readable();
            if ((got & EPOLLOUT) != 0 && link.Client->Fd() == link.Fd)
                link.Client->Writable();
            link.Client->Tick();
            Flush(link);
        }
    }

    void Flush(TLink& link)
    {
        if (link.Client->WantsWrite())
            link.Client->Writable();
        Sync(link);
    }

    // The epoll set as the client's socket is now; called after everything
    // done to a board's connection, before any other opens a socket, so a
    // number closed here is not yet another's.
    void Sync(TLink& link)
    {
        const int fd = link.Client->Fd();
        const bool out = fd >= 0 && link.Client->WantsWrite();
        const std::uint32_t events = EPOLLIN | (out ? EPOLLOUT : 0u);
        if (fd != link.Fd || link.Client->Generation() != link.Generation) {
            // A closed socket has left the set by itself already.
            if (link.Fd >= 0)
                ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, link.Fd, nullptr);
            link.Fd = -1;
            link.Generation = link.Client->Generation();
            epoll_event event{};
            event.events = events;
            event.data.ptr = &link;
            if (fd >= 0 && ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
                throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
            link.Fd = fd;
            link.Out = out;
        } else if (fd >= 0 && out != link.Out) {
            epoll_event event{};
            event.events = events;
            event.data.ptr = &link;
            if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, fd, &event) != 0)
                throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
            link.Out = out;
        }
        FLinksDue = std::min(FLinksDue, link.Client->NextDeadline());
    }

    // Every board's connection that is up (and with main the bridge's) has
    // had what was published on it acknowledged, and every one closing is
    // closed.
    bool AllAcknowledged(bool main) const
    {
        const auto done = [](const TMqttClient& client) {
            return client.IsConnected() ? client.AllAcknowledged() : !client.IsStopped() || client.Fd() < 0;
        };
        return (!main || done(FMain)) && std::all_of(FLinks.begin(), FLinks.end(), [&done](const auto& link) {
                   return done(*link.second.Client);
               });
    }

    const TBridgeConfig& FConfig;
    const std::string& FPassword;
    std::ostream& FLog;
    TMqttClient FMain;
    // By board; a node stays where it is, so the epoll set points at it.
    std::map<std::string, TLink> FLinks;
    int FEpoll;
    // The earliest deadline of the boards' connections.
    TClock::time_point FLinksDue = TClock::time_point::max();
    TBridge* FBridge = nullptr;
    bool FStopping = false;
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
            << PlainText(topics.Base()) << ", boards " << ServedIdsText(config) << '\n'
            << std::flush;
        bridge->Start();

        while (!connections.Serve(bridge.get(), monitor.get(), env)) {
        }

        // The clean stop: every board and the bridge offline, then
        // disconnects that send no will.
        connections.BeginStop();
        bridge->Shutdown();
        connections.StopCleanly(topics.Status());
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
