// Measures what one mosquitto carries of a fleet: 50 relaydesk-mqtt daemons
// (each its own bridge id, 20 boards each that write nowhere: 1 000 boards,
// so 1 050 broker connections; another number of daemons if asked) on one
// broker on loopback, and a load
// generator of several libmosquitto connections, each on a thread of its own,
// sending QoS-1 relay commands spread over every relay of every board at a
// fixed rate, stepped up. For each step it prints one row: the commands a
// second offered, published and echoed; the publish-to-echo latency of every
// command (from the moment it is handed to the generator's client to the
// moment the bridge's state message for it arrives back, p50/p99/max);
// echoes lost; frames written at the boards; the broker's CPU and resident
// memory, the daemons' CPU and memory, the generator's busiest thread and
// the machine's load average. The steps stop by themselves once two of them
// are over the p99 target, or one loses echoes or cannot be published at
// its rate; the last line is the highest rate whose p99 was within 10 ms
// with every command echoed.
//
//   bench_mqtt_fleet [seconds a step (10)] [rates a second, comma-separated; empty: 1 000 to 30 000]
//                    [generator connections (10)] [nodelay|plain] [bridges (50)]
// nodelay (the default): the broker has set_tcp_nodelay true; plain: as
// installed, without it.
//
// Every daemon is the real loop (RunBridgeDaemon) in a process of its own,
// forked before any thread starts, with its default configuration
// (discovery on, restore off); its boards count their frames in memory
// shared with this process, so a command the broker lost shows as a frame
// not written, an echo lost on the way back as an echo missing.
#include "Daemon.h"
#include "HidApi.h"
#include "MqttBench.h"

#include <mosquitto.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kDefaultBridges = 50;
constexpr int kMaxBridges = 200;
constexpr int kBoardsPerBridge = 20;
constexpr int kRelays = 16;
constexpr double kTargetP99Ms = 10;
// After a step, the echoes still on their way are waited for this long at
// most; those that have not come by then are counted as missing.
constexpr std::chrono::seconds kDrain{3};
const char* const kDefaultRates =
    "1000,2000,5000,8000,10000,11000,12000,13000,14000,15000,17500,20000,25000,30000";

std::string Folder;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

std::int64_t ThreadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The frames each bridge's boards took, in memory shared with the children.
struct TShared {
    std::atomic<std::uint64_t> Writes[kMaxBridges];
};

std::string BridgeId(int bridge)
{
    char id[16];
    std::snprintf(id, sizeof id, "fleet%02d", bridge);
    return id;
}

// A bridge on boards that only count their frames.
TBridgeProcess StartBridge(int bridge, int port, TShared& shared)
{
    const std::string id = BridgeId(bridge);
    std::atomic<std::uint64_t>& writes = shared.Writes[bridge];
    return StartBenchBridge({"--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--bridge-id", id},
                            Folder + "/" + id + ".log", kBoardsPerBridge,
                            [&writes] { writes.fetch_add(1, std::memory_order_relaxed); });
}

// The broker and the bridges, killed if the bench ends before it stops them
// (a fleet that does not come online, a broker that cannot be reached).
std::vector<pid_t> Children;

void KillChildren()
{
    for (const pid_t pid : Children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    Children.clear();
}

// Watches the bridges' status and the boards' availability until the whole
// fleet is online.
class TWatcher {
public:
    explicit TWatcher(int port)
    {
        FClient = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* watcher = static_cast<TWatcher*>(self);
            const bool online = m->payloadlen == 6 && std::memcmp(m->payload, "online", 6) == 0;
            const std::lock_guard<std::mutex> lock(watcher->FLock);
            if (online)
                watcher->FOnline.insert(m->topic);
            else
                watcher->FOnline.erase(m->topic);
        });
        if (mosquitto_connect(FClient, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "no broker\n");
            std::exit(1);
        }
        mosquitto_subscribe(FClient, nullptr, "relaydesk/+/status", 1);
        mosquitto_subscribe(FClient, nullptr, "relaydesk/+/+/availability", 1);
        mosquitto_loop_start(FClient);
    }
    ~TWatcher()
    {
        mosquitto_disconnect(FClient);
        mosquitto_loop_stop(FClient, false);
        mosquitto_destroy(FClient);
    }
    std::size_t Online()
    {
        const std::lock_guard<std::mutex> lock(FLock);
        return FOnline.size();
    }

