/*
 * Translates between the log view's numbered lines and the flat character offsets Qt's
 * accessibility text interface works in. Queries build a fresh snapshot of the lines in view, find
 * the row for an offset or point there, and answer from it; requests to select, move or scroll
 * turn offsets back into log lines and hand them to the view. An offset therefore means something
 * only until the view scrolls or its visible text changes. The one thing kept between calls is the
 * text last reported, which the next report is compared with.
 */
#include "LogViewAccessible.h"

#include "LogView.h"

#include <QFontMetrics>
#include <QScrollBar>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The text of the lines in view and where each starts in it.
struct TVisible {
    // The log line shown in row 0. Rows here count from the top of the view, so First + row gives
    // the log line.
    int First = 0;
    QString Text;
    // Where each line in view starts in Text.
    std::vector<int> Starts;

    // The offset just past the row's last character, its break left out. Lines "ab", "" and "cde"
    // give "ab\n\ncde" with Starts 0, 3, 4, so the ends are 2, 3 and 7.
    int End(int row) const
    {
        return row + 1 < static_cast<int>(Starts.size()) ? Starts[row + 1] - 1
                                                         : static_cast<int>(Text.size());
    }
    QString Line(int row) const { return Text.mid(Starts[row], End(row) - Starts[row]); }
    // The row holding offset (the break after a line counts to that line).
    int RowAt(int offset) const
    {
        // The row is the one before the first start beyond offset: with Starts 0, 3, 4, offset 2
        // (a break) gives row 0 and offset 3 gives row 1. Offsets outside the text land on the
        // first or last row. Without rows the result is still 0, so callers check Starts first.
        const auto after = std::upper_bound(Starts.begin(), Starts.end(), offset);
        return std::max(0, static_cast<int>(after - Starts.begin()) - 1);
    }
};

TVisible Visible(const TLogView& view)
{
    TVisible visible;
    visible.First = view.FirstVisibleLine();
    const int count = view.VisibleLineCount();
    visible.Starts.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        // Tested by row, not by whether Text is empty: an empty first line still needs its break,
        // or the second line would share its start.
        if (row > 0)
            visible.Text += u'\n';
        visible.Starts.push_back(static_cast<int>(visible.Text.size()));
        visible.Text += view.Line(visible.First + row);
    }
    return visible;
}

// The rows of the selected lines in view, if any are.
bool SelectedRows(const TLogView& view, const TVisible& visible, int* first, int* last)
{
    const TLineSelection& selection = view.Selection();
    if (!selection.HasSelection() || visible.Starts.empty())
        return false;
    *first = std::max(selection.Start(), visible.First) - visible.First;
    *last = std::min(selection.End(), visible.First + static_cast<int>(visible.Starts.size()) - 1)
            - visible.First;
    return *first <= *last;
}

} // namespace

TLogViewAccessible::TLogViewAccessible(TLogView* view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
}

QAccessibleInterface* TLogViewAccessible::Create(const QString& className, QObject* object)
{
    if (className == QLatin1String("TLogView"))
        if (auto* view = qobject_cast<TLogView*>(object))
            return new TLogViewAccessible(view);
    return nullptr;
}

TLogViewAccessible* TLogViewAccessible::Of(TLogView* view)
{
    if (!QAccessible::isActive())
        return nullptr;
    // Null also when the interface found is of another type, so callers must check the result.
    return dynamic_cast<TLogViewAccessible*>(QAccessible::queryAccessibleInterface(view));
}

TLogView* TLogViewAccessible::View() const
{
    return static_cast<TLogView*>(widget());
}

void* TLogViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast matters because the result is a void*: the text base lies at its own address inside
    // the object, which a plain this would miss.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TLogViewAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    // The role is EditableText, so this state is what says the text cannot be typed into.
    state.readOnly = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString TLogViewAccessible::text(QAccessible::Text type) const
{
    if (type == QAccessible::Value)
        return Visible(*View()).Text;
    return QAccessibleWidget::text(type);
}

void TLogViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    const TVisible visible = Visible(*View());
    int first = 0;
    int last = 0;
    if (selectionIndex == 0 && SelectedRows(*View(), visible, &first, &last)) {
        *startOffset = visible.Starts[first];
        *endOffset = visible.End(last);
    }
}

int TLogViewAccessible::selectionCount() const
{
    int first = 0;
    int last = 0;
    return SelectedRows(*View(), Visible(*View()), &first, &last) ? 1 : 0;
}

void TLogViewAccessible::addSelection(int startOffset, int endOffset)
{
    // The view holds a single range, so adding one replaces the current selection.
    setSelection(0, startOffset, endOffset);
}

void TLogViewAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        View()->ClearSelection();
}

void TLogViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    const TVisible visible = Visible(*View());
    if (selectionIndex != 0 || visible.Starts.empty())
        return;
    // The offsets may come in either order and widen to whole lines. With Starts 0, 3, 4, the
    // range 0 to 3 selects row 0 alone, since its last character is at 2; an empty range selects
    // the line it lies in.
    const int from = std::min(startOffset, endOffset);
    const int to = std::max(startOffset, endOffset);
    // The line holding the last selected character (the end offset is
    // one past it).
    View()->SelectLines(visible.First + visible.RowAt(from),
                        visible.First + visible.RowAt(std::max(from, to - 1)));
}

int TLogViewAccessible::cursorPosition() const
{
    const TVisible visible = Visible(*View());
    const int row = View()->Selection().Current() - visible.First;
    if (!View()->Selection().HasCurrent() || row < 0 || row >= static_cast<int>(visible.Starts.size()))
        return 0;
    return visible.Starts[row];
}

void TLogViewAccessible::setCursorPosition(int position)
{
    const TVisible visible = Visible(*View());
    if (visible.Starts.empty())
        return;
    View()->SetCurrentLine(visible.First + visible.RowAt(position));
}

QString TLogViewAccessible::text(int startOffset, int endOffset) const
{
    const QString all = Visible(*View()).Text;
    const qsizetype from = std::clamp<qsizetype>(startOffset, 0, all.size());
    // Using from as the lower bound keeps the clamp's limits in order and makes a reversed range
    // yield an empty text.
    const qsizetype to = std::clamp<qsizetype>(endOffset, from, all.size());
    return all.mid(from, to - from);
}

int TLogViewAccessible::characterCount() const
{
    return static_cast<int>(Visible(*View()).Text.size());
}

QRect TLogViewAccessible::characterRect(int offset) const
{
    const TLogView* view = View();
    const TVisible visible = Visible(*view);
    if (visible.Starts.empty() || offset < 0 || offset > visible.Text.size())
        return QRect();
    const int row = visible.RowAt(offset);
    const QString line = visible.Line(row);
    const int column = std::min(offset - visible.Starts[row], static_cast<int>(line.size()));
    const QFontMetrics metrics = view->fontMetrics();
    const int left = view->TextLeft() + metrics.horizontalAdvance(line.left(column));
    // At a break or the end of the text there is no character to measure, so a strip one pixel
    // wide marks the position.
    const int width = column < line.size() ? metrics.horizontalAdvance(line.at(column)) : 1;
    const QRect lineRect = view->LineRect(visible.First + row);
    const QRect rect(left, lineRect.top(), width, lineRect.height());
    return QRect(view->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int TLogViewAccessible::offsetAtPoint(const QPoint& point) const
{
    const TLogView* view = View();
    const TVisible visible = Visible(*view);
    const QPoint at = view->viewport()->mapFromGlobal(point);
    if (!view->viewport()->rect().contains(at))
        return -1;
    const int row = view->LineAtY(at.y()) - visible.First;
    if (row < 0 || row >= static_cast<int>(visible.Starts.size()))
        return -1;
    const QString line = visible.Line(row);
    const QFontMetrics metrics = view->fontMetrics();
    const int x = at.x() - view->TextLeft();
    // The first character whose right edge lies beyond x.
    int low = 0;
    // Binary search, relying on widths that grow with the prefix. With five characters 8 pixels
    // wide and x = 20, three reach 24 and two only 16, so low ends at 2.
    int high = static_cast<int>(line.size());
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (metrics.horizontalAdvance(line, middle + 1) > x)
            high = middle;
        else
            low = middle + 1;
    }
    // A point right of the text counts as the last character; an empty line keeps its start
    // offset.
    if (low == line.size() && low > 0)
        --low;
    return visible.Starts[row] + low;
}

void TLogViewAccessible::scrollToSubstring(int startIndex, int /*endIndex*/)
{
    const TVisible visible = Visible(*View());
    if (visible.Starts.empty())
        return;
    const int row = visible.RowAt(startIndex);
    const QString line = visible.Line(row);
    // Offsets outside the text end up at the start of the first row or the end of the last.
    const int column = std::clamp(startIndex - visible.Starts[row], 0, static_cast<int>(line.size()));
    View()->ShowPosition(visible.First + row, View()->fontMetrics().horizontalAdvance(line.left(column)));
}

QString TLogViewAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = offset;
    return QString();
}

void TLogViewAccessible::ReportVisibleText()
{
    QString now = Visible(*View()).Text;
    if (now == FReported)
        return;
    // The whole visible text is reported as replaced from offset 0, so scrolling counts as a
    // change too.
    QAccessibleTextUpdateEvent event(View(), 0, FReported, now);
    FReported = std::move(now);
    QAccessible::updateAccessibility(&event);
}

void TLogViewAccessible::ReportSelection()
{
    int start = 0;
    int end = 0;
    selection(0, &start, &end);
    QAccessibleTextSelectionEvent event(View(), start, end);
    // The event starts with its cursor at the selection's end; this puts it at the start of the
    // current line instead, or 0 when that is out of view.
    event.setCursorPosition(cursorPosition());
    QAccessible::updateAccessibility(&event);
}
