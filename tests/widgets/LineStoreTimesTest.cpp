#include "CaseName.h"
#include "QtPrinters.h"
#include "TimeZone.h"
#include "log/LineStore.h"
#include "log/LogTime.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kDay = 86400000;
// 2026-12-22 13:05:01.123 UTC.
constexpr std::int64_t kNoon = 1797944701123;

using TTimes = std::vector<std::int64_t>;

// kCount times starting at start, step apart.
TTimes Steady(std::int64_t start, std::int64_t step, std::size_t count)
{
    TTimes times;
    for (std::size_t i = 0; i < count; ++i)
        times.push_back(start + step * static_cast<std::int64_t>(i));
    return times;
}

// Differences of every size the store keeps in its own way, both ways and
// around each limit, over more lines than a block holds.
TTimes EveryKindOfStep()
{
    const std::int64_t steps[] = {0,     1,     252,      253,         254,
                                  65535, 65536, 65537,    4294967295,  4294967296,
                                  -1,    -kDay, 3 * kDay, 1000 * kDay, -1000 * kDay};
    std::mt19937_64 random(14);
    TTimes times;
    std::int64_t time = kNoon;
    while (times.size() < TLineStore::kEndsPerBlock + 3 * TLineStore::kCheckpointLines + 5) {
        time += steps[random() % std::size(steps)];
        times.push_back(time);
    }
    return times;
}

struct TTimesCase {
    const char* Name;
    std::function<TTimes()> Times;
};

const TTimesCase kTimesCases[] = {
    {"ChaseSteps", [] { return Steady(kNoon, 20, 1000); }},
    {"AllAtOnce", [] { return Steady(kNoon, 0, 300); }},
    {"ClockStepsBack",
     [] {
         TTimes times = Steady(kNoon, 20, 200);
         times[130] = times[129] - 3600000;
         times[131] = times[130] + 5;
         return times;
     }},
    {"GapsOfDays", [] { return Steady(kNoon, 3 * kDay + 7, 400); }},
    {"HugeJumpsAndTheEnds",
     [] {
         return TTimes{std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(),
                       0,
                       -1,
                       std::numeric_limits<std::int64_t>::max(),
                       std::numeric_limits<std::int64_t>::min(),
                       kNoon,
                       kNoon + (std::int64_t{1} << 40)};
     }},
    {"BeforeNineteenSeventy", [] { return Steady(-kDay * 365 * 100, 999, 300); }},
    {"EveryKindOfStepOverABlock", EveryKindOfStep},
};

class LineStoreTimes : public testing::TestWithParam<TTimesCase> {};

