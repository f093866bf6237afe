/*
 * Shows a growing log as rows of equal height, painting just the rows that need it, with line
 * selection, a find bar and saving. Appended text is split into lines, stored in FShown and
 * measured for the horizontal range, while the vertical scroll bar counts lines, so its value is
 * the first line in view. Keys, mouse and search results all move the current line through
 * MoveCursor, which scrolls, repaints and tells accessibility. Timers drive drag scrolling, the
 * slices of the match count and the polling of a save. Anything that changes the font or the room
 * for lines must renew the metrics and ranges, and a view that stood at the end is put back there.
 */
#include "LogView.h"

#include "AdvanceTable.h"
#include "ErrorBox.h"
#include "LogFindBar.h"
#include "LogViewAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

namespace {

// Space between the frame and the text, as a plain-text edit leaves it.
constexpr int kTextMargin = 4;
// A longer line is painted cut to this many units and an ellipsis: nobody
// reads a line that wide, and shaping it on every paint would cost more than
// the rest of the view. Copying still gives the whole line.
constexpr qsizetype kMaxShownLength = 4096;
constexpr int kHorizontalStep = 20;
// Pause between two steps of scrolling while a drag is held above or below the view.
constexpr int kAutoScrollMs = 50;
// The find bar counts one slice of the log (TLogFind::kCountSlice lines) at
// each tick of this.
constexpr int kCountTickMs = 1;
// The found text's background.
const QColor kMatchColour(255, 200, 60);

bool IsLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// Rounds down for a positive divisor, so a point just above the first row is in row -1: -1 by 16
// gives -1, where plain division would give 0.
int FloorDiv(int value, int divisor)
{
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

// text as painted: at most kMaxShownLength units (never half a surrogate
// pair), then an ellipsis when something was cut.
QString CutForShow(QString text)
{
    if (text.size() <= kMaxShownLength)
        return text;
    // Cutting between the halves of a surrogate pair would leave an invalid character before the
    // ellipsis, so the cut moves back by one unit.
    qsizetype length = kMaxShownLength;
    if (text.at(length - 1).isHighSurrogate())
        --length;
    text.truncate(length);
    text.append(QChar(0x2026));
    return text;
}

} // namespace

TLogView::TAskSavePath TLogView::FAskSavePath;

TLogView::TLogView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    // A static initialiser runs once per process, so the factory is installed once however many
    // views are made. The comma expression just gives it a value to store.
    static const bool factoryInstalled = (QAccessible::installFactory(&TLogViewAccessible::Create), true);
    Q_UNUSED(factoryInstalled)

    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(kHorizontalStep);
    // The metrics come first: the scroll ranges divide by FLineHeight, which UpdateMetrics keeps
    // at 1 or more.
    UpdateMetrics();
    UpdateScrollBars();
}

// A bar that is the view's own child is left to QObject, which deletes children with their parent.
TLogView::~TLogView()
{
    // A bar in the parent goes with the view.
    if (FFindBar && FFindBar->parentWidget() != this)
        delete FFindBar.data();
}

void TLogView::SetTexts(const TLogViewTexts& texts)
{
    FTexts = texts;
    if (FFindBar) {
        FFindBar->SetTexts(FTexts);
        // The status is worded with FTexts, so it has to be made again with the new ones.
        UpdateFindStatus();
    }
}

void TLogView::AppendLine(const QString& text)
{
    AppendLine(text, QDateTime::currentMSecsSinceEpoch());
}

// Each line break starts a new line, and all lines of one text get the same time. "a\r\nb" gives
// "a" and "b"; "a\n" gives "a" and an empty line; an empty text gives one empty line.
void TLogView::AppendLine(const QString& text, std::int64_t msecs)
{
    QScrollBar* bar = verticalScrollBar();
    // Read before the range grows: afterwards a view that followed the end would look as if the
    // user had scrolled up. An empty log counts as being at its end.
    const bool atEnd = bar->value() == bar->maximum();
    // The index of the first new line, which decides below whether a repaint is needed and tells
    // accessibility where the new text begins.
    const int before = LineCount();

    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!IsLineBreak(text.at(i)))
            continue;
        AppendOne(text.mid(start, i - start), msecs);
        // Skips the second half of a CR LF pair, which would otherwise add an empty line.
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // start is still 0 only when no break was found, and then the text goes on as it is.
    AppendOne(start == 0 ? text : text.mid(start), msecs);

    {
        // The scroll area answers a change of range with a queued call (to
        // show or hide the bars, which are always shown here); posting one
        // for every line would cost more than the rest of the append. So the
        // bar is set quietly, and the view repaints itself below.
        const QSignalBlocker quiet(bar);
        bar->setMaximum(std::max(0, LineCount() - FullRows()));
        if (atEnd)
            bar->setValue(bar->maximum());
    }
    // The find bar's count goes on over the new lines.
    if (FFind.Searching() && !FCountTick.isActive())
        FCountTick.start(kCountTickMs, this);
    // Painting waits for the event loop, which paints before it takes the next input.
    if (before < FirstVisibleLine() + RowsInView())
        viewport()->update();
    NotifyAppended(before);
}

