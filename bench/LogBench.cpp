// Measures the main window's log (TLogView) beside a QPlainTextEdit used the
// plain way (read-only, no undo, appendPlainText), both offscreen at the log's
// size in the window, with the lines the chase writes:
//
//   Fill/<view>/<N>    fills a fresh view with N lines; counters: resident
//                      memory per line (/proc/self/statm before and after) and
//                      the mean append time over the fill
//   Append/<view>/<N>  one more line appended to a view holding N lines
//   Paint/<view>/<N>   the whole viewport painted (repaint()) with N lines,
//                      scrolled to the newest line
//
// QPlainTextEdit stops at 10^6 lines: 10^7 would take about ten minutes and
// several gigabytes to fill.
//
//   bench_log [google benchmark options]
#include "LogView.h"
#include "ResidentMemory.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

// Lines appended between two passes of the event loop while filling, so that
// whatever a view defers to the event loop is part of what it costs.
constexpr std::int64_t kLinesPerPass = 4096;
constexpr std::int64_t kAppendsMeasured = 20000;

enum class TKind { Log, PlainText };

const char* Name(TKind kind)
{
    return kind == TKind::Log ? "TLogView" : "QPlainTextEdit";
}

// The 32 lines of one chase cycle, as the window writes them.
const std::array<QString, 32>& ChaseLines()
{
    static const std::array<QString, 32> lines = [] {
        std::array<QString, 32> made;
        for (int i = 0; i < 32; ++i)
            made[static_cast<std::size_t>(i)] =
                QStringLiteral("继电器[%1]: %2").arg(i < 16 ? i + 1 : 32 - i).arg(i < 16 ? 1 : 0);
        return made;
    }();
    return lines;
}

const QString& ChaseLine(std::int64_t n)
{
    return ChaseLines()[static_cast<std::size_t>(n % 32)];
}

// One view, shown at the log's place size, and how to append to it.
struct TSubject {
    TKind Kind = TKind::Log;
    std::int64_t Lines = 0;
    std::unique_ptr<QWidget> Widget;
    QWidget* Port = nullptr;
    std::function<void(const QString&)> Append;
    double BytesPerLine = 0;
    double FillMicrosecondsPerLine = 0;
};

std::unique_ptr<TSubject> Current;

TSubject& Build(TKind kind, std::int64_t lines)
{
    Current.reset();
    QCoreApplication::processEvents();
    malloc_trim(0); // what the last view gave back must not be counted as this one's
    const std::int64_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();

    auto subject = std::make_unique<TSubject>();
    subject->Kind = kind;
    if (kind == TKind::Log) {
        auto* view = new TLogView;
        subject->Widget.reset(view);
        subject->Port = view->viewport();
        subject->Append = [view](const QString& line) { view->AppendLine(line); };
    } else {
        auto* edit = new QPlainTextEdit;
        edit->setReadOnly(true);
        edit->setUndoRedoEnabled(false);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        subject->Widget.reset(edit);
        subject->Port = edit->viewport();
        subject->Append = [edit](const QString& line) { edit->appendPlainText(line); };
    }
    subject->Widget->resize(624, 151);
    subject->Widget->show();
    QCoreApplication::processEvents();

    for (std::int64_t i = 0; i < lines; ++i) {
        subject->Append(ChaseLine(i));
        if ((i + 1) % kLinesPerPass == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    subject->Lines = lines;

    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (lines > 0) {
        subject->BytesPerLine = static_cast<double>(ResidentBytes() - before) / static_cast<double>(lines);
        subject->FillMicrosecondsPerLine =
            std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(lines);
    }
    Current = std::move(subject);
    return *Current;
}

// The view of kind holding lines lines, built unless it is the current one.
TSubject& Filled(TKind kind, std::int64_t lines)
{
    if (Current && Current->Kind == kind && Current->Lines == lines)
        return *Current;
    return Build(kind, lines);
}

void Fill(benchmark::State& state, TKind kind, std::int64_t lines)
{
    Current.reset(); // the last view's teardown is not part of this fill
    TSubject* subject = nullptr;
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        subject = &Build(kind, lines);
    }
    state.counters["bytes_per_line"] = subject->BytesPerLine;
    state.counters["fill_us_per_line"] = subject->FillMicrosecondsPerLine;
}

void Append(benchmark::State& state, TKind kind, std::int64_t lines)
{
    TSubject& subject = Filled(kind, lines);
    std::int64_t n = lines;
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        subject.Append(ChaseLine(n++));
    }
    // Let the view catch up before the next measurement.
    QCoreApplication::processEvents();
    state.counters["lines_before"] = static_cast<double>(lines);
}

void Paint(benchmark::State& state, TKind kind, std::int64_t lines)
{
    TSubject& subject = Filled(kind, lines);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        subject.Port->repaint();
    }
}

void Register()
{
    const std::int64_t sizes[] = {0, 100000, 1000000, 10000000};
    for (const std::int64_t lines : sizes) {
        for (const TKind kind : {TKind::Log, TKind::PlainText}) {
            if (kind == TKind::PlainText && lines > 1000000)
                continue;
            const std::string suffix = std::string("/") + Name(kind) + "/" + std::to_string(lines);
            if (lines > 0) {
                benchmark::RegisterBenchmark(("Fill" + suffix).c_str(), Fill, kind, lines)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
            benchmark::RegisterBenchmark(("Append" + suffix).c_str(), Append, kind, lines)
                ->Iterations(kAppendsMeasured)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("Paint" + suffix).c_str(), Paint, kind, lines)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Current.reset();
    return 0;
}
