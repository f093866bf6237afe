#include "StatusCounters.h"

#include "ErrorBox.h"
#include "PlainToolTip.h"
#include "StatusPanels.h"

#include <QDir>
#include <QLabel>
#include <QStatusBar>

#include <algorithm>
#include <utility>

namespace {

// The panels' widths: the status bar lays its panels out 2 pixels from its left
// edge and 6 apart, so the copyright's 250 leave 360 of the window's 624;
// the wider share is for the failure's reason, the other holds
// "12345 cycles · 123:45:06".
constexpr int kChasePanelWidth = 150;
constexpr int kCommandPanelWidth = 624 - 2 - 250 - 6 - 6 - kChasePanelWidth;
// What the bar keeps free beside a message of its own: its margins and
// the message's indent.
constexpr int kMessageMargin = 12;

QString Number(qint64 value)
{
    return QString::number(value);
}

// A running time as H:MM:SS, hours counted on past 24.
QString RunningTime(qint64 msecs)
{
    const qint64 seconds = msecs / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Changes a panel only where its text or tooltip changed: an unchanged
// label is not repainted. A text wider than the panel is shown cut at a
// word's end with "…"; the tooltip holds it whole.
void SetPanel(QLabel* panel, const QString& text, const QString& toolTip)
{
    if (StatusPanelText(panel) != text)
        SetStatusPanelText(panel, text);
    if (panel->toolTip() != toolTip)
        panel->setToolTip(toolTip);
}

} // namespace

TStatusCounters::TStatusCounters(TChase chase)
    : FChase(std::move(chase))
{
    FTimer.setSingleShot(true);
    FTimer.setInterval(kRepaintMs);
    ConnectHandler(&FTimer, &QTimer::timeout, &FTimer, [this] { Show(); });
}

void TStatusCounters::Install(QStatusBar* bar)
{
    FBar = bar;
    // The copyright panel keeps its place and width; the relay commands'
    // panel and the automatic test's share the rest of the window's width.
    SetStatusPanels(bar, {250, kCommandPanelWidth, kChasePanelWidth});
    // The failure's tooltip holds device paths and the library's words.
    ShowToolTipAsPlainText(StatusPanel(bar, kCommandPanel));
    ShowToolTipAsPlainText(StatusPanel(bar, kChasePanel));
}

void TStatusCounters::LoadTexts(const TLookup& text)
{
    FTexts.CommandsShort = text(QStringLiteral("$CommandsShort"), QStringLiteral("已写入 %1 · 失败 %2"));
    FTexts.CommandsWritten =
        text(QStringLiteral("$CommandsWritten"), QStringLiteral("已写入的继电器命令：%1"));
    FTexts.CommandsFailed = text(QStringLiteral("$CommandsFailed"),
                                 QStringLiteral("失败的继电器命令：%1（写入失败 %2，设备未打开 %3）"));
    FTexts.ChaseShort = text(QStringLiteral("$ChaseShort"), QStringLiteral("%1 轮 · %2"));
    FTexts.ChaseRunning =
        text(QStringLiteral("$ChaseRunning"), QStringLiteral("智能测试运行中：已完成 %1 轮，已运行 %2"));
    FTexts.ChaseStopped =
        text(QStringLiteral("$ChaseStopped"), QStringLiteral("智能测试已停止：共完成 %1 轮，运行了 %2"));
    FTexts.Saved = text(QStringLiteral("$LogSaved"), QStringLiteral("日志已保存到 %1"));
}

void TStatusCounters::ShowSaved(const QString& path)
{
    if (!FBar)
        return;
    const QString message = FillIn(FTexts.Saved, {QDir::toNativeSeparators(path)});
    // The bar draws its message on one line from its left edge: a path too
    // long for it loses its middle, its start and the file's name stay.
    const int room = std::max(0, FBar->width() - kMessageMargin);
    FBar->showMessage(FBar->fontMetrics().elidedText(message, Qt::ElideMiddle, room), kMessageMs);
}

void TStatusCounters::CountWritten()
{
    ++FCommandsWritten;
    Schedule();
}

void TStatusCounters::CountRefused()
{
    ++FCommandsRefused;
    Schedule();
}

void TStatusCounters::CountNoBoard()
{
    ++FCommandsNoBoard;
    Schedule();
}

void TStatusCounters::SetFailure(const QString& line, const QStringList& details)
{
    FFailureLine = line;
    FFailureDetails = details;
    ShowCommandPanel();
}

void TStatusCounters::Schedule()
{
    if (!FTimer.isActive())
        FTimer.start();
}

void TStatusCounters::Show()
{
    ShowCommandPanel();
    ShowChasePanel();
    // The running time goes on while the test runs.
    if (FChase().Running)
        Schedule();
}

void TStatusCounters::Stop()
{
    FTimer.stop();
}

void TStatusCounters::ShowCommandPanel()
{
    QLabel* panel = FBar ? StatusPanel(FBar, kCommandPanel) : nullptr;
    if (!panel)
        return;
    const qint64 failed = FCommandsRefused + FCommandsNoBoard;
    QStringList tip = FFailureDetails;
    QString text = FFailureLine;
    if (FCommandsWritten + failed > 0) {
        if (text.isEmpty())
            text = FillIn(FTexts.CommandsShort, {Number(FCommandsWritten), Number(failed)});
        tip.append(FillIn(FTexts.CommandsWritten, {Number(FCommandsWritten)}));
        tip.append(FillIn(FTexts.CommandsFailed,
                          {Number(failed), Number(FCommandsRefused), Number(FCommandsNoBoard)}));
    }
    SetPanel(panel, text, tip.join(QLatin1Char('\n')));
}

void TStatusCounters::ShowChasePanel()
{
    QLabel* panel = FBar ? StatusPanel(FBar, kChasePanel) : nullptr;
    const TChaseFigures chase = FChase();
    if (!panel || !chase.Started)
        return;
    const QString time = RunningTime(chase.ElapsedMs);
    const QString cycles = Number(chase.Cycles);
    SetPanel(panel, FillIn(FTexts.ChaseShort, {cycles, time}),
             FillIn(chase.Stopped ? FTexts.ChaseStopped : FTexts.ChaseRunning, {cycles, time}));
}