void TLogView::AppendOne(const QString& line, std::int64_t msecs)
{
    const bool dayFirst = FShown.Append(line, msecs);
    if (MeasureWidth(line, dayFirst))
        UpdateHorizontalRange();
}

// Keeps the greatest width for all lines and separately for lines that start a day, whose prefix
// is longer. Returns whether either grew, so the caller knows when the horizontal range is out of
// date.
bool TLogView::MeasureWidth(const QString& line, bool dayFirst)
{
    const QString shown = CutForShow(line);
    const qreal estimate = FAdvances->Estimate(shown);
    // The quick estimate settles most lines: one that does not exceed the largest estimate so far
    // is taken to be no wider, and the costly exact measurement is skipped.
    if (estimate <= FMaxEstimate && (!dayFirst || estimate <= FMaxDayEstimate))
        return false;
    // The larger of both values, rounded up, so the range falls short of neither.
    const int width = static_cast<int>(std::ceil(std::max(estimate, FAdvances->Exact(shown))));
    bool grew = false;
    // Estimates are compared with estimates, so their record is kept apart from the width. A line
    // with estimate 100 and exact width 110.4 sets 100 and 111; a next one with 105 and 104 raises
    // the estimate to 105 but leaves the width at 111.
    if (estimate > FMaxEstimate) {
        FMaxEstimate = estimate;
        if (width > FMaxWidth) {
            FMaxWidth = width;
            grew = true;
        }
    }
    if (dayFirst && estimate > FMaxDayEstimate) {
        FMaxDayEstimate = estimate;
        if (width > FMaxDayWidth) {
            FMaxDayWidth = width;
            grew = true;
        }
    }
    return grew;
}

int TLogView::ContentWidth() const
{
    if (!FShown.ShowTimes())
        return FMaxWidth;
    // Either kind of line can be the widest. With 500 + 90 for all lines and 450 + 170 for the
    // first lines of days, the second wins with 620.
    return std::max(FMaxWidth + FTimeWidth, FMaxDayWidth + FDateTimeWidth);
}

int TLogView::LineCount() const
{
    return FShown.Count();
}

QString TLogView::Line(int index) const
{
    return FShown.Line(index);
}

std::int64_t TLogView::LineTime(int index) const
{
    return FShown.Time(index);
}

QString TLogView::ShownLine(int index) const
{
    return FShown.ShownLine(index);
}

int TLogView::PrefixLength(int index) const
{
    return FShown.PrefixLength(index);
}

bool TLogView::StartsDay(int index) const
{
    return FShown.StartsDay(index);
}

std::uint64_t TLogView::ShownStart(int line) const
{
    return FShown.ShownStart(line);
}

std::uint64_t TLogView::ShownLength() const
{
    return FShown.ShownLength();
}

int TLogView::ShownLineAt(std::uint64_t offset) const
{
    return FShown.ShownLineAt(offset);
}

// The time prefix is kept whole and only the line's own text is cut. Asking for slightly more than
// the limit lets CutForShow notice that a line is longer, without fetching all of it.
QString TLogView::PaintedText(int index) const
{
    return FShown.Prefix(index)
           + CutForShow(Store().LinePrefix(static_cast<std::size_t>(index), kMaxShownLength + 2));
}

void TLogView::SetShowTimes(bool show)
{
    if (show == FShown.ShowTimes())
        return;
    // The widths of the times must be known before the horizontal range is set, since
    // ContentWidth() adds them as soon as times are shown.
    FShown.SetShowTimes(show);
    if (show)
        MeasureTimes();
    UpdateHorizontalRange();
    viewport()->update();
    // Every offset after the first line moves: the cursor is told again.
    NotifySelectionChanged();
}

