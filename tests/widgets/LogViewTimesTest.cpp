// The times in front of the log's lines: what is shown, copied and painted,
// and the room they take sideways.
#include "CaseName.h"
#include "LogViewFixture.h"

#include <QDateTime>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::int64_t Local(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)).toMSecsSinceEpoch();
}

struct TTimedLine {
    QString Text;
    std::int64_t Msecs;
    // The lines as shown with times, one per piece of Text.
    QStringList Shown;
};

// A day's first line shows its date; a clock stepping back over midnight
// starts a day too; the pieces of a text with a break share its time.
const std::vector<TTimedLine>& TimedLines()
{
    static const std::vector<TTimedLine> lines = {
        {QStringLiteral("first"),
         Local(2026, 12, 22, 13, 5, 1, 123),
         {QStringLiteral("2026-12-22 13:05:01.123 first")}},
        {QStringLiteral("a\nb"),
         Local(2026, 12, 22, 13, 5, 1, 124),
         {QStringLiteral("13:05:01.124 a"), QStringLiteral("13:05:01.124 b")}},
        {QString(), Local(2026, 12, 22, 23, 59, 59, 999), {QStringLiteral("23:59:59.999 ")}},
        {QStringLiteral("继电器[1]: 1"),
         Local(2026, 12, 23, 0, 0, 0, 0),
         {QStringLiteral("2026-12-23 00:00:00.000 继电器[1]: 1")}},
        {QStringLiteral("stepped back"),
         Local(2026, 12, 22, 23, 59, 59, 0),
         {QStringLiteral("2026-12-22 23:59:59.000 stepped back")}},
        {QStringLiteral("same day"),
         Local(2026, 12, 22, 23, 59, 59, 500),
         {QStringLiteral("23:59:59.500 same day")}},
        {QStringLiteral("<b>x</b>"),
         Local(2027, 1, 5, 8, 0, 0, 7),
         {QStringLiteral("2027-01-05 08:00:00.007 <b>x</b>")}},
    };
    return lines;
}

class LogViewTimes : public LogViewFixture {
public:
    void FillTimed()
    {
        for (const TTimedLine& line : TimedLines())
            View.AppendLine(line.Text, line.Msecs);
    }
    static QStringList Plain()
    {
        QStringList lines;
        for (const TTimedLine& line : TimedLines())
            lines.append(line.Text.split(u'\n'));
        return lines;
    }
    static QStringList Shown()
    {
        QStringList lines;
        for (const TTimedLine& line : TimedLines())
            lines.append(line.Shown);
        return lines;
    }
    // Turns the times on or off the way a user does: the context menu's
    // checkable entry.
    void ToggleFromMenu()
    {
        QMenu* menu = OpenContextMenu(0);
        ASSERT_NE(menu, nullptr);
        QAction* showTimes = MenuAction(menu, View.Texts().ShowTimes);
        ASSERT_NE(showTimes, nullptr);
        EXPECT_TRUE(showTimes->isCheckable());
        EXPECT_EQ(showTimes->isChecked(), View.ShowTimes());
        Choose(menu, showTimes);
    }
};

TEST_F(LogViewTimes, HiddenByDefaultShownFromTheContextMenu)
{
    FillTimed();
    QSignalSpy changed(&View, &TLogView::ShowTimesChanged);
    EXPECT_FALSE(View.ShowTimes());
    Key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Copied(), Plain().join(u'\n'));
    EXPECT_EQ(LinesInView(), Plain().mid(Plain().size() - LinesInView().size()));

    ToggleFromMenu();
    EXPECT_TRUE(View.ShowTimes());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.at(0).at(0).toBool(), true);
    EXPECT_EQ(Copied(), Shown().join(u'\n'));
    for (int i = 0; i < View.LineCount(); ++i) {
        EXPECT_EQ(View.ShownLine(i), Shown().at(i)) << i;
        EXPECT_EQ(View.Line(i), Plain().at(i)) << i;
        EXPECT_EQ(View.PrefixLength(i), Shown().at(i).size() - Plain().at(i).size()) << i;
    }

    ToggleFromMenu();
    EXPECT_FALSE(View.ShowTimes());
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(1).at(0).toBool(), false);
    EXPECT_EQ(Copied(), Plain().join(u'\n'));

    // Set by the program (the remembered choice), it is not reported back.
    View.SetShowTimes(true);
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(Copied(), Shown().join(u'\n'));
}

