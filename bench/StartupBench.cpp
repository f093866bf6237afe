// Start-up of the panel against a bare Qt window of the same size: the time
// from starting the process to its window shown and idle (the probe's "idle"
// line), for each, and their ratio.
//
//   bench_startup [google benchmark options]
// The probe programs lie beside this one.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string ProbePath(const char* kind)
{
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "bench_startup_" + kind;
}

// Seconds from spawning the probe to its "idle" line.
double TimeToIdle(const char* kind)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string probe = ProbePath(kind);
    char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ) != 0)
        std::abort();
    close(pipeFds[1]);
    char buffer[16];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    const auto idle = std::chrono::steady_clock::now();
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (got <= 0)
        std::abort();
    return std::chrono::duration<double>(idle - start).count();
}

void Startup(benchmark::State& state, const char* kind)
{
    for ([[maybe_unused]] auto _ : state)
        state.SetIterationTime(TimeToIdle(kind));
}
BENCHMARK_CAPTURE(Startup, bare, "bare")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Startup, latin, "latin")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Startup, label, "label")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Startup, panel, "panel")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