void TLogView::UpdateMetrics()
{
    const QFontMetrics metrics = fontMetrics();
    FLineHeight = std::max(1, metrics.lineSpacing());
    FAscent = metrics.ascent();
    // The table belongs to one font, so it is replaced before anything is measured with it.
    FAdvances = std::make_unique<TAdvanceTable>(font());
    // A negative width means not measured yet, and makes MeasureTimes work again for the new font.
    FTimeWidth = -1;
    if (FShown.ShowTimes())
        MeasureTimes();
}

void TLogView::MeasureTimes()
{
    // Measured when times are first shown: the digits' advances take a
    // glyph each from the font, which a log without times never draws.
    if (FTimeWidth >= 0)
        return;
    // The widest digit stands for every digit of a time, so that no time is
    // wider than the range allows for.
    qreal digit = 0;
    for (char16_t c = u'0'; c <= u'9'; ++c)
        digit = std::max(digit, FAdvances->Estimate(QStringView(&c, 1)));
    // With digits 7 pixels wide and separators of 12.4, a time takes 9 * 7 + 12.4 = 75.4, rounded
    // up to 76.
    const auto width = [&](QStringView separators, int digits) {
        return static_cast<int>(std::ceil(digits * digit + FAdvances->Estimate(separators)));
    };
    // HH:MM:SS.mmm has 9 digits and the date adds 8. The last separator is the space before the
    // line's text.
    FTimeWidth = width(u"::. ", 9);
    FDateTimeWidth = width(u"-- ::. ", 17);
}

void TLogView::MeasureAllLines()
{
    // Only a change of font comes here, which in this program happens before
    // the first line; with millions of lines it takes a second or two.
    FMaxEstimate = 0;
    // Starts from zero, because a smaller font must be able to shrink the range. The range itself
    // is left to the caller, which updates the scroll bars afterwards.
    FMaxWidth = 0;
    FMaxDayEstimate = 0;
    FMaxDayWidth = 0;
    const std::vector<std::size_t>& dayStarts = FShown.DayStarts();
    // Walks the day starts alongside the lines instead of searching them for each line, which
    // needs them in ascending order.
    auto dayStart = dayStarts.begin();
    for (int i = 0; i < LineCount(); ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool dayFirst = dayStart != dayStarts.end() && *dayStart == at;
        if (dayFirst)
            ++dayStart;
        MeasureWidth(Store().LinePrefix(at, kMaxShownLength + 2), dayFirst);
    }
}

void TLogView::UpdateScrollBars()
{
    QScrollBar* bar = verticalScrollBar();
    const int rows = FullRows();
    bar->setPageStep(rows);
    // The last value shows a full last page: 100 lines with 30 rows give a range of 0 to 70. A log
    // shorter than the view does not scroll.
    bar->setRange(0, std::max(0, LineCount() - rows));
    UpdateHorizontalRange();
}

void TLogView::UpdateHorizontalRange()
{
    QScrollBar* bar = horizontalScrollBar();
    const int width = viewport()->width();
    bar->setPageStep(width);
    bar->setRange(0, std::max(0, ContentWidth() + 2 * kTextMargin - width));
}

int TLogView::FirstVisibleLine() const
{
    return verticalScrollBar()->value();
}

// Rows that fit completely, used for paging and scrolling. With a height of 100, margins of 4 and
// lines of 16 this is 92 / 16 = 5, while RowsInView() gives 6. At least 1, so that paging always
// moves.
int TLogView::FullRows() const
{
    return std::max(1, (viewport()->height() - 2 * kTextMargin) / FLineHeight);
}

// Rows at least partly in view, rounded up, and with the top margin alone taken off because text
// may run into the bottom one.
int TLogView::RowsInView() const
{
    return std::max(1, (viewport()->height() - kTextMargin + FLineHeight - 1) / FLineHeight);
}

int TLogView::VisibleLineCount() const
{
    // Limited to the lines there are, and never negative when the view has more room than lines.
    return std::max(0, std::min(RowsInView(), LineCount() - FirstVisibleLine()));
}

QRect TLogView::LineRect(int line) const
{
    // Worked out in 64 bits, since a line far from the view can lie beyond the range of int in
    // pixels. The clamp to half that range leaves room for adding the height.
    const auto top = kTextMargin + (static_cast<std::int64_t>(line) - FirstVisibleLine()) * FLineHeight;
    return QRect(0, static_cast<int>(std::clamp<std::int64_t>(top, INT_MIN / 2, INT_MAX / 2)),
                 viewport()->width(), FLineHeight);
}

