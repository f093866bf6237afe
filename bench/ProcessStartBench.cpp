// Measures whole programs against a peer, each run as a process from its
// spawn to its exit with its output thrown away: relayctl beside usbrelay
// on the same board (scripts/bench.sh cli-start). Every command of the
// pairs is run in turn, round after round, so that a change in the
// machine's load falls on all of them alike; the first WARM-UP rounds are
// not counted. For each pair it prints the medians, the 10th and 90th
// percentiles and the ratio of the second command's median to the first's,
// with each command's exit code (and how many runs ended otherwise).
//
//   bench_process_start ROUNDS WARM-UP PEER OURS [PEER OURS]...
//
// A command is one argument, its words separated by spaces (no quoting);
// one without a '/' is looked up on PATH.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

struct TCommand {
    std::string Text;
    std::vector<std::string> Words;
    std::vector<double> Milliseconds;
    int FirstExit = -1;
    long OtherExits = 0; // runs that ended with another code than the first
};

std::vector<std::string> WordsOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Runs the command once with its output to /dev/null: its exit code (128 +
// the signal that ended it), and its time from the spawn to the exit.
int RunOnce(const TCommand& command, double& milliseconds)
{
    std::vector<char*> argv;
    for (const std::string& word : command.Words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const TClock::time_point start = TClock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "bench_process_start: cannot start %s: %s\n", argv[0], std::strerror(spawned));
        std::exit(1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    milliseconds = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const std::size_t at =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[at];
}

void PrintCommand(const TCommand& command)
{
    std::printf("  %-56s median %7.3f ms  p10 %7.3f  p90 %7.3f  exit %d", command.Text.c_str(),
                Percentile(command.Milliseconds, 0.5), Percentile(command.Milliseconds, 0.1),
                Percentile(command.Milliseconds, 0.9), command.FirstExit);
    if (command.OtherExits > 0)
        std::printf(" (%ld runs ended otherwise)", command.OtherExits);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: bench_process_start ROUNDS WARM-UP PEER OURS [PEER OURS]...\n");
        return 2;
    }
    const long rounds = std::strtol(argv[1], nullptr, 10);
    const long warmUp = std::strtol(argv[2], nullptr, 10);
    if (rounds < 1 || warmUp < 0) {
        std::fprintf(stderr, "bench_process_start: ROUNDS must be at least 1, WARM-UP at least 0\n");
        return 2;
    }
    std::vector<TCommand> commands;
    for (int i = 3; i < argc; ++i) {
        TCommand command;
        command.Text = argv[i];
        command.Words = WordsOf(command.Text);
        if (command.Words.empty()) {
            std::fprintf(stderr, "bench_process_start: an empty command\n");
            return 2;
        }
        command.Milliseconds.reserve(static_cast<std::size_t>(rounds));
        commands.push_back(std::move(command));
    }

    for (long round = 0; round < warmUp + rounds; ++round) {
        for (TCommand& command : commands) {
            double milliseconds = 0;
            const int exitCode = RunOnce(command, milliseconds);
            if (round < warmUp)
                continue;
            if (command.FirstExit < 0)
                command.FirstExit = exitCode;
            else if (exitCode != command.FirstExit)
                ++command.OtherExits;
            command.Milliseconds.push_back(milliseconds);
        }
    }

    std::printf("%ld rounds (after %ld not counted), each command once a round, spawn to exit:\n", rounds,
                warmUp);
    for (std::size_t i = 0; i + 1 < commands.size(); i += 2) {
        const TCommand& peer = commands[i];
        const TCommand& ours = commands[i + 1];
        PrintCommand(peer);
        PrintCommand(ours);
        std::printf("  ratio of medians %.2f\n",
                    Percentile(ours.Milliseconds, 0.5) / Percentile(peer.Milliseconds, 0.5));
    }
    return 0;
}
