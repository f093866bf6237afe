// The two programs the start-up benchmark starts, built from this file:
// bench_startup_panel, the panel as the program entry builds it (real HID
// library, settings file beside the executable), and bench_startup_bare, a
// bare Qt window of the same size linked with Qt Widgets alone, and
// bench_startup_label, the bare window with one label of Chinese text, which
// shows what loading the font database costs any window with text, and
// bench_startup_latin, the same with Latin text, which needs no fallback font. Each prints
// "idle" once its window is shown and the event loop has nothing left to
// do, and quits.
#ifdef RELAYDESK_PANEL
#include "Main.h"
#endif
#if defined(RELAYDESK_LABEL) || defined(RELAYDESK_LATIN)
#include <QLabel>
#endif

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// With RELAYDESK_PROBE_PHASES set, each phase's end goes to stderr as
// "phase <name> <µs>", microseconds of CLOCK_MONOTONIC, which the process
// that started the probe can set against its own start time
// (scripts/startup-phases.py).
void Phase(const char* name)
{
    static const bool wanted = std::getenv("RELAYDESK_PROBE_PHASES") != nullptr;
    if (!wanted)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "phase %s %lld\n", name,
                 static_cast<long long>(now.tv_sec) * 1000000 + static_cast<long long>(now.tv_nsec) / 1000);
}

} // namespace

int main(int argc, char* argv[])
{
    Phase("main");
    QApplication application(argc, argv);
    Phase("application");
#ifdef RELAYDESK_PANEL
    auto window = std::make_unique<TMainForm>();
#else
    auto window = std::make_unique<QWidget>();
    window->setFixedSize(624, 442);
#ifdef RELAYDESK_LABEL
    new QLabel(QStringLiteral("继电器"), window.get());
#endif
#ifdef RELAYDESK_LATIN
    new QLabel(QStringLiteral("Relay"), window.get());
#endif
#endif
    Phase("window");
    window->show();
    Phase("show");
    // A zero timer fires once the events that showing the window queued
    // have been handled.
    QTimer::singleShot(0, [] {
        Phase("idle");
        std::puts("idle");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return QApplication::exec();
}