private:
    mosquitto* FClient = nullptr;
    std::mutex FLock;
    std::set<std::string> FOnline;
};

// What one step gave on one generator connection.
struct TStep {
    std::vector<double> LatenciesUs;
    std::uint64_t Published = 0;
    std::uint64_t PublishFailed = 0;
    std::uint64_t Echoes = 0;
    // An echo for a topic with no command on its way; an echo whose state is
    // not the one the oldest command on its way asked for.
    std::uint64_t Unexpected = 0;
    std::uint64_t Mismatched = 0;
    std::uint64_t Lost = 0;
    // CPU of the thread that published (the pacing thread).
    std::int64_t PacingCpuNs = 0;
};

// One generator connection: the commands to the relays of some bridges, and
// their state echoes on the same connection, handled on libmosquitto's own
// thread; a pacing thread of the step publishes.
class TGenerator {
public:
    TGenerator(int port, const std::vector<int>& bridges)
    {
        // Consecutive commands go to different bridges and boards.
        for (int relay = 1; relay <= kRelays; ++relay) {
            for (int board = 0; board < kBoardsPerBridge; ++board) {
                for (const int bridge : bridges) {
                    const std::string state = "relaydesk/" + BridgeId(bridge) + "/s-B" + std::to_string(board)
                                              + "/relay/" + std::to_string(relay);
                    FStateIndex.emplace(state, FCommandTopics.size());
                    FCommandTopics.push_back(state + "/set");
                }
            }
        }
        FPending.resize(FCommandTopics.size());
        FSent.resize(FCommandTopics.size());
        FClient = mosquitto_new(nullptr, true, this);
        mosquitto_max_inflight_messages_set(FClient, 0);
        mosquitto_int_option(FClient, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<TGenerator*>(self)->Echo(m);
        });
        if (mosquitto_connect(FClient, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "no broker\n");
            std::exit(1);
        }
        for (const int bridge : bridges)
            mosquitto_subscribe(FClient, nullptr, ("relaydesk/" + BridgeId(bridge) + "/+/relay/+").c_str(),
                                1);
        mosquitto_loop_start(FClient);
    }
    ~TGenerator()
    {
        mosquitto_disconnect(FClient);
        mosquitto_loop_stop(FClient, false);
        mosquitto_destroy(FClient);
    }

    // Publishes at rate commands a second from start until end.
    void Run(double rate, TClock::time_point start, TClock::time_point end)
    {
        const std::int64_t cpuBefore = ThreadCpuNs();
        std::uint64_t done = 0;
        for (TClock::time_point now = TClock::now(); now < end; now = TClock::now()) {
            const double elapsed = std::chrono::duration<double>(now - start).count();
            const auto due = static_cast<std::uint64_t>(rate * elapsed);
            for (; done < due; ++done)
                PublishNext();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const std::lock_guard<std::mutex> lock(FLock);
        FStep.PacingCpuNs = ThreadCpuNs() - cpuBefore;
    }

    std::uint64_t Pending()
    {
        const std::lock_guard<std::mutex> lock(FLock);
        return FPendingTotal;
    }

    // The step's figures; the commands whose echo has not come are lost.
    TStep TakeStep()
    {
        const std::lock_guard<std::mutex> lock(FLock);
        TStep step = std::move(FStep);
        FStep = TStep{};
        step.Lost = FPendingTotal;
        for (std::deque<TCommand>& pending : FPending)
            pending.clear();
        FPendingTotal = 0;
        return step;
    }

private:
    struct TCommand {
        std::int64_t SentNs;
        bool On;
    };

    void PublishNext()
    {
        const std::size_t index = FNext++ % FCommandTopics.size();
        bool on = false;
        {
            const std::lock_guard<std::mutex> lock(FLock);
            // Each relay is switched on and off in turn, so an echo says
            // which command it answers.
            on = FSent[index]++ % 2 == 0;
            FPending[index].push_back({NowNs(), on});
            ++FPendingTotal;
            ++FStep.Published;
        }
        const int rc = mosquitto_publish(FClient, nullptr, FCommandTopics[index].c_str(), on ? 2 : 3,
                                         on ? "ON" : "OFF", 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::lock_guard<std::mutex> lock(FLock);
            ++FStep.PublishFailed;
        }
    }

    void Echo(const mosquitto_message* m)
    {
        const std::int64_t now = NowNs();
        if (m->retain)
            return; // kept from an earlier step, sent on subscription
        const auto found = FStateIndex.find(m->topic);
        if (found == FStateIndex.end())
            return;
        const bool on = m->payloadlen == 2 && std::memcmp(m->payload, "ON", 2) == 0;
        const std::lock_guard<std::mutex> lock(FLock);
        std::deque<TCommand>& pending = FPending[found->second];
        if (pending.empty()) {
            ++FStep.Unexpected;
            return;
        }
        const TCommand command = pending.front();
        pending.pop_front();
        --FPendingTotal;
        ++FStep.Echoes;
        if (command.On != on)
            ++FStep.Mismatched;
        FStep.LatenciesUs.push_back(static_cast<double>(now - command.SentNs) / 1e3);
    }

    mosquitto* FClient = nullptr;
    std::vector<std::string> FCommandTopics;
    std::unordered_map<std::string, std::size_t> FStateIndex;
    std::size_t FNext = 0;
    std::mutex FLock;
    std::vector<std::deque<TCommand>> FPending;
    std::vector<std::uint32_t> FSent;
    std::uint64_t FPendingTotal = 0;
    TStep FStep;
};

