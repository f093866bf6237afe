#pragma once

#include "LineSelection.h"
#include "LineStore.h"
#include "LogFind.h"
#include "LogSaveFlow.h"
#include "LogSearch.h"
#include "LogViewTexts.h"
#include "ShownLines.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TAdvanceTable;
class TLogFindBar;

// The window's log: plain-text lines appended at the end, never removed.
//
// The lines live in a TLineStore and only the rows in view are painted, so a
// log of millions of lines costs a few tens of bytes per line and appending
// and painting take the same time at any length. One row per line, no
// wrapping; the vertical scroll bar counts lines, the horizontal one pixels
// up to the widest line. The view follows the newest line while the user has
// not scrolled away from the end, and stays where the user put it otherwise.
//
// Lines are selected whole, with the mouse (press, drag, Shift+click) or the
// keyboard (arrows, Page Up/Down, Home/End; Shift extends from the anchor);
// Ctrl+C and the context menu copy the selected lines joined by "\n".
//
// Every line keeps the wall-clock time it was appended at. Shown times
// (the context menu's "Show times", off by default) put "HH:MM:SS.mmm "
// before each line, and "yyyy-MM-dd HH:MM:SS.mmm " before the first line of
// each local day; copying copies the lines as shown.
//
// "Save log..." (the context menu, Ctrl+S) writes the whole log to a file the
// user picks, as text or CSV, on a thread of its own; the lines appended
// while it writes are not in it.
//
// Ctrl+F opens the find bar below the log, outside its frame: the view gives
// up the bar's height at its bottom and the bar takes it, in the view's
// parent (which places its controls itself, as the main window does); a view
// that is a window of its own holds the bar below its lines. The match found
// is highlighted
// and scrolled into view and becomes the current line; the bar counts the
// matches a slice of the log at a time, so a long log never holds up the
// window (nor a chase running in it), and goes on counting as lines arrive.
class TLogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TLogView(QWidget* parent = nullptr);
    // A save still running is cancelled (the file is left as it was) and
    // waited for.
    ~TLogView() override;

    // How SaveLog asks for the file: given the parent, the dialog's title and
    // its filters (";;" between them), it returns the path (empty: the user
    // cancelled) and sets *chosenFilter to the filter picked (it comes in
    // holding the one to preselect). Unset, a file dialog asks without
    // blocking the event loop. Tests set it to answer without a dialog.
    using TAskSavePath = std::function<QString(QWidget* parent, const QString& title, const QString& filters,
                                               QString* chosenFilter)>;
    static TAskSavePath FAskSavePath;
    // A save of more lines than this shows its progress, with Cancel.
    static constexpr std::size_t kProgressFrom = 100000;

    // The texts of the context menu, the find bar and saving; shown as plain text.
    void SetTexts(const TLogViewTexts& texts);
    const TLogViewTexts& Texts() const { return FTexts; }

    // Appends text as one new line, stamped with the wall-clock time now; an
    // empty text is an empty line. A text holding line breaks (\n, \r,
    // \r\n, U+2028, U+2029) becomes one line per piece, as a plain-text log
    // shows it, each piece with the same time; copying the lines back gives
    // the text with "\n" for each break.
    void AppendLine(const QString& text);
    // The same, stamped with msecs (milliseconds since 1970-01-01 UTC).
    void AppendLine(const QString& text, std::int64_t msecs);
    // The view counts lines in an int (so do its scroll bars); at 42 lines a
    // second that limit is more than a year and a half away.
    int LineCount() const;
    // The line's text, without its time; empty outside the log.
    QString Line(int index) const;
    // The time the line was appended at (milliseconds since 1970-01-01 UTC);
    // 0 outside the log.
    std::int64_t LineTime(int index) const;
    // The line as the view shows it: its time in front while times are
    // shown, then the whole text; empty outside the log.
    QString ShownLine(int index) const;
    // How many UTF-16 units of ShownLine(index) come before the line's text:
    // 0 while times are hidden.
    int PrefixLength(int index) const;
    // Whether the line is the first of its local day (shown with the date).
    bool StartsDay(int index) const;
    // The lines themselves, for reading the whole log (searching, the
    // accessible text, saving).
    const TLineStore& Store() const { return FShown.Store(); }

    // The whole log as shown, for assistive technology: the shown lines
    // joined by "\n". Each is found in a bounded number of steps, whatever
    // the log's length.
    //
    // Where line starts in that text; LineCount() gives the length plus one.
    std::uint64_t ShownStart(int line) const;
    // The length of the whole text.
    std::uint64_t ShownLength() const;
    // The line holding offset (the "\n" after a line counts to it; the end
    // of the text to the last line); 0 for an empty log.
    int ShownLineAt(std::uint64_t offset) const;

    bool ShowTimes() const { return FShown.ShowTimes(); }
    // Shows or hides the times in front of the lines; a change repaints and
    // updates the horizontal range. ShowTimesChanged is not emitted for it.
    void SetShowTimes(bool show);

    bool HasSelection() const { return FSelection.HasSelection(); }
    // The selected lines as shown, joined by "\n"; empty without a selection.
    QString SelectedText() const;
    void SelectAll();
    // Puts the selected lines on the clipboard; without a selection it is left alone.
    void Copy();

    // What the view shows and where, as assistive technology reads it
    // (TLogViewAccessible). Rows and points are in viewport coordinates.

    // The current line and the selection.
    const TLineSelection& Selection() const { return FSelection; }
    // The first line in view (the vertical scroll bar's value) and how many
    // lines are in view from there, wholly or in part.
    int FirstVisibleLine() const;
    int VisibleLineCount() const;
    // The row of line, the viewport's width wide (it may lie outside the viewport).
    QRect LineRect(int line) const;
    // The line at viewport height y, before the first or after the last
    // visible one when y lies outside; not clamped to the log.
    int LineAtY(int y) const;
    // Where the lines' text starts: the x of their first character, after
    // the margin and scrolled sideways.
    int TextLeft() const;

    // Selects the lines from anchor to current (both clamped to the log),
    // current being the current line, and scrolls it into view. These three
    // repaint and tell assistive technology, as the mouse and keys do.
    void SelectLines(int anchor, int current);
    void ClearSelection();
    // Makes line (clamped to the log) the current one with nothing
    // selected, scrolled into view.
    void SetCurrentLine(int line);
    // Scrolls line into view and then sideways, when needed, so that the
    // point x pixels into the line's text is in view.
    void ShowPosition(int line, int x);

    // The folder the save's dialog starts in until a save of this run went
    // elsewhere (the window keeps the last one's between runs); empty: the
    // dialog's own choice.
    void SetSaveFolder(const QString& folder) { FSaveFlow.SetFolder(folder); }
    // Where the save's dialog starts now: the last save's file, or that folder.
    const QString& SaveStartPath() const { return FSaveFlow.StartPath(); }

    // Whether a save is being written (SaveLog waits for it to finish).
    bool Saving() const { return FSaveFlow.Saving(); }

    // The find bar, once it was opened (null before).
    TLogFindBar* FindBar() const;
    bool FindBarOpen() const;
    // The match found last, highlighted while the bar is open.
    std::optional<TLogMatch> CurrentMatch() const { return FFind.Match(); }
    // Matches counted so far, and whether the count has reached the last line.
    std::size_t MatchCount() const { return FFind.CountedMatches(); }
    bool MatchesCounted() const;

    // Opens the find bar (or, open, puts the focus back in it) with the
    // text to find selected.
    void OpenFindBar();
    // Closes it, the highlight going with it; the focus comes back to the lines.
    void CloseFindBar();
    // The next match after the current one (forward) or the one before it,
    // wrapping around the log's ends; from the current line without one.
    void FindMatch(bool forward);

    // Asks for a file and writes the whole log to it: CSV when the name ends
    // in ".csv" or the CSV filter was picked, text otherwise, with times in
    // front as far as they are shown. A name without a suffix gets the
    // picked filter's. A failure shows the error box with the reason.
    void SaveLog();

