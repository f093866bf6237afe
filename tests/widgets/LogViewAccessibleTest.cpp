// The log's accessible text is the whole log as shown: ranges, lines, the
// selection and the cursor far from the lines in view, with and without
// times. (The events that tell assistive technology what was appended only
// go out where a platform bridge is active, as in tests/a11y, not on the
// offscreen platform.)
#include "LogViewFixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int kLines = 1000000;
constexpr std::int64_t kStep = 100;

// 23:00 local, then a line every 100 ms: days start at lines 36000 and 900000.
std::int64_t FirstTime()
{
    static const std::int64_t first = QDateTime(QDate(2026, 12, 22), QTime(23, 0)).toMSecsSinceEpoch();
    return first;
}

QString LineText(int line)
{
    return QStringLiteral("line %1").arg(line);
}

// The line as shown, formatted here by Qt.
QString Shown(int line, bool times)
{
    if (!times)
        return LineText(line);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(FirstTime() + line * kStep);
    const bool dayFirst =
        line == 0 || time.date() != QDateTime::fromMSecsSinceEpoch(FirstTime() + (line - 1) * kStep).date();
    return time.toString(dayFirst ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")
                                  : QStringLiteral("HH:mm:ss.zzz "))
           + LineText(line);
}

// One log of a million lines for the whole suite, at the window's size.
class LogViewAccessibleWhole : public testing::Test {
public:
    static void SetUpTestSuite()
    {
        Log = std::make_unique<TLogView>();
        Log->resize(624, 151);
        Log->show();
        for (int i = 0; i < kLines; ++i)
            Log->AppendLine(LineText(i), FirstTime() + i * kStep);
        // Where each line starts, counted here: its text and a "\n" after each.
        Starts.resize(kLines + 1);
        for (int i = 0; i < kLines; ++i)
            Starts[i + 1] = Starts[i] + static_cast<std::uint64_t>(LineText(i).size()) + 1;
    }
    static void TearDownTestSuite() { Log.reset(); }

    void SetUp() override
    {
        Log->SetShowTimes(false);
        Log->ClearSelection();
    }

    // Where line starts with times shown or not: the time before every line
    // and the date before each day's first (lines 0, 36000 and 900000).
    static int Start(int line, bool times)
    {
        std::uint64_t start = Starts[line];
        if (times) {
            start += 13 * static_cast<std::uint64_t>(line);
            for (int day : {0, 36000, 900000})
                start += day < line ? 11 : 0;
        }
        return static_cast<int>(start);
    }
    // Reads line through the accessible interface, with the times shown or not.
    void ReadLine(int line, bool times);
    static QAccessibleTextInterface* Text()
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(Log.get());
        return accessible ? accessible->textInterface() : nullptr;
    }

    static std::unique_ptr<TLogView> Log;
    static std::vector<std::uint64_t> Starts;
};

std::unique_ptr<TLogView> LogViewAccessibleWhole::Log;
std::vector<std::uint64_t> LogViewAccessibleWhole::Starts;

struct TFarCase {
    const char* Name;
    int Line;
    bool Times;
};

const TFarCase kFarCases[] = {
    {"Line5", 5, false},
    {"Line5WithTimes", 5, true},
    {"Line900000", 900000, false},
    {"Line900000WithTimesStartsADay", 900000, true},
    {"LastLineOfTheFirstDay", 35999, true},
    {"FirstLineOfTheSecondDay", 36000, true},
    {"TheLastLine", kLines - 1, true},
};

// One test for the table, so that the log is filled once.
TEST_F(LogViewAccessibleWhole, ReadsTheLineWhereverItIs)
{
    for (const TFarCase& c : kFarCases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        ReadLine(c.Line, c.Times);
    }
}

void LogViewAccessibleWhole::ReadLine(int line, bool times)
{
    Log->SetShowTimes(times);
    QAccessibleTextInterface* text = Text();
    ASSERT_NE(text, nullptr);
    const QString shown = Shown(line, times);
    const int start = Start(line, times);
    ASSERT_EQ(Log->ShownLine(line), shown);

    EXPECT_EQ(text->characterCount(), Start(kLines, times) - 1);
    EXPECT_EQ(text->text(start, start + static_cast<int>(shown.size())), shown);
    // Across the break into the next line.
    EXPECT_EQ(
        text->text(start + static_cast<int>(shown.size()) - 2, start + static_cast<int>(shown.size()) + 3),
        line + 1 < kLines ? shown.right(2) + u'\n' + Shown(line + 1, times).left(2) : shown.right(2));

    int from = -1;
    int to = -1;
    const QString at = text->textAtOffset(start + 3, QAccessible::LineBoundary, &from, &to);
    EXPECT_EQ(at, line + 1 < kLines ? shown + u'\n' : shown);
    EXPECT_EQ(from, start);
    EXPECT_EQ(to, start + at.size());
    if (line > 0) {
        EXPECT_EQ(text->textBeforeOffset(start + 1, QAccessible::LineBoundary, &from, &to),
                  Shown(line - 1, times) + u'\n');
        EXPECT_EQ(from, Start(line - 1, times));
    }
    if (line + 1 < kLines) {
        EXPECT_EQ(text->textAfterOffset(start + 1, QAccessible::LineBoundary, &from, &to).trimmed(),
                  Shown(line + 1, times));
        EXPECT_EQ(from, Start(line + 1, times));
    }
    const int wordAt = start + static_cast<int>(shown.lastIndexOf(u' ')) + 1;
    EXPECT_EQ(text->textAtOffset(wordAt, QAccessible::WordBoundary, &from, &to), QString::number(line));
    EXPECT_EQ(from, wordAt);

    // Selecting and the cursor, far from the lines in view.
    text->setSelection(0, start + 1, start + 2);
    EXPECT_EQ(Log->SelectedText(), shown);
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &from, &to);
    EXPECT_EQ(from, start);
    EXPECT_EQ(to, start + shown.size());
    EXPECT_EQ(text->cursorPosition(), start);
    text->removeSelection(0);
    text->setCursorPosition(start + 4);
    EXPECT_EQ(Log->Selection().Current(), line);
    EXPECT_EQ(text->cursorPosition(), start);

    // Brought into view, the line is on screen where the offsets say.
    text->scrollToSubstring(start, start + 1);
    EXPECT_GE(line, Log->FirstVisibleLine());
    EXPECT_LT(line, Log->FirstVisibleLine() + Log->VisibleLineCount());
    const QRect rect = text->characterRect(start + 1);
    ASSERT_TRUE(rect.isValid());
    EXPECT_EQ(text->offsetAtPoint(rect.center()), start + 1);
}

TEST_F(LogViewAccessibleWhole, LinesOutOfViewHaveNoPlaceOnScreen)
{
    QAccessibleTextInterface* text = Text();
    ASSERT_NE(text, nullptr);
    Log->SetCurrentLine(kLines - 1);
    EXPECT_FALSE(text->characterRect(Start(5, false)).isValid());
    EXPECT_TRUE(text->characterRect(Start(kLines - 1, false)).isValid());
    EXPECT_TRUE(text->characterRect(text->characterCount() + 1).isNull());
    EXPECT_EQ(text->text(-5, 3), QStringLiteral("lin"));
    EXPECT_EQ(text->text(text->characterCount() - 2, text->characterCount() + 50), QStringLiteral("99"));
    EXPECT_EQ(text->text(40, 10), QString());
}

} // namespace
