#include "Daemon.h"

#include "AsciiCase.h"
#include "Bridge.h"
#include "BrokerUrl.h"
#include "BuildInfo.h"
#include "HexText.h"
#include "HidSession.h"
#include "LinkRouting.h"
#include "MqttClient.h"
#include "PlainText.h"
#include "PollLoop.h"
#include "WebModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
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

// The broker connections of one daemon: the bridge's own and one per board
// that has been present. The bridge publishes through their routing
// (Sink()): commands, states and everything else on the bridge's
// connection, a board's availability on the board's. The loop is not
// theirs: Watch puts their sockets and deadlines into a pass, Tick does
// their timed work after it.
//
// The boards' connections are idle but for a keep-alive now and then: their
// sockets sit in an epoll set, which the loop's poll() watches as one
// descriptor, so that a pass costs the same with 64 boards as with one (a
// poll() over 65 sockets costs a quarter of a core at 20 000 commands a
// second). A board's connection is looked at when its socket is ready, when
// the bridge publishes on it, and at its own deadlines. The keep-alives of
// all connections are relaxed deadlines of the loop, and every connection
// whose keep-alive is due is served in the pass that meets the first: the
// idle connections fall into step (TKeepAlive) and wake the daemon once an
// interval.
class TConnections final {
public:
    TConnections(const TBridgeConfig& config, const std::string& password, const TBridgeTopics& topics,
                 std::ostream& log, TMqttClient::TEvents events)
        : FConfig(config)
        , FPassword(password)
        , FLog(log)
        , FMain(config, password, {config.ClientId, true, topics.Status(), kPayloadOffline, nullptr, {}}, log,
                std::move(events))
        , FRouting(FMain, {[this](const std::string& board, const std::string& willTopic,
                                  const std::string& willPayload) -> TMqttLink& {
                               return OpenLink(board, willTopic, willPayload);
                           },
                           [this](const std::string& board) { Sync(FLinks.at(board)); }})
        , FEpoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (FEpoll < 0)
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    }
    ~TConnections()
    {
        FLinks.clear();
        ::close(FEpoll);
    }
    TConnections(const TConnections&) = delete;
    TConnections& operator=(const TConnections&) = delete;

    TMqttSink& Sink() { return FRouting; }
    void SetBridge(TBridge* bridge) { FBridge = bridge; }

    // The sockets and deadlines of every connection, for the next pass.
    void Watch(TPollLoop& loop)
    {
        const int fd = FMain.Fd();
        loop.Watch(fd, static_cast<short>(POLLIN | (FMain.WantsWrite() ? POLLOUT : 0)),
                   [this, fd](short got) {
                       if ((got & (POLLIN | POLLHUP | POLLERR)) != 0)
                           FMain.Readable();
                       if ((got & POLLOUT) != 0 && FMain.Fd() == fd)
                           FMain.Writable();
                   });
        if (!FLinks.empty())
            loop.Watch(FEpoll, POLLIN, [this](short got) {
                if ((got & POLLIN) != 0)
                    ServeReadyLinks();
            });
        loop.Due(FMain.NextDeadline());
        loop.Due(FLinksDue);
        if (const TKeepAlive* keepAlive = FMain.KeepAlive())
            loop.Due(keepAlive->Latest());
        loop.Due(FLinksKeepAliveLatest);
    }

    // After a pass: what is due now, and what the pass queued goes out.
    void Tick()
    {
        const TClock::time_point now = TClock::now();
        if (now >= FLinksDue || now >= FLinksKeepAlive) {
            FLinksDue = TClock::time_point::max();
            FLinksKeepAlive = TClock::time_point::max();
            FLinksKeepAliveLatest = TClock::time_point::max();
            for (auto& [board, link] : FLinks) {
                link.Client->Tick();
                Flush(link);
            }
        }
        FMain.Tick();
        if (FMain.WantsWrite())
            FMain.Writable();
    }

    // From here on a board that goes keeps its connection, up, for the
    // clean stop (Disconnect ends it).
    void BeginStop() { FRouting.BeginStop(); }

    TMqttClient& Main() { return FMain; }

    // The connections that are not up (now or any more) make no attempt,
    // which could come up and publish online again.
    void StopThoseNotUp()
    {
        if (!FMain.IsConnected())
            FMain.Stop();
        for (auto& [board, link] : FLinks) {
            if (!link.Client->IsConnected()) {
                link.Client->Stop();
                Sync(link);
            }
        }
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

    // A clean disconnect of every connection: the broker sends no will.
    void Disconnect()
    {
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

    TMqttLink& OpenLink(const std::string& board, const std::string& willTopic,
                        const std::string& willPayload)
    {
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
        return *link.Client;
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
        if (const TKeepAlive* keepAlive = link.Client->KeepAlive()) {
            FLinksKeepAlive = std::min(FLinksKeepAlive, keepAlive->Due());
            FLinksKeepAliveLatest = std::min(FLinksKeepAliveLatest, keepAlive->Latest());
        }
    }

    const TBridgeConfig& FConfig;
    const std::string& FPassword;
    std::ostream& FLog;
    TMqttClient FMain;
    TLinkRouting FRouting;
    // By board; a node stays where it is, so the epoll set points at it.
    std::map<std::string, TLink> FLinks;
    int FEpoll;
    // The earliest deadline of the boards' connections, and the earliest
    // keep-alive due and the earliest to be done at the latest: a pass that
    // comes after one is due does every one due (TKeepAlive).
    TClock::time_point FLinksDue = TClock::time_point::max();
    TClock::time_point FLinksKeepAlive = TClock::time_point::max();
    TClock::time_point FLinksKeepAliveLatest = TClock::time_point::max();
    TBridge* FBridge = nullptr;
};

// The sink of a daemon with no broker (the web face alone).
class TNoBroker final : public TMqttSink {
public:
    void Publish(const std::string&, const std::string&, int, bool) override {}
    void Subscribe(const std::string&, int, bool) override {}
    void OpenBoardLink(const std::string&, const std::string&, const std::string&) override {}
    bool CloseBoardLink(const std::string&, const std::string&, const std::string&) override { return false; }
    void PublishAvailability(const std::string&, const std::string&, const std::string&, bool) override {}
};

// The bridge's actions as the web face names them, and back: each a
// switch, so that an action added to one enum is not taken for another.
TWebAction WebAction(TBridgeAction action)
{
    switch (action) {
    case TBridgeAction::On:
        return TWebAction::On;
    case TBridgeAction::Off:
        return TWebAction::Off;
    case TBridgeAction::Toggle:
        return TWebAction::Toggle;
    case TBridgeAction::Pulse:
        return TWebAction::Pulse;
    }
    return TWebAction::On;
}

TBridgeAction BridgeAction(TWebAction action)
{
    switch (action) {
    case TWebAction::On:
        return TBridgeAction::On;
    case TWebAction::Off:
        return TBridgeAction::Off;
    case TWebAction::Toggle:
        return TBridgeAction::Toggle;
    case TWebAction::Pulse:
        return TBridgeAction::Pulse;
    }
    return TBridgeAction::On;
}

// The bridge's boards and commands for the web face.
class TBridgeBoards final : public TBoardFace {
public:
    explicit TBridgeBoards(TBridge& bridge)
        : FBridge(bridge)
    {
    }

    std::vector<TWebBoard> Boards() const override
    {
        std::vector<TWebBoard> boards;
        for (const TBridge::TBoardView& view : FBridge.Boards()) {
            TWebBoard board{view.Id,
                            view.Kind,
                            view.Serial,
                            view.Port,
                            view.RelayCount,
                            view.Present,
                            view.Present && view.Open,
                            {}};
            board.States.assign(view.States.begin(), view.States.begin() + view.RelayCount);
            boards.push_back(std::move(board));
        }
        return boards;
    }

    TWebOutcome Command(const std::string& board, int relay, TWebAction action, long pulseMs) override
    {
        const TBridgeOutcome outcome = FBridge.Command(board, relay, BridgeAction(action), pulseMs);
        using TKind = TBridgeOutcome::TKind;
        const int status = outcome.Kind == TKind::Done           ? 200
                           : outcome.Kind == TKind::NoBoard      ? 404
                           : outcome.Kind == TKind::NoRelay      ? 400
                           : outcome.Kind == TKind::Away         ? 503
                           : outcome.Kind == TKind::StateUnknown ? 409
                                                                 : 502;
        return {status, outcome.Error};
    }

private:
    TBridge& FBridge;
};

std::string ReadSecretFile(const std::string& path, const std::string& origin)
{
    std::string error;
    const std::optional<std::string> bytes = ReadFileBytes(path, error);
    if (!bytes)
        throw EConfigError(origin + ": cannot read " + PlainText(path) + ": " + PlainText(error));
    return *bytes;
}

// The web face's settings from its configuration: the bytes of its password
// file and TLS files, the names it answers to.
TWebFaceSettings WebSettings(const THttpConfig& http, const TConfigSources& sources)
{
    TWebFaceSettings settings;
    settings.Server.Address = http.Address;
    settings.Server.Port = http.Port;
    if (!http.CertFile.empty()) {
        settings.Server.CertPem = ReadSecretFile(http.CertFile, http.CertFileOrigin);
        settings.Server.KeyPem = ReadSecretFile(http.KeyFile, http.KeyFileOrigin);
    }
    if (!http.PasswordFile.empty()) {
        settings.HasUsers = true;
        settings.UsersPath = PlainText(http.PasswordFile);
        settings.UsersText = ReadSecretFile(http.PasswordFile, http.PasswordFileOrigin);
    }
    settings.Names = http.Names;
    if (!sources.HostName.empty()) {
        const std::string name = AsciiLower(sources.HostName);
        settings.Names.push_back(name);
        settings.Names.push_back(name.substr(0, name.find('.')));
    }
    return settings;
}

// The web face's module, loaded once when the web face is on and never
// unloaded: path, or the installed one beside the executable (its folder
// relative to the program's, RELAYDESK_WEB_MODULE). Null, with the reason
// in error, when it cannot be had.
const TWebModuleApi* LoadWebModule(std::string path, std::string& error)
{
    if (path.empty()) {
        std::error_code failure;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
        if (failure) {
            error = "cannot find the web module: /proc/self/exe: " + failure.message();
            return nullptr;
        }
        path = (self.parent_path() / RELAYDESK_WEB_MODULE).lexically_normal().string();
    }
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = "cannot load the web module " + path + ": " + ::dlerror();
        return nullptr;
    }
    // dlsym gives an object pointer for a function; POSIX guarantees the
    // conversion.
    const auto entry = reinterpret_cast<TWebModuleEntry>(::dlsym(handle, RELAYDESK_WEB_ENTRY));
    const TWebModuleApi* api = entry ? entry(RELAYDESK_WEB_ABI_VERSION) : nullptr;
    if (!api)
        error = "the web module " + path + " belongs to another version of relaydesk-mqtt";
    return api;
}

