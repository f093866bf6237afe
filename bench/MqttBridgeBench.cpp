// Measures relaydesk-mqtt against a real mosquitto on loopback, started here:
// - latency: one board, one command at a time, from the moment the command
//   is handed to the publishing client to the moment its frame is written to
//   the board (target: p50 <= 0.5 ms, p99 <= 2 ms);
// - load: 64 boards taking 20 000 commands a second in all for a given time
//   (target: a minute on at most one core, with no command lost);
// - memory: the bridge's resident memory with 1 and with 64 boards (target:
//   at most 20 MB plus 100 KB a board), and its broker connections: its own
//   and one per board, whose will is the board's availability offline.
// The bridge runs its real loop in a child process on boards that write
// nowhere, so its CPU time and memory are its own; the publisher runs here.
//
//   bench_mqtt_bridge [seconds of load (60)] [latency samples (2000)]
#include "Daemon.h"
#include "HidApi.h"
#include "MqttBench.h"

#include <mosquitto.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kLoadBoards = 64;
constexpr int kCommandsPerSecond = 20000;
constexpr std::size_t kMaxSamples = 8192;

// The bench's folder: the brokers' configurations, the bridges' messages.
std::string Folder;

// What the bridge's boards did, in memory shared with the child.
struct TShared {
    std::atomic<std::uint64_t> Writes{0};
    // The write times of the latency run, by write number.
    std::atomic<std::int64_t> WriteNs[kMaxSamples];
};

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// A bridge on boards that keep only each report's time.
TBridgeProcess StartBridge(int boards, int port, const std::string& bridgeId, TShared& shared)
{
    return StartBenchBridge({"--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--bridge-id", bridgeId},
                            Folder + "/" + bridgeId + ".log", boards, [&shared] {
                                const std::uint64_t n = shared.Writes.load(std::memory_order_relaxed);
                                if (n < kMaxSamples)
                                    shared.WriteNs[n].store(NowNs(), std::memory_order_relaxed);
                                shared.Writes.store(n + 1, std::memory_order_release);
                            });
}

// The publishing client, on libmosquitto's own thread; it knows when the
// bridge's status reads online.
struct TPublisher {
    mosquitto* Client = nullptr;
    std::atomic<bool> Online{false};
    // State messages received (when subscribed to them).
    std::atomic<std::uint64_t> States{0};
    // Commands the broker acknowledged; connections the publisher lost.
    std::atomic<std::uint64_t> Acknowledged{0};
    std::atomic<int> Disconnects{0};
    std::atomic<std::int64_t> LastStateNs{0};
    std::string StatusTopic;

    TPublisher(int port, const std::string& bridgeId)
        : StatusTopic("relaydesk/" + bridgeId + "/status")
    {
        Client = mosquitto_new(nullptr, true, this);
        mosquitto_max_inflight_messages_set(Client, 0);
        mosquitto_int_option(Client, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(Client, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* publisher = static_cast<TPublisher*>(self);
            if (std::strstr(m->topic, "/relay/")) {
                ++publisher->States;
                publisher->LastStateNs = NowNs();
            } else if (m->payloadlen == 6 && std::memcmp(m->payload, "online", 6) == 0) {
                publisher->Online = true;
            }
        });
        mosquitto_publish_callback_set(
            Client, [](mosquitto*, void* self, int) { ++static_cast<TPublisher*>(self)->Acknowledged; });
        mosquitto_disconnect_callback_set(Client, [](mosquitto*, void* self, int rc) {
            if (rc != 0)
                ++static_cast<TPublisher*>(self)->Disconnects;
        });
        if (mosquitto_connect(Client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "no broker\n");
            std::exit(1);
        }
        mosquitto_subscribe(Client, nullptr, StatusTopic.c_str(), 1);
        mosquitto_loop_start(Client);
    }
    ~TPublisher()
    {
        mosquitto_disconnect(Client);
        mosquitto_loop_stop(Client, false);
        mosquitto_destroy(Client);
    }
    bool WaitOnline()
    {
        const TClock::time_point end = TClock::now() + std::chrono::seconds(10);
        while (!Online && TClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The boards' retained messages go out right after the status.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Online;
    }
    void Publish(const std::string& topic, const char* payload)
    {
        mosquitto_publish(Client, nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)), payload, 1,
                          false);
    }
};

TShared* MakeShared()
{
    void* memory =
        ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        std::exit(1);
    return new (memory) TShared();
}