// CPU time of each of this process's threads, by thread id.
std::map<std::string, std::int64_t> ThreadsCpuNs()
{
    std::map<std::string, std::int64_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads[entry.path().filename().string()] = CpuNsOf(entry.path().string());
    return threads;
}

std::string FirstLineOf(const std::string& command)
{
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string CpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

std::string LoadAverage()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string one;
    loadavg >> one;
    return one;
}

std::vector<double> Rates(const std::string& text)
{
    std::vector<double> rates;
    std::istringstream in(text);
    for (std::string rate; std::getline(in, rate, ',');) {
        const double value = std::atof(rate.c_str());
        if (value <= 0) {
            std::fprintf(stderr, "not a rate: %s\n", rate.c_str());
            std::exit(2);
        }
        rates.push_back(value);
    }
    return rates;
}

double Megabytes(std::int64_t bytes)
{
    return static_cast<double>(bytes) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::vector<double> rates = Rates(argc > 2 && argv[2][0] != 0 ? argv[2] : kDefaultRates);
    const std::string brokerMode = argc > 4 ? argv[4] : "nodelay";
    const int bridgeCount = argc > 5 ? std::atoi(argv[5]) : kDefaultBridges;
    const int connections = std::clamp(argc > 3 ? std::atoi(argv[3]) : 10, 1, std::max(bridgeCount, 1));
    if (seconds < 1 || (brokerMode != "nodelay" && brokerMode != "plain") || bridgeCount < 1
        || bridgeCount > kMaxBridges) {
        std::fprintf(
            stderr, "usage: bench_mqtt_fleet [seconds a step] [rates] [generator connections] [nodelay|plain]"
                    " [bridges, 1 to 200]\n");
        return 2;
    }
    char folderTemplate[] = "/tmp/relaydesk-bench-fleet-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    Folder = folderTemplate;

    const int port = FreePort();
    const pid_t broker = StartBroker(Folder + "/mosquitto.conf", port, brokerMode == "nodelay");
    const std::int64_t brokerAlone = ResidentOf(broker);

    // The bridges are forked before this process starts any thread.
    auto* shared =
        new (::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
            TShared();
    std::vector<TBridgeProcess> bridges;
    bridges.reserve(static_cast<std::size_t>(bridgeCount));
    for (int b = 0; b < bridgeCount; ++b)
        bridges.push_back(StartBridge(b, port, *shared));
    Children.push_back(broker);
    for (const TBridgeProcess& bridge : bridges)
        Children.push_back(bridge.Pid);
    std::atexit(KillChildren);
    mosquitto_lib_init();

    std::printf("== %d daemons x %d boards = %d boards on one %s (%s) on loopback;\n"
                "   %d generator connections, QoS-1 commands, %d s a step; %ld cores, %s\n",
                bridgeCount, kBoardsPerBridge, bridgeCount * kBoardsPerBridge,
                FirstLineOf("/usr/sbin/mosquitto -h 2>&1").c_str(),
                brokerMode == "nodelay" ? "set_tcp_nodelay true" : "no set_tcp_nodelay, as installed",
                connections, seconds, ::sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str());
    {
        TWatcher watcher(port);
        const std::size_t everyone = bridgeCount + bridgeCount * kBoardsPerBridge;
        const TClock::time_point deadline = TClock::now() + std::chrono::seconds(60);
        while (watcher.Online() < everyone && TClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (watcher.Online() < everyone) {
            std::fprintf(stderr, "only %zu of %zu bridges and boards came online\n", watcher.Online(),
                         everyone);
            return 1;
        }
    }
    std::vector<std::unique_ptr<TGenerator>> generators;
    for (int g = 0; g < connections; ++g) {
        std::vector<int> mine;
        for (int b = g; b < bridgeCount; b += connections)
            mine.push_back(b);
        generators.push_back(std::make_unique<TGenerator>(port, mine));
    }
    // The subscriptions are granted and the retained messages delivered.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::int64_t daemonsResident = 0;
    for (const TBridgeProcess& bridge : bridges)
        daemonsResident += ResidentOf(bridge.Pid);
    const std::int64_t brokerFleet = ResidentOf(broker);
    std::printf("connections to the broker: %d (%d boards, %d bridges, %d generator connections)\n",
                ConnectionsOn(port, false), bridgeCount * kBoardsPerBridge, bridgeCount, connections);
    std::printf("broker resident memory: %.2f MB alone, %.2f MB with the fleet online (%.1f KB a board);"
                " a daemon of %d boards %.2f MB on average\n\n",
                Megabytes(brokerAlone), Megabytes(brokerFleet),
                static_cast<double>(brokerFleet - brokerAlone) / 1e3 / (bridgeCount * kBoardsPerBridge),
                kBoardsPerBridge, Megabytes(daemonsResident) / bridgeCount);

    std::printf(
        "| offered/s | published/s | echoed/s | p50 ms | p99 ms | max ms | no echo in 3 s | frames not "
        "written in 3 s |"
        " broker CPU | broker MB | daemons CPU | daemon MB (max) | generator busiest thread | load |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    double best = 0;
    double bestP99 = 0;
    int over = 0;
    for (const double rate : rates) {
        std::uint64_t writesBefore = 0;
        for (const std::atomic<std::uint64_t>& writes : shared->Writes)
            writesBefore += writes.load();
        std::int64_t daemonsCpuBefore = 0;
        for (const TBridgeProcess& bridge : bridges)
            daemonsCpuBefore += CpuNsOf(bridge.Pid);
        const std::int64_t brokerCpuBefore = CpuNsOf(broker);
        const std::map<std::string, std::int64_t> threadsBefore = ThreadsCpuNs();

        const TClock::time_point start = TClock::now();
        const TClock::time_point end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> pacing;
        pacing.reserve(generators.size());
        for (const std::unique_ptr<TGenerator>& generator : generators)
            pacing.emplace_back([&generator, rate, connections, start, end] {
                generator->Run(rate / connections, start, end);
            });
        std::int64_t brokerResident = 0;
        std::int64_t daemonResident = 0;
        while (TClock::now() < end - std::chrono::milliseconds(500))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        brokerResident = ResidentOf(broker);
        for (const TBridgeProcess& bridge : bridges)
            daemonResident = std::max(daemonResident, ResidentOf(bridge.Pid));
        for (std::thread& thread : pacing)
            thread.join();
        const double wall = std::chrono::duration<double>(TClock::now() - start).count();
        const double brokerCpu = static_cast<double>(CpuNsOf(broker) - brokerCpuBefore) / 1e9 / wall;
        std::int64_t daemonsCpu = -daemonsCpuBefore;
        for (const TBridgeProcess& bridge : bridges)
            daemonsCpu += CpuNsOf(bridge.Pid);
        const std::map<std::string, std::int64_t> threadsAfter = ThreadsCpuNs();

        const TClock::time_point drainEnd = TClock::now() + kDrain;
        const auto pending = [&generators] {
            std::uint64_t total = 0;
            for (const std::unique_ptr<TGenerator>& generator : generators)
                total += generator->Pending();
            return total;
        };
        while (pending() > 0 && TClock::now() < drainEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Frames of commands still on their way to a board are written.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        TStep all;
        for (const std::unique_ptr<TGenerator>& generator : generators) {
            TStep step = generator->TakeStep();
            all.LatenciesUs.insert(all.LatenciesUs.end(), step.LatenciesUs.begin(), step.LatenciesUs.end());
            all.Published += step.Published;
            all.PublishFailed += step.PublishFailed;
            all.Echoes += step.Echoes;
            all.Unexpected += step.Unexpected;
            all.Mismatched += step.Mismatched;
            all.Lost += step.Lost;
            all.PacingCpuNs = std::max(all.PacingCpuNs, step.PacingCpuNs);
        }
        std::int64_t busiestNs = all.PacingCpuNs;
        for (const auto& [thread, ns] : threadsAfter) {
            const auto before = threadsBefore.find(thread);
            if (before != threadsBefore.end())
                busiestNs = std::max(busiestNs, ns - before->second);
        }
        std::uint64_t writes = 0;
        for (const std::atomic<std::uint64_t>& w : shared->Writes)
            writes += w.load();
        writes -= writesBefore;

        std::vector<double>& latencies = all.LatenciesUs;
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&latencies](double q) {
            return latencies.empty()
                       ? 0.0
                       : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]
                             / 1e3;
        };
        const double p99 = at(0.99);
        const double published = static_cast<double>(all.Published) / seconds;
        std::printf(
            "| %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %llu | %lld | %.2f | %.1f | %.2f | %.1f | %.2f |"
            " %s |\n",
            rate, published, static_cast<double>(all.Echoes) / seconds, at(0.5), p99,
            latencies.empty() ? 0.0 : latencies.back() / 1e3, static_cast<unsigned long long>(all.Lost),
            static_cast<long long>(all.Published) - static_cast<long long>(writes), brokerCpu,
            Megabytes(brokerResident), static_cast<double>(daemonsCpu) / 1e9 / wall,
            Megabytes(daemonResident), static_cast<double>(busiestNs) / 1e9 / wall, LoadAverage().c_str());
        if (all.PublishFailed + all.Unexpected + all.Mismatched > 0)
            std::printf("  (step at %.0f/s: %llu publishes refused by the client, %llu echoes for no command,"
                        " %llu echoes of another state)\n",
                        rate, static_cast<unsigned long long>(all.PublishFailed),
                        static_cast<unsigned long long>(all.Unexpected),
                        static_cast<unsigned long long>(all.Mismatched));
        std::fflush(stdout);

        const bool kept = published >= 0.98 * rate && all.Lost == 0;
        if (kept && p99 <= kTargetP99Ms && rate > best) {
            best = rate;
            bestP99 = p99;
        }
        over = p99 > kTargetP99Ms ? over + 1 : 0;
        if (!kept || over >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (best > 0)
        std::printf(
            "\nhighest rate with p99 <= %.0f ms and every command echoed: %.0f commands/s (p99 %.2f ms)\n",
            kTargetP99Ms, best, bestP99);
    else
        std::printf("\nno step had p99 <= %.0f ms with every command echoed\n", kTargetP99Ms);

    generators.clear();
    Children = {broker};
    int failed = 0;
    for (TBridgeProcess& bridge : bridges)
        failed += StopBridge(bridge) != kBridgeExitOk;
    if (failed > 0)
        std::printf("%d bridges did not stop cleanly; their messages are in %s\n", failed, Folder.c_str());
    mosquitto_lib_cleanup();
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    Children.clear();
    if (failed == 0)
        std::filesystem::remove_all(Folder);
    return 0;
}
