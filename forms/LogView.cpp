/*
 * Keeps appended text as lines and paints the rows the scroll position puts in view, with
 * selection by whole lines between an anchor and a cursor. The vertical bar counts in lines, so
 * its value is the index of the first line in view, and painting, hit testing and the accessible
 * text all start from it. An append splits the text, stores the lines, widens the horizontal range
 * if a line is wider than those before, and follows the end if the view was there. Mouse, keyboard
 * and assistive technology change the selection through a few methods that also repaint and report
 * it. The font's metrics must be set before lines are measured or ranges computed.
 */
#include "LogView.h"

#include "ErrorBox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Space between the frame and the text, as a plain-text edit leaves it.
constexpr int kTextMargin = 4;
// A longer line is painted cut to this many units and an ellipsis: nobody
// reads a line that wide, and shaping it on every paint would cost more than
// the rest of the view. Copying still gives the whole line.
constexpr qsizetype kMaxShownLength = 4096;
// In pixels. The Left and Right keys move by it too, as they trigger the bar's single step.
constexpr int kHorizontalStep = 20;
// Pause between two steps of scrolling while a drag is held above or below the view.
constexpr int kAutoScrollMs = 50;

// Judges one unit at a time; that "\r\n" is a single break is seen to in AppendLine.
bool IsLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// Division rounding down, where / rounds toward zero and would put the pixels just above row 0
// into row 0. With divisor 16, -1 and -16 give -1, and -17 gives -(32 / 16) = -2. The divisor must
// be positive.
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
    qsizetype length = kMaxShownLength;
    // If unit 4095 is the first half of a pair, its second half is unit 4096 and falls away, so
    // the cut moves back to 4095 units.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    text.truncate(length);
    text.append(QChar(0x2026));
    return text;
}

} // namespace

// Advances of single characters in one font, looked up the first time each
// is met and kept in pages of 256.
class TAdvanceTable {
public:
    // The advances hold for this font alone, so a change of font needs a new table.
    explicit TAdvanceTable(const QFont& font)
        : FMetrics(font)
    {
    }

    // The sum of the characters' advances: the width without shaping.
    qreal Estimate(QStringView text)
    {
        qreal width = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i].unicode();
            // A surrogate without its partner falls through to Unit and is measured by itself.
            if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                width += Pair(QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
                ++i;
            } else {
                width += Unit(unit);
            }
        }
        return width;
    }

    // The width with shaping, which kerning and ligatures can make differ from the sum of the
    // advances.
    qreal Exact(const QString& text) const { return FMetrics.horizontalAdvance(text); }

private:
    using TPage = std::array<float, 256>;

    qreal Unit(char16_t unit)
    {
        // The high byte picks the page and the low byte the slot: U+4E2D is slot 0x2D of page
        // 0x4E. A page is made when its first character is met, so scripts that do not occur take
        // no room.
        std::unique_ptr<TPage>& page = FPages[unit >> 8];
        if (!page) {
            page = std::make_unique<TPage>();
            // A negative value marks a slot not looked up yet; zero would not do, as some
            // characters have no advance.
            page->fill(-1.0f);
        }
        float& advance = (*page)[unit & 0xFF];
        if (advance < 0)
            advance = static_cast<float>(FMetrics.horizontalAdvance(QChar(unit)));
        return advance;
    }

    // Characters beyond U+FFFF do not fit the pages and are kept in a hash by code point.
    qreal Pair(char32_t code)
    {
        const auto known = FPairs.constFind(code);
        if (known != FPairs.cend())
            return *known;
        const qreal advance = FMetrics.horizontalAdvance(QString::fromUcs4(&code, 1));
        FPairs.insert(code, advance);
        return advance;
    }

    QFontMetricsF FMetrics;
    std::array<std::unique_ptr<TPage>, 256> FPages;
    QHash<char32_t, qreal> FPairs;
};

