#include "CaseName.h"
#include "LogViewFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

namespace {

// ---- Appending ----

struct TBreakCase {
    QString Text;
    QStringList Lines;
};

TEST_F(LogViewFixture, TextWithLineBreaksBecomesOneLinePerPiece)
{
    // A carriage return with a line feed is one break, but two carriage returns are two, with an
    // empty line between them. The Unicode line and paragraph separators break as well. A break at
    // the end leaves an empty last line, and an empty text still adds one line.
    const TBreakCase cases[] = {
        {QString(), {QString()}},
        {QStringLiteral("one line"), {QStringLiteral("one line")}},
        {QStringLiteral("a\nb"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("a\r\nb"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("a\r\rb"), {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {QStringLiteral("a\u2028b\u2029"), {QStringLiteral("a"), QStringLiteral("b"), QString()}},
        {QStringLiteral("\n"), {QString(), QString()}},
    };
    for (const TBreakCase& c : cases) {
        // The view is not cleared between the cases, so the new lines are those from the old count
        // on.
        const int before = View.LineCount();
        View.AppendLine(c.Text);
        QStringList lines;
        for (int i = before; i < View.LineCount(); ++i)
            lines.append(View.Line(i));
        EXPECT_EQ(lines, c.Lines) << c.Text.toStdString();
    }
    // An index just outside either end gives an empty string, so callers need not check the range
    // first.
    EXPECT_EQ(View.Line(-1), QString());
    EXPECT_EQ(View.Line(View.LineCount()), QString());
}

TEST_F(LogViewFixture, FollowsTheNewestLineOnlyWhileScrolledToTheEnd)
{
    Fill(50);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 49"));
    Fill(1);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 50"));

    // Scrolled up, the view stays while lines arrive.
    Wheel(1);
    const QStringList scrolled = LinesInView();
    // Makes sure the wheel really left the end; otherwise the check that the view stays put would
    // prove nothing.
    ASSERT_NE(scrolled.last(), QStringLiteral("line 50"));
    Fill(5);
    EXPECT_EQ(LinesInView(), scrolled);

    // Back at the end, it follows again.
    Wheel(-100);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 55"));
    Fill(1);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 56"));
}

TEST_F(LogViewFixture, ResizingAtTheEndKeepsTheNewestLineInView)
{
    Fill(50);
    View.resize(624, 300);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 49"));
    // With the top row held in place, a lower view would cut off the newest lines. At the end it
    // is the bottom that has to be held.
    View.resize(624, 100);
    EXPECT_EQ(LinesInView().last(), QStringLiteral("line 49"));
}

TEST_F(LogViewFixture, HorizontalRangeFollowsTheLongestLine)
{
    QScrollBar* bar = View.horizontalScrollBar();
    const QFontMetrics metrics = View.fontMetrics();
    Fill(3);
    EXPECT_EQ(bar->maximum(), 0);

    // Each line is the widest so far; scrolled fully right, its end is in
    // view and near the edge (the range may run a little past a line whose
    // characters are narrower together than apart, as emoji are).
    const QString widening[] = {QString(300, u'W'), QStringLiteral("继电器[16]: 1 ").repeated(80),
                                QStringLiteral("Wa\U0001F600").repeated(250)};
    int range = 0;
    for (const QString& line : widening) {
        View.AppendLine(line);
        ASSERT_GT(bar->maximum(), range) << line.left(20).toStdString();
        range = bar->maximum();
        const int endInView = metrics.horizontalAdvance(line) - range;
        EXPECT_LE(endInView, Port()->width()) << line.left(20).toStdString();
        // A twentieth of the line's width, but at least 20 pixels. For the 3000 pixel line it is
        // 150, so its end must lie beyond 450 in the 600 pixel port.
        const int slack = std::max(20, metrics.horizontalAdvance(line) / 20);
        EXPECT_GT(endInView, Port()->width() - slack) << line.left(20).toStdString();
    }

    // A shorter line leaves the range alone.
    View.AppendLine(QStringLiteral("short"));
    EXPECT_EQ(bar->maximum(), range);

    // Right and Left scroll sideways.
    Key(Qt::Key_Right);
    EXPECT_GT(bar->value(), 0);
    Key(Qt::Key_Left);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(LogViewFixture, MarkupIsShownAsItsText)
{
    View.AppendLine(QStringLiteral("<b>x</b>"));
    View.AppendLine(QStringLiteral("a &amp; b"));
    // The accessible value joins the lines with line feeds. Tags and entities must come back
    // letter for letter, neither removed nor decoded.
    EXPECT_EQ(Accessible()->text(QAccessible::Value), QStringLiteral("<b>x</b>\na &amp; b"));
}

// ---- Selecting and copying ----

struct TSelectCase {
    const char* Name;
    std::function<void(LogViewFixture&)> Act;
    // First and Last are the line numbers the selection must cover, both included and in order
    // from the top, whichever way it was made.
    int First;
    int Last;
};

class LogViewSelection : public LogViewFixture, public testing::WithParamInterface<TSelectCase> {};

TEST_P(LogViewSelection, CopyGivesTheSelectedLinesJoinedByLineBreaks)
{
    Fill(10);
    // Ten lines are more than the view shows: scroll to the start, so that
    // rows count from line 0.
    Wheel(100);
    GetParam().Act(*this);

    QStringList expected;
    for (int i = GetParam().First; i <= GetParam().Last; ++i)
        expected.append(QStringLiteral("line %1").arg(i));
    // The line breaks stand between the lines, with none after the last, unlike in a saved file.
    EXPECT_EQ(Copied(), expected.join(u'\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogViewSelection,
    testing::Values(TSelectCase{"ClickSelectsItsLine", [](LogViewFixture& f) { f.Click(3); }, 3, 3},
                    TSelectCase{"ShiftClickExtendsDown",
                                [](LogViewFixture& f) {
                                    f.Click(1);
                                    f.Click(4, Qt::ShiftModifier);
                                },
                                1, 4},
                    TSelectCase{"ShiftClickExtendsUp",
                                [](LogViewFixture& f) {
                                    f.Click(5);
                                    f.Click(2, Qt::ShiftModifier);
                                },
                                2, 5},
                    TSelectCase{"DragSelects", [](LogViewFixture& f) { f.Drag(1, 3); }, 1, 3},
                    TSelectCase{"DragUpSelects", [](LogViewFixture& f) { f.Drag(4, 2); }, 2, 4},
                    TSelectCase{"ShiftDownExtends",
                                [](LogViewFixture& f) {
                                    f.Click(2);
                                    f.Key(Qt::Key_Down, Qt::ShiftModifier);
                                    f.Key(Qt::Key_Down, Qt::ShiftModifier);
                                },
                                2, 4},
                    TSelectCase{"ShiftUpExtends",
                                [](LogViewFixture& f) {
                                    f.Click(4);
                                    f.Key(Qt::Key_Up, Qt::ShiftModifier);
                                },
                                3, 4},
                    TSelectCase{"DownMovesTheSelectedLine",
                                [](LogViewFixture& f) {
                                    f.Click(1);
                                    f.Click(3, Qt::ShiftModifier);
                                    f.Key(Qt::Key_Down);
                                },
                                4, 4},
                    TSelectCase{"ShiftHomeExtendsToTheFirstLine",
                                [](LogViewFixture& f) {
                                    f.Click(2);
                                    f.Key(Qt::Key_Home, Qt::ShiftModifier);
                                },
                                0, 2},
                    TSelectCase{"ShiftEndExtendsToTheLastLine",
                                [](LogViewFixture& f) {
                                    f.Click(6);
                                    f.Key(Qt::Key_End, Qt::ShiftModifier);
                                },
                                6, 9},
                    TSelectCase{"ShiftPageDownThenUpComesBack",
                                [](LogViewFixture& f) {
                                    f.Key(Qt::Key_PageDown, Qt::ShiftModifier);
                                    f.Key(Qt::Key_PageUp, Qt::ShiftModifier);
                                },
                                0, 0},
                    TSelectCase{"CtrlASelectsAll",
                                [](LogViewFixture& f) { f.Key(Qt::Key_A, Qt::ControlModifier); }, 0, 9}),
    TCaseName());

TEST_F(LogViewFixture, PageDownMovesTheCurrentLineByTheRowsInView)
{
    Fill(40);
    Key(Qt::Key_Home);
    const int rowsInView = static_cast<int>(LinesInView().size());
    // With Shift the selection spans from the old current line to the new one, so its length shows
    // how far the page went.
    Key(Qt::Key_PageDown, Qt::ShiftModifier);
    const QStringList selected = Copied().split(u'\n');
    // From the first line, one page on: the rows wholly in view (the last
    // row may be cut by the view's edge) and the line now current.
    EXPECT_GE(selected.size(), rowsInView - 1);
    EXPECT_LE(selected.size(), rowsInView + 1);
    EXPECT_EQ(selected.first(), QStringLiteral("line 0"));
    // The view must have scrolled along with the current line.
    EXPECT_TRUE(LinesInView().contains(selected.last()));
}

TEST_F(LogViewFixture, WithoutASelectionCopyLeavesTheClipboardAlone)
{
    Fill(3);
    // A known text makes an unwanted copy visible, even a copy of nothing, which would empty the
    // clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    EXPECT_EQ(Copied(), QStringLiteral("before"));
}

TEST_F(LogViewFixture, SelectionStaysOnItsLinesWhileLinesArrive)
{
    Fill(20);
    Click(2);
    const QString selected = Copied();
    Fill(30);
    EXPECT_EQ(Copied(), selected);
}

TEST_F(LogViewFixture, DragBelowTheViewKeepsScrollingAndSelecting)
{
    Fill(60);
    Key(Qt::Key_Home);
    const int page = static_cast<int>(LinesInView().size());
    QTest::mousePress(Port(), Qt::LeftButton, Qt::NoModifier, Row(0));
    // Five pixels below the viewport. The mouse does not move again, so any further scrolling
    // comes from the view itself.
    QTest::mouseMove(Port(), QPoint(40, Port()->height() + 5));
    // The view scrolls on a timer while the mouse is held below it.
    EXPECT_TRUE(WaitFor("the drag to scroll the view past its first page",
                        [&] { return LinesInView().contains(QStringLiteral("line %1").arg(page + 2)); }));
    // Released at the same point, so the release does not move the end of the selection elsewhere.
    QTest::mouseRelease(Port(), Qt::LeftButton, Qt::NoModifier, QPoint(40, Port()->height() + 5));
    const QStringList selected = Copied().split(u'\n');
    EXPECT_EQ(selected.first(), QStringLiteral("line 0"));
    // The drag went on past the rows first in view.
    EXPECT_GT(selected.size(), LinesInView().size() + 1);
    EXPECT_TRUE(LinesInView().contains(selected.last()));
}

TEST_F(LogViewFixture, ContextMenuCopiesTheSelection)
{
    Fill(10);
    Key(Qt::Key_Home);
    Click(1);
    Click(2, Qt::ShiftModifier);
    // Emptied first, so the text found at the end can only have been put there by the menu.
    QGuiApplication::clipboard()->clear();

    // A right click elsewhere keeps the selection.
    QMenu* menu = OpenContextMenu(5);
    ASSERT_NE(menu, nullptr);
    // The ampersand marks the mnemonic and belongs to the action's text, so the search has to
    // include it.
    QAction* copy = MenuAction(menu, QStringLiteral("&Copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(copy->shortcut(), QKeySequence(QKeySequence::Copy));
    Choose(menu, copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("line 1\nline 2"));
}

TEST_F(LogViewFixture, ContextMenuSelectsAll)
{
    Fill(4);
    QMenu* menu = OpenContextMenu(0);
    ASSERT_NE(menu, nullptr);
    QAction* copy = MenuAction(menu, QStringLiteral("&Copy"));
    ASSERT_NE(copy, nullptr);
    // The right click does not select the line under it, so there is nothing to copy.
    EXPECT_FALSE(copy->isEnabled()) << "nothing is selected yet";
    QAction* selectAll = MenuAction(menu, QStringLiteral("Select All"));
    ASSERT_NE(selectAll, nullptr);
    EXPECT_EQ(selectAll->shortcut(), QKeySequence(QKeySequence::SelectAll));
    Choose(menu, selectAll);
    EXPECT_EQ(Copied(), QStringLiteral("line 0\nline 1\nline 2\nline 3"));
}

TEST_F(LogViewFixture, ContextMenuShowsTheWindowsTexts)
{
    TLogViewTexts texts;
    texts.Copy = QStringLiteral("复制(&C)");
    texts.SelectAll = QStringLiteral("全选");
    // Tags in a text set by the window must reach the menu unchanged.
    texts.ShowTimes = QStringLiteral("<b>显示时间</b>");
    texts.Find = QStringLiteral("查找...");
    texts.SaveLog = QStringLiteral("保存日志...");
    View.SetTexts(texts);
    Fill(2);
    QMenu* menu = OpenContextMenu(0);
    ASSERT_NE(menu, nullptr);
    QStringList shown;
    // Separators are actions too, but without a text of their own, so they are left out. The
    // comparison then fixes the order of the entries as well as their wording.
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            shown.append(action->text());
    EXPECT_EQ(shown, (QStringList{texts.Copy, texts.SelectAll, texts.ShowTimes, texts.Find, texts.SaveLog}));
    // No entry is chosen here, so the menu has to be closed explicitly.
    menu->close();
}

// ---- Painting ----

TEST_F(LogViewFixture, SelectedLinesAreHighlightedAndTheFocusIsMarked)
{
    Fill(5);
    const QPalette colours = View.palette();
    // Samples 30 pixels from the right edge, beyond the end of these short lines, so it meets the
    // row's background and not a letter.
    auto pixel = [this](int row) {
        return Port()->grab().toImage().pixelColor(Port()->width() - 30, Row(row).y());
    };
    // The leftmost pixel halfway down, where the focus frame is drawn.
    auto edge = [this] { return Port()->grab().toImage().pixelColor(0, Port()->height() / 2); };

    // Focused with no current line: the whole view is framed.
    EXPECT_EQ(edge(), colours.color(QPalette::Highlight));
    EXPECT_EQ(pixel(1), colours.color(QPalette::Base));

    Click(1);
    // The highlight reaches across the whole row and not just behind the text.
    EXPECT_EQ(pixel(1), colours.color(QPalette::Highlight));
    EXPECT_EQ(pixel(2), colours.color(QPalette::Base));
    Key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(pixel(2), colours.color(QPalette::Highlight));

    View.clearFocus();
    // The frame goes when the focus does.
    EXPECT_EQ(edge(), colours.color(QPalette::Base));
}

TEST_F(LogViewFixture, UsesTheFontItInheritsAndShowsBothScrollBars)
{
    QWidget window;
    window.setFont(QFont(QStringLiteral("Monospace"), 15));
    // Owned by the window, which deletes it at the end of the test. The font has to come from that
    // parent, as none is set on the log itself.
    auto* log = new TLogView(&window);
    EXPECT_EQ(log->font(), window.font());
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(log->focusPolicy(), Qt::StrongFocus);
}

// ---- Accessibility ----

TEST_F(LogViewFixture, AccessibleTextIsTheLinesInView)
{
    Fill(3);
    QAccessibleInterface* accessible = Accessible();
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    // The role alone would announce a field to type in; the read-only state tells assistive
    // technology that it is not one.
    EXPECT_TRUE(accessible->state().readOnly);
    const QString all = QStringLiteral("line 0\nline 1\nline 2");
    EXPECT_EQ(accessible->text(QAccessible::Value), all);

    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), all.size());
    EXPECT_EQ(text->text(7, 13), QStringLiteral("line 1"));
    int start = 0;
    int end = 0;
    EXPECT_EQ(text->textAtOffset(9, QAccessible::LineBoundary, &start, &end).trimmed(),
              QStringLiteral("line 1"));

    // A long log: the rows in view, ending with the newest line.
    Fill(100);
    const QStringList inView = LinesInView();
    EXPECT_GT(inView.size(), 3);
    // The accessible text is limited to the rows in view, so a long log does not have to be handed
    // over whole.
    EXPECT_LT(inView.size(), 20);
    EXPECT_EQ(inView.last(), QStringLiteral("line 102"));
    EXPECT_EQ(inView.first(), QStringLiteral("line %1").arg(103 - inView.size()));
}

TEST_F(LogViewFixture, AccessibleSelectionIsTheSelectedLines)
{
    Fill(6);
    Key(Qt::Key_Home);
    Click(1);
    Click(3, Qt::ShiftModifier);
    QAccessibleTextInterface* text = Accessible()->textInterface();
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->selectionCount(), 1);
    int start = 0;
    int end = 0;
    text->selection(0, &start, &end);
    EXPECT_EQ(text->text(start, end), QStringLiteral("line 1\nline 2\nline 3"));
    // The cursor stands at the start of the current line, the one clicked last: three lines of
    // seven characters come before it, 3 * 7 = 21.
    EXPECT_EQ(text->cursorPosition(), 21);
    EXPECT_EQ(text->text(21, 27), QStringLiteral("line 3"));

    // Assistive technology can select too; copying gives what it selected.
    text->setSelection(0, 14, 16);
    EXPECT_EQ(Copied(), QStringLiteral("line 2"));
    text->removeSelection(0);
    EXPECT_EQ(text->selectionCount(), 0);
}

TEST_F(LogViewFixture, AccessibleOffsetsAndScreenPositionsAgree)
{
    Fill(4);
    QAccessibleTextInterface* text = Accessible()->textInterface();
    ASSERT_NE(text, nullptr);
    // Offsets on three different lines: 0 and 3 on the first, 9 on the second, and 24 = 3 * 7 + 3
    // on the fourth.
    for (int offset : {0, 3, 9, 24}) {
        const QRect rect = text->characterRect(offset);
        ASSERT_TRUE(rect.isValid()) << offset;
        // The centre is used because a point on the edge could as well belong to the neighbouring
        // character.
        EXPECT_EQ(text->offsetAtPoint(rect.center()), offset) << offset;
    }
    // A point outside the viewport belongs to no character and gives -1.
    EXPECT_EQ(text->offsetAtPoint(Port()->mapToGlobal(QPoint(-5, -5))), -1);
}

TEST_F(LogViewFixture, AccessibleCursorMovesTheCurrentLineWithNothingSelected)
{
    Fill(6);
    Key(Qt::Key_Home);
    QAccessibleTextInterface* text = Accessible()->textInterface();
    ASSERT_NE(text, nullptr);
    text->addSelection(7, 20);
    EXPECT_EQ(Copied(), QStringLiteral("line 1\nline 2"));

    // Inside "line 3": that line becomes current, and Shift extends from it.
    text->setCursorPosition(23);
    // Moving the cursor drops the selection but still sets the current line, so having a current
    // line does not mean that one is selected.
    EXPECT_EQ(text->selectionCount(), 0);
    EXPECT_EQ(text->cursorPosition(), 21);
    Key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(Copied(), QStringLiteral("line 3\nline 4"));
}

TEST_F(LogViewFixture, AccessibleScrollingBringsTheCharacterIntoView)
{
    View.AppendLine(QStringLiteral("short"));
    View.AppendLine(QString(400, u'W'));
    QAccessibleTextInterface* text = Accessible()->textInterface();
    ASSERT_NE(text, nullptr);
    QScrollBar* bar = View.horizontalScrollBar();
    ASSERT_EQ(bar->value(), 0);
    // In screen coordinates, because characterRect gives its rectangles in them too.
    const QRect port(Port()->mapToGlobal(QPoint(0, 0)), Port()->size());

    // "short\n" and then 350 of the W's.
    const int far = 6 + 350;
    // The character has to start out of view, or the scrolling below would have nothing to do.
    ASSERT_FALSE(port.contains(text->characterRect(far)));
    text->scrollToSubstring(far, far + 1);
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(port.contains(text->characterRect(far)));
    // The mapping from points to offsets has to take the horizontal scrolling into account as
    // well.
    EXPECT_EQ(text->offsetAtPoint(text->characterRect(far).center()), far);

    // The line's start is out of view now; it comes back.
    text->scrollToSubstring(6, 7);
    // Showing the first character of the long line takes the bar all the way back to 0.
    EXPECT_EQ(bar->value(), 0);
}

} // namespace