TEST_F(LogViewTimes, ALineIsStampedWhenItIsAppended)
{
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    View.AppendLine(QStringLiteral("one\ntwo"));
    const std::int64_t after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(View.LineCount(), 2);
    EXPECT_GE(View.LineTime(0), before);
    EXPECT_LE(View.LineTime(0), after);
    EXPECT_EQ(View.LineTime(1), View.LineTime(0));
    EXPECT_EQ(View.LineTime(2), 0);
    EXPECT_EQ(View.LineTime(-1), 0);
    EXPECT_EQ(View.ShownLine(2), QString());
}

// The view paints each line as shown: a view showing times looks exactly
// like one whose lines hold those times as text.
TEST(LogViewTimesPaint, PaintsTheLinesAsShown)
{
    TLogView timed;
    TLogView written;
    for (TLogView* view : {&timed, &written}) {
        view->resize(624, 151);
        view->show();
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&written, kEventGuardMs));
    for (const TTimedLine& line : TimedLines())
        timed.AppendLine(line.Text, line.Msecs);
    timed.SetShowTimes(true);
    for (int i = 0; i < timed.LineCount(); ++i)
        written.AppendLine(timed.ShownLine(i), 0);
    ASSERT_EQ(timed.verticalScrollBar()->value(), written.verticalScrollBar()->value());
    EXPECT_EQ(timed.viewport()->grab().toImage(), written.viewport()->grab().toImage());

    timed.SetShowTimes(false);
    EXPECT_NE(timed.viewport()->grab().toImage(), written.viewport()->grab().toImage());
}

struct TRangeCase {
    const char* Name;
    // Whether the longest line is the first of its day, shown with the date.
    bool LongestStartsDay;
};

class LogViewTimesRange : public LogViewFixture, public testing::WithParamInterface<TRangeCase> {};

TEST_P(LogViewTimesRange, HorizontalRangeMakesRoomForTheTimes)
{
    const std::int64_t morning = Local(2026, 12, 22, 8, 0, 0, 0);
    const std::int64_t nextDay = Local(2026, 12, 23, 8, 0, 0, 0);
    const QString longest(300, u'W');
    View.AppendLine(QStringLiteral("short"), morning);
    View.AppendLine(longest, GetParam().LongestStartsDay ? nextDay : morning + 1);
    View.AppendLine(QStringLiteral("short again"), nextDay + 1);
    QScrollBar* bar = View.horizontalScrollBar();
    const int hidden = bar->maximum();

    View.SetShowTimes(true);
    const QFontMetrics metrics = View.fontMetrics();
    const int prefix = metrics.horizontalAdvance(View.ShownLine(1).left(View.PrefixLength(1)));
    EXPECT_GE(bar->maximum(), hidden + prefix - 2);
    // Fully scrolled right, the longest line's end is in view and near the edge.
    const int endInView = metrics.horizontalAdvance(View.ShownLine(1)) - bar->maximum();
    EXPECT_LE(endInView, Port()->width());
    EXPECT_GT(endInView, Port()->width() - std::max(20, metrics.horizontalAdvance(View.ShownLine(1)) / 20));

    View.SetShowTimes(false);
    EXPECT_EQ(bar->maximum(), hidden);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogViewTimesRange,
                         testing::Values(TRangeCase{"LongestLineWithTheTimeAlone", false},
                                         TRangeCase{"LongestLineWithTheDate", true}),
                         TCaseName());

} // namespace