// One pass of the daemon's loop: waits for the brokers' sockets, the
// monitor, the stop descriptor and the extra one until the earliest
// deadline (the bridge's, the connections', until), then serves what is
// ready. True when the stop descriptor is readable.
bool ServePass(TPollLoop& loop, TConnections* connections, TBridge* bridge, TDeviceMonitor* monitor,
               const TDaemonEnvironment& env, TWebFaceLink* web = nullptr,
               TClock::time_point until = TClock::time_point::max())
{
    loop.WatchStop(env.StopFd);
    if (connections)
        connections->Watch(loop);
    if (web) {
        loop.Watch(web->Fd(), POLLIN, [web](short) { web->Run(); });
        if (const std::optional<TClock::time_point> due = web->NextDeadline())
            loop.Due(*due);
    }
    if (bridge && monitor)
        loop.Watch(monitor->Fd(), POLLIN, [bridge, monitor](short got) {
            if ((got & POLLIN) != 0) {
                for (const TDeviceEvent& event : monitor->ReadEvents())
                    bridge->DeviceEvent(event);
            }
        });
    if (env.ExtraReadable)
        loop.Watch(env.ExtraFd, POLLIN, [&env](short got) {
            if ((got & (POLLIN | POLLHUP)) != 0)
                env.ExtraReadable();
        });
    if (bridge) {
        if (const std::optional<TClock::time_point> due = bridge->NextDeadline())
            loop.Due(*due);
    }
    loop.Due(until);
    if (loop.Pass())
        return true;
    if (bridge)
        bridge->RunDue();
    if (connections)
        connections->Tick();
    if (web) {
        // Timed work of the server (timeouts, keep-alives) when its
        // descriptor was quiet, and the changes of this pass to its event
        // streams.
        if (const std::optional<TClock::time_point> due = web->NextDeadline(); due && *due <= TClock::now())
            web->Run();
        web->Sync();
    }
    return false;
}