int TLogView::LineAtY(int y) const
{
    const auto line = static_cast<std::int64_t>(FirstVisibleLine()) + FloorDiv(y - kTextMargin, FLineHeight);
    return static_cast<int>(std::clamp<std::int64_t>(line, -1, INT_MAX));
}

int TLogView::TextLeft() const
{
    return kTextMargin - horizontalScrollBar()->value();
}

bool TLogView::CursorInView() const
{
    const int first = FirstVisibleLine();
    const int cursor = FSelection.Current();
    return FSelection.HasCurrent() && cursor >= first && cursor < first + VisibleLineCount();
}

// Without a current line in view this is the whole viewport, which both the focus frame and the
// keyboard's context menu then use.
QRect TLogView::CursorRect() const
{
    return CursorInView() ? LineRect(FSelection.Current()) : viewport()->rect();
}

// Joins the lines as shown, with their times if those are on, but uncut. The newline goes between
// lines, so there is none at the end.
QString TLogView::SelectedText() const
{
    QString text;
    if (!HasSelection())
        return text;
    for (int i = FSelection.Start(); i <= FSelection.End(); ++i) {
        if (i > FSelection.Start())
            text += u'\n';
        text += ShownLine(i);
    }
    return text;
}

void TLogView::SelectAll()
{
    // Selecting does not scroll: the view stays where it is.
    if (!FSelection.SelectAll(LineCount()))
        return;
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::Copy()
{
    // Without a selection the clipboard keeps what it holds.
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

// The selection changes first, because the scrolling, painting and reporting after it all read the
// new state. When nothing changed, all three are skipped, so a drag within one line costs nothing.
void TLogView::MoveCursor(int line, bool extend)
{
    if (!FSelection.MoveTo(line, extend, LineCount()))
        return;
    EnsureVisible(FSelection.Current());
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::SelectLines(int anchor, int current)
{
    if (!FSelection.Select(anchor, current, LineCount()))
        return;
    EnsureVisible(FSelection.Current());
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::ClearSelection()
{
    if (!FSelection.Clear())
        return;
    viewport()->update();
    NotifySelectionChanged();
}

// MoveCursor scrolls to the line and ClearSelection then takes away the highlight. Each reports a
// change of its own.
void TLogView::SetCurrentLine(int line)
{
    MoveCursor(line, false);
    ClearSelection();
}

void TLogView::EnsureVisible(int line)
{
    QScrollBar* bar = verticalScrollBar();
    if (line < bar->value())
        bar->setValue(line);
    else if (line >= bar->value() + FullRows())
        bar->setValue(line - FullRows() + 1);
}

// x is in pixels from the start of the line's text. The view moves sideways only when x is out of
// sight, and then puts it at the left edge.
void TLogView::ShowPosition(int line, int x)
{
    EnsureVisible(line);
    QScrollBar* bar = horizontalScrollBar();
    if (x < bar->value() || x > bar->value() + viewport()->width() - 2 * kTextMargin)
        bar->setValue(x);
}

void TLogView::NotifySelectionChanged()
{
    // Without an accessible object for this view there is nobody to tell.
    if (TLogViewAccessible* accessible = TLogViewAccessible::Of(this))
        accessible->ReportSelection();
}

void TLogView::NotifyAppended(int line)
{
    if (TLogViewAccessible* accessible = TLogViewAccessible::Of(this))
        accessible->ReportAppended(line);
}

void TLogView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    painter.setFont(font());
    // palette() is in the colour group of the window's state (active, inactive, disabled).
    const QPalette& colours = palette();
    const QRect area = event->rect();
    const int first = FirstVisibleLine();
    const int count = LineCount();
    const int left = TextLeft();
    // Negative when the area to paint begins in the top margin, hence the limit to row 0.
    const int firstRow = std::max(0, FloorDiv(area.top() - kTextMargin, FLineHeight));
    const int lastRow = FloorDiv(area.bottom() - kTextMargin, FLineHeight);
    const std::optional<TLogMatch>& match = FFind.Match();
    // Compared as count - first, the lines still left from the top of the view, so rows below the
    // end of the log stay blank.
    for (int row = firstRow; row <= lastRow && row < count - first; ++row) {
        const int line = first + row;
        const QRect rect = LineRect(line);
        // The order of drawing matters: the selection's background, then the match's on top of it,
        // then the text over both.
        if (FSelection.Contains(line)) {
            painter.fillRect(rect, colours.brush(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
        } else {
            painter.setPen(colours.color(QPalette::Text));
        }
        const QString text = PaintedText(line);
        int matchX = 0;
        int matchWidth = 0;
        if (match && match->Line == static_cast<std::size_t>(line) && MatchSpan(*match, &matchX, &matchWidth))
            painter.fillRect(QRect(left + matchX, rect.top(), matchWidth, rect.height()), kMatchColour);
        // drawText takes the baseline, which lies FAscent below the top of the row.
        painter.drawText(left, rect.top() + FAscent, text);
    }

    // With the focus, a frame marks the current line, or the whole view
    // while there is no current line in it.
    if (hasFocus()) {
        const bool cursorInView = CursorInView();
        const QRect frame = CursorRect();
        // On a selected line a frame in the highlight colour would vanish in the background, so it
        // is dotted and in the colour of the selected text.
        const bool onSelection = cursorInView && FSelection.Contains(FSelection.Current());
        painter.setPen(QPen(colours.color(onSelection ? QPalette::HighlightedText : QPalette::Highlight), 1,
                            onSelection ? Qt::DotLine : Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel outline extends one pixel beyond the rectangle's width and height, so the
        // rectangle is made smaller to stay inside the row.
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
    }
}

void TLogView::resizeEvent(QResizeEvent* event)
{
    KeepingTheEnd([&] {
        QAbstractScrollArea::resizeEvent(event);
        PlaceFindBar();
        UpdateScrollBars();
    });
}

// A bar in the parent is not carried along when the view moves, so it is placed again.
void TLogView::moveEvent(QMoveEvent* event)
{
    QAbstractScrollArea::moveEvent(event);
    PlaceFindBar();
}

// Whether the view is at the end is read before the change, which may alter the range or the
// value. A view that is not at the end is left where the change puts it.
void TLogView::KeepingTheEnd(const std::function<void()>& change)
{
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    change();
    if (atEnd)
        bar->setValue(bar->maximum());
}

void TLogView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Remembered before the new line height changes the range. After it the order is fixed:
        // metrics, then the line widths measured with them, then the ranges made from both.
        QScrollBar* bar = verticalScrollBar();
        const bool atEnd = bar->value() == bar->maximum();
        UpdateMetrics();
        MeasureAllLines();
        UpdateScrollBars();
        if (atEnd)
            bar->setValue(bar->maximum());
        viewport()->update();
    }
}

void TLogView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    // The accessible text is the whole log: scrolling changes none of it.
    viewport()->update();
}

void TLogView::keyPressEvent(QKeyEvent* event)
{
    // This is Qt's comparison of a key event with a standard key, not one of pointers, so it
    // follows the platform's key bindings.
    if (event == QKeySequence::Copy) {
        RunHandler([this] { Copy(); });
        return;
    }
    if (event == QKeySequence::SelectAll) {
        SelectAll();
        return;
    }
    if (event == QKeySequence::Save) {
        RunHandler([this] { SaveLog(); });
        return;
    }
    if (event == QKeySequence::Find) {
        RunHandler([this] { OpenFindBar(); });
        return;
    }
    if (event == QKeySequence::FindNext || event == QKeySequence::FindPrevious) {
        const bool forward = event == QKeySequence::FindNext;
        RunHandler([this, forward] { FindMatch(forward); });
        return;
    }
    // Escape is taken only while the bar is open; otherwise it goes on to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && FindBarOpen()) {
        RunHandler([this] { CloseFindBar(); });
        return;
    }

    // Without a current line yet, the first line in view is taken as current.
    FSelection.SetCurrentIfNone(FirstVisibleLine(), LineCount());
    // In 64 bits, so that adding a page or a line cannot overflow before the target is clamped.
    const std::int64_t current = FSelection.Current();
    const std::int64_t page = FullRows();
    struct TMove {
        QKeySequence::StandardKey Move;
        QKeySequence::StandardKey Select;
        std::int64_t Target;
    };
    // The current position is a whole line with no column, so the keys for the start and end of a
    // line go to the first and last line of the log. INT_MAX stands for the end.
    const TMove moves[] = {
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, current + 1},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, current - 1},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, current + page},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, current - page},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, 0},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, INT_MAX},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, 0},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, INT_MAX},
    };
    for (const TMove& move : moves) {
        // The selecting key differs from the moving one in extending the selection from its anchor
        // instead of starting anew.
        const bool extend = event->matches(move.Select);
        if (extend || event->matches(move.Move)) {
            MoveCursor(static_cast<int>(std::clamp<std::int64_t>(move.Target, 0, INT_MAX)), extend);
            return;
        }
    }

    // Left and Right scroll sideways; Ctrl+Up and Ctrl+Down scroll a line
    // without moving the current line.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The keypad flag was removed above, because arrow keys on a keypad, and every arrow key on
    // macOS, carry it.
    if (modifiers == Qt::NoModifier && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        horizontalScrollBar()->triggerAction(event->key() == Qt::Key_Left
                                                 ? QAbstractSlider::SliderSingleStepSub
                                                 : QAbstractSlider::SliderSingleStepAdd);
        return;
    }
    if (modifiers == Qt::ControlModifier && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        verticalScrollBar()->triggerAction(event->key() == Qt::Key_Up ? QAbstractSlider::SliderSingleStepSub
                                                                      : QAbstractSlider::SliderSingleStepAdd);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TLogView::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    // Other buttons leave the selection alone, so the context menu opened by a right click still
    // acts on it.
    if (event->button() != Qt::LeftButton || LineCount() == 0)
        return;
    const QPoint position = event->position().toPoint();
    MoveCursor(LineAtY(position.y()), event->modifiers().testFlag(Qt::ShiftModifier));
    FDragging = true;
    FDragPosition = position;
}

