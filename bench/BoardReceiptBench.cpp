// A relay command to the board's receipt, over uhid and over the USB stack:
// the time from the command's start to the line vboard prints for the frame
// it got, with relayctl (the whole program, spawned for each command) and
// with relaydesk-mqtt (a QoS 0 publish on a broker on loopback, the bridge
// running). Run in the end-to-end tests' guest kernel (usb-bus-guest.sh),
// where vboard can make both kinds of board: a 5131:2007 board through
// /dev/uhid, then the same board as a USB gadget on the dummy host
// controller, behind the kernel's USB core and usbhid. Each command toggles
// relay 1; the first WARM-UP commands of each series are not counted.
//
//   bench_board_receipt ROUNDS WARM-UP VBOARD RELAYCTL MQTT-DIR
//
// MQTT-DIR holds relaydesk-mqtt and mosquitto. Prints one line a series:
// the median, the 10th, 90th and 99th percentiles in milliseconds.
#include <mosquitto.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBrokerPort = 1883;
const char* const kSerial = "BENCH";
const char* const kTopic = "relaydesk/bench/s-BENCH/relay/1/set";
const char* const kAvailability = "relaydesk/bench/s-BENCH/availability";

[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "bench_board_receipt: %s\n", what.c_str());
    std::exit(1);
}

