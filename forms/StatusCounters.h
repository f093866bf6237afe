#pragma once

#include "WindowText.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLabel;
class QStatusBar;

// The main window's status bar after the copyright (panel 0, 250 pixels, as
// designed): two panels that share the rest of the window.
//
// Panel 1 is about the relay commands: the reason of the last failure while
// there is one, otherwise how many commands the board took and how many
// failed. The reason wins the panel because it is what the user has to act
// on (a replug, a permission), and it stays only until an open works; the
// counts are never lost meanwhile, the tooltip carries them in full under
// the failure's own lines. One panel for both keeps the copyright where it
// is and leaves panel 2 whole for the automatic test.
//
// Panel 2 is about the automatic test: its complete cycles and its running
// time while it runs, and what the last test came to after it stopped, so
// that a burn-in's result can still be read when the user comes back. The
// test's figures are the window's; the counters read them when they paint.
//
// Both stay empty, as designed, until there is something to count. A chase
// sends 50 commands a second and a burst of All on 16 in no time: the
// counts are repainted at most once every kRepaintMs, never once per command.
class TStatusCounters {
public:
    static constexpr int kRepaintMs = 100;
    // The panels of the relay commands and of the automatic test.
    static constexpr int kCommandPanel = 1;
    static constexpr int kChasePanel = 2;
    // How long a message of the bar's own (a saved log) stands in place of
    // the panels.
    static constexpr int kMessageMs = 8000;

    // What the automatic test came to, as the window tells it.
    struct TChaseFigures {
        // Whether a test ran since the window opened (the panel stays empty
        // before), and whether one runs now and is repainted on.
        bool Started = false;
        bool Running = false;
        // Its complete cycles and how long it has run (ran, once stopped).
        qint64 Cycles = 0;
        qint64 ElapsedMs = 0;
        bool Stopped = false;
    };
    using TChase = std::function<TChaseFigures()>;
    using TLookup = TTextLookup;

    // chase gives the automatic test's figures whenever the panels are painted.
    explicit TStatusCounters(TChase chase);

    // Lays the panels out in bar (the copyright's first) and shows their
    // tooltips as plain text.
    void Install(QStatusBar* bar);
    // The counters' texts in the window's language (read at start).
    void LoadTexts(const TLookup& text);

    // A relay command handed to the board, refused by it, or sent with no
    // board open; each repaints within kRepaintMs.
    void CountWritten();
    void CountRefused();
    void CountNoBoard();
    // The failure panel 1 shows in place of the counts (empty: none), and
    // its tooltip lines; panel 1 is repainted now.
    void SetFailure(const QString& line, const QStringList& details);

    // Tells where the log was saved: the bar's message for kMessageMs, in
    // place of the panels, which come back after it. Plain text, on one
    // line; a path too long for the bar loses its middle.
    void ShowSaved(const QString& path);

    // Repaints both panels within kRepaintMs, once for any number of calls.
    void Schedule();
    // Repaints both panels now, and again within kRepaintMs while the
    // automatic test runs.
    void Show();
    // No repaint is due from here on (the window closes).
    void Stop();

private:
    void ShowCommandPanel();
    void ShowChasePanel();

    TChase FChase;
    QStatusBar* FBar = nullptr;
    QTimer FTimer;
    qint64 FCommandsWritten = 0;
    qint64 FCommandsRefused = 0;
    qint64 FCommandsNoBoard = 0;
    QString FFailureLine;
    QStringList FFailureDetails;
    struct TTexts {
        QString CommandsShort, CommandsWritten, CommandsFailed, ChaseShort, ChaseRunning, ChaseStopped, Saved;
    } FTexts;
};