// The log's text for assistive technology. Offsets count in the text of the
// lines in view joined by "\n" (what a reader of the screen sees); the
// selection and the cursor are reported where they fall inside it.
class TLogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TLogViewAccessible(TLogView* view)
        : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    // The cast is needed: the text interface is a second base class, so its address differs from
    // that of this object, and a void pointer carries no type to correct it by.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return Visible().Text;
        return QAccessibleWidget::text(type);
    }

    // Gives whole lines, clipped to the view, and 0, 0 when no selected line is in view. With
    // "ab", "cd" and "ef" in view and the second selected, Starts is 0, 3, 6 and the result is 3
    // to 5, without the break.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const TVisible visible = Visible();
        int first = 0;
        int last = 0;
        if (selectionIndex == 0 && SelectedRows(visible, &first, &last)) {
            *startOffset = visible.Starts[first];
            *endOffset = visible.End(last);
        }
    }

    int selectionCount() const override
    {
        int first = 0;
        int last = 0;
        return SelectedRows(Visible(), &first, &last) ? 1 : 0;
    }

    // The view has one selection, so adding one replaces it.
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }

    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            View()->ClearSelection();
    }

    // Offsets are widened to whole lines. In "ab\ncd", 1 to 3 selects the first line only: the
    // last character is at 2, the break, which counts to that line. An empty range selects the
    // line it stands in. The cursor ends on the lower line whichever way round the offsets came.
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        const TVisible visible = Visible();
        if (selectionIndex != 0 || visible.Starts.empty())
            return;
        const int from = std::min(startOffset, endOffset);
        const int to = std::max(startOffset, endOffset);
        // The line holding the last selected character (the end offset is
        // one past it).
        View()->SelectLines(visible.First + visible.RowAt(from),
                            visible.First + visible.RowAt(std::max(from, to - 1)));
    }

    // The start of the cursor's line, as the cursor has no column. It is 0 when there is no cursor
    // or it is out of view.
    int cursorPosition() const override
    {
        const TVisible visible = Visible();
        const int row = View()->FCursor - visible.First;
        if (row < 0 || row >= static_cast<int>(visible.Starts.size()))
            return 0;
        return visible.Starts[row];
    }

    void setCursorPosition(int position) override
    {
        const TVisible visible = Visible();
        if (visible.Starts.empty())
            return;
        // MoveCursor selects the line it goes to; clearing afterwards drops the anchor and leaves
        // the cursor there.
        View()->MoveCursor(visible.First + visible.RowAt(position), false);
        View()->ClearSelection();
    }

    QString text(int startOffset, int endOffset) const override
    {
        const QString all = Visible().Text;
        const qsizetype from = std::clamp<qsizetype>(startOffset, 0, all.size());
        // Clamped against from, so a reversed range gives an empty text and not a negative length.
        const qsizetype to = std::clamp<qsizetype>(endOffset, from, all.size());
        return all.mid(from, to - from);
    }

    int characterCount() const override { return static_cast<int>(Visible().Text.size()); }

    // In screen coordinates. The offset just past the text is allowed, as a caret can stand there;
    // it and the line breaks get a width of one pixel.
    QRect characterRect(int offset) const override
    {
        const TVisible visible = Visible();
        if (visible.Starts.empty() || offset < 0 || offset > visible.Text.size())
            return QRect();
        const int row = visible.RowAt(offset);
        const QString line = visible.Line(row);
        const int column = std::min(offset - visible.Starts[row], static_cast<int>(line.size()));
        const QFontMetrics metrics = View()->fontMetrics();
        const int left = kTextMargin - View()->horizontalScrollBar()->value()
                         + metrics.horizontalAdvance(line.left(column));
        const int width = column < line.size() ? metrics.horizontalAdvance(line.at(column)) : 1;
        const QRect rect(left, View()->LineRect(visible.First + row).top(), width, View()->FLineHeight);
        return QRect(View()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }

    int offsetAtPoint(const QPoint& point) const override
    {
        const TVisible visible = Visible();
        const QPoint at = View()->viewport()->mapFromGlobal(point);
        if (!View()->viewport()->rect().contains(at))
            return -1;
        const int row = View()->LineAtY(at.y()) - visible.First;
        if (row < 0 || row >= static_cast<int>(visible.Starts.size()))
            return -1;
        const QString line = visible.Line(row);
        const QFontMetrics metrics = View()->fontMetrics();
        const int x = at.x() - kTextMargin + View()->horizontalScrollBar()->value();
        // The first character whose right edge lies beyond x.
        int low = 0;
        int high = static_cast<int>(line.size());
        // Binary search, which relies on a longer prefix being no narrower. With five characters
        // of 8 pixels and x = 20, three take 24 (beyond x) and two take 16 (not), so low ends at
        // 2, the character from 16 to 24.
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (metrics.horizontalAdvance(line, middle + 1) > x)
                high = middle;
            else
                low = middle + 1;
        }
        // Right of the text the last character is taken; an empty line gives its start.
        if (low == line.size() && low > 0)
            --low;
        return visible.Starts[row] + low;
    }

    void scrollToSubstring(int startIndex, int /*endIndex*/) override
    {
        const TVisible visible = Visible();
        if (visible.Starts.empty())
            return;
        const int row = visible.RowAt(startIndex);
        // This may scroll, but row and First come from the same snapshot taken before, so their
        // sum still names the right line.
        View()->EnsureVisible(visible.First + row);
        const QString line = visible.Line(row);
        const int column = std::clamp(startIndex - visible.Starts[row], 0, static_cast<int>(line.size()));
        const int x = View()->fontMetrics().horizontalAdvance(line.left(column));
        QScrollBar* bar = View()->horizontalScrollBar();
        // Scrolls sideways only if the start of the substring is outside the view, and then brings
        // it to the left edge.
        if (x < bar->value() || x > bar->value() + View()->viewport()->width() - 2 * kTextMargin)
            bar->setValue(x);
    }

    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return QString();
    }

    // Tells assistive technology what changed in view since the last report.
    void ReportVisibleText()
    {
        QString now = Visible().Text;
        // Appends below the view end here, so they cause no event.
        if (now == FReported)
            return;
        // Reported as the whole old text replaced by the new one at offset 0. The event takes its
        // copy of now before the next line moves it away.
        QAccessibleTextUpdateEvent event(View(), 0, FReported, now);
        FReported = std::move(now);
        QAccessible::updateAccessibility(&event);
    }

    // Sends 0, 0 when no selected line is in view, which also tells of a cleared selection.
    void ReportSelection()
    {
        int start = 0;
        int end = 0;
        selection(0, &start, &end);
        QAccessibleTextSelectionEvent event(View(), start, end);
        event.setCursorPosition(cursorPosition());
        QAccessible::updateAccessibility(&event);
    }

