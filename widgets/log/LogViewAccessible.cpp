/*
 * Answers assistive technology's questions about the log by turning text offsets into lines and
 * lines back into offsets. An incoming offset is raised to at least 0 and given to the view's
 * ShownLineAt; the answer is built from the text of the lines found, and offsets going out come
 * from ShownStart, cut to int. Word, sentence and line boundaries are left to Qt, which works on a
 * small copy of the lines nearby. Nothing is cached here, so each answer follows the view's state
 * at the time of the call. Changes go the other way: the Report methods read the view and send Qt
 * an event.
 */
#include "LogViewAccessible.h"

#include "LogView.h"

#include <QFontMetrics>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// The view counts offsets in 64 bits and Qt's interface in int. A plain cast could turn
// 3,000,000,000 into a negative number; this gives INT_MAX, so all offsets beyond it share that
// one value.
int ClampedOffset(std::uint64_t offset)
{
    return static_cast<int>(std::min<std::uint64_t>(offset, INT_MAX));
}

// The text of lines [first, last] as the whole log's text holds them, with
// the "\n" after the last one when another line follows.
QString LinesText(const TLogView& view, int first, int last)
{
    QString text;
    for (int line = first; line <= last; ++line) {
        if (line > first)
            text += u'\n';
        text += view.ShownLine(line);
    }
    // The "\n" after a line belongs to that line, so a range that ends on it must find it here.
    // The very last line has none. With last = -1, as for an empty log, the result is empty.
    if (last + 1 < view.LineCount())
        text += u'\n';
    return text;
}

// A piece of the whole text, from Start on, that Qt's text boundaries are
// worked out in: it answers as a text of its own holds it.
class TTextPiece final : public QAccessibleTextInterface {
public:
    TTextPiece(QString text, int start)
        : FText(std::move(text))
        , FStart(start)
    {
    }

    // Calls Qt's answer of ask in the piece, offsets moved to the whole text.
    template <typename F>
    QString Answer(int offset, int* startOffset, int* endOffset, F&& ask) const
    {
        // An offset outside the piece is moved to its nearer end, so Qt is asked about a position
        // the piece has.
        const int inside = std::clamp(offset - FStart, 0, static_cast<int>(FText.size()));
        *startOffset = *endOffset = -1;
        QString answer = ask(*this, inside, startOffset, endOffset);
        // Qt leaves -1 where it finds no such unit. Moving that by FStart would make it look like
        // a real offset: with FStart 30, -1 would become 29.
        if (*startOffset >= 0)
            *startOffset += FStart;
        if (*endOffset >= 0)
            *endOffset += FStart;
        return answer;
    }

    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override
    {
        return FText.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(FText.size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return QString();
    }

private:
    QString FText;
    int FStart;
};

// The lines around offset's: the one before, its own and the one after, so
// that the unit before or after offset's is found too.
TTextPiece PieceAround(const TLogView& view, int offset)
{
    const int line = view.ShownLineAt(static_cast<std::uint64_t>(std::max(0, offset)));
    const int first = std::max(0, line - 1);
    const int last = std::min(view.LineCount() - 1, line + 1);
    return TTextPiece(LinesText(view, first, last), ClampedOffset(view.ShownStart(first)));
}

} // namespace

TLogViewAccessible::TLogViewAccessible(TLogView* view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
}

// Null for other classes lets Qt go on to its other factories. The interface made here passes to
// Qt, which keeps and deletes it.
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
    // Qt may make the interface during this call. It stays Qt's, so callers must not delete it,
    // and the cast gives null if Qt holds an interface of another type.
    return dynamic_cast<TLogViewAccessible*>(QAccessible::queryAccessibleInterface(view));
}

TLogView* TLogViewAccessible::View() const
{
    // The cast holds because the constructor takes nothing but a TLogView.
    return static_cast<TLogView*>(widget());
}

void* TLogViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The class has two bases, and the text interface lies at an address of its own within the
    // object. The cast must come before the change to void*, or Qt would call through the wrong
    // base.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TLogViewAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    // The role is EditableText, so this flag is what tells a reader that the text can't be typed
    // into.
    state.readOnly = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString TLogViewAccessible::text(QAccessible::Text type) const
{
    if (type == QAccessible::Value) {
        const TLogView* view = View();
        const int first = view->FirstVisibleLine();
        const int count = view->VisibleLineCount();
        QString text;
        for (int row = 0; row < count; ++row) {
            if (row > 0)
                text += u'\n';
            text += view->ShownLine(first + row);
        }
        return text;
    }
    return QAccessibleWidget::text(type);
}

void TLogViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    const TLogView* view = View();
    const TLineSelection& selection = view->Selection();
    if (selectionIndex != 0 || !selection.HasSelection())
        return;
    *startOffset = ClampedOffset(view->ShownStart(selection.Start()));
    *endOffset = ClampedOffset(view->ShownStart(selection.End() + 1) - 1);
}

int TLogViewAccessible::selectionCount() const
{
    return View()->Selection().HasSelection() ? 1 : 0;
}

void TLogViewAccessible::addSelection(int startOffset, int endOffset)
{
    // There is at most one selection, so adding one replaces it.
    setSelection(0, startOffset, endOffset);
}

void TLogViewAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        View()->ClearSelection();
}

void TLogViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    TLogView* view = View();
    if (selectionIndex != 0 || view->LineCount() == 0)
        return;
    const auto from = static_cast<std::uint64_t>(std::max(0, std::min(startOffset, endOffset)));
    const auto to = static_cast<std::uint64_t>(std::max(0, std::max(startOffset, endOffset)));
    // The line holding the last selected character (the end offset is one past it).
    view->SelectLines(view->ShownLineAt(from), view->ShownLineAt(std::max(from, to == 0 ? 0 : to - 1)));
}

int TLogViewAccessible::cursorPosition() const
{
    const TLogView* view = View();
    if (!view->Selection().HasCurrent())
        return 0;
    return ClampedOffset(view->ShownStart(view->Selection().Current()));
}

void TLogViewAccessible::setCursorPosition(int position)
{
    TLogView* view = View();
    if (view->LineCount() == 0)
        return;
    view->SetCurrentLine(view->ShownLineAt(static_cast<std::uint64_t>(std::max(0, position))));
}

QString TLogViewAccessible::text(int startOffset, int endOffset) const
{
    const TLogView* view = View();
    const std::uint64_t length = view->ShownLength();
    const std::uint64_t from =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, startOffset)), length);
    const std::uint64_t to =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, endOffset)), from, length);
    // An empty range must leave here: with to at 0, to - 1 below would wrap round to a huge
    // unsigned number.
    if (from == to)
        return QString();
    const int first = view->ShownLineAt(from);
    const int last = view->ShownLineAt(to - 1);
    const std::uint64_t base = view->ShownStart(first);
    return LinesText(*view, first, last)
        .mid(static_cast<qsizetype>(from - base), static_cast<qsizetype>(to - from));
}

QString TLogViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                             int* startOffset, int* endOffset) const
{
    // NoBoundary concerns the text as a whole, which a few lines can't stand for, so Qt's version
    // runs on this object instead. The same holds in the two methods below.
    if (boundaryType == QAccessible::NoBoundary)
        return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset, endOffset);
    return PieceAround(*View(), offset)
        .Answer(offset, startOffset, endOffset,
                [boundaryType](const TTextPiece& piece, int at, int* start, int* end) {
                    // The qualified name runs Qt's own algorithm, which reads the piece through
                    // its overrides. The piece is a temporary, but it lives until Answer has
                    // returned its string.
                    return piece.QAccessibleTextInterface::textBeforeOffset(at, boundaryType, start, end);
                });
}

QString TLogViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int* startOffset, int* endOffset) const
{
    if (boundaryType == QAccessible::NoBoundary)
        return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset, endOffset);
    return PieceAround(*View(), offset)
        .Answer(offset, startOffset, endOffset,
                [boundaryType](const TTextPiece& piece, int at, int* start, int* end) {
                    return piece.QAccessibleTextInterface::textAfterOffset(at, boundaryType, start, end);
                });
}

QString TLogViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                         int* startOffset, int* endOffset) const
{
    if (boundaryType == QAccessible::NoBoundary)
        return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
    return PieceAround(*View(), offset)
        .Answer(offset, startOffset, endOffset,
                [boundaryType](const TTextPiece& piece, int at, int* start, int* end) {
                    return piece.QAccessibleTextInterface::textAtOffset(at, boundaryType, start, end);
                });
}

