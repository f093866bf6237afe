// What the guest-kernel tests share: the bounds of their waits, the log's
// steps, a connection to a port on the guest's loopback, child processes
// read line by line (vboard, the broker, the MQTT bridge and its clients),
// vboard's boards over uhid and on a dummy USB host controller (vboard
// --usb), what vboard prints for an accepted frame, and the system's device
// monitor with the events it reported.
#pragma once

#include "DeviceMonitor.h"
#include "HexText.h"
#include "HidApi.h"
#include "RelaySequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr std::uint16_t kVendorId = kDefaultVendorId;
constexpr std::uint16_t kProductId = kDefaultProductId;
// The IDs of the boards that keep their states in a feature report.
constexpr std::uint16_t kFeatureVendorId = 0x16C0;
constexpr std::uint16_t kFeatureProductId = 0x05DF;
// Bounds of every wait. Each wait ends when what it waits for comes, so
// these are only guards against a hang: the guest may run without
// acceleration on a machine whose every core is busy. The driver's own
// limit (run-guest.sh) still ends a broken run.
constexpr auto kDeviceTimeout = 30s;
constexpr auto kLineTimeout = 30s;
// How long a board is watched for a frame that must not come.
constexpr auto kQuietTime = 300ms;

// The vboard program, from the command line.
inline std::string& VboardPath()
{
    static std::string path;
    return path;
}

// The relayctl program, from the command line.
inline std::string& RelayctlPath()
{
    static std::string path;
    return path;
}

// The folder of the MQTT programs (relaydesk-mqtt, mosquitto, mosquitto_pub,
// mosquitto_sub), from the command line.
inline std::string& MqttDir()
{
    static std::string path;
    return path;
}

// The MQTT program name (relaydesk-mqtt, mosquitto, ...) in MqttDir.
inline std::string Program(const std::string& name)
{
    return MqttDir() + "/" + name;
}

inline void Step(const std::string& text)
{
    std::printf("E2E step: %s\n", text.c_str());
    std::fflush(stdout);
}

