#include "log/LogSearch.h"
#include "CaseName.h"
#include "QtPrinters.h"
#include "log/LineStore.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

void PrintTo(const TLogMatch& match, std::ostream* out)
{
    *out << "{line " << match.Line << ", column " << match.Column << ", length " << match.Length << '}';
}

namespace {

// A log with what a search has to get right: either case, Chinese and
// surrogate pairs before a match (columns count UTF-16 units), matches
// overlapping, at a line's start and end, a text that would only match
// across two lines, empty lines, and lines across the end of a chunk.
QStringList FixtureLines()
{
    QStringList lines = {
        QStringLiteral("继电器[1]: 1"),
        QStringLiteral("Unable to write() to the board"),
        QString(),
        QStringLiteral("unable TO WRITE()"),
        QStringLiteral("\U0001F600继电器 unable to write()"),
        QStringLiteral("aaaa"),
        QStringLiteral("end of a line: wri"),
        QStringLiteral("te() starts the next"),
        QStringLiteral("été, ÉTÉ, Été"),
        QStringLiteral("Москва МОСКВА"),
    };
    // A line that ends just before the first chunk's end, so that the next
    // line's match runs across it, and text up to the second chunk's end.
    const qsizetype used = [&] {
        qsizetype bytes = 0;
        for (const QString& line : lines)
            bytes += line.toUtf8().size();
        return bytes;
    }();
    lines.append(QString(static_cast<qsizetype>(TLineStore::kChunkBytes) - used - 4, u'x'));
    lines.append(QStringLiteral("Unable to write()"));
    lines.append(QStringLiteral("继电器[16]: 0 aaa"));
    return lines;
}

// Every match of needle in lines, line by line with QString, overlapping.
std::vector<TLogMatch> Reference(const QStringList& lines, const QString& needle, bool caseSensitive)
{
    std::vector<TLogMatch> matches;
    if (needle.isEmpty())
        return matches;
    const Qt::CaseSensitivity sensitivity = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        for (qsizetype at = lines[i].indexOf(needle, 0, sensitivity); at >= 0;
             at = lines[i].indexOf(needle, at + 1, sensitivity))
            matches.push_back({static_cast<std::size_t>(i), at, needle.size()});
    }
    return matches;
}

struct TSearchCase {
    const char* Name;
    QString Needle;
    bool CaseSensitive;
};

const TSearchCase kSearchCases[] = {
    {"WithCase", QStringLiteral("Unable to write()"), true},
    {"WithoutCase", QStringLiteral("unable to write()"), false},
    {"OneLetterWithoutCase", QStringLiteral("U"), false},
    {"Chinese", QStringLiteral("继电器"), false},
    {"ChineseAndAscii", QStringLiteral("继电器[1"), true},
    {"Overlapping", QStringLiteral("aa"), true},
    {"AcrossTwoLinesIsNoMatch", QStringLiteral("write() starts"), false},
    {"SurrogatePair", QStringLiteral("\U0001F600继"), true},
    {"LettersWithCaseOutsideAscii", QStringLiteral("ÉTÉ"), false},
    {"CyrillicWithoutCase", QStringLiteral("москва"), false},
    {"CyrillicWithCase", QStringLiteral("МОСКВА"), true},
    {"NotThere", QStringLiteral("Unable to read()"), false},
};

class LogSearchCases : public testing::TestWithParam<TSearchCase> {
protected:
    static void SetUpTestSuite()
    {
        Lines = new QStringList(FixtureLines());
        // The second keeps its line ends in eight bytes from each group's second line on.
        Stores[0] = new TLineStore;
        Stores[1] = new TLineStore(1);
        for (TLineStore* store : Stores) {
            for (const QString& line : *Lines)
                store->Append(line);
        }
    }
    static void TearDownTestSuite()
    {
        for (TLineStore*& store : Stores) {
            delete store;
            store = nullptr;
        }
        delete Lines;
    }

    static QStringList* Lines;
    static TLineStore* Stores[2];
};

QStringList* LogSearchCases::Lines = nullptr;
TLineStore* LogSearchCases::Stores[2] = {nullptr, nullptr};