int TLogViewAccessible::characterCount() const
{
    return ClampedOffset(View()->ShownLength());
}

QRect TLogViewAccessible::characterRect(int offset) const
{
    const TLogView* view = View();
    // An offset equal to the length is let through: it is the place after the last character,
    // where a cursor may stand.
    if (view->LineCount() == 0 || offset < 0 || static_cast<std::uint64_t>(offset) > view->ShownLength())
        return QRect();
    const int line = view->ShownLineAt(static_cast<std::uint64_t>(offset));
    const int first = view->FirstVisibleLine();
    if (line < first || line >= first + view->VisibleLineCount())
        return QRect();
    const QString text = view->ShownLine(line);
    const int column =
        std::min(offset - ClampedOffset(view->ShownStart(line)), static_cast<int>(text.size()));
    const QFontMetrics metrics = view->fontMetrics();
    const int left = view->TextLeft() + metrics.horizontalAdvance(text.left(column));
    // The "\n" and the end of the text have no glyph to measure, so they get a rectangle one pixel
    // wide.
    const int width = column < text.size() ? metrics.horizontalAdvance(text.at(column)) : 1;
    const QRect lineRect = view->LineRect(line);
    const QRect rect(left, lineRect.top(), width, lineRect.height());
    return QRect(view->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int TLogViewAccessible::offsetAtPoint(const QPoint& point) const
{
    const TLogView* view = View();
    const QPoint at = view->viewport()->mapFromGlobal(point);
    if (!view->viewport()->rect().contains(at))
        return -1;
    const int line = view->LineAtY(at.y());
    const int first = view->FirstVisibleLine();
    if (line < first || line >= first + view->VisibleLineCount())
        return -1;
    const QString text = view->ShownLine(line);
    const QFontMetrics metrics = view->fontMetrics();
    const int x = at.x() - view->TextLeft();
    // The first character whose right edge lies beyond x.
    int low = 0;
    // A binary search over the widths of the line's beginnings, so a long line needs few
    // measurements. With "abc" at 10 pixels each and x = 15, the first two measure 20, so high
    // becomes 1; the first measures 10, so low becomes 1, the "b".
    int high = static_cast<int>(text.size());
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (metrics.horizontalAdvance(text, middle + 1) > x)
            high = middle;
        else
            low = middle + 1;
    }
    // A point right of the text takes the last character. An empty line keeps 0, its start.
    if (low == text.size() && low > 0)
        --low;
    return ClampedOffset(view->ShownStart(line) + static_cast<std::uint64_t>(low));
}

void TLogViewAccessible::scrollToSubstring(int startIndex, int /*endIndex*/)
{
    TLogView* view = View();
    if (view->LineCount() == 0)
        return;
    const int line = view->ShownLineAt(static_cast<std::uint64_t>(std::max(0, startIndex)));
    const QString text = view->ShownLine(line);
    // On the "\n" the column is the line's length, so the view is asked to show the end of the
    // line; a negative startIndex gives column 0.
    const int column =
        std::clamp(startIndex - ClampedOffset(view->ShownStart(line)), 0, static_cast<int>(text.size()));
    view->ShowPosition(line, view->fontMetrics().horizontalAdvance(text.left(column)));
}

QString TLogViewAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = offset;
    return QString();
}

// Call it once the new lines are in the view, with line as the first of them; if there is no such
// line, nothing is sent.
void TLogViewAccessible::ReportAppended(int line)
{
    const TLogView* view = View();
    if (line >= view->LineCount())
        return;
    // The new lines go after the old end, a "\n" between.
    QString inserted = LinesText(*view, line, view->LineCount() - 1);
    if (line > 0)
        inserted.prepend(u'\n');
    const int at = ClampedOffset(line == 0 ? 0 : view->ShownStart(line) - 1);
    QAccessibleTextInsertEvent event(View(), at, inserted);
    QAccessible::updateAccessibility(&event);
}

void TLogViewAccessible::ReportSelection()
{
    int start = 0;
    int end = 0;
    selection(0, &start, &end);
    QAccessibleTextSelectionEvent event(View(), start, end);
    // The cursor is set apart from the range, as the current line's start need not be where the
    // selection ends.
    event.setCursorPosition(cursorPosition());
    QAccessible::updateAccessibility(&event);
}