void TLogView::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (!FDragging || !event->buttons().testFlag(Qt::LeftButton))
        return;
    // Kept for the timer: a mouse held still outside the view sends no more move events.
    FDragPosition = event->position().toPoint();
    DragTo(FDragPosition);
    // Held above or below the view, the drag keeps scrolling.
    if (FDragPosition.y() < 0 || FDragPosition.y() >= viewport()->height())
        FAutoScroll.start(kAutoScrollMs, this);
    else
        FAutoScroll.stop();
}

void TLogView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() == Qt::LeftButton) {
        FDragging = false;
        FAutoScroll.stop();
    }
}

// The scrolling comes from MoveCursor, which brings a line outside the view into it. Each timer
// tick works the line out again from the new first line, so the drag goes on, and faster further
// out: with lines of 16 and a margin of 4, y = -10 moves one line per tick and y = -40 three.
void TLogView::DragTo(QPoint position)
{
    MoveCursor(LineAtY(position.y()), true);
}

// All timers of the view arrive here and are told apart by their ids; an unknown one belongs to
// the base class.
void TLogView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == FSaveFlow.PollTimerId()) {
        RunHandler([this] { FSaveFlow.Poll(); });
        return;
    }
    if (event->timerId() == FCountTick.timerId()) {
        RunHandler([this] { CountSlice(); });
        return;
    }
    if (event->timerId() == FAutoScroll.timerId()) {
        if (FDragging)
            DragTo(FDragPosition);
        else
            FAutoScroll.stop();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void TLogView::contextMenuEvent(QContextMenuEvent* event)
{
    // Shown without waiting for it (popup, not exec), and gone when closed.
    auto* menu = new QMenu(this);
    // Each request makes a new menu, so a closed one must not stay behind as a child of the view.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(FTexts.Copy);
    copy->setShortcut(QKeySequence::Copy);
    // The enabled states are those at the moment of opening and do not follow later changes.
    copy->setEnabled(HasSelection());
    ConnectHandler(copy, &QAction::triggered, this, [this] { Copy(); });
    QAction* selectAll = menu->addAction(FTexts.SelectAll);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setEnabled(LineCount() > 0);
    ConnectHandler(selectAll, &QAction::triggered, this, [this] { SelectAll(); });
    menu->addSeparator();
    QAction* showTimes = menu->addAction(FTexts.ShowTimes);
    showTimes->setCheckable(true);
    showTimes->setChecked(ShowTimes());
    // The signal is sent for the user's choice here and not by SetShowTimes, so code that sets the
    // state itself gets no echo.
    ConnectHandler(showTimes, &QAction::triggered, this, [this, showTimes] {
        SetShowTimes(showTimes->isChecked());
        emit ShowTimesChanged(ShowTimes());
    });
    menu->addSeparator();
    QAction* find = menu->addAction(FTexts.Find);
    find->setShortcut(QKeySequence::Find);
    ConnectHandler(find, &QAction::triggered, this, [this] { OpenFindBar(); });
    QAction* save = menu->addAction(FTexts.SaveLog);
    save->setShortcut(QKeySequence::Save);
    save->setEnabled(!Saving());
    ConnectHandler(save, &QAction::triggered, this, [this] { SaveLog(); });
    // From the keyboard (the Menu key) it opens at the current line.
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // Opens at the bottom of the current line's rectangle, so the menu does not cover the line
        // it is about.
        const QRect rect = CursorRect();
        at = viewport()->mapToGlobal(QPoint(rect.left() + kTextMargin, rect.bottom()));
    }
    menu->popup(at);
}

