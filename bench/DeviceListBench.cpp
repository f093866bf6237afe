// Measures the panel's share of a board coming or going: from the moment the
// device monitor's descriptor becomes readable (the monitor's double writes
// its eventfd, as libudev's socket becomes readable when the kernel's event
// has passed udev) to the device-path list holding the new entry, or no
// longer holding the old one, through the real window's socket notifier and
// event loop.
//
//   Arrival     one board plugged in: the entry added
//   Removal     one board pulled out: the entry removed
//   Replug      the open board pulled out and back under another node: the
//               board opened again, its boxes unticked and both lines logged
//
//   bench_device_list [google benchmark options]
#include "FakeDeviceMonitor.h"
#include "FakeHidApi.h"
#include "Main.h"

#include <QApplication>
#include <QComboBox>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct TPanel {
    TFakeHidApi Hid;
    TFakeDeviceMonitor Monitor;
    QTemporaryDir Dir;
    std::unique_ptr<TMainForm> Form;
    QComboBox* List = nullptr;

    TPanel()
    {
        Hid.AddDevice("/dev/hidraw0", 0x5131, 0x2007);
        Monitor.AlreadyThere(TFakeDeviceMonitor::Board("/dev/hidraw0", "1-1"));
        Form = std::make_unique<TMainForm>(Hid, Dir.filePath(QStringLiteral("relaydesk.ini")), &Monitor);
        Form->show();
        QCoreApplication::processEvents();
        List = Form->findChild<QComboBox*>(QStringLiteral("ComboBox1"));
    }

    // Runs the event loop until the list has count entries.
    void WaitForCount(int count)
    {
        while (List->count() != count)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

void Arrival(benchmark::State& state)
{
    TPanel panel;
    int n = 0;
    for ([[maybe_unused]] auto _ : state) {
        const std::string path = "/dev/hidraw" + std::to_string(100 + n++ % 100);
        panel.Monitor.Add(TFakeDeviceMonitor::Board(path, "2-" + std::to_string(n % 100 + 1)));
        panel.WaitForCount(2);
        state.PauseTiming();
        panel.Monitor.Remove(path);
        panel.WaitForCount(1);
        state.ResumeTiming();
    }
}
BENCHMARK(Arrival)->Unit(benchmark::kMicrosecond);

void Removal(benchmark::State& state)
{
    TPanel panel;
    int n = 0;
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        const std::string path = "/dev/hidraw" + std::to_string(100 + n++ % 100);
        panel.Monitor.Add(TFakeDeviceMonitor::Board(path, "2-" + std::to_string(n % 100 + 1)));
        panel.WaitForCount(2);
        state.ResumeTiming();
        panel.Monitor.Remove(path);
        panel.WaitForCount(1);
    }
}
BENCHMARK(Removal)->Unit(benchmark::kMicrosecond);

void Replug(benchmark::State& state)
{
    TPanel panel;
    std::string open = "/dev/hidraw0";
    int n = 0;
    for ([[maybe_unused]] auto _ : state) {
        const std::string next = "/dev/hidraw" + std::to_string(1 + n++ % 2);
        panel.Hid.Devices.clear();
        panel.Monitor.Remove(open);
        panel.WaitForCount(0);
        panel.Hid.AddDevice(next, 0x5131, 0x2007);
        panel.Monitor.Add(TFakeDeviceMonitor::Board(next, "1-1"));
        panel.WaitForCount(1);
        open = next;
    }
    state.counters["reopened"] = static_cast<double>(panel.Hid.Count("open_path /dev/hidraw1")
                                                     + panel.Hid.Count("open_path /dev/hidraw2"));
}
BENCHMARK(Replug)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
