#pragma once

#include "LineStore.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>

#include <algorithm>
#include <memory>

class TAdvanceTable;
class TLogViewAccessible;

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
class TLogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TLogView(QWidget* parent = nullptr);
    ~TLogView() override;

    // Appends text as one new line; an empty text is an empty line. A text
    // holding line breaks (\n, \r, \r\n, U+2028, U+2029) becomes one line per
    // piece, as a plain-text log shows it; copying the lines back gives the
    // text with "\n" for each break.
    void AppendLine(const QString& text);
    // The view counts lines in an int (so do its scroll bars); at 42 lines a
    // second that limit is more than a year and a half away.
    int LineCount() const;
    QString Line(int index) const;

    bool HasSelection() const { return FAnchor >= 0; }
    // The selected lines joined by "\n"; empty without a selection.
    QString SelectedText() const;
    void SelectAll();
    // Puts the selected lines on the clipboard; without a selection it is left alone.
    void Copy();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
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
    friend class TLogViewAccessible;

    void AppendOne(const QString& line);
    // The line as painted: at most kMaxShownLength units, then an ellipsis.
    QString ShownText(int index) const;
    // Takes the line's width into the widest one; true when that grew.
    bool MeasureWidth(const QString& line);
    void UpdateMetrics();
    void MeasureAllLines();
    void UpdateScrollBars();
    void UpdateHorizontalRange();

    int FirstVisibleLine() const;
    // Rows wholly inside the viewport (at least one).
    int FullRows() const;
    // Rows the viewport shows, wholly or in part, whether lines fill them or not.
    int RowsInView() const;
    // Lines in view, wholly or in part.
    int VisibleLineCount() const;
    // The row of line in viewport coordinates (it may lie outside the viewport).
    QRect LineRect(int line) const;
    // The line at viewport height y, before the first or after the last
    // visible one when y lies outside; not clamped to the log.
    int LineAtY(int y) const;
    // Whether the current line is in view, wholly or in part.
    bool CursorInView() const;
    // The current line's row while it is in view, else the whole viewport.
    QRect CursorRect() const;

    int SelectionStart() const { return std::min(FAnchor, FCursor); }
    int SelectionEnd() const { return std::max(FAnchor, FCursor); }
    bool IsSelected(int line) const;
    // Makes line the current one; extend keeps the anchor (Shift), otherwise
    // the line alone is selected. The line is scrolled into view.
    void MoveCursor(int line, bool extend);
    void SelectLines(int anchor, int current);
    void ClearSelection();
    void EnsureVisible(int line);
    void DragTo(QPoint position);
    void NotifySelectionChanged();
    void NotifyVisibleTextChanged();

    TLineStore FLines;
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
    // The current line (-1: none yet) and the selection's anchor (-1: no
    // selection). The selection is every line from the anchor to the current one.
    int FCursor = -1;
    int FAnchor = -1;
    bool FDragging = false;
    QPoint FDragPosition;
    QBasicTimer FAutoScroll;
};