// A child process, its standard output (and error) on a pipe read by lines.
class TChild {
public:
    TChild(std::vector<std::string> args, bool quiet)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            Die("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (quiet)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            Die("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        FOutput = fds[0];
    }
    ~TChild()
    {
        kill(FPid, SIGTERM);
        // vboard removes its device on SIGTERM; its output is read to the
        // end so that it never blocks on a full pipe meanwhile.
        while (NextLine(5s))
            ;
        int status = 0;
        waitpid(FPid, &status, 0);
        close(FOutput);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // The next line, or false at the end or after timeout.
    bool NextLine(TClock::duration timeout, std::string* line = nullptr)
    {
        const auto deadline = TClock::now() + timeout;
        for (;;) {
            const auto end = FBuffer.find('\n');
            if (end != std::string::npos) {
                if (line)
                    *line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (left.count() <= 0)
                return false;
            pollfd watched{FOutput, POLLIN, 0};
            if (poll(&watched, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[512];
            const ssize_t got = read(FOutput, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            FBuffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Waits for a line starting with prefix; false when none comes in time.
    bool WaitFor(const std::string& prefix, TClock::duration timeout = 30s)
    {
        const auto deadline = TClock::now() + timeout;
        std::string line;
        while (NextLine(deadline - TClock::now(), &line)) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

private:
    pid_t FPid = -1;
    int FOutput = -1;
    std::string FBuffer;
};

// Starts a program with its output to /dev/null (standard error too when
// quiet): its process ID.
pid_t Spawn(std::vector<std::string> args, bool quiet)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        Die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const std::size_t at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[at];
}

void Report(const std::string& what, const std::vector<double>& ms)
{
    if (ms.empty()) {
        std::printf("%-56s no figures\n", what.c_str());
        return;
    }
    std::printf("%-56s median %7.2f ms   p10 %7.2f   p90 %7.2f   p99 %7.2f   (%zu)\n", what.c_str(),
                Percentile(ms, 0.5), Percentile(ms, 0.1), Percentile(ms, 0.9), Percentile(ms, 0.99),
                ms.size());
    std::fflush(stdout);
}

double Since(TClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

struct TMqtt {
    mosquitto* Client = nullptr;
    std::atomic<bool> Online{false};
};

void OnMessage(mosquitto*, void* data, const mosquitto_message* message)
{
    auto* mqtt = static_cast<TMqtt*>(data);
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    mqtt->Online = payload == "online";
}

void Series(const std::string& transport, std::vector<std::string> vboardArgs, int rounds, int warmup,
            const std::string& relayctl, const std::string& mqttDir)
{
    TChild board(std::move(vboardArgs), false);
    if (!board.WaitFor("event: created"))
        Die(transport + ": vboard made no board");
    // The board's first frame also waits for the node; one untimed command
    // sees it there.
    if (WaitForExit(Spawn({relayctl, "--serial", kSerial, "--wait", "10s", "set", "1", "off"}, true)) != 0
        || !board.WaitFor("frame "))
        Die(transport + ": relayctl does not reach the board");

    std::vector<double> ms;
    for (int i = 0; i < warmup + rounds; ++i) {
        const auto start = TClock::now();
        const char* state = i % 2 == 0 ? "on" : "off";
        const pid_t pid = Spawn({relayctl, "--serial", kSerial, "set", "1", state}, false);
        const bool got = board.WaitFor("frame ");
        const double took = Since(start);
        WaitForExit(pid);
        if (!got)
            Die(transport + ": a frame from relayctl did not come");
        if (i >= warmup)
            ms.push_back(took);
    }
    Report(transport + ": relayctl set, spawn to receipt", ms);

    const std::string config = "/tmp/bench-mosquitto.conf";
    std::ofstream(config) << "listener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\n"
                          << "persistence false\nuser root\n";
    TChild broker({mqttDir + "/mosquitto", "-c", config}, true);
    std::ofstream("/tmp/bench-relaydesk-mqtt.conf", std::ios::trunc).close();
    std::this_thread::sleep_for(300ms);
    TChild bridge({mqttDir + "/relaydesk-mqtt", "--config", "/tmp/bench-relaydesk-mqtt.conf", "--broker",
                   "mqtt://127.0.0.1:" + std::to_string(kBrokerPort), "--bridge-id", "bench"},
                  true);

    TMqtt mqtt;
    mqtt.Client = mosquitto_new(nullptr, true, &mqtt);
    mosquitto_message_callback_set(mqtt.Client, OnMessage);
    const auto connectBy = TClock::now() + 10s;
    while (mosquitto_connect(mqtt.Client, "127.0.0.1", kBrokerPort, 30) != MOSQ_ERR_SUCCESS) {
        if (TClock::now() > connectBy)
            Die("the broker does not listen");
        std::this_thread::sleep_for(50ms);
    }
    mosquitto_subscribe(mqtt.Client, nullptr, kAvailability, 1);
    mosquitto_loop_start(mqtt.Client);
    const auto onlineBy = TClock::now() + 30s;
    while (!mqtt.Online && TClock::now() < onlineBy)
        std::this_thread::sleep_for(10ms);
    if (!mqtt.Online)
        Die(transport + ": the bridge does not bring the board online");
    // The bridge may say the board is online before its subscription to
    // the commands is in place; an untimed command, sent again until it
    // arrives, shows that it is.
    bool reached = false;
    for (int i = 0; i < 50 && !reached; ++i) {
        mosquitto_publish(mqtt.Client, nullptr, kTopic, 3, "OFF", 0, false);
        reached = board.WaitFor("frame ", 200ms);
    }
    if (!reached)
        Die(transport + ": commands published do not reach the board");
    // A second copy of that command may still be on its way.
    while (board.WaitFor("frame ", 300ms))
        ;

    ms.clear();
    for (int i = 0; i < warmup + rounds; ++i) {
        const char* payload = i % 2 == 0 ? "ON" : "OFF";
        const auto start = TClock::now();
        mosquitto_publish(mqtt.Client, nullptr, kTopic, static_cast<int>(std::strlen(payload)), payload, 0,
                          false);
        if (!board.WaitFor("frame "))
            Die(transport + ": a frame from the bridge did not come");
        if (i >= warmup)
            ms.push_back(Since(start));
    }
    Report(transport + ": bridge, publish to receipt", ms);
    mosquitto_loop_stop(mqtt.Client, true);
    mosquitto_destroy(mqtt.Client);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ROUNDS WARM-UP VBOARD RELAYCTL MQTT-DIR\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int warmup = std::atoi(argv[2]);
    if (rounds < 1 || warmup < 0)
        Die("ROUNDS must be 1 or more, WARM-UP 0 or more");
    mosquitto_lib_init();
    const std::string vboard = argv[3];
    Series("uhid", {vboard, "--serial", kSerial}, rounds, warmup, argv[4], argv[5]);
    Series("USB (dummy_hcd, usbhid)", {vboard, "--usb", "--serial", kSerial}, rounds, warmup, argv[4],
           argv[5]);
    mosquitto_lib_cleanup();
    return 0;
}