// A clean stop, after the bridge published every board's offline: once the
// broker has taken those, the bridge's own offline (so that nobody sees the
// bridge offline and a board still online), then, once that is taken too, a
// disconnect of every connection, so that the broker sends no will. The
// connections that are not up try no more; the whole is given up on after a
// while.
void StopCleanly(TPollLoop& loop, TConnections& connections, const std::string& statusTopic)
{
    const TClock::time_point end = TClock::now() + kOfflineWait;
    // Serves the connections until what was published on the boards' (and,
    // with main, on the bridge's too) is acknowledged, or until end.
    const auto serveUntil = [&](bool main) {
        for (;;) {
            connections.StopThoseNotUp();
            if (TClock::now() >= end || connections.AllAcknowledged(main))
                return;
            TDaemonEnvironment quiet;
            ServePass(loop, &connections, nullptr, nullptr, quiet, nullptr, end);
        }
    };
    serveUntil(false);
    connections.Main().Publish(statusTopic, kPayloadOffline, 1, true);
    serveUntil(true);
    connections.Disconnect();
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
    TWebFaceSettings webSettings;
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
        CheckBridgeFiles(config, err);
        if (!config.Http.Listen.empty())
            webSettings = WebSettings(config.Http, env.Sources);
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
        TNoBroker noBroker;
        std::unique_ptr<TConnections> connections;
        if (config.Mqtt)
            connections = std::make_unique<TConnections>(config, password, topics, err, events);
        bridge =
            std::make_unique<TBridge>(config, session, connections ? connections->Sink() : noBroker, err);
        if (connections)
            connections->SetBridge(bridge.get());
        std::unique_ptr<TWebFaceLink> web;
        TBridgeBoards webBoards(*bridge);
        if (!config.Http.Listen.empty()) {
            std::string error;
            const TWebModuleApi* module = LoadWebModule(env.WebModule, error);
            if (!module)
                throw std::runtime_error(error);
            TWebFaceMade made = module->Make(webSettings, webBoards, err);
            if (made.BadSettings) {
                err << "relaydesk-mqtt: " << PlainText(config.Http.PasswordFileOrigin) << ": "
                    << PlainText(made.Error) << '\n';
                return kBridgeExitUsage;
            }
            if (!made.Face)
                throw std::runtime_error(made.Error);
            web = std::move(made.Face);
            bridge->SetCommandObserver([&web](const TBridgeCommandReport& report) {
                if (web)
                    web->CommandDone({report.Board, report.Relay, WebAction(report.Action), report.Error});
            });
        }
        if (config.Mqtt)
            err << "relaydesk-mqtt " RELAYDESK_VERSION ": bridge " << config.BridgeId << ", topics under "
                << PlainText(topics.Base()) << ", boards " << ServedIdsText(config) << '\n';
        else
            err << "relaydesk-mqtt " RELAYDESK_VERSION ": no broker, boards " << ServedIdsText(config)
                << '\n';
        if (web) {
            const bool v6 = config.Http.Address.find(':') != std::string::npos;
            err << "relaydesk-mqtt: http: listening on "
                << (webSettings.Server.CertPem.empty() ? "http://" : "https://") << (v6 ? "[" : "")
                << config.Http.Address << (v6 ? "]" : "") << ':' << web->Port()
                << (webSettings.HasUsers ? ", with a password" : "") << '\n';
        }
        err << std::flush;
        bridge->Start();
        if (web)
            web->Sync();

        TPollLoop loop;
        // A refusal (a configured Tasmota topic another device serves) ends
        // the run as a bad configuration does: nothing was sent on it.
        while (!ServePass(loop, connections.get(), bridge.get(), monitor.get(), env, web.get())
               && bridge->Refusal().empty()) {
        }
        const std::string refusal = bridge->Refusal();
        if (!refusal.empty())
            err << "relaydesk-mqtt: " << PlainText(refusal) << '\n' << std::flush;

        // The clean stop: every board and the bridge offline, then
        // disconnects that send no will.
        web.reset();
        if (connections) {
            connections->BeginStop();
            bridge->Shutdown();
            StopCleanly(loop, *connections, topics.Status());
        }
        err << "relaydesk-mqtt: stopped\n" << std::flush;
        if (connections)
            connections->SetBridge(nullptr);
        bridge.reset();
        session.Stop();
        return refusal.empty() ? kBridgeExitOk : kBridgeExitUsage;
    } catch (const std::exception& error) {
        err << "relaydesk-mqtt: " << PlainText(error.what()) << '\n';
        return kBridgeExitFailed;
    }
}