void TLogView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The focus frame is drawn by paintEvent, so gaining the focus needs a repaint, as losing it
    // does.
    viewport()->update();
}

void TLogView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void TLogView::SaveLog()
{
    // Starts the save; timerEvent carries it on by polling the flow at each tick of its timer.
    FSaveFlow.Save();
}

TLogFindBar* TLogView::FindBar() const
{
    return FFindBar.data();
}

bool TLogView::FindBarOpen() const
{
    // isHidden() tells whether the bar itself was hidden. isVisible() would also be false while
    // the window around it is not shown.
    return FFindBar && !FFindBar->isHidden();
}

bool TLogView::MatchesCounted() const
{
    return FFind.Counted(Store());
}

void TLogView::PlaceFindBar()
{
    if (!FindBarOpen())
        return;
    // The bar is either a child of the view, placed in the view's coordinates, or its sibling in
    // the parent, placed in the parent's coordinates as geometry() gives them.
    if (FFindBar->parentWidget() == this) {
        // A window of its own: below the lines, in the room the viewport's
        // margin leaves above the horizontal scroll bar.
        const QRect port = viewport()->geometry();
        FFindBar->setGeometry(port.left(), port.bottom() + 1, port.width(), FFindBar->sizeHint().height());
        return;
    }
    // In the room the view gave up below its frame, as wide as the view.
    const QRect view = geometry();
    FFindBar->setGeometry(view.left(), view.bottom() + 1, view.width(), FBarRoom);
}