// Every way of reading a time back gives the time the line was appended with.
TEST_P(LineStoreTimes, ComeBackAsAppended)
{
    const TTimes times = GetParam().Times();
    TLineStore store;
    for (std::size_t i = 0; i < times.size(); ++i)
        store.Append(QStringLiteral("继电器[%1]: 1").arg(i % 16 + 1), times[i]);
    const TLineStore::TSnapshot snapshot = store.Snapshot();

    ASSERT_EQ(store.Count(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_EQ(store.Time(i), times[i]) << "line " << i;
        ASSERT_EQ(snapshot.Time(i), times[i]) << "line " << i;
    }
    // One after the other, from the start and from lines between checkpoints.
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, times.size() / 2, times.size() - 1}) {
        std::size_t next = first;
        snapshot.ForEach(first, times.size(),
                         [&](std::size_t index, std::int64_t time, std::string_view bytes) {
                             ASSERT_EQ(index, next);
                             ASSERT_EQ(time, times[index]) << "line " << index << " from " << first;
                             ASSERT_EQ(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                       store.Line(index));
                             ++next;
                         });
        EXPECT_EQ(next, times.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineStoreTimes, testing::ValuesIn(kTimesCases), TCaseName());

TEST(LineStoreTimes, LineWithoutATimeIsAtTheEpoch)
{
    TLineStore store;
    store.Append(QStringLiteral("a"), kNoon);
    store.Append(QStringLiteral("b"));
    EXPECT_EQ(store.Time(0), kNoon);
    EXPECT_EQ(store.Time(1), 0);
}

// A snapshot holds the lines there were when it was taken, whatever is
// appended after it, and keeps them after the store is gone.
TEST(LineStoreSnapshot, HoldsThePrefixItWasTakenWith)
{
    auto store = std::make_unique<TLineStore>();
    const TLineStore::TSnapshot empty = store->Snapshot();
    for (int i = 0; i < 1000; ++i)
        store->Append(QStringLiteral("line %1").arg(i), kNoon + i);
    std::optional<TLineStore::TSnapshot> snapshot = store->Snapshot();
    for (int i = 1000; i < 200000; ++i)
        store->Append(QStringLiteral("line %1").arg(i), kNoon + i);
    // A copy holds the lines on its own: neither the snapshot it was made
    // from nor the store is needed.
    const TLineStore::TSnapshot copy = *snapshot;
    snapshot.reset();
    store.reset();

    EXPECT_EQ(empty.Count(), 0u);
    ASSERT_EQ(copy.Count(), 1000u);
    EXPECT_EQ(copy.Line(999), QStringLiteral("line 999"));
    EXPECT_EQ(copy.Time(999), kNoon + 999);
    EXPECT_EQ(copy.TextBytes(), static_cast<std::uint64_t>(QStringLiteral("line 0").size() * 10
                                                           + qsizetype{7} * 90 + qsizetype{8} * 900));
}

// Run under AddressSanitizer: a reader of a snapshot on another thread
// while appending goes on (and moves the store's own tables) reads only
// memory that stays where it is.
class LineStoreSnapshotSpan : public testing::TestWithParam<std::uint64_t> {};

// With the usual ends and with groups that take wide ends while the reader reads.
TEST_P(LineStoreSnapshotSpan, IsReadOnAnotherThreadWhileAppendingGoesOn)
{
    TLineStore store(GetParam());
    // Long lines, so that text chunks are added while the reader reads.
    const QString pad(300, u'继');
    for (int i = 0; i < 5000; ++i)
        store.Append(pad + QString::number(i), kNoon + i);
    const TLineStore::TSnapshot snapshot = store.Snapshot();

    std::atomic<bool> done{false};
    std::atomic<std::size_t> wrong{0};
    std::thread reader([&] {
        for (int pass = 0; pass < 3 && !done.load(); ++pass) {
            for (std::size_t i = 0; i < snapshot.Count(); ++i) {
                if (snapshot.Line(i) != pad + QString::number(i)
                    || snapshot.Time(i) != kNoon + std::int64_t(i))
                    wrong.fetch_add(1);
            }
        }
    });
    for (int i = 5000; i < 40000; ++i)
        store.Append(pad + QString::number(i), kNoon + i);
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(store.Line(39999), pad + QString::number(39999));
}

INSTANTIATE_TEST_SUITE_P(NarrowSpans, LineStoreSnapshotSpan,
                         testing::Values(TLineStore::kNarrowSpan, std::uint64_t{20000}));

struct TFormatCase {
    const char* Name;
    const char* Zone;
    std::int64_t Msecs;
    const char* Time;
    const char* DateTime;
    const char* Iso;
};

constexpr const char* kEurope = kEuropeZone;

const TFormatCase kFormatCases[] = {
    {"Utc", "UTC0", kNoon, "13:05:01.123", "2026-12-22 13:05:01.123", "2026-12-22T13:05:01.123+00:00"},
    {"WinterInEurope", kEurope, kNoon, "14:05:01.123", "2026-12-22 14:05:01.123",
     "2026-12-22T14:05:01.123+01:00"},
    // 2026-07-01 21:59:59.999 UTC is the next day's first hour in summer.
    {"SummerInEuropeAcrossMidnight", kEurope, 1782943199999, "23:59:59.999", "2026-07-01 23:59:59.999",
     "2026-07-01T23:59:59.999+02:00"},
    {"SummerInEuropeAtMidnight", kEurope, 1782943200000, "00:00:00.000", "2026-07-02 00:00:00.000",
     "2026-07-02T00:00:00.000+02:00"},
    // The last moment of winter time and the first of summer time, 2026-03-29 01:00 UTC.
    {"BeforeTheChangeToSummer", kEurope, 1774745999999, "01:59:59.999", "2026-03-29 01:59:59.999",
     "2026-03-29T01:59:59.999+01:00"},
    {"AfterTheChangeToSummer", kEurope, 1774746000000, "03:00:00.000", "2026-03-29 03:00:00.000",
     "2026-03-29T03:00:00.000+02:00"},
    {"HalfHourZone", "IST-5:30", kNoon, "18:35:01.123", "2026-12-22 18:35:01.123",
     "2026-12-22T18:35:01.123+05:30"},
    {"WestOfUtc", "EST5", kNoon, "08:05:01.123", "2026-12-22 08:05:01.123", "2026-12-22T08:05:01.123-05:00"},
    {"TheEpoch", "UTC0", 0, "00:00:00.000", "1970-01-01 00:00:00.000", "1970-01-01T00:00:00.000+00:00"},
    {"BeforeTheEpoch", "UTC0", -1, "23:59:59.999", "1969-12-31 23:59:59.999",
     "1969-12-31T23:59:59.999+00:00"},
    {"LeapDay", "UTC0", 951825600000, "12:00:00.000", "2000-02-29 12:00:00.000",
     "2000-02-29T12:00:00.000+00:00"},
    {"PastYear9999", "UTC0", 253402300800000, "00:00:00.000", "10000-01-01 00:00:00.000",
     "10000-01-01T00:00:00.000+00:00"},
};

class LogTimeFormat : public testing::TestWithParam<TFormatCase> {};

TEST_P(LogTimeFormat, WritesTheLocalTime)
{
    const TFormatCase& c = GetParam();
    const TScopedTimeZone zone(c.Zone);
    TLogClock clock;
    char text[TLogClock::kLongest];
    const auto written = [&](TLogClock::TStyle style) {
        return std::string(text, clock.Format(c.Msecs, style, text));
    };
    EXPECT_EQ(written(TLogClock::TStyle::Time), c.Time);
    EXPECT_EQ(written(TLogClock::TStyle::DateTime), c.DateTime);
    EXPECT_EQ(written(TLogClock::TStyle::Iso), c.Iso);
    EXPECT_EQ(FormatLogTime(c.Msecs, false), QString::fromLatin1(c.Time));
    EXPECT_EQ(FormatLogTime(c.Msecs, true), QString::fromLatin1(c.DateTime));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogTimeFormat, testing::ValuesIn(kFormatCases), TCaseName());

// Times far outside any clock's (a corrupt or stepped clock) are still
// written as a time of day, with the year in as many digits as it takes.
TEST(LogTimeFormat, FarTimesAreWrittenWhole)
{
    for (const char* rule : {"UTC0", kEurope}) {
        const TScopedTimeZone zone(rule);
        const QRegularExpression timeOfDay(
            QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}$"));
        const QRegularExpression iso(
            QStringLiteral("^-?[0-9]{4,}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-"
                           "5][0-9]\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}$"));
        TLogClock clock;
        char text[TLogClock::kLongest];
        for (const std::int64_t msecs :
             {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              std::numeric_limits<std::int64_t>::min() + 1, std::int64_t{-62135596800001}}) {
            const QString time = FormatLogTime(msecs, false);
            EXPECT_TRUE(timeOfDay.match(time).hasMatch()) << time.toStdString();
            EXPECT_TRUE(FormatLogTime(msecs, true).endsWith(u' ' + time)) << msecs;
            const std::string written(text, clock.Format(msecs, TLogClock::TStyle::Iso, text));
            EXPECT_TRUE(iso.match(QString::fromStdString(written)).hasMatch()) << written;
        }
    }
}

// The clock keeps an offset for a quarter hour: lines that follow each
// other over a change of offset still get each one's own.
TEST(LogTimeFormat, FollowsTheOffsetAcrossAChangeLineByLine)
{
    const TScopedTimeZone zone(kEurope);
    TLogClock clock;
    char text[TLogClock::kLongest];
    std::string last;
    const std::int64_t change = 1774746000000;
    for (std::int64_t t = change - 2000; t < change + 2000; t += 250) {
        last = std::string(text, clock.Format(t, TLogClock::TStyle::Iso, text));
        const int offset = QDateTime::fromMSecsSinceEpoch(t, Qt::LocalTime).offsetFromUtc();
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(t, Qt::OffsetFromUTC, offset);
        ASSERT_EQ(QString::fromStdString(last), expected.toString(Qt::ISODateWithMs)) << t;
    }
}

// The date shows on a line whose local day differs from the line before,
// forward or back.
TEST(LogTimeFormat, DateOnTheFirstLineOfEachDay)
{
    const TScopedTimeZone zone(kEurope);
    // 2026-12-22 22:59:59.000 UTC is 23:59:59 in Europe.
    const std::int64_t beforeMidnight = 1797980399000;
    struct TLine {
        std::int64_t Msecs;
        const char* Prefix;
    };
    const TLine lines[] = {
        {beforeMidnight, "2026-12-22 23:59:59.000 "},
        {beforeMidnight + 999, "23:59:59.999 "},
        {beforeMidnight + 1000, "2026-12-23 00:00:00.000 "},
        {beforeMidnight + 1020, "00:00:00.020 "},
        // The clock stepped back over midnight.
        {beforeMidnight + 500, "2026-12-22 23:59:59.500 "},
        {beforeMidnight + 3 * kDay, "2026-12-25 23:59:59.000 "},
        {beforeMidnight + 3 * kDay, "23:59:59.000 "},
    };
    TLineStore store;
    for (const TLine& line : lines)
        store.Append(QStringLiteral("x"), line.Msecs);
    for (std::size_t i = 0; i < std::size(lines); ++i)
        EXPECT_EQ(LogTimePrefix(store, i), QString::fromLatin1(lines[i].Prefix)) << "line " << i;
}

} // namespace
