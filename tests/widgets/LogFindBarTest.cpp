// Finding text in the log: the bar's keys and buttons, next, previous and
// wrapping, the case rule, "n of m" as the count goes on, the highlight
// and the scrolling to a match, and closing.
#include "log/LogFindBar.h"
#include "CaseName.h"
#include "LogViewFixture.h"
#include "ShownText.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

class LogFind : public LogViewFixture {
public:
    void FillFixture()
    {
        for (const char* line : {"alpha beta", "Beta gamma beta", "nothing", "BETA", "继电器[1]: 1 beta"})
            View.AppendLine(QString::fromUtf8(line), 0);
    }
    TLogFindBar* Bar() const { return View.FindBar(); }
    QLineEdit* Needle() const { return Bar()->NeedleEdit(); }
    template <typename T>
    T* Part(const char* name) const
    {
        return Bar()->findChild<T*>(QString::fromLatin1(name));
    }
    void Type(const QString& text)
    {
        Needle()->selectAll();
        // Key by key; a character no key names comes as the text of a key event.
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                QTest::keyClick(Needle(), c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, Needle(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
    void BarKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }
    void WaitCounted()
    {
        EXPECT_TRUE(WaitFor("the matches to be counted",
                            [this] { return View.MatchesCounted() || Needle()->text().isEmpty(); }));
    }
    QString Status() const { return Bar()->Status(); }
};

struct TStep {
    const char* Name;
    std::function<void(LogFind&)> Act;
    // The match then current (none: no line), and the bar's status.
    std::optional<TLogMatch> Match;
    QString Status;
};

TLogMatch At(std::size_t line, qsizetype column, qsizetype length = 4)
{
    return TLogMatch{line, column, length};
}

TEST_F(LogFind, NextPreviousWrapAndCaseOverTheFixture)
{
    FillFixture();
    Key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(Bar(), nullptr);
    ASSERT_TRUE(View.FindBarOpen());
    EXPECT_TRUE(Needle()->hasFocus());

    const std::vector<TStep> steps = {
        {"TypingFindsTheFirstMatch", [](LogFind& f) { f.Type(QStringLiteral("beta")); }, At(0, 6),
         QStringLiteral("1 of 5")},
        {"EnterFindsTheNext", [](LogFind& f) { f.BarKey(Qt::Key_Return); }, At(1, 0),
         QStringLiteral("2 of 5")},
        {"NextInTheSameLine", [](LogFind& f) { f.BarKey(Qt::Key_Enter); }, At(1, 11),
         QStringLiteral("3 of 5")},
        {"F3FindsTheNext", [](LogFind& f) { f.BarKey(Qt::Key_F3); }, At(3, 0), QStringLiteral("4 of 5")},
        {"NextButton", [](LogFind& f) { f.Part<QToolButton>("FindNext")->click(); }, At(4, 10),
         QStringLiteral("5 of 5")},
        {"NextWrapsToTheStart", [](LogFind& f) { f.BarKey(Qt::Key_Return); }, At(0, 6),
         QStringLiteral("1 of 5")},
        {"ShiftEnterWrapsToTheEnd", [](LogFind& f) { f.BarKey(Qt::Key_Return, Qt::ShiftModifier); },
         At(4, 10), QStringLiteral("5 of 5")},
        {"ShiftF3FindsThePrevious", [](LogFind& f) { f.BarKey(Qt::Key_F3, Qt::ShiftModifier); }, At(3, 0),
         QStringLiteral("4 of 5")},
        {"PreviousButton", [](LogFind& f) { f.Part<QToolButton>("FindPrevious")->click(); }, At(1, 11),
         QStringLiteral("3 of 5")},
        {"MatchCaseSearchesOnFromTheMatch", [](LogFind& f) { f.Part<QCheckBox>("FindMatchCase")->click(); },
         At(1, 11), QStringLiteral("2 of 3")},
        {"WithCaseNextSkipsOtherCases", [](LogFind& f) { f.BarKey(Qt::Key_Return); }, At(4, 10),
         QStringLiteral("3 of 3")},
        {"WithCaseAnotherSpelling", [](LogFind& f) { f.Type(QStringLiteral("BETA")); }, At(3, 0),
         QStringLiteral("1 of 1")},
        {"AChineseNeedle", [](LogFind& f) { f.Type(QStringLiteral("电器")); }, At(4, 1, 2),
         QStringLiteral("1 of 1")},
        {"NoMatch", [](LogFind& f) { f.Type(QStringLiteral("zzz")); }, std::nullopt,
         QStringLiteral("No match")},
        {"NoMatchNextStaysWithout", [](LogFind& f) { f.BarKey(Qt::Key_Return); }, std::nullopt,
         QStringLiteral("No match")},
        {"EmptyNeedleSaysNothing", [](LogFind& f) { f.Needle()->clear(); }, std::nullopt, QString()},
    };
    for (const TStep& step : steps) {
        step.Act(*this);
        WaitCounted();
        EXPECT_EQ(View.CurrentMatch(), step.Match) << step.Name;
        EXPECT_EQ(Status(), step.Status) << step.Name;
        if (step.Match) {
            EXPECT_EQ(View.Selection().Current(), static_cast<int>(step.Match->Line)) << step.Name;
        }
    }
}

TEST_F(LogFind, TheViewsKeysAndMenuOpenAndSearch)
{
    FillFixture();
    QMenu* menu = OpenContextMenu(0);
    ASSERT_NE(menu, nullptr);
    QAction* find = MenuAction(menu, View.Texts().Find);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->shortcut(), QKeySequence(QKeySequence::Find));
    Choose(menu, find);
    ASSERT_TRUE(View.FindBarOpen());
    Type(QStringLiteral("beta"));
    WaitCounted();
    ASSERT_EQ(View.CurrentMatch(), At(0, 6)) << "the right click made line 0 current";

    // Back in the lines, F3 and Shift+F3 go on finding; Esc closes the bar.
    View.setFocus();
    Key(Qt::Key_F3);
    EXPECT_EQ(View.CurrentMatch(), At(1, 0));
    Key(Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(View.CurrentMatch(), At(0, 6));
    Key(Qt::Key_Escape);
    EXPECT_FALSE(View.FindBarOpen());
}

// In a window that places its controls itself, as the main window does: the
// log's frame ends above the bar, the bar takes the room the log gave up
// below it and nothing else of the window's, and the newest line stays in
// view above the bar. Closed, the log has its room back.
TEST(LogFindBarInAWindow, SitsBelowTheLogOutsideItsFrame)
{
    QWidget window;
    window.resize(624, 220);
    auto* view = new TLogView(&window);
    const QRect designed(0, 40, 624, 151);
    view->setGeometry(designed);
    // What lies below the log in the main window: the status bar.
    auto* below = new QWidget(&window);
    below->setGeometry(0, designed.bottom() + 1, 624, 19);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kEventGuardMs));
    for (int i = 0; i < 50; ++i)
        view->AppendLine(QStringLiteral("line %1").arg(i), 0);
    ASSERT_EQ(view->FirstVisibleLine() + view->VisibleLineCount(), 50) << "the newest line is in view";