void TLogView::OpenFindBar()
{
    // Made at the first opening and kept from then on, so a closed bar still has its needle when
    // it opens again.
    if (!FFindBar) {
        FFindBar = new TLogFindBar(parentWidget() ? parentWidget() : this);
        FFindBar->SetTexts(FTexts);
        // Leaves FindBarOpen() false, so that the block below makes room for the bar and shows it.
        FFindBar->hide();
        connect(FFindBar.data(), &TLogFindBar::NeedleChanged, this,
                [this] { RunHandler([this] { FindNeedleChanged(); }); });
        connect(FFindBar.data(), &TLogFindBar::FindRequested, this,
                [this](bool forward) { RunHandler([this, forward] { FindMatch(forward); }); });
        connect(FFindBar.data(), &TLogFindBar::CloseRequested, this,
                [this] { RunHandler([this] { CloseFindBar(); }); });
    }
    if (!FindBarOpen()) {
        const int height = FFindBar->sizeHint().height();
        KeepingTheEnd([&] {
            if (FFindBar->parentWidget() == this) {
                setViewportMargins(0, 0, 0, height);
                UpdateScrollBars();
            } else {
                // The log's frame ends above the bar: the window's other
                // controls stay where they are.
                FBarRoom = std::min(height, std::max(0, this->height() - 2 * FLineHeight));
                resize(width(), this->height() - FBarRoom);
            }
            FFindBar->show();
            FFindBar->raise();
            // The resize above also asks for this, but while the bar is still hidden, when
            // PlaceFindBar does nothing.
            PlaceFindBar();
        });
        // Closing stopped the search, so a needle left from last time is searched for again.
        if (!FFindBar->Needle().isEmpty())
            FindNeedleChanged();
    }
    FFindBar->FocusNeedle();
}

void TLogView::CloseFindBar()
{
    if (!FindBarOpen())
        return;
    // Asked before hiding, since hiding a widget takes the focus away from it.
    const bool hadFocus = FFindBar->isAncestorOf(QApplication::focusWidget());
    FFindBar->hide();
    KeepingTheEnd([this] {
        if (FFindBar->parentWidget() == this) {
            setViewportMargins(0, 0, 0, 0);
            UpdateScrollBars();
        } else {
            // Cleared along with its use, so the room is given back once.
            const int room = std::exchange(FBarRoom, 0);
            resize(width(), height() + room);
        }
    });
    FFind.Stop();
    FCountTick.stop();
    viewport()->update();
    if (hadFocus)
        setFocus(Qt::OtherFocusReason);
}

