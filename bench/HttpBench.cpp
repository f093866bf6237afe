// Measures relaydesk-mqtt's web face, its real loop in a child process on
// boards that write nowhere (MqttBench.h), with no broker (--no-mqtt):
// - latency: one board, one command at a time over one keep-alive
//   connection, from the moment the request is handed to the socket to the
//   moment its frame is written to the board, and to the answer (target:
//   p50 <= 0.3 ms, p99 <= 2 ms); bench_mqtt_bridge measures the MQTT path
//   to the same boards;
// - throughput: clients on keep-alive connections sending commands back to
//   back for a given time: commands a second, the daemon's CPU (it is one
//   thread: one core at most) and none lost (target: >= 10 000 a second);
// - fan-out: 200 event-stream clients, and the time from a command until
//   each of them has its state event (target: all within 10 ms).
//
//   bench_http [seconds of throughput (5)] [latency samples (2000)] [stream clients (200)]
#include "MqttBench.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
// Bounds WriteNs. Latency reads WriteNs by its sample number, so main caps the samples at this
// value; later writes are still counted but get no time.
constexpr std::size_t kMaxSamples = 8192;

// Lives in memory shared by the benchmark and the daemon's process: the daemon's write callback
// fills it and the benchmark reads it, so both members are atomics.
struct TShared {
    std::atomic<std::uint64_t> Writes{0};
    // Entry n is the time of write n, counted from 0, and holds a value only once Writes is above
    // n.
    std::atomic<std::int64_t> WriteNs[kMaxSamples];
};

// On Linux the steady clock is the system's monotonic clock, the same in every process, so a time
// taken in the daemon can be subtracted from one taken here.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// Has to run before Start, because the child process inherits the mapping. It is never unmapped
// and lasts until the benchmark exits, so the reference stays good for the whole run.
TShared& MakeShared()
{
    // MAP_SHARED is what lets the child's stores show up here; with a private mapping the parent
    // would see Writes stay at 0.
    void* memory =
        ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        std::exit(1);
    return *new (memory) TShared();
}

// Set by Start for each daemon and read by Connect, so Connect must come after the Start of the
// daemon it is meant for.
int Port;

// Returns a blocking connection that the caller closes. The daemon may still be starting, so a
// failed connect is tried again every 10 ms, 200 times or about 2 s in all, before the whole
// benchmark gives up.
int Connect()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Without TCP_NODELAY the kernel could hold back a small request while earlier data is
            // unacknowledged, and that wait would be counted as the daemon's latency.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the web face does not listen on %d\n", Port);
    std::exit(1);
}