    view->OpenFindBar();
    ASSERT_TRUE(view->FindBarOpen());
    TLogFindBar* bar = view->FindBar();
    EXPECT_EQ(bar->parentWidget(), &window);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->NeedleEdit()->hasFocus());
    const QRect log = view->geometry();
    const QRect found = bar->geometry();
    EXPECT_EQ(log.top(), designed.top());
    EXPECT_EQ(found.top(), log.bottom() + 1) << "right below the log's frame";
    EXPECT_EQ(found.bottom(), designed.bottom()) << "in the room the log gave up";
    EXPECT_EQ(found.left(), designed.left());
    EXPECT_EQ(found.width(), designed.width());
    EXPECT_FALSE(found.intersects(below->geometry()));
    // The frame, the lines and both scroll bars are above the bar.
    EXPECT_LE(view->horizontalScrollBar()->geometry().bottom(), log.height() - 1);
    // The newest line is whole in view: no line hides behind the bar.
    const QRect last = view->LineRect(49);
    EXPECT_GE(last.top(), 0);
    EXPECT_LE(last.bottom(), view->viewport()->height() - 1);
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());

    QTest::keyClick(bar->NeedleEdit(), Qt::Key_Escape);
    EXPECT_FALSE(view->FindBarOpen());
    EXPECT_EQ(view->geometry(), designed);
    EXPECT_TRUE(view->hasFocus());
    const QRect lastAgain = view->LineRect(49);
    EXPECT_LE(lastAgain.bottom(), view->viewport()->height() - 1);

    // Opened again, the same room; the bar goes with the log.
    view->OpenFindBar();
    EXPECT_EQ(view->FindBar()->geometry(), found);
    const QPointer<TLogFindBar> gone = view->FindBar();
    delete view;
    EXPECT_TRUE(gone.isNull());
}