void Latency(int port, int samples, const char* broker)
{
    TShared& shared = *MakeShared();
    TBridgeProcess bridge = StartBridge(1, port, "lat", shared);
    std::vector<double> latencies;
    {
        TPublisher publisher(port, "lat");
        if (!publisher.WaitOnline()) {
            std::fprintf(stderr, "the bridge did not come online\n");
            std::exit(1);
        }
        const std::string topic = "relaydesk/lat/s-B0/relay/1/set";
        for (int i = 0; i < samples; ++i) {
            const std::int64_t sent = NowNs();
            publisher.Publish(topic, i % 2 == 0 ? "ON" : "OFF");
            const TClock::time_point end = TClock::now() + std::chrono::seconds(1);
            while (shared.Writes.load(std::memory_order_acquire) < static_cast<std::uint64_t>(i) + 1
                   && TClock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (shared.Writes.load() < static_cast<std::uint64_t>(i) + 1) {
                std::fprintf(stderr, "command %d was not written within 1 s\n", i);
                break;
            }
            latencies.push_back(static_cast<double>(shared.WriteNs[i].load() - sent) / 1e3);
            // Commands a millisecond apart, as a user or a script sends them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    StopBridge(bridge);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&latencies](double q) {
        return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    if (latencies.empty())
        return;
    std::printf("publish-to-write latency, %s\n    n=%zu  min %7.1f  p50 %7.1f  p99 %7.1f  max %7.1f  (us)"
                "  target p50 <= 500, p99 <= 2000\n",
                broker, latencies.size(), latencies.front(), at(0.5), at(0.99), latencies.back());
}

void Memory(int port, int boards)
{
    TShared& shared = *MakeShared();
    const std::string id = "mem" + std::to_string(boards);
    TBridgeProcess bridge = StartBridge(boards, port, id, shared);
    {
        TPublisher publisher(port, id);
        publisher.WaitOnline();
        // Every relay of every board switched once, so each has its state.
        for (int b = 0; b < boards; ++b)
            publisher.Publish("relaydesk/" + id + "/s-B" + std::to_string(b) + "/all/set", "ON");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("resident memory, %2d board%s  %6.2f MB, %d broker connections\n", boards,
                boards == 1 ? " " : "s", static_cast<double>(ResidentOf(bridge.Pid)) / 1e6,
                BrokerConnectionsOf(bridge.Pid, port));
    StopBridge(bridge);
}

void Load(int port, int seconds)
{
    TShared& shared = *MakeShared();
    TBridgeProcess bridge = StartBridge(kLoadBoards, port, "load", shared);
    std::uint64_t published = 0;
    std::int64_t cpuNs = 0;
    double wallSeconds = 0;
    std::int64_t residentPeak = 0;
    {
        TPublisher publisher(port, "load");
        if (!publisher.WaitOnline()) {
            std::fprintf(stderr, "the bridge did not come online\n");
            std::exit(1);
        }
        std::vector<std::string> topics;
        for (int b = 0; b < kLoadBoards; ++b) {
            for (int r = 1; r <= 16; ++r)
                topics.push_back("relaydesk/load/s-B" + std::to_string(b) + "/relay/" + std::to_string(r)
                                 + "/set");
        }
        mosquitto_subscribe(publisher.Client, nullptr, "relaydesk/load/+/relay/+", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::uint64_t statesBefore = publisher.States.load();
        const std::uint64_t writesBefore = shared.Writes.load();
        const std::uint64_t acknowledgedBefore = publisher.Acknowledged.load();
        const std::int64_t cpuBefore = CpuNsOf(bridge.Pid);
        const TClock::time_point start = TClock::now();
        constexpr int kPerTick = kCommandsPerSecond / 1000;
        const long ticks = static_cast<long>(seconds) * 1000;
        for (long tick = 0; tick < ticks; ++tick) {
            for (int i = 0; i < kPerTick; ++i, ++published)
                publisher.Publish(topics[published % topics.size()],
                                  (published / topics.size()) % 2 ? "OFF" : "ON");
            if (tick % 1000 == 999)
                residentPeak = std::max(residentPeak, ResidentOf(bridge.Pid));
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
        }
        // What is still on its way arrives.
        const TClock::time_point drain = TClock::now() + std::chrono::seconds(10);
        while (shared.Writes.load() - writesBefore < published && TClock::now() < drain)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::int64_t loadEndNs = NowNs();
        wallSeconds = std::chrono::duration<double>(TClock::now() - start).count();
        // The state echoes still on their way arrive.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("load: %llu state messages back, the last %.1f ms after the last command was written\n",
                    static_cast<unsigned long long>(publisher.States.load() - statesBefore),
                    static_cast<double>(publisher.LastStateNs.load() - loadEndNs) / 1e6);
        cpuNs = CpuNsOf(bridge.Pid) - cpuBefore;
        const std::uint64_t written = shared.Writes.load() - writesBefore;
        std::printf("load: %d boards, %d commands/s for %d s: %llu published, %llu written, %llu lost\n",
                    kLoadBoards, kCommandsPerSecond, seconds, static_cast<unsigned long long>(published),
                    static_cast<unsigned long long>(written),
                    static_cast<unsigned long long>(published > written ? published - written : 0));
        std::printf(
            "load: the broker acknowledged %llu of the commands; the publisher lost its connection %d "
            "times\n",
            static_cast<unsigned long long>(publisher.Acknowledged.load() - acknowledgedBefore),
            publisher.Disconnects.load());
        if (written < published) {
            std::ifstream log(Folder + "/load.log");
            std::cout << "the bridge's messages:\n" << log.rdbuf();
        }
    }
    std::printf("load: the bridge's CPU %.3f cores (%.1f s of CPU in %.1f s), resident memory at most %.2f MB"
                "  target <= 1 core, none lost\n",
                static_cast<double>(cpuNs) / 1e9 / wallSeconds, static_cast<double>(cpuNs) / 1e9, wallSeconds,
                static_cast<double>(residentPeak) / 1e6);
    StopBridge(bridge);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int samples = std::min<int>(argc > 2 ? std::atoi(argv[2]) : 2000, static_cast<int>(kMaxSamples));
    char folderTemplate[] = "/tmp/relaydesk-bench-mqtt-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    Folder = folderTemplate;
    const std::string& folder = Folder;
    const int port = FreePort();
    const pid_t broker = StartBroker(folder + "/mosquitto.conf", port, true);
    const int plainPort = FreePort();
    const pid_t plainBroker = StartBroker(folder + "/plain.conf", plainPort, false);
    mosquitto_lib_init();

    Latency(port, samples, "broker with set_tcp_nodelay true");
    Latency(plainPort, samples, "broker as installed (no set_tcp_nodelay)");
    Memory(port, 1);
    Memory(port, kLoadBoards);
    if (seconds > 0)
        Load(port, seconds);

    mosquitto_lib_cleanup();
    for (const pid_t pid : {broker, plainBroker}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    for (const char* name : {"mosquitto.conf", "plain.conf", "lat.log", "mem1.log", "mem64.log", "load.log"})
        std::remove((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
    return 0;
}