private:
    // A snapshot of the lines in view. For "ab", "" and "cd", Text is "ab\n\ncd" and Starts is 0,
    // 3, 4: the break gives even an empty line a start of its own, so Starts strictly rises and
    // can be searched. Row numbers count from First and hold only for this snapshot.
    struct TVisible {
        int First = 0;
        QString Text;
        // Where each line in view starts in Text.
        std::vector<int> Starts;

        int End(int row) const
        {
            return row + 1 < static_cast<int>(Starts.size()) ? Starts[row + 1] - 1
                                                             : static_cast<int>(Text.size());
        }
        QString Line(int row) const { return Text.mid(Starts[row], End(row) - Starts[row]); }
        // The row holding offset (the break after a line counts to that line).
        int RowAt(int offset) const
        {
            const auto after = std::upper_bound(Starts.begin(), Starts.end(), offset);
            // An offset before the text gives row 0 and one past it the last row. Callers rule out
            // an empty Starts first, as row 0 would not exist.
            return std::max(0, static_cast<int>(after - Starts.begin()) - 1);
        }
    };

    TLogView* View() const { return static_cast<TLogView*>(widget()); }

    // Built anew on each call, so a caller that needs several facts takes one snapshot and works
    // from that. The lines are whole, not cut as for painting.
    TVisible Visible() const
    {
        const TLogView* view = View();
        TVisible visible;
        visible.First = view->FirstVisibleLine();
        const int count = view->VisibleLineCount();
        visible.Starts.reserve(static_cast<std::size_t>(count));
        for (int row = 0; row < count; ++row) {
            if (row > 0)
                visible.Text += u'\n';
            visible.Starts.push_back(static_cast<int>(visible.Text.size()));
            visible.Text += view->Line(visible.First + row);
        }
        return visible;
    }

    // The rows of the selected lines in view, if any are.
    bool SelectedRows(const TVisible& visible, int* first, int* last) const
    {
        const TLogView* view = View();
        if (!view->HasSelection() || visible.Starts.empty())
            return false;
        *first = std::max(view->SelectionStart(), visible.First) - visible.First;
        *last = std::min(view->SelectionEnd(), visible.First + static_cast<int>(visible.Starts.size()) - 1)
                - visible.First;
        return *first <= *last;
    }

    QString FReported;
};