// A log that is a window of its own has no room outside: the bar takes the
// bottom of the log's, below the lines, and the newest line stays in view.
TEST_F(LogFind, EscClosesTheBarAndGivesTheRoomBack)
{
    FillFixture();
    Fill(40);
    const int height = Port()->height();
    View.OpenFindBar();
    EXPECT_LT(Port()->height(), height);
    const QRect last = View.LineRect(View.LineCount() - 1);
    EXPECT_LE(last.bottom(), Port()->height() - 1) << "the newest line hides behind the bar";
    // The bar lies below the lines, inside the view.
    const QRect bar = Bar()->geometry();
    EXPECT_GE(bar.top(), Port()->geometry().bottom());
    EXPECT_LE(bar.bottom(), View.horizontalScrollBar()->mapTo(&View, QPoint(0, 0)).y());
    EXPECT_EQ(bar.width(), Port()->width());

    Type(QStringLiteral("gamma"));
    ASSERT_TRUE(View.CurrentMatch().has_value());
    BarKey(Qt::Key_Escape);
    EXPECT_FALSE(View.FindBarOpen());
    EXPECT_FALSE(View.CurrentMatch().has_value()) << "the highlight goes with the bar";
    EXPECT_EQ(Port()->height(), height);
    EXPECT_TRUE(View.hasFocus());

    // Opened again, the text is still there, selected, and found again.
    Key(Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(Needle()->text(), QStringLiteral("gamma"));
    EXPECT_EQ(Needle()->selectedText(), QStringLiteral("gamma"));
    EXPECT_EQ(View.CurrentMatch(), At(1, 5, 5));
}

TEST_F(LogFind, TheCountGoesOnAsLinesArrive)
{
    FillFixture();
    View.OpenFindBar();
    Type(QStringLiteral("beta"));
    WaitCounted();
    EXPECT_EQ(Status(), QStringLiteral("1 of 5"));
    View.AppendLine(QStringLiteral("beta and beta"), 0);
    WaitCounted();
    EXPECT_EQ(Status(), QStringLiteral("1 of 7"));

    // With no match yet, a line that brings one is counted too.
    Type(QStringLiteral("later"));
    WaitCounted();
    EXPECT_EQ(Status(), QStringLiteral("No match"));
    View.AppendLine(QStringLiteral("later"), 0);
    WaitCounted();
    EXPECT_EQ(Status(), QStringLiteral("0 of 1"));
    BarKey(Qt::Key_Return);
    EXPECT_EQ(View.CurrentMatch(), At(6, 0, 5));
    EXPECT_EQ(Status(), QStringLiteral("1 of 1"));
}

// A log of many slices is counted a slice at a time, between events, and
// the numbers come out as one whole scan gives them.
TEST_F(LogFind, ALongLogIsCountedWhileEventsGoOn)
{
    constexpr int kLines = 200000;
    for (int i = 0; i < kLines; ++i)
        View.AppendLine(i % 1000 == 999 ? QStringLiteral("relay %1 failed").arg(i) : QStringLiteral("ok"), 0);
    View.OpenFindBar();
    Type(QStringLiteral("failed"));
    EXPECT_FALSE(View.MatchesCounted()) << "typing returns before the count";
    int passes = 0;
    while (!View.MatchesCounted() && passes < 100000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        ++passes;
    }
    EXPECT_GT(passes, 1);
    ASSERT_TRUE(View.MatchesCounted());
    EXPECT_EQ(View.MatchCount(), std::size_t{kLines / 1000});
    // Scrolled to the end with no current line, the search began in view.
    EXPECT_EQ(Status(), QStringLiteral("200 of 200"));

    // Far into the log, the match's number agrees with a scan of the lines before it.
    View.SetCurrentLine(150000);
    BarKey(Qt::Key_Return);
    ASSERT_TRUE(View.CurrentMatch().has_value());
    EXPECT_EQ(View.CurrentMatch()->Line, std::size_t{150999});
    EXPECT_EQ(Status(), QStringLiteral("151 of 200"));
    BarKey(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(Status(), QStringLiteral("150 of 200"));
}

TEST_F(LogFind, TheMatchIsHighlightedAndScrolledIntoView)
{
    for (int i = 0; i < 300; ++i)
        View.AppendLine(QStringLiteral("line %1").arg(i), 0);
    View.AppendLine(QString(300, u'W') + QStringLiteral(" xx"), 0);
    for (int i = 0; i < 300; ++i)
        View.AppendLine(QStringLiteral("after %1").arg(i), 0);
    View.SetShowTimes(true);
    View.SetCurrentLine(0);
    QScrollBar* across = View.horizontalScrollBar();
    ASSERT_EQ(across->value(), 0);

    View.OpenFindBar();
    Type(QStringLiteral("xx"));
    ASSERT_EQ(View.CurrentMatch(), At(300, 301, 2));
    const int first = View.FirstVisibleLine();
    EXPECT_LE(first, 300);
    EXPECT_GT(first + View.VisibleLineCount(), 300);
    // The match, after the time and the W's, is in view sideways.
    const QFontMetrics metrics = View.fontMetrics();
    const QString shown = View.ShownLine(300);
    const int x = View.TextLeft() + metrics.horizontalAdvance(shown.left(View.PrefixLength(300) + 301));
    const int width = metrics.horizontalAdvance(QStringLiteral("xx"));
    EXPECT_GT(across->value(), 0);
    EXPECT_GE(x, 0);
    EXPECT_LE(x + width, Port()->width());

    // Painted in the match colour, above the letters' x-height.
    const QRect row = View.LineRect(300);
    const QImage image = Port()->grab().toImage();
    const QColor inMatch = image.pixelColor(x + width / 2, row.top() + 1);
    const QColor beside = image.pixelColor(x - 3 * width, row.top() + 1);
    EXPECT_NE(inMatch, beside);
    EXPECT_GT(inMatch.red(), inMatch.blue() + 60) << "the highlight is warm, the base is not";

    BarKey(Qt::Key_Escape);
    EXPECT_EQ(Port()->grab().toImage().pixelColor(x + width / 2, View.LineRect(300).top() + 1), beside);
}

TEST_F(LogFind, ShowsTheWindowsTextsAsPlainText)
{
    TLogViewTexts texts;
    texts.FindPlaceholder = QStringLiteral("查找");
    texts.FindNext = QStringLiteral("下一个");
    texts.FindPrevious = QStringLiteral("<b>上一个</b>");
    texts.MatchCase = QStringLiteral("区分大小写");
    texts.MatchOf = QStringLiteral("<i>%1</i>/%2");
    texts.NoMatch = QStringLiteral("无匹配");
    texts.CloseFind = QStringLiteral("关闭");
    FillFixture();
    View.OpenFindBar();
    View.SetTexts(texts);
    EXPECT_EQ(Needle()->placeholderText(), texts.FindPlaceholder);
    EXPECT_EQ(ShownToolTip(Part<QToolButton>("FindPrevious")), texts.FindPrevious);
    EXPECT_EQ(ShownToolTip(Part<QToolButton>("FindNext")), texts.FindNext);
    EXPECT_EQ(ShownToolTip(Part<QToolButton>("FindClose")), texts.CloseFind);
    EXPECT_EQ(Part<QCheckBox>("FindMatchCase")->text(), texts.MatchCase);
    Type(QStringLiteral("beta"));
    WaitCounted();
    const auto* status = Part<QLabel>("FindStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(ShownLabel(status), QStringLiteral("<i>1</i>/5"));
    Type(QStringLiteral("zzz"));
    WaitCounted();
    EXPECT_EQ(ShownLabel(status), texts.NoMatch);

    Part<QToolButton>("FindClose")->click();
    EXPECT_FALSE(View.FindBarOpen());
}

} // namespace
