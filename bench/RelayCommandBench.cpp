// Measures the relay command path of the real main window: SetRelay through
// a HID double that accepts every report and does nothing, plus the log line
// it appends, with the log empty and holding 10^5 and 10^6 lines.
//
//   Command/<N>   one relay command (SetRelay and its AddLog) with N lines
//                 already in the log; the event loop runs between batches of
//                 256 commands, outside the time measured
//   Turn/<N>      one relay command followed by one pass of the event loop,
//                 which paints the new line: what a command costs when each
//                 one gets a turn of its own, as in the chase
//   Memory/<N>    N relay commands from an empty log; counter: resident
//                 bytes above the empty window, in all and per line
//
//   bench_relay_command [google benchmark options]
#include "HidApi.h"
#include "Main.h"
#include "ResidentMemory.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>

namespace {

// A board that takes every report.
class TNullHidApi final : public THidApi {
public:
    int Init() override { return 0; }
    int Exit() override { return 0; }
    std::vector<THidDeviceInfo> Enumerate(std::uint16_t, std::uint16_t) override { return {}; }
    THidHandle Open(std::uint16_t, std::uint16_t, const std::wstring*) override
    {
        return reinterpret_cast<THidHandle>(&FBoard);
    }
    THidHandle OpenPath(const std::string&) override { return reinterpret_cast<THidHandle>(&FBoard); }
    int Write(THidHandle, const std::uint8_t*, std::size_t length) override
    {
        return static_cast<int>(length);
    }
    void Close(THidHandle) override {}
    THidError LastError(THidHandle) override { return {}; }

private:
    int FBoard = 0;
};

struct TPanel {
    TNullHidApi Hid;
    QTemporaryDir Dir;
    std::unique_ptr<TMainForm> Form;
    std::int64_t Commands = 0;

    TPanel()
    {
        Form = std::make_unique<TMainForm>(Hid, Dir.filePath(QStringLiteral("relaydesk.ini")));
        Form->show();
        QCoreApplication::processEvents();
    }

    // The chase's order: relays 1..16 on, 16..1 off.
    void Command()
    {
        const int step = static_cast<int>(Commands++ % 32);
        Form->SetRelay(step < 16 ? step + 1 : 32 - step, step < 16);
    }

    // count commands, with a pass of the event loop every 4096.
    void Fill(std::int64_t count)
    {
        for (std::int64_t i = 0; i < count; ++i) {
            Command();
            if (i % 4096 == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }
};

void Command(benchmark::State& state)
{
    TPanel panel;
    panel.Fill(state.range(0));
    std::int64_t batch = 0;
    for ([[maybe_unused]] auto _ : state) {
        panel.Command();
        if (++batch == 256) {
            state.PauseTiming();
            QCoreApplication::processEvents();
            batch = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(Command)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000)
    ->Repetitions(3);

void Turn(benchmark::State& state)
{
    TPanel panel;
    panel.Fill(state.range(0));
    for ([[maybe_unused]] auto _ : state) {
        panel.Command();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(Turn)->Arg(0)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void Memory(benchmark::State& state)
{
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        auto panel = std::make_unique<TPanel>();
        const std::int64_t before = ResidentBytes();
        state.ResumeTiming();
        panel->Fill(state.range(0));
        state.PauseTiming();
        const double grown = static_cast<double>(ResidentBytes() - before);
        state.counters["MB_above_empty"] = grown / 1e6;
        state.counters["bytes_per_line"] = grown / static_cast<double>(state.range(0));
        panel.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(Memory)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