namespace {

// Qt asks the installed factories by class name; null leaves the object to the others.
QAccessibleInterface* CreateLogViewAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("TLogView"))
        if (auto* view = qobject_cast<TLogView*>(object))
            return new TLogViewAccessible(view);
    return nullptr;
}

// Null while no assistive technology is active, which spares each append and scroll the building
// of the visible text.
TLogViewAccessible* AccessibleOf(TLogView* view)
{
    if (!QAccessible::isActive())
        return nullptr;
    return dynamic_cast<TLogViewAccessible*>(QAccessible::queryAccessibleInterface(view));
}

} // namespace

TLogView::TLogView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    // A static, so that the factory is installed once however many views are made.
    static const bool factoryInstalled = (QAccessible::installFactory(&CreateLogViewAccessible), true);
    Q_UNUSED(factoryInstalled)

    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(kHorizontalStep);
    // Must come before UpdateScrollBars, which divides by the line height set here.
    UpdateMetrics();
    UpdateScrollBars();
}

// Defined here, below TAdvanceTable, because destroying FAdvances needs the complete class.
TLogView::~TLogView() = default;

// Adds one line more than text has breaks: "a\r\nb\n" gives "a", "b" and an empty line, and an
// empty text gives one empty line.
void TLogView::AppendLine(const QString& text)
{
    QScrollBar* bar = verticalScrollBar();
    // Read before the range grows, as afterwards the old value would no longer equal the maximum.
    // A view scrolled back by the user stays where it is.
    const bool atEnd = bar->value() == bar->maximum();
    // The index of the first line added here; nothing needs painting if it lies below the view.
    const int before = LineCount();

    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!IsLineBreak(text.at(i)))
            continue;
        AppendOne(text.mid(start, i - start));
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // start is 0 only if no break was found, since a break at i sets it to at least i + 1.
    AppendOne(start == 0 ? text : text.mid(start));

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
    // Painting waits for the event loop, which paints before it takes the next input.
    if (before < FirstVisibleLine() + RowsInView())
        viewport()->update();
    // With the bar's signals blocked scrollContentsBy does not run, so the report it would make is
    // made here.
    NotifyVisibleTextChanged();
}

void TLogView::AppendOne(const QString& line)
{
    FLines.Append(line);
    if (MeasureWidth(line))
        UpdateHorizontalRange();
}

// Returns whether the widest line grew. Shaping is costly, so only a line whose estimate beats the
// largest so far is shaped: after an estimate of 500, one of 480 returns at once, while 520.4 with
// an exact width of 515 gives 521. The larger of the two is taken, as shaping can widen or narrow
// the text.
bool TLogView::MeasureWidth(const QString& line)
{
    const QString shown = CutForShow(line);
    const qreal estimate = FAdvances->Estimate(shown);
    if (estimate <= FMaxEstimate)
        return false;
    // Kept even if the width does not grow, so that later lines with the same estimate are not
    // shaped again.
    FMaxEstimate = estimate;
    const int width = static_cast<int>(std::ceil(std::max(estimate, FAdvances->Exact(shown))));
    if (width <= FMaxWidth)
        return false;
    FMaxWidth = width;
    return true;
}

