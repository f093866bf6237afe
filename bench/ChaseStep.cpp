// Measures the automatic test on this machine: the real length of one chase
// step (the time between two relay commands, against the step's 20 ms on
// the monotonic clock) and the delay with which a click posted during the
// test is handled. Runs the real main window offscreen on the HID double.
// Targets: step median at most 20.3 ms, p99 at most 21 ms; a click handled
// within 2 ms. Also how often the status bar's command counters are
// repainted while commands go out every step: at most once in
// kCountersRepaintMs (10 a second).
//
//   bench_chase_step [steps] [clicks]
#include "FakeHidApi.h"
#include "Main.h"
#include "StatusPanels.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double Microseconds(TClock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void Report(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    std::printf("%-28s n=%zu  min %8.1f  median %8.1f  p99 %8.1f  max %8.1f  (us)\n", what, values.size(),
                values.front(), at(0.5), at(0.99), values.back());
}

void PostClick(QWidget* widget)
{
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonPress, centre, global,
                                                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int steps = argc > 1 ? std::atoi(argv[1]) : 400;
    const int clicks = argc > 2 ? std::atoi(argv[2]) : 40;

    QTemporaryDir dir;
    TFakeHidApi hid;
    hid.AddDevice("/dev/hidraw0", 0x5131, 0x2007);
    TMainForm form(hid, dir.filePath(QStringLiteral("relaydesk.ini")));
    form.show();
    auto* autoButton = form.findChild<QToolButton*>(QStringLiteral("SpeedButtonAuto"));
    auto* clickTarget = form.findChild<QCheckBox*>(QStringLiteral("CheckBox16"));

    // The counters' repaints, counted by a filter on their panel.
    struct TPaintCounter : QObject {
        int Paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            Paints += event->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } paints;
    if (QLabel* counters = StatusPanel(form.findChild<QStatusBar*>(QStringLiteral("MainStatusBar")), 1))
        counters->installEventFilter(&paints);

    // First chase: the step length, with nothing else going on.
    std::vector<TClock::time_point> writes;
    hid.OnWrite = [&](int) {
        writes.push_back(TClock::now());
        if (static_cast<int>(writes.size()) == steps + 1)
            QMetaObject::invokeMethod(autoButton, &QToolButton::click, Qt::QueuedConnection);
    };
    autoButton->click();
    std::vector<double> stepLengths;
    for (int i = 1; i <= steps && i < static_cast<int>(writes.size()); ++i)
        stepLengths.push_back(Microseconds(writes[i] - writes[i - 1]));
    const int chasePaints = paints.Paints;
    const double chaseSeconds = writes.size() > 1 ? Microseconds(writes.back() - writes.front()) / 1e6 : 0.0;

    // Second chase: a click on a relay box posted right after a relay
    // command, timed until the box's handler runs.
    std::vector<double> clickDelays;
    TClock::time_point posted{};
    bool waiting = false;
    QObject::connect(clickTarget, &QCheckBox::toggled, [&] {
        if (waiting) {
            clickDelays.push_back(Microseconds(TClock::now() - posted));
            waiting = false;
        }
    });
    int chaseWrites = 0;
    hid.OnWrite = [&](int) {
        ++chaseWrites;
        if (static_cast<int>(clickDelays.size()) >= clicks) {
            QMetaObject::invokeMethod(autoButton, &QToolButton::click, Qt::QueuedConnection);
            hid.OnWrite = nullptr;
        } else if (!waiting && chaseWrites % 3 == 0) {
            posted = TClock::now();
            waiting = true;
            PostClick(clickTarget);
        }
    };
    autoButton->click();

    std::printf("chase step (due: %d ms = %d us)\n", TMainForm::kChaseStepMs, TMainForm::kChaseStepMs * 1000);
    Report("step length", stepLengths);
    Report("posted click to handler", clickDelays);
    std::printf(
        "command counters repainted %d times in %.2f s of the first chase: %.1f a second (at most %d)\n",
        chasePaints, chaseSeconds, chaseSeconds > 0 ? chasePaints / chaseSeconds : 0.0,
        1000 / TMainForm::kCountersRepaintMs);
    form.close();
    return 0;
}
