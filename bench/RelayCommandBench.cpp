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
//   FeatureCommand/<N>  Command/<N> on a board of the 16c0:05df kind with 8
//                 relays: a feature report for each command, and the board
//                 read back after it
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

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>

namespace {

// A board that takes every report: a 5131:2007 board, or with feature set a
// 16c0:05df board that carries out its feature reports and answers with its
// states.
class TNullHidApi final : public THidApi {
public:
    explicit TNullHidApi(bool feature = false)
        : FFeature(feature)
    {
    }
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
    bool DeviceInfo(THidHandle, THidDeviceInfo& info) override
    {
        if (!FFeature)
            return false;
        info.VendorId = 0x16C0;
        info.ProductId = 0x05DF;
        info.Product = L"USBRelay8";
        return true;
    }
    int SendFeatureReport(THidHandle, const std::uint8_t* data, std::size_t length) override
    {
        const auto bit = static_cast<std::uint8_t>(1u << ((data[2] - 1) & 7));
        FStates = static_cast<std::uint8_t>(data[1] == 0xFF ? FStates | bit : FStates & ~bit);
        return static_cast<int>(length);
    }
    int GetFeatureReport(THidHandle, std::uint8_t* data, std::size_t length) override
    {
        const std::uint8_t answer[9] = {0, 'B', 'E', 'N', 'C', 'H', 0, 0, FStates};
        std::copy(answer, answer + std::min(length, sizeof answer), data);
        return static_cast<int>(std::min(length, sizeof answer));
    }

private:
    int FBoard = 0;
    bool FFeature;
    std::uint8_t FStates = 0;
};

struct TPanel {
    TNullHidApi Hid;
    QTemporaryDir Dir;
    std::unique_ptr<TMainForm> Form;
    std::int64_t Commands = 0;
    int Relays;

    explicit TPanel(bool feature = false)
        : Hid(feature)
        , Relays(feature ? 8 : 16)
    {
        Form = std::make_unique<TMainForm>(Hid, Dir.filePath(QStringLiteral("relaydesk.ini")));
        Form->show();
        QCoreApplication::processEvents();
    }

    // The chase's order: relays 1..Relays on, Relays..1 off.
    void Command()
    {
        const int step = static_cast<int>(Commands++ % (std::int64_t{2} * Relays));
        Form->SetRelay(step < Relays ? step + 1 : 2 * Relays - step, step < Relays);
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

void Commands(benchmark::State& state, bool feature)
{
    TPanel panel(feature);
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
void Command(benchmark::State& state)
{
    Commands(state, false);
}
BENCHMARK(Command)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000)
    ->Repetitions(3);

void FeatureCommand(benchmark::State& state)
{
    Commands(state, true);
}
BENCHMARK(FeatureCommand)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(20000)->Repetitions(3);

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
