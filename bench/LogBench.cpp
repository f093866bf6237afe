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
//   PaintTimes/TLogView/<N>  the same with the times shown in front of the lines
//
// and the line store on its own, with the lines' times (one chase line
// every 24 ms, as the chase writes them):
//
//   StoreFill/<N>      appends N lines with their times to a fresh
//                      TLineStore; counters: resident memory per line and the
//                      mean append time
//   Find/<what>/10000000  a search in 10^7 lines: Absent/... counts a text
//                      that is in no line (a scan of the whole log, with and
//                      without case), EveryLine counts one that is in every
//                      line, Next finds the only match (in the last line) from
//                      the first line, Previous the only match (in the first
//                      line) from the last one
//   Save/<format>/10000000  writes 10^7 lines to a file in /dev/shm (a tmpfs)
//                      as text with times, text without, and CSV; counter:
//                      the file's size
//
// QPlainTextEdit stops at 10^6 lines: 10^7 would take about ten minutes and
// several gigabytes to fill.
//
//   bench_log [google benchmark options]
#include "ResidentMemory.h"
#include "log/LineStore.h"
#include "log/LogSave.h"
#include "log/LogSearch.h"
#include "log/LogView.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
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
#include <utility>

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

void PaintTimes(benchmark::State& state, std::int64_t lines)
{
    TSubject& subject = Filled(TKind::Log, lines);
    auto* view = static_cast<TLogView*>(subject.Widget.get());
    view->SetShowTimes(true);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        subject.Port->repaint();
    }
    view->SetShowTimes(false);
}

// The chase's pace: 42 lines a second.
constexpr std::int64_t kChaseLineMsecs = 24;
constexpr std::int64_t kLargeLog = 10000000;

void FillStore(TLineStore& store, std::int64_t lines)
{
    std::int64_t time = QDateTime::currentMSecsSinceEpoch();
    for (std::int64_t i = 0; i < lines; ++i) {
        store.Append(ChaseLine(i), time);
        time += kChaseLineMsecs;
    }
}

void StoreFill(benchmark::State& state, std::int64_t lines)
{
    Current.reset(); // no view's memory in the figures
    QCoreApplication::processEvents();
    double bytesPerLine = 0;
    double microsecondsPerLine = 0;
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        malloc_trim(0);
        const std::int64_t before = ResidentBytes();
        const auto start = std::chrono::steady_clock::now();
        auto store = std::make_unique<TLineStore>();
        FillStore(*store, lines);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        bytesPerLine = static_cast<double>(ResidentBytes() - before) / static_cast<double>(lines);
        microsecondsPerLine =
            std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(lines);
    }
    state.counters["bytes_per_line"] = bytesPerLine;
    state.counters["append_us_per_line"] = microsecondsPerLine;
}

// 10^7 chase lines with their times; the first and the last line also hold
// a text no other line does.
const TLineStore& LargeStore()
{
    static const std::unique_ptr<TLineStore> store = [] {
        auto made = std::make_unique<TLineStore>();
        const std::int64_t time = QDateTime::currentMSecsSinceEpoch();
        made->Append(QStringLiteral("Unable to open() the board"), time);
        FillStore(*made, kLargeLog - 2);
        made->Append(QStringLiteral("Unable to write() to the board"), time);
        return made;
    }();
    return *store;
}

enum class TFind { AbsentWithCase, AbsentWithoutCase, EveryLine, Next, Previous };

void Find(benchmark::State& state, TFind what)
{
    Current.reset();
    const TLineStore& store = LargeStore();
    std::size_t found = 0;
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        switch (what) {
        case TFind::AbsentWithCase:
            found = CountMatches(store, QStringLiteral("Unable to read()"), true, 0, store.Count());
            break;
        case TFind::AbsentWithoutCase:
            found = CountMatches(store, QStringLiteral("unable to READ()"), false, 0, store.Count());
            break;
        case TFind::EveryLine:
            found = CountMatches(store, QStringLiteral("继电器"), false, 0, store.Count());
            break;
        case TFind::Next:
            found = FindNext(store, QStringLiteral("unable to write()"), false, 0, 0, true)->Line;
            break;
        case TFind::Previous:
            found =
                FindNext(store, QStringLiteral("Unable to open()"), true, store.Count() - 1, 0, false)->Line;
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["result"] = static_cast<double>(found);
}

void Save(benchmark::State& state, TLogSave::TFormat format, bool withTimes)
{
    Current.reset();
    const TLineStore& store = LargeStore();
    const QString path =
        QStringLiteral("/dev/shm/relaydesk-bench-log.%1")
            .arg(format == TLogSave::TFormat::Csv ? QStringLiteral("csv") : QStringLiteral("txt"));
    double bytes = 0;
    for (auto _ : state) {
        static_cast<void>(_); // only counts the runs
        TLogSave save(store.Snapshot(), path, format, withTimes);
        save.Start();
        save.Wait();
        if (!save.Ok()) {
            state.SkipWithError(save.Error().toUtf8().constData());
            break;
        }
        bytes = static_cast<double>(QFile(path).size());
    }
    QFile::remove(path);
    state.counters["file_bytes"] = bytes;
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
            if (kind == TKind::Log) {
                benchmark::RegisterBenchmark(("PaintTimes" + suffix).c_str(), PaintTimes, lines)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }

    for (const std::int64_t lines : {std::int64_t{100000}, std::int64_t{1000000}, kLargeLog}) {
        benchmark::RegisterBenchmark(("StoreFill/" + std::to_string(lines)).c_str(), StoreFill, lines)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    const std::pair<const char*, TFind> finds[] = {
        {"AbsentWithCase", TFind::AbsentWithCase},
        {"AbsentWithoutCase", TFind::AbsentWithoutCase},
        {"EveryLine", TFind::EveryLine},
        {"Next", TFind::Next},
        {"Previous", TFind::Previous},
    };
    const std::string large = "/" + std::to_string(kLargeLog);
    for (const auto& [name, what] : finds) {
        benchmark::RegisterBenchmark(("Find/" + std::string(name) + large).c_str(), Find, what)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("Save/TextWithTimes" + large).c_str(), Save, TLogSave::TFormat::Text, true)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Save/Text" + large).c_str(), Save, TLogSave::TFormat::Text, false)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Save/Csv" + large).c_str(), Save, TLogSave::TFormat::Csv, false)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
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