inline std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// A TCP connection to port on the guest's loopback; -1 when nothing
// listens there.
inline int ConnectToLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One child process: started with its arguments, its standard output (and
// standard error, when asked) read line by line from a pipe, each line
// echoed to the log behind its label. Ended with SIGTERM when it goes out of
// scope, SIGKILL when it does not end by then.
class TGuestProcess {
public:
    TGuestProcess(std::string label, std::vector<std::string> args, bool withStderr = false)
        : FLabel(std::move(label))
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            if (withStderr)
                dup2(pipeFds[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        close(pipeFds[1]);
        FOutput = pipeFds[0];
        if (FPid < 0)
            ADD_FAILURE() << "fork: " << std::strerror(errno);
    }

    ~TGuestProcess()
    {
        if (FPid > 0 && !Stop(SIGTERM, 2s)) {
            kill(FPid, SIGKILL);
            int status = 0;
            waitpid(FPid, &status, 0);
        }
        if (FOutput >= 0)
            close(FOutput);
    }

    TGuestProcess(const TGuestProcess&) = delete;
    TGuestProcess& operator=(const TGuestProcess&) = delete;

    // The next line the process printed, waiting at most timeout for it;
    // none at the end of its output or when the time is up.
    std::optional<std::string> NextLine(TClock::duration timeout)
    {
        const auto deadline = TClock::now() + timeout;
        for (;;) {
            const auto end = FBuffer.find('\n');
            if (end != std::string::npos) {
                std::string line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 1);
                std::printf("[%s] %s\n", FLabel.c_str(), line.c_str());
                std::fflush(stdout);
                return line;
            }
            if (FOutput < 0)
                return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            pollfd watched{FOutput, POLLIN, 0};
            const int ready = poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t got = read(FOutput, chunk, sizeof chunk);
            if (got <= 0) {
                close(FOutput);
                FOutput = -1;
                continue;
            }
            FBuffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The next line for which accept is true; lines before it are skipped
    // (and logged). Empty when none comes in time.
    template <typename TAccept>
    std::string WaitForLine(TAccept accept, TClock::duration timeout = kLineTimeout)
    {
        const auto deadline = TClock::now() + timeout;
        while (TClock::now() < deadline) {
            const std::optional<std::string> line = NextLine(deadline - TClock::now());
            if (!line)
                break;
            if (accept(*line))
                return *line;
        }
        return {};
    }

    // The next line starting with prefix.
    std::string WaitFor(const std::string& prefix, TClock::duration timeout = kLineTimeout)
    {
        return WaitForLine(
            [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }, timeout);
    }

    // Logs what the process printed so far, without waiting: keeps the pipe
    // of a process whose lines are not asked for from filling up.
    void Drain()
    {
        while (NextLine(0ms))
            ;
    }

    // Sends signal and waits at most timeout for the end, reading the rest
    // of the output; the exit code (128 + N for signal N), none when the
    // process still runs.
    std::optional<int> Stop(int signal, TClock::duration timeout)
    {
        if (FPid <= 0)
            return std::nullopt;
        kill(FPid, signal);
        return Wait(timeout);
    }

    // Waits at most timeout for the process to end by itself.
    std::optional<int> Wait(TClock::duration timeout)
    {
        if (FPid <= 0)
            return FExitCode;
        const auto deadline = TClock::now() + timeout;
        while (NextLine(deadline - TClock::now()))
            ;
        int status = 0;
        for (;;) {
            const pid_t ended = waitpid(FPid, &status, WNOHANG);
            if (ended == FPid)
                break;
            if (ended < 0 || TClock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        FPid = -1;
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return FExitCode;
    }

private:
    std::string FLabel;
    pid_t FPid = -1;
    int FOutput = -1;
    std::string FBuffer;
    std::optional<int> FExitCode;
};

// A program run to its end: its exit code and the lines it printed on
// standard output (and standard error, when asked).
struct TRun {
    int ExitCode = -1;
    std::vector<std::string> Lines;
};

inline TRun Run(const std::string& label, std::vector<std::string> args, bool withStderr = true)
{
    TGuestProcess process(label, std::move(args), withStderr);
    TRun run;
    while (const std::optional<std::string> line = process.NextLine(kLineTimeout))
        run.Lines.push_back(*line);
    run.ExitCode = process.Wait(kLineTimeout).value_or(-1);
    return run;
}

// relayctl with args, run to its end (standard output and error together).
inline TRun Relayctl(std::vector<std::string> args)
{
    args.insert(args.begin(), RelayctlPath());
    return Run("relayctl", std::move(args));
}

// What a vboard made of the next frame it got: the text after "frame N: "
// (or "frame N (how): "), e.g. "A0 05 01 A6 00 00 00 00 (report ID 00
// dropped): relay 5 on"; "(no frame)" when none comes in time.
inline std::string NextFrame(TGuestProcess& vboard, TClock::duration timeout = kLineTimeout)
{
    const std::string line = vboard.WaitFor("frame ", timeout);
    const auto colon = line.find(": ");
    return colon == std::string::npos ? "(no frame)" : line.substr(colon + 2);
}

// One vboard process, with its serial number, read from its output.
class TVboard {
public:
    explicit TVboard(std::string serial, std::vector<std::string> extraArgs = {})
        : FSerial(std::move(serial))
        , FProcess("vboard " + FSerial, Arguments(FSerial, std::move(extraArgs)))
    {
    }

    const std::string& Serial() const { return FSerial; }

    std::optional<std::string> NextLine(TClock::duration timeout) { return FProcess.NextLine(timeout); }

    std::string WaitFor(const std::string& prefix, TClock::duration timeout = kLineTimeout)
    {
        return FProcess.WaitFor(prefix, timeout);
    }

    // What the board made of the next frame it got (e2e::NextFrame).
    std::string NextFrame(TClock::duration timeout = kLineTimeout)
    {
        return e2e::NextFrame(FProcess, timeout);
    }

private:
    static std::vector<std::string> Arguments(const std::string& serial, std::vector<std::string> extraArgs)
    {
        std::vector<std::string> args = {VboardPath(), "--serial", serial};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
    }

    std::string FSerial;
    TGuestProcess FProcess;
};

// The device path of the board with this serial number, once hidapi lists
// it; the hidraw node shows up a little after vboard has made the device.
inline std::string WaitForPath(const std::string& serial)
{
    const auto deadline = TClock::now() + kDeviceTimeout;
    do {
        for (const THidDeviceInfo& info : SystemHidApi().Enumerate(kVendorId, kProductId)) {
            if (Narrow(info.SerialNumber) == serial)
                return info.Path;
        }
        std::this_thread::sleep_for(20ms);
    } while (TClock::now() < deadline);
    ADD_FAILURE() << "no device with serial number " << serial << " within the time";
    return {};
}

// The device path of the first 16c0:05df board hidapi lists, once it lists
// one, with its product string in product when asked.
inline std::string WaitForFeatureBoard(std::wstring* product = nullptr)
{
    const auto deadline = TClock::now() + kDeviceTimeout;
    do {
        for (const THidDeviceInfo& info : SystemHidApi().Enumerate(kFeatureVendorId, kFeatureProductId)) {
            if (product)
                *product = info.Product;
            return info.Path;
        }
        std::this_thread::sleep_for(20ms);
    } while (TClock::now() < deadline);
    ADD_FAILURE() << "no 16c0:05df device within the time";
    return {};
}

// What vboard prints for a frame that TRelayBoard completed to the board's
// 8-byte output report (9 bytes with the report-ID byte).
inline std::string Accepted(int relay, bool on)
{
    const auto r = static_cast<unsigned>(relay);
    const unsigned state = on ? 1 : 0;
    char text[96];
    std::snprintf(text, sizeof text, "A0 %02X %02X %02X 00 00 00 00 (report ID 00 dropped): relay %u %s", r,
                  state, (0xA0 + r + state) & 0xFF, r, on ? "on" : "off");
    return text;
}

// One vboard --usb on a controller, read from its output.
class TUsbBoard {
public:
    TUsbBoard(const std::string& label, const std::string& udc, std::vector<std::string> extraArgs = {})
        : FProcess("vboard " + label, Arguments(udc, std::move(extraArgs)))
    {
        const std::string created = FProcess.WaitFor("event: created");
        const auto at = created.find(", port ");
        EXPECT_NE(at, std::string::npos) << "vboard --usb did not say its port: " << created;
        if (at != std::string::npos)
            FPort = created.substr(at + 7);
    }

    // The root-hub port the board is plugged into, "1-1".
    const std::string& Port() const { return FPort; }

    std::string WaitFor(const std::string& prefix, TClock::duration timeout = kLineTimeout)
    {
        return FProcess.WaitFor(prefix, timeout);
    }

    // What the board made of its next frame (e2e::NextFrame).
    std::string NextFrame(TClock::duration timeout = kLineTimeout)
    {
        return e2e::NextFrame(FProcess, timeout);
    }

    // The frame's line whole, "frame 2 (output): FF 02 ...: relay 2 on".
    std::string NextFrameLine(TClock::duration timeout = kLineTimeout)
    {
        return FProcess.WaitFor("frame ", timeout);
    }

private:
    // An empty udc leaves the choice to vboard.
    static std::vector<std::string> Arguments(const std::string& udc, std::vector<std::string> extraArgs)
    {
        std::vector<std::string> args = {VboardPath(), "--usb"};
        if (!udc.empty())
            args.insert(args.end(), {"--udc", udc});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
    }

    TGuestProcess FProcess;
    std::string FPort;
};

// What vboard --usb prints for a 5131:2007 frame as it comes on the wire:
// 8 bytes, no report ID.
inline std::string OnTheWire(int relay, bool on)
{
    const std::string accepted = Accepted(relay, on);
    const std::string dropped = " (report ID 00 dropped)";
    return accepted.substr(0, accepted.find(dropped))
           + accepted.substr(accepted.find(dropped) + dropped.size());
}

// The system's device monitor, made before the boards of a case, with the
// events it reported and nobody has waited for yet.
class TWatchedDevices {
public:
    TWatchedDevices()
        : FMonitor(MakeSystemDeviceMonitor(FError))
    {
    }
    bool Ok() const { return FMonitor != nullptr; }
    const std::string& Error() const { return FError; }

    // The next event of kind for path (any path when empty), waiting at
    // most timeout; events before it are skipped. None when nothing comes
    // in time.
    std::optional<TDeviceEvent> WaitFor(TDeviceEvent::TKind kind, const std::string& path,
                                        TClock::duration timeout = kDeviceTimeout);

private:
    std::string FError;
    std::unique_ptr<TDeviceMonitor> FMonitor;
    std::vector<TDeviceEvent> FPending;
};

inline std::optional<TDeviceEvent> TWatchedDevices::WaitFor(TDeviceEvent::TKind kind, const std::string& path,
                                                            TClock::duration timeout)
{
    TDeviceMonitor& monitor = *FMonitor;
    std::vector<TDeviceEvent>& pending = FPending;
    const auto deadline = TClock::now() + timeout;
    for (;;) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->Kind == kind && (path.empty() || it->Device.Path == path)) {
                TDeviceEvent event = *it;
                pending.erase(pending.begin(), it + 1);
                return event;
            }
        }
        pending.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd watched{monitor.Fd(), POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return std::nullopt;
        for (TDeviceEvent& event : monitor.ReadEvents()) {
            Step(std::string("monitor: ") + (event.Kind == TDeviceEvent::TKind::Added ? "added " : "removed ")
                 + event.Device.Path + " " + DeviceIdToText(event.Device.VendorId) + ":"
                 + DeviceIdToText(event.Device.ProductId) + " serial '" + event.Device.Serial + "' port '"
                 + event.Device.Location.Port + "' uniq '" + event.Device.Location.Uniq + "'");
            pending.push_back(std::move(event));
        }
    }
}

// The main of a driver run as DRIVER [gtest options] VBOARD MQTT-DIR RELAYCTL
// [MORE...] (run-guest.sh's drivers; run-usb-guest.sh's with the arguments
// moreNames names, handed to takeMore): takes the paths, then runs the tests
// with stdout line-buffered, so the serial console shows each step as it
// comes.
inline int RunDriver(int argc, char** argv, const std::vector<std::string>& moreNames = {},
                     const std::function<void(char** more)>& takeMore = {})
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4 + static_cast<int>(moreNames.size())) {
        std::string usage = "VBOARD MQTT-DIR RELAYCTL";
        for (const std::string& name : moreNames)
            usage += " " + name;
        std::fprintf(stderr, "usage: %s [gtest options] %s\n", argv[0], usage.c_str());
        return 2;
    }
    VboardPath() = argv[1];
    MqttDir() = argv[2];
    RelayctlPath() = argv[3];
    if (takeMore)
        takeMore(argv + 4);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return RUN_ALL_TESTS();
}

} // namespace e2e