// Going from match to match forward, and back, visits exactly the matches
// a plain search line by line finds, and the count and numbers agree.
TEST_P(LogSearchCases, VisitsEveryMatchBothWays)
{
    const TSearchCase& c = GetParam();
    const std::vector<TLogMatch> expected = Reference(*Lines, c.Needle, c.CaseSensitive);
    const TLogSearch search(c.Needle, c.CaseSensitive);
    for (const TLineStore* store : Stores) {
        SCOPED_TRACE(store == Stores[0] ? "four-byte ends" : "eight-byte ends");
        const std::size_t count = store->Count();

        EXPECT_EQ(search.Count(*store, 0, count), expected.size());
        std::vector<TLogMatch> forward;
        for (std::optional<TLogMatch> m = search.FindForward(*store, 0, 0, count); m;
             m = search.FindForward(*store, m->Line, m->Column + 1, count))
            forward.push_back(*m);
        EXPECT_EQ(forward, expected);

        std::vector<TLogMatch> backward;
        for (std::optional<TLogMatch> m = search.FindBackward(*store, count, 0, 0); m;
             m = search.FindBackward(*store, m->Line, m->Column, 0))
            backward.insert(backward.begin(), *m);
        EXPECT_EQ(backward, expected);

        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(search.Number(*store, expected[i]), i + 1) << "match " << i;
        // Counting a part of the log counts the matches in its lines.
        const std::size_t middle = 5;
        std::size_t before = 0;
        for (const TLogMatch& m : expected)
            before += m.Line < middle ? 1 : 0;
        EXPECT_EQ(search.Count(*store, 0, middle), before);
        EXPECT_EQ(search.Count(*store, middle, count), expected.size() - before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSearchCases, testing::ValuesIn(kSearchCases), TCaseName());

// Next and previous wrap around the ends of the log.
TEST(LogSearch, NextAndPreviousWrapAround)
{
    TLineStore store;
    for (const char* line : {"one match", "nothing", "second match here", "nothing"})
        store.Append(QString::fromLatin1(line));
    const TLogMatch first{0, 4, 5};
    const TLogMatch second{2, 7, 5};
    struct TStep {
        std::size_t Line;
        qsizetype Column;
        bool Forward;
        TLogMatch Expected;
    };
    const TStep steps[] = {
        {0, 0, true, first},   {0, 5, true, second},    {2, 8, true, first},   {3, 0, true, first},
        {0, 4, false, second}, {2, 7, false, first},    {3, 0, false, second}, {0, 0, false, second},
        {1, 0, false, first},  {2, 100, false, second},
    };
    for (const TStep& step : steps) {
        EXPECT_EQ(FindNext(store, QStringLiteral("MATCH"), false, step.Line, step.Column, step.Forward),
                  step.Expected)
            << "from line " << step.Line << " column " << step.Column
            << (step.Forward ? " forward" : " back");
    }
    EXPECT_EQ(CountMatches(store, QStringLiteral("MATCH"), false, 0, store.Count()), 2u);
    EXPECT_EQ(CountMatches(store, QStringLiteral("MATCH"), true, 0, store.Count()), 0u);
}

TEST(LogSearch, OnlyMatchIsFoundAgainBothWays)
{
    TLineStore store;
    store.Append(QStringLiteral("a"));
    store.Append(QStringLiteral("继电器"));
    const TLogMatch only{1, 1, 1};
    EXPECT_EQ(FindNext(store, QStringLiteral("电"), true, 1, 2, true), only);
    EXPECT_EQ(FindNext(store, QStringLiteral("电"), true, 1, 1, false), only);
}

TEST(LogSearch, EmptyNeedleOrLogFindsNothing)
{
    TLineStore store;
    EXPECT_EQ(FindNext(store, QStringLiteral("x"), true, 0, 0, true), std::nullopt);
    EXPECT_EQ(FindNext(store, QStringLiteral("x"), true, 0, 0, false), std::nullopt);
    store.Append(QStringLiteral("x"));
    EXPECT_EQ(FindNext(store, QString(), true, 0, 0, true), std::nullopt);
    EXPECT_EQ(CountMatches(store, QString(), false, 0, 1), 0u);
}

// A snapshot is searched as the store is.
TEST(LogSearch, SearchesASnapshot)
{
    TLineStore store;
    store.Append(QStringLiteral("before"));
    const TLineStore::TSnapshot snapshot = store.Snapshot();
    store.Append(QStringLiteral("before and after"));
    EXPECT_EQ(CountMatches(snapshot, QStringLiteral("before"), true, 0, 10), 1u);
    EXPECT_EQ(CountMatches(store, QStringLiteral("before"), true, 0, 10), 2u);
}

} // namespace