signals:
    // The user turned the times on or off in the context menu.
    void ShowTimesChanged(bool show);
    // A save ended: written whole (ok), or failed or cancelled, the file at
    // path left as it was.
    void SaveFinished(const QString& path, bool ok);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void AppendOne(const QString& line, std::int64_t msecs);
    // The line as painted: its time while shown, then at most
    // kMaxShownLength units of text and an ellipsis when cut.
    QString PaintedText(int index) const;
    // Takes the line's width into the widest one (and into the widest of
    // the lines that start a day, for dayFirst); true when either grew.
    bool MeasureWidth(const QString& line, bool dayFirst);
    // The widest line with its time in front, as far as times are shown.
    int ContentWidth() const;
    void UpdateMetrics();
    // The widths of the times in front of the lines, once times are shown.
    void MeasureTimes();
    void MeasureAllLines();
    void UpdateScrollBars();
    void UpdateHorizontalRange();

    // Rows wholly inside the viewport (at least one).
    int FullRows() const;
    // Rows the viewport shows, wholly or in part, whether lines fill them or not.
    int RowsInView() const;
    // Whether the current line is in view, wholly or in part.
    bool CursorInView() const;
    // The current line's row while it is in view, else the whole viewport.
    QRect CursorRect() const;

    // Makes line the current one; extend keeps the anchor (Shift), otherwise
    // the line alone is selected. The line is scrolled into view.
    void MoveCursor(int line, bool extend);
    void EnsureVisible(int line);
    void DragTo(QPoint position);
    void NotifySelectionChanged();
    // Tells assistive technology about lines appended from line on.
    void NotifyAppended(int line);

    // The find bar's text or case rule changed: a new search from where the
    // current match starts (or the current line), and a new count.
    void FindNeedleChanged();
    // Makes match the current one: highlighted, scrolled into view, its line current.
    void ShowMatch(const std::optional<TLogMatch>& match);
    // Counts the matches in one more slice of the log.
    void CountSlice();
    // "n of m", "No match", or nothing without a text to find.
    void UpdateFindStatus();
    // Where the match lies in its painted row: x from the text's left and width.
    bool MatchSpan(const TLogMatch& match, int* x, int* width) const;
    void PlaceFindBar();
    // Runs change (which changes the rows in view) and keeps the newest line
    // in view when it was.
    void KeepingTheEnd(const std::function<void()>& change);

    // The lines, their days and the times in front of them.
    TShownLines FShown;
    int FLineHeight = 1;
    int FAscent = 0;
    // The widest line as painted, in pixels, measured as lines come. Each
    // line's width is estimated as the sum of its characters' advances
    // (nanoseconds, where shaping a line takes microseconds); kerning and
    // ligatures only narrow a line, so the estimate is rarely below the real
    // width and a little above it at most. A line whose estimate is the widest
    // so far is also shaped, and the larger of the two counts, so that shaping
    // which widens a line cannot leave its end out of reach either.
    std::unique_ptr<TAdvanceTable> FAdvances;
    qreal FMaxEstimate = 0;
    int FMaxWidth = 0;
    // The same for the lines that start a day, which show the date too.
    qreal FMaxDayEstimate = 0;
    int FMaxDayWidth = 0;
    // The widest time in front of a line, without and with the date; -1
    // until times are first shown.
    int FTimeWidth = -1;
    int FDateTimeWidth = 0;

    TLogViewTexts FTexts;
    // The current line (none yet at first) and the selection's anchor (none:
    // no selection). The selection is every line from the anchor to the current one.
    TLineSelection FSelection;
    bool FDragging = false;
    QPoint FDragPosition;
    QBasicTimer FAutoScroll;

    // Saving: the dialog, the save being written and its progress.
    TLogSaveFlow FSaveFlow{*this};

    // Finding: the bar, and the search, the current match and the count of
    // matches, one slice of the log at each tick of FCountTick.
    // The bar lives in the view's parent (a window of its own: in the view)
    // and may go with it; FBarRoom is the height the view gave up for it.
    QPointer<TLogFindBar> FFindBar;
    int FBarRoom = 0;
    TLogFind FFind;
    QBasicTimer FCountTick;
};