int TLogView::LineCount() const
{
    // Rows and scroll bars count in int, so lines beyond INT_MAX are not shown.
    return static_cast<int>(std::min<std::size_t>(FLines.Count(), INT_MAX));
}

QString TLogView::Line(int index) const
{
    if (index < 0 || index >= LineCount())
        return QString();
    return FLines.Line(static_cast<std::size_t>(index));
}

// Index must be in range, as it is not checked here. More than kMaxShownLength units are asked
// for, so that CutForShow can tell a longer line from one of just that length and add the
// ellipsis.
QString TLogView::ShownText(int index) const
{
    return CutForShow(FLines.LinePrefix(static_cast<std::size_t>(index), kMaxShownLength + 2));
}

void TLogView::UpdateMetrics()
{
    const QFontMetrics metrics = fontMetrics();
    // At least 1, because row computations divide by it.
    FLineHeight = std::max(1, metrics.lineSpacing());
    FAscent = metrics.ascent();
    FAdvances = std::make_unique<TAdvanceTable>(font());
}

void TLogView::MeasureAllLines()
{
    // Only a change of font comes here, which in this program happens before
    // the first line; with millions of lines it takes a second or two.
    FMaxEstimate = 0;
    // Both records start again, or a smaller font could never narrow the horizontal range. The
    // caller sets the ranges afterwards.
    FMaxWidth = 0;
    for (int i = 0; i < LineCount(); ++i)
        MeasureWidth(FLines.LinePrefix(static_cast<std::size_t>(i), kMaxShownLength + 2));
}

void TLogView::UpdateScrollBars()
{
    QScrollBar* bar = verticalScrollBar();
    const int rows = FullRows();
    bar->setPageStep(rows);
    bar->setRange(0, std::max(0, LineCount() - rows));
    UpdateHorizontalRange();
}

void TLogView::UpdateHorizontalRange()
{
    QScrollBar* bar = horizontalScrollBar();
    const int width = viewport()->width();
    bar->setPageStep(width);
    // A widest line of 1000 pixels in a view of 600 gives 1000 + 8 - 600 = 408, so its end can be
    // reached with the margin after it.
    bar->setRange(0, std::max(0, FMaxWidth + 2 * kTextMargin - width));
}

int TLogView::FirstVisibleLine() const
{
    return verticalScrollBar()->value();
}

// Rows that fit whole between the margins, for paging and scroll ranges. At height 95 and line
// height 16 it is 87 / 16 = 5, where RowsInView gives 106 / 16 = 6. At least 1, so that paging
// moves even in a tiny view.
int TLogView::FullRows() const
{
    return std::max(1, (viewport()->height() - 2 * kTextMargin) / FLineHeight);
}

// Counts a last row that is partly in view too, as it has to be painted and reported.
int TLogView::RowsInView() const
{
    return std::max(1, (viewport()->height() - kTextMargin + FLineHeight - 1) / FLineHeight);
}

int TLogView::VisibleLineCount() const
{
    return std::max(0, std::min(RowsInView(), LineCount() - FirstVisibleLine()));
}

QRect TLogView::LineRect(int line) const
{
    // Computed in 64 bits, as a distance of millions of lines times the height overflows int. The
    // clamp to half the range leaves room for adding the height.
    const auto top = kTextMargin + (static_cast<std::int64_t>(line) - FirstVisibleLine()) * FLineHeight;
    return QRect(0, static_cast<int>(std::clamp<std::int64_t>(top, INT_MIN / 2, INT_MAX / 2)),
                 viewport()->width(), FLineHeight);
}

int TLogView::LineAtY(int y) const
{
    const auto line = static_cast<std::int64_t>(FirstVisibleLine()) + FloorDiv(y - kTextMargin, FLineHeight);
    return static_cast<int>(std::clamp<std::int64_t>(line, -1, INT_MAX));
}

bool TLogView::CursorInView() const
{
    const int first = FirstVisibleLine();
    return FCursor >= first && FCursor < first + VisibleLineCount();
}

