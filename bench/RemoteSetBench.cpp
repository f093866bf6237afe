// Measures relayctl --broker's round trip: a set command published to the
// broker until its state echo comes back from relaydesk-mqtt, through one
// mosquitto on loopback started here (target: p99 <= 5 ms).
// - in process: relayctl's own client (TRemoteBoard on libmosquitto) sends
//   one command at a time on one connection, from the publish to the echo;
// - whole program: relayctl --broker URL --board BRIDGE/BOARD set N on|off
//   run as a process, from fork to its exit (connection, the look at the
//   retained topics, the command, its echo and the disconnect), beside
//   relayctl --version, the cost of starting the program alone.
// Each against a broker with set_tcp_nodelay and one as installed. The
// bridge runs its real loop in a child process on one board that writes
// nowhere.
//
//   bench_remote_set [round trips (2000)] [program runs (200)] [relayctl]
#include "Daemon.h"
#include "HidApi.h"
#include "MqttBench.h"
#include "RemoteCtl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

const std::string kBridge = "bench";
const std::string kBoard = "s-B0";

// A bridge on one board.
TBridgeProcess StartBridge(int port, const std::string& folder)
{
    return StartBenchBridge(
        {"--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--bridge-id", kBridge, "--no-discovery"},
        folder + "/bridge.log", 1);
}

struct TFigures {
    double P50 = 0;
    double P99 = 0;
    double Max = 0;
};

TFigures FiguresOf(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    if (us.empty())
        return {};
    const auto at = [&us](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.50), at(0.99), us.back()};
}

void Report(const char* what, const std::string& broker, const std::vector<double>& us, std::size_t asked)
{
    const TFigures f = FiguresOf(us);
    std::printf("%-44s %-34s n=%zu/%zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", what, broker.c_str(),
                us.size(), asked, f.P50, f.P99, f.Max);
}

// The bridge is online and its board's availability too.
bool WaitOnline(int port)
{
    TLinkSettings settings;
    settings.Url.Host = "127.0.0.1";
    settings.Url.Port = port;
    settings.ClientId = "bench-wait";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::unique_ptr<TBrokerLink> link = MakeMosquittoLink(settings);
        std::string error;
        if (link->Connect(TClock::now() + std::chrono::seconds(2), error)) {
            TRemoteBoard board(*link, "relaydesk", kBridge, kBoard, nullptr);
            if (board.Open(std::chrono::seconds(2), error) == kExitOk)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void InProcess(int port, const std::string& name, int roundTrips)
{
    TLinkSettings settings;
    settings.Url.Host = "127.0.0.1";
    settings.Url.Port = port;
    settings.ClientId = "bench-remote";
    const std::unique_ptr<TBrokerLink> link = MakeMosquittoLink(settings);
    std::string error;
    if (!link->Connect(TClock::now() + std::chrono::seconds(3), error)) {
        std::cerr << "bench_remote_set: " << error << '\n';
        std::exit(1);
    }
    TRemoteBoard board(*link, "relaydesk", kBridge, kBoard, nullptr);
    if (board.Open(std::chrono::seconds(3), error) != kExitOk) {
        std::cerr << "bench_remote_set: " << error << '\n';
        std::exit(1);
    }
    std::vector<double> us;
    int failed = 0;
    for (int i = 0; i < roundTrips + 100; ++i) {
        const int relay = 1 + i % 16;
        const bool on = (i / 16) % 2 == 0;
        const TClock::time_point start = TClock::now();
        const int code = board.Switch(relay, on, start + std::chrono::seconds(3), error);
        const double took = std::chrono::duration<double, std::micro>(TClock::now() - start).count();
        if (code != kExitOk)
            ++failed;
        else if (i >= 100) // the first ones warm the caches and the connection
            us.push_back(took);
    }
    link->Close();
    Report("in process: publish to echo", name, us, static_cast<std::size_t>(roundTrips));
    if (failed > 0)
        std::printf("  %d commands without an echo\n", failed);
}

// relayctl run as a process runs times, from fork to its exit; set: the
// remote command, else --version alone (what starting the program costs).
void WholeProgram(int port, const std::string& name, int runs, const std::string& relayctl, bool set)
{
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    const std::string board = kBridge + '/' + kBoard;
    std::vector<double> us;
    int failed = 0;
    for (int i = 0; i < runs + 5; ++i) {
        const std::string relay = std::to_string(1 + i % 16);
        const char* state = (i / 16) % 2 == 0 ? "on" : "off";
        const TClock::time_point start = TClock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            if (set)
                ::execl(relayctl.c_str(), "relayctl", "--broker", url.c_str(), "--board", board.c_str(),
                        "set", relay.c_str(), state, static_cast<char*>(nullptr));
            else
                ::execl(relayctl.c_str(), "relayctl", "--version", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double took = std::chrono::duration<double, std::micro>(TClock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
        else if (i >= 5)
            us.push_back(took);
    }
    Report(set ? "whole relayctl --broker ... set, fork to exit" : "whole relayctl --version, fork to exit",
           set ? name : std::string(), us, static_cast<std::size_t>(runs));
    if (failed > 0)
        std::printf("  %d runs failed\n", failed);
}

} // namespace

int main(int argc, char** argv)
{
    const int roundTrips = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string relayctl = argc > 3 ? argv[3] : "";
    if (relayctl.empty())
        relayctl =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "relayctl")
                .string();
    char folderTemplate[] = "/tmp/relaydesk-bench-remote-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    const std::string folder = folderTemplate;

    for (const bool noDelay : {true, false}) {
        const std::string name = noDelay ? "broker with set_tcp_nodelay true" : "broker as installed";
        const int port = FreePort();
        const pid_t broker = StartBroker(folder + (noDelay ? "/nodelay.conf" : "/plain.conf"), port, noDelay);
        TBridgeProcess bridge = StartBridge(port, folder);
        if (!WaitOnline(port)) {
            std::cerr << "bench_remote_set: the bridge did not come online\n";
            return 1;
        }
        InProcess(port, name, roundTrips);
        WholeProgram(port, name, runs, relayctl, true);
        StopBridge(bridge);
        ::kill(broker, SIGTERM);
        ::waitpid(broker, nullptr, 0);
    }
    WholeProgram(0, "", runs, relayctl, false);
    std::filesystem::remove_all(folder);
    return 0;
}
