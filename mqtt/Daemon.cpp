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

// One pass of the loop: waits for the broker's socket, the monitor, the stop
// descriptor and the extra one until the earliest deadline, then serves
// what is ready. True when the stop descriptor is readable.
bool Serve(TMqttClient& client, TBridge* bridge, TDeviceMonitor* monitor, const TDaemonEnvironment& env)
{
    TClock::time_point deadline = client.NextDeadline();
    if (bridge) {
        if (const std::optional<TClock::time_point> due = bridge->NextDeadline())
            deadline = std::min(deadline, *due);
    }
    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&fds, &count](int fd, short events) -> int {
        if (fd < 0)
            return -1;
        fds[count] = {fd, events, 0};
        return static_cast<int>(count++);
    };
    const int stopAt = watch(env.StopFd, POLLIN);
    const int socketAt = watch(client.Fd(), static_cast<short>(POLLIN | (client.WantsWrite() ? POLLOUT : 0)));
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
        client.Readable();
    if (has(socketAt, POLLOUT) && client.Fd() == fds[socketAt].fd)
        client.Writable();
    if (bridge && has(monitorAt, POLLIN)) {
        for (const TDeviceEvent& event : monitor->ReadEvents())
            bridge->DeviceEvent(event);
    }
    if (has(extraAt, POLLIN | POLLHUP) && env.ExtraReadable)
        env.ExtraReadable();
    if (bridge)
        bridge->RunDue();
    client.Tick();
    // What the work above queued goes out in this pass.
    if (client.WantsWrite())
        client.Writable();
    return false;
}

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
        TMqttClient client(config, password, topics.Status(), err, events);
        bridge = std::make_unique<TBridge>(config, session, client, err);
        err << "relaydesk-mqtt " RELAYDESK_VERSION ": bridge " << config.BridgeId << ", topics under "
            << PlainText(topics.Base()) << ", boards " << DeviceIdToText(config.VendorId) << ':'
            << DeviceIdToText(config.ProductId) << '\n'
            << std::flush;
        bridge->Start();

        while (!Serve(client, bridge.get(), monitor.get(), env)) {
        }

        // The clean stop: every board and the bridge offline, acknowledged
        // (or given up on after a while), then a disconnect that sends no
        // will.
        if (client.IsConnected()) {
            bridge->Shutdown();
            client.Publish(topics.Status(), "offline", 1, true);
            const TClock::time_point end = TClock::now() + kOfflineWait;
            while (client.IsConnected() && !client.AllAcknowledged() && TClock::now() < end) {
                TDaemonEnvironment quiet;
                Serve(client, nullptr, nullptr, quiet);
            }
            client.Disconnect();
        }
        err << "relaydesk-mqtt: stopped\n" << std::flush;
        bridge.reset();
        session.Stop();
        return kBridgeExitOk;
    } catch (const std::exception& error) {
        err << "relaydesk-mqtt: " << PlainText(error.what()) << '\n';
        return kBridgeExitFailed;
    }
}