QRect TLogView::CursorRect() const
{
    // Without a current line in view, the whole viewport stands in for it, both for the focus
    // frame and for placing the context menu.
    return CursorInView() ? LineRect(FCursor) : viewport()->rect();
}

bool TLogView::IsSelected(int line) const
{
    return HasSelection() && line >= SelectionStart() && line <= SelectionEnd();
}

// Whole lines joined by "\n", with none after the last.
QString TLogView::SelectedText() const
{
    QString text;
    if (!HasSelection())
        return text;
    for (int i = SelectionStart(); i <= SelectionEnd(); ++i) {
        if (i > SelectionStart())
            text += u'\n';
        text += FLines.Line(static_cast<std::size_t>(i));
    }
    return text;
}

void TLogView::SelectAll()
{
    // Selecting does not scroll: the view stays where it is.
    if (LineCount() == 0)
        return;
    // The cursor goes to the last line, so extending with Shift afterwards moves that end.
    FAnchor = 0;
    FCursor = LineCount() - 1;
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::Copy()
{
    // Without a selection the clipboard keeps what it has.
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

void TLogView::MoveCursor(int line, bool extend)
{
    if (LineCount() == 0)
        return;
    line = std::clamp(line, 0, LineCount() - 1);
    // Settled before FCursor changes, as the old cursor may become the anchor. A plain move
    // anchors at line and selects just it; an extending move keeps the anchor, or starts one at
    // the old cursor. From cursor 5 without a selection, extending to 8 selects 5 to 8, and then
    // extending to 3 selects 3 to 5.
    if (!extend || !HasSelection())
        FAnchor = extend && FCursor >= 0 ? FCursor : line;
    FCursor = line;
    EnsureVisible(line);
    viewport()->update();
    NotifySelectionChanged();
}

// Current may lie above anchor; the view scrolls to current.
void TLogView::SelectLines(int anchor, int current)
{
    if (LineCount() == 0)
        return;
    FAnchor = std::clamp(anchor, 0, LineCount() - 1);
    FCursor = std::clamp(current, 0, LineCount() - 1);
    EnsureVisible(FCursor);
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::ClearSelection()
{
    if (!HasSelection())
        return;
    // Only the anchor goes: the cursor stays, so keys carry on from it.
    FAnchor = -1;
    viewport()->update();
    NotifySelectionChanged();
}

void TLogView::EnsureVisible(int line)
{
    QScrollBar* bar = verticalScrollBar();
    if (line < bar->value())
        bar->setValue(line);
    else if (line >= bar->value() + FullRows())
        bar->setValue(line - FullRows() + 1);
}

void TLogView::NotifySelectionChanged()
{
    if (TLogViewAccessible* accessible = AccessibleOf(this))
        accessible->ReportSelection();
}

void TLogView::NotifyVisibleTextChanged()
{
    if (TLogViewAccessible* accessible = AccessibleOf(this))
        accessible->ReportVisibleText();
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
    const int left = kTextMargin - horizontalScrollBar()->value();
    // The top margin gives row -1, which is the line before the view and must not be painted.
    const int firstRow = std::max(0, FloorDiv(area.top() - kTextMargin, FLineHeight));
    const int lastRow = FloorDiv(area.bottom() - kTextMargin, FLineHeight);
    // Compared with count - first, so that no line index past the end is formed.
    for (int row = firstRow; row <= lastRow && row < count - first; ++row) {
        const int line = first + row;
        const QRect rect = LineRect(line);
        if (IsSelected(line)) {
            painter.fillRect(rect, colours.brush(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
        } else {
            painter.setPen(colours.color(QPalette::Text));
        }
        // drawText takes the baseline, hence the ascent.
        painter.drawText(left, rect.top() + FAscent, ShownText(line));
    }

    // With the focus, a frame marks the current line, or the whole view
    // while there is no current line in it.
    if (hasFocus()) {
        const bool cursorInView = CursorInView();
        const QRect frame = CursorRect();
        const bool onSelection = cursorInView && IsSelected(FCursor);
        // On a selected line the highlight colour would not show against its own background.
        painter.setPen(QPen(colours.color(onSelection ? QPalette::HighlightedText : QPalette::Highlight), 1,
                            onSelection ? Qt::DotLine : Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel outline reaches one pixel past the rectangle's width and height, so it is
        // drawn smaller to stay inside.
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
    }
}

void TLogView::resizeEvent(QResizeEvent* event)
{
    QScrollBar* bar = verticalScrollBar();
    // Taken before the new height changes the range, so that a view at the end stays there.
    const bool atEnd = bar->value() == bar->maximum();
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
    if (atEnd)
        bar->setValue(bar->maximum());
}

void TLogView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        QScrollBar* bar = verticalScrollBar();
        const bool atEnd = bar->value() == bar->maximum();
        // The order matters: measuring needs the new font's advances, and the ranges need both the
        // line height and the new widest line.
        UpdateMetrics();
        MeasureAllLines();
        UpdateScrollBars();
        if (atEnd)
            bar->setValue(bar->maximum());
        viewport()->update();
    }
}

// The whole viewport is repainted, not shifted, as the focus frame may surround it and must not
// move with the text. Sideways scrolling leaves the visible lines the same, so it is not reported.
void TLogView::scrollContentsBy(int /*dx*/, int dy)
{
    viewport()->update();
    if (dy != 0)
        NotifyVisibleTextChanged();
}

void TLogView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        RunHandler([this] { Copy(); });
        return;
    }
    if (event == QKeySequence::SelectAll) {
        SelectAll();
        return;
    }

    // Without a current line yet, the first line in view is taken as current.
    if (FCursor < 0 && LineCount() > 0)
        FCursor = FirstVisibleLine();
    // In 64 bits, so that adding a page near INT_MAX cannot overflow; targets are clamped before
    // they go back to int.
    const std::int64_t current = FCursor;
    const std::int64_t page = FullRows();
    struct TMove {
        QKeySequence::StandardKey Move;
        QKeySequence::StandardKey Select;
        std::int64_t Target;
    };
    // Lines have no cursor column, so the start and end of a line mean the first and last line of
    // the log. MoveCursor brings INT_MAX down to the last line.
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
        const bool extend = event->matches(move.Select);
        if (extend || event->matches(move.Move)) {
            MoveCursor(static_cast<int>(std::clamp<std::int64_t>(move.Target, 0, INT_MAX)), extend);
            return;
        }
    }

    // Left and Right scroll sideways; Ctrl+Up and Ctrl+Down scroll a line
    // without moving the current line.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The keypad flag was masked out, as it would keep arrow keys that carry it from matching.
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
    // Other buttons leave the selection alone, so a right click opens the menu for what is
    // selected.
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
    // Kept for the timer, since a mouse held still sends no further events.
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

// The further outside the view, the faster it scrolls: 40 pixels above, with line height 16, is
// FloorDiv(-44, 16) = -3, so three lines a step.
void TLogView::DragTo(QPoint position)
{
    MoveCursor(LineAtY(position.y()), true);
}

void TLogView::timerEvent(QTimerEvent* event)
{
    // Timers other than the drag's go to the base class.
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
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(tr("&Copy"));
    copy->setShortcut(QKeySequence::Copy);
    // Set for the selection at the time of opening; Copy tests it again when chosen.
    copy->setEnabled(HasSelection());
    ConnectHandler(copy, &QAction::triggered, this, [this] { Copy(); });
    QAction* selectAll = menu->addAction(tr("Select All"));
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setEnabled(LineCount() > 0);
    ConnectHandler(selectAll, &QAction::triggered, this, [this] { SelectAll(); });
    // From the keyboard (the Menu key) it opens at the current line.
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        const QRect rect = CursorRect();
        at = viewport()->mapToGlobal(QPoint(rect.left() + kTextMargin, rect.bottom()));
    }
    menu->popup(at);
}

void TLogView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // paintEvent draws the frame only with the focus, so gaining or losing it needs a repaint.
    viewport()->update();
}

void TLogView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