// Runs at each change of the needle or of case sensitivity: the old count is dropped, the first
// match is found at once, and the counting follows in slices from the timer.
void TLogView::FindNeedleChanged()
{
    FCountTick.stop();
    FFind.Restart(FFindBar->Needle(), FFindBar->CaseSensitive());
    if (!FFind.Searching()) {
        // Without a needle the old match is unmarked and the status renewed, while the current
        // line and the scroll position stay.
        ShowMatch(std::nullopt);
        return;
    }
    // Typing on keeps the match where it is while it still matches: the
    // search starts where the current match starts.
    std::size_t line = 0;
    qsizetype column = 0;
    if (const std::optional<TLogMatch>& match = FFind.Match()) {
        line = match->Line;
        column = match->Column;
    } else if (FSelection.HasCurrent()) {
        line = static_cast<std::size_t>(FSelection.Current());
    } else {
        line = static_cast<std::size_t>(FirstVisibleLine());
    }
    ShowMatch(FFind.FindNext(Store(), line, column, true));
    FCountTick.start(kCountTickMs, this);
}

void TLogView::FindMatch(bool forward)
{
    // With the bar closed, this opens it and does not step further; opening searches for the
    // needle the bar still holds.
    if (!FindBarOpen() || !FFind.Searching()) {
        OpenFindBar();
        return;
    }
    // On from the current match; from the current line when the user has
    // moved it away from the match.
    std::size_t line = FSelection.HasCurrent() ? static_cast<std::size_t>(FSelection.Current())
                                               : static_cast<std::size_t>(FirstVisibleLine());
    qsizetype column = 0;
    const std::optional<TLogMatch>& match = FFind.Match();
    // ShowMatch makes the match's line the current one, so a different current line means that the
    // user has moved since.
    if (match && (!FSelection.HasCurrent() || match->Line == line)) {
        line = match->Line;
        // Forward, one column on skips the match itself but not one overlapping it: for "aa" in
        // "aaaa" the match at 0 is followed by the one at 1. Backward, the search takes matches
        // that start before the column, so no step is needed.
        column = forward ? match->Column + 1 : match->Column;
    }
    ShowMatch(FFind.FindNext(Store(), line, column, forward));
}

// Gives the match's place in pixels from the start of the painted line, measured on the same text
// that paintEvent draws. When it returns false, x and width are left as they were.
bool TLogView::MatchSpan(const TLogMatch& match, int* x, int* width) const
{
    const int line = static_cast<int>(match.Line);
    // A match that reaches past the cut is not fully painted, so it gets no mark and no sideways
    // scrolling, though its line still becomes current.
    if (match.Column + match.Length > kMaxShownLength)
        return false;
    const QString text = PaintedText(line);
    // A match's column does not count the time in front. Behind "13:05:01.123 ", 13 units long,
    // column 5 is unit 18 of the painted text.
    const int prefix = PrefixLength(line);
    const QFontMetrics metrics = fontMetrics();
    *x = metrics.horizontalAdvance(text.left(prefix + match.Column));
    *width = std::max(1, metrics.horizontalAdvance(text.mid(prefix + match.Column, match.Length)));
    return true;
}

void TLogView::ShowMatch(const std::optional<TLogMatch>& match)
{
    // Set before anything scrolls or repaints, so that painting uses the new match.
    FFind.SetMatch(match);
    if (match) {
        const int line = static_cast<int>(match->Line);
        SetCurrentLine(line);
        int x = 0;
        int width = 0;
        if (MatchSpan(*match, &x, &width)) {
            // Sideways: the whole match in view, or its start when it is wider.
            QScrollBar* bar = horizontalScrollBar();
            // With 400 pixels visible from 100 on, a match at 480 with width 50 ends at 530,
            // beyond 500, and moves the bar to 130, which puts its end at the right edge.
            const int visible = viewport()->width() - 2 * kTextMargin;
            if (x < bar->value())
                bar->setValue(x);
            else if (x + width > bar->value() + visible)
                bar->setValue(width > visible ? x : x + width - visible);
        }
    }
    viewport()->update();
    UpdateFindStatus();
}

// One slice per tick lets input and painting go on between slices, however long the log is.
void TLogView::CountSlice()
{
    if (!FFind.Searching()) {
        FCountTick.stop();
        return;
    }
    // Nothing is left to count for now. AppendLine starts the tick again when lines arrive during
    // a search.
    if (!FFind.CountSlice(Store()))
        FCountTick.stop();
    UpdateFindStatus();
}

void TLogView::UpdateFindStatus()
{
    if (!FFindBar)
        return;
    const QString status = FFind.Status(Store(), FTexts);
    // This runs at every tick of the count, so the bar is touched only when its text really
    // changes.
    if (status != FFindBar->Status())
        FFindBar->SetStatus(status);
}