// Builds headers and body as one string so that they are handed to the socket together.
// Content-Length is 2 for "on" and 3 for "off".
std::string Command(int relay, bool on)
{
    const std::string body = on ? "on" : "off";
    return "POST /api/boards/s-B0/relays/" + std::to_string(relay) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one answer of a keep-alive connection (its headers and its
// Content-Length of body); its status, 0 when the connection ended.
int ReadAnswer(int fd, std::string& buffer)
{
    // Looks in the buffer before receiving, as the last call may have left the start of the next
    // answer there. The buffer therefore belongs to one connection and must be kept between calls.
    for (;;) {
        const std::size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t length = buffer.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". A header that is missing (npos) or found
            // only past the blank line fails the comparison with head, and the body then counts as
            // empty.
            const std::size_t size = length < head ? std::stoul(buffer.substr(length + 16)) : 0;
            // With the blank line at 100 and a body of 20 bytes the answer is whole at 124 bytes;
            // until then more is received.
            if (buffer.size() >= head + 4 + size) {
                // The status follows "HTTP/1.1 ", which is 9 characters long.
                const int status = std::atoi(buffer.c_str() + 9);
                buffer.erase(0, head + 4 + size);
                return status;
            }
        }
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed connection into
// an error instead of a SIGPIPE that would end the process. Failure is not reported here; callers
// notice it by the answer or event that does not come.
void SendAll(int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

TBridgeProcess Start(TShared& shared, const std::string& log)
{
    Port = FreePort();
    return StartBenchBridge({"--http", "127.0.0.1:" + std::to_string(Port), "--no-mqtt"}, log, 1, [&shared] {
        // A plain load and store are enough to count, because the daemon's single thread is the
        // only writer.
        const std::uint64_t n = shared.Writes.load(std::memory_order_relaxed);
        if (n < kMaxSamples)
            shared.WriteNs[n].store(NowNs(), std::memory_order_relaxed);
        // Stored after the time and with release order: a reader that sees n + 1 with an acquire
        // load also sees WriteNs[n].
        shared.Writes.store(n + 1, std::memory_order_release);
    });
}

void Print(const char* what, std::vector<double> values, const char* target)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) {
        // Takes the sample at the rounded-down rank, with no interpolation: for 2000 values p99 is
        // index 0.99 * 1999 = 1979.
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    std::printf("%s\n    n=%zu  min %7.1f  p50 %7.1f  p99 %7.1f  max %7.1f  (us)  %s\n", what, values.size(),
                values.front(), at(0.5), at(0.99), values.back(), target);
}

void Latency(const std::string& folder, int samples)
{
    TShared& shared = MakeShared();
    TBridgeProcess daemon = Start(shared, folder + "/latency.log");
    const int fd = Connect();
    std::string buffer;
    std::vector<double> toFrame;
    std::vector<double> toAnswer;
    for (int i = 0; i < samples; ++i) {
        // Alternates on and off, so each command asks for the opposite of the one before.
        const std::string request = Command(1, i % 2 == 0);
        // The clock is read after the request is built, which keeps the string work out of the
        // figure.
        const std::int64_t sent = NowNs();
        SendAll(fd, request);
        const int status = ReadAnswer(fd, buffer);
        const std::int64_t answered = NowNs();
        // A sample counts only if the answer is 200 and at least i + 1 frames are written by then.
        // This also makes WriteNs[i] ready to read below, where write i is taken as the one made
        // by command i.
        if (status != 200
            || shared.Writes.load(std::memory_order_acquire) < static_cast<std::uint64_t>(i) + 1) {
            std::fprintf(stderr, "command %d: status %d, not written\n", i, status);
            break;
        }
        toFrame.push_back(static_cast<double>(shared.WriteNs[i].load() - sent) / 1e3);
        toAnswer.push_back(static_cast<double>(answered - sent) / 1e3);
        // Commands a millisecond apart, as a user or a script sends them.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    StopBridge(daemon);
    Print("HTTP command-to-frame latency, one keep-alive connection", toFrame,
          "target p50 <= 300, p99 <= 2000");
    Print("HTTP command-to-answer latency (the frame written and the new state back)", toAnswer, "");
}

// Each client sends its next command only after the answer to the last, so at most one command per
// connection is under way and the rate depends on the round trip as well as on the daemon's CPU.
void Throughput(const std::string& folder, int seconds, int clients)
{
    TShared& shared = MakeShared();
    TBridgeProcess daemon = Start(shared, folder + "/throughput.log");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> refused{0};
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c)
        fds.push_back(Connect());
    // The baselines are taken once all clients are connected, so the daemon's start and the
    // connecting are left out of the CPU and frame figures.
    const std::uint64_t writesBefore = shared.Writes.load();
    const std::int64_t cpuBefore = CpuNsOf(daemon.Pid);
    const TClock::time_point start = TClock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::string buffer;
            // Clients 0 to 15 get relays 1 to 16, each its own; client 16 would share relay 1
            // again.
            const int relay = c % 16 + 1;
            for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                SendAll(fds[static_cast<std::size_t>(c)], Command(relay, i % 2 == 0));
                const int status = ReadAnswer(fds[static_cast<std::size_t>(c)], buffer);
                if (status == 200)
                    ++answered;
                else
                    ++refused;
                // Status 0 means the connection has ended, so the thread stops after counting one
                // refusal instead of spinning on a dead socket.
                if (status == 0)
                    return;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The flag is checked between commands, so each thread still reads its last answer. Only after
    // the joins are the counters final, and the wall time includes this short tail.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    const double wall = std::chrono::duration<double>(TClock::now() - start).count();
    const std::int64_t cpu = CpuNsOf(daemon.Pid) - cpuBefore;
    const std::uint64_t written = shared.Writes.load() - writesBefore;
    for (const int fd : fds)
        ::close(fd);
    StopBridge(daemon);
    // Lost is the number of 200 answers beyond the frames written: 1000 answered and 998 written
    // give 2. The comparison keeps the unsigned subtraction from wrapping when more frames were
    // written.
    std::printf("throughput: %d keep-alive clients for %.1f s: %llu commands answered 200 (%.0f a second), "
                "%llu refused, %llu frames written, %llu lost\n",
                clients, wall, static_cast<unsigned long long>(answered.load()),
                static_cast<double>(answered.load()) / wall, static_cast<unsigned long long>(refused.load()),
                static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(answered.load() > written ? answered.load() - written : 0));
    std::printf("throughput: the daemon's CPU %.3f cores (one thread)  target >= 10000 a second, none lost\n",
                static_cast<double>(cpu) / 1e9 / wall);
}

void FanOut(const std::string& folder, int streams, int rounds)
{
    TShared& shared = MakeShared();
    TBridgeProcess daemon = Start(shared, folder + "/fanout.log");
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<std::string> buffers(static_cast<std::size_t>(streams));
    for (int s = 0; s < streams; ++s) {
        const int fd = Connect();
        SendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        epoll_event event{};
        event.events = EPOLLIN;
        // The event carries the stream's index rather than its descriptor, so it leads straight to
        // both fds[s] and buffers[s].
        event.data.u32 = static_cast<std::uint32_t>(s);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        fds.push_back(fd);
    }
    // Reads every stream until each holds marker (and drops what it read);
    // the time each one got it, in ns from start.
    const auto waitAll = [&](const std::string& marker, std::int64_t start) {
        std::vector<double> times;
        std::vector<bool> done(static_cast<std::size_t>(streams), false);
        int left = streams;
        // Gives up after 10 s. The 100 ms limit on epoll_wait lets the loop come back to this
        // check even when nothing arrives.
        const TClock::time_point end = TClock::now() + std::chrono::seconds(10);
        while (left > 0 && TClock::now() < end) {
            epoll_event events[64];
            const int ready = ::epoll_wait(epoll, events, 64, 100);
            // Taken once per wake-up, before the reads, so the time spent receiving and searching
            // this batch is not added to its streams.
            const std::int64_t now = NowNs();
            for (int i = 0; i < ready; ++i) {
                const std::size_t s = events[i].data.u32;
                char chunk[16384];
                const ssize_t n = ::recv(fds[s], chunk, sizeof chunk, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                // Collected across reads because the marker may be split between two chunks. What
                // exceeds one chunk is reported again by the level-triggered epoll.
                buffers[s].append(chunk, static_cast<std::size_t>(n));
                if (!done[s] && buffers[s].find(marker) != std::string::npos) {
                    done[s] = true;
                    --left;
                    times.push_back(static_cast<double>(now - start) / 1e3);
                    buffers[s].clear();
                }
            }
        }
        // Holds one time per stream that got the marker, in order of arrival; fewer entries than
        // streams means the deadline passed.
        return times;
    };
    // Each stream must have its snapshot before the first command, so that the rounds time only
    // the change events.
    if (waitAll("\"type\": \"snapshot\"", NowNs()).size() != static_cast<std::size_t>(streams)) {
        std::fprintf(stderr, "not every stream got its snapshot\n");
        std::exit(1);
    }
    const int fd = Connect();
    std::string buffer;
    std::vector<double> last;
    std::vector<double> all;
    for (int round = 0; round < rounds; ++round) {
        // The markers name the first two relays: relay 1 stays null as nothing here commands it,
        // and relay 2 flips each round, so an event from the previous round does not match.
        const bool on = round % 2 == 0;
        const std::int64_t sent = NowNs();
        SendAll(fd, Command(2, on));
        const std::vector<double> times =
            waitAll(on ? "\"states\": [null, true" : "\"states\": [null, false", sent);
        // The answer waits in the socket until the streams are timed, but must be read every round
        // or the next call would return an old one.
        ReadAnswer(fd, buffer);
        if (times.size() != static_cast<std::size_t>(streams)) {
            std::fprintf(stderr, "round %d: %zu of %d streams got the change\n", round, times.size(),
                         streams);
            break;
        }
        // The slowest stream decides the round, as the target is for all of them.
        last.push_back(*std::max_element(times.begin(), times.end()));
        all.insert(all.end(), times.begin(), times.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    for (const int s : fds)
        ::close(s);
    ::close(epoll);
    StopBridge(daemon);
    char what[160];
    std::snprintf(what, sizeof what,
                  "fan-out: a command until the last of %d event streams has its state event", streams);
    Print(what, last, "target <= 10000");
    Print("fan-out: a command until each event stream has its state event", all, "");
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // A request for 10000 samples runs 8192, the room in WriteNs.
    const int samples = std::min<int>(argc > 2 ? std::atoi(argv[2]) : 2000, static_cast<int>(kMaxSamples));
    const int streams = argc > 3 ? std::atoi(argv[3]) : 200;
    char folderTemplate[] = "/tmp/relaydesk-bench-http-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    const std::string folder = folderTemplate;
    Latency(folder, samples);
    FanOut(folder, streams, 100);
    // Zero seconds skips the throughput runs. Each run starts its own daemon, with one client and
    // then with four.
    if (seconds > 0) {
        Throughput(folder, seconds, 1);
        Throughput(folder, seconds, 4);
    }
    // rmdir only removes an empty folder, so the logs go first; a log that was never made just
    // fails to be removed.
    for (const char* name : {"latency.log", "throughput.log", "fanout.log"})
        std::remove((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
    return 0;
}
