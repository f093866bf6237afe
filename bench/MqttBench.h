#pragma once

// What the MQTT benchmarks share: a free loopback port, a mosquitto started
// on it, relaydesk-mqtt's real loop in a child process on boards that write
// nowhere, and a process's memory, CPU time and broker connections from
// /proc.

#include "Daemon.h"
#include "HidApi.h"

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A port the kernel gives out now, and that a broker then takes: a port
    // of 0 from a failed bind would send the bench to the wrong place.
    const bool given = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                       && ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int error = errno;
    if (s >= 0)
        ::close(s);
    if (!given) {
        std::fprintf(stderr, "no free port on loopback: %s\n", std::strerror(error));
        std::exit(2);
    }
    return ntohs(address.sin_port);
}

// mosquitto on loopback with no limit on the messages it queues for a
// client, so that what a subscriber receives is what was published. noDelay:
// the broker sends each packet at once (set_tcp_nodelay); by default it
// lets the kernel hold a small packet back while an earlier one waits for
// its TCP acknowledgement, which the receiver may delay by up to 40 ms.
inline pid_t StartBroker(const std::string& conf, int port, bool noDelay)
{
    std::ofstream(conf) << "user " << ::getpwuid(::getuid())->pw_name << "\nlistener " << port
                        << " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
                        << "log_type error\n"
                        << (noDelay ? "set_tcp_nodelay true\n" : "");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

// Boards that take every report and write it nowhere: /dev/hidraw0.. with
// the serial numbers B0..; each report written is handed to onWrite (if
// set), which runs on the bridge's loop.
class TBenchBoards final : public THidApi {
public:
    explicit TBenchBoards(int boards, std::function<void()> onWrite = {})
        : FBoards(boards)
        , FOnWrite(std::move(onWrite))
    {
    }
    int Init() override { return 0; }
    int Exit() override { return 0; }
    std::vector<THidDeviceInfo> Enumerate(std::uint16_t, std::uint16_t) override
    {
        std::vector<THidDeviceInfo> devices;
        for (int i = 0; i < FBoards; ++i) {
            THidDeviceInfo info;
            info.Path = "/dev/hidraw" + std::to_string(i);
            info.VendorId = 0x5131;
            info.ProductId = 0x2007;
            info.SerialNumber = L"B" + std::to_wstring(i);
            devices.push_back(info);
        }
        return devices;
    }
    THidHandle Open(std::uint16_t, std::uint16_t, const std::wstring*) override { return nullptr; }
    // Any handle that is not null (the board's number + 1): the boards are
    // never read.
    THidHandle OpenPath(const std::string& path) override
    {
        return reinterpret_cast<THidHandle>( // NOLINT(performance-no-int-to-ptr): a token, never dereferenced
            static_cast<std::uintptr_t>(std::stoi(path.substr(11)) + 1));
    }
    int Write(THidHandle, const std::uint8_t*, std::size_t length) override
    {
        if (FOnWrite)
            FOnWrite();
        return static_cast<int>(length);
    }
    void Close(THidHandle) override {}
    THidError LastError(THidHandle) override { return {}; }

private:
    int FBoards;
    std::function<void()> FOnWrite;
};

// A bridge in a child process and the pipe that asks it to stop.
struct TBridgeProcess {
    pid_t Pid = -1;
    int StopWrite = -1;
};

// Forks relaydesk-mqtt's real loop (RunBridgeDaemon) on the args, with no
// sysfs and no configuration file, on boards TBenchBoards(boards, onWrite)
// made in the child; its messages go to logFile. Forked, so its CPU time and
// memory are its own; fork before any thread starts.
inline TBridgeProcess StartBenchBridge(const std::vector<std::string>& args, const std::string& logFile,
                                       int boards, std::function<void()> onWrite = {})
{
    int stop[2];
    if (::pipe(stop) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(stop[1]);
        TBenchBoards hid(boards, std::move(onWrite));
        TDaemonEnvironment env;
        env.Hid = &hid;
        env.SysfsRoot = "/nonexistent";
        env.Sources.DefaultConfigFile = "/nonexistent/mqtt.conf";
        env.StopFd = stop[0];
#ifdef RELAYDESK_WEB_MODULE_PATH
        env.WebModule = RELAYDESK_WEB_MODULE_PATH;
#endif
        // A board or a connection event is a line, a command none.
        std::ofstream log(logFile);
        std::_Exit(RunBridgeDaemon(args, env, log, log));
    }
    ::close(stop[0]);
    return {pid, stop[1]};
}

// Asks for the clean stop and waits for it up to 10 s; then the bridge is
// killed. Its exit code, or -1 where it did not exit by itself.
inline int StopBridge(TBridgeProcess& bridge)
{
    const char byte = 1;
    if (::write(bridge.StopWrite, &byte, 1) != 1)
        ::kill(bridge.Pid, SIGKILL);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(bridge.Pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(bridge.Pid, SIGKILL);
            ::waitpid(bridge.Pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(bridge.StopWrite);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resident memory in bytes.
inline std::int64_t ResidentOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// Time on a CPU in nanoseconds, of a process (/proc/PID) or of one thread
// (/proc/PID/task/TID).
inline std::int64_t CpuNsOf(const std::string& procFolder)
{
    std::ifstream schedstat(procFolder + "/schedstat");
    std::int64_t ns = 0;
    schedstat >> ns;
    return ns;
}
inline std::int64_t CpuNsOf(pid_t pid)
{
    return CpuNsOf("/proc/" + std::to_string(pid));
}

// Established TCP connections on loopback whose remote end (toPort) or local
// end (!toPort) is the port; with inodes, only the sockets among them.
inline int ConnectionsOn(int port, bool toPort, const std::set<std::string>* inodes = nullptr)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the heading
    int count = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
            >> inode;
        const std::string& end = toPort ? remote : local;
        const std::size_t colon = end.find(':');
        if (state == "01" && colon != std::string::npos
            && std::stoi(end.substr(colon + 1), nullptr, 16) == port
            && (!inodes || inodes->count(inode) != 0))
            ++count;
    }
    return count;
}

// The process's TCP connections to the broker on port: its sockets' inodes
// (/proc/PID/fd) among the established connections to that port
// (/proc/net/tcp). A bridge holds one of its own and one per board.
inline int BrokerConnectionsOf(pid_t pid, int port)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return ConnectionsOn(port, true, &inodes);
}
