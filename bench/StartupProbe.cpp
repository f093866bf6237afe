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
#include <memory>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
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
    window->show();
    // A zero timer fires once the events that showing the window queued
    // have been handled.
    QTimer::singleShot(0, [] {
        std::puts("idle");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return QApplication::exec();
}
