#include "log/LineStore.h"
#include "CaseName.h"
#include "QtPrinters.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

QString Repeat(const QString& piece, qsizetype times)
{
    return piece.repeated(times);
}

// ASCII text of exactly bytes bytes.
QString AsciiBytes(std::size_t bytes)
{
    // One x is one byte in UTF-8, so the number of characters is also the number of bytes.
    return QString(static_cast<qsizetype>(bytes), u'x');
}

// Lines of every length from 0 to 299 units, mixing one-, three- and
// four-byte characters, until they hold more than three chunks.
QStringList LinesOverSeveralChunks()
{
    const QString pieces[] = {QStringLiteral("a"), QStringLiteral("继"), QStringLiteral("\U0001F600"),
                              QStringLiteral(" ")};
    QStringList lines;
    std::size_t bytes = 0;
    for (int n = 0; bytes < 3 * TLineStore::kChunkBytes + 1000; ++n) {
        QString line;
        for (int i = 0; i < n % 300; ++i)
            line += pieces[(n + i) % 4];
        bytes += static_cast<std::size_t>(line.toUtf8().size());
        lines.append(line);
    }
    return lines;
}

struct TStoreCase {
    const char* Name;
    std::function<QStringList()> Lines;
};

const TStoreCase kStoreCases[] = {
    {"OneEmptyLine", [] { return QStringList{QString()}; }},
    {"EmptyLinesAroundText",
     [] {
         return QStringList{QString(), QStringLiteral("a"), QString(), QString()};
     }},
    {"Chinese",
     [] {
         return QStringList{QStringLiteral("继电器[3]: 1"), QStringLiteral("打开所有继电器")};
     }},
    {"OtherCharacters",
     [] {
         // QString::toUtf8() replaces an unpaired surrogate, so a plain conversion to UTF-8 and
         // back would fail on this case.
         return QStringList{QStringLiteral("tab\there"),
                            QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("inside"),
                            QStringLiteral("\x01\x1f\x7f"), QStringLiteral("smile \U0001F600 and e\u0301"),
                            QStringLiteral("<b>x</b> &amp;"),
                            // Unpaired surrogates: alone, at the end, low before high.
                            QString(QChar(0xD800)) + QStringLiteral("x"), QStringLiteral("x") + QChar(0xD83D),
                            QString(QChar(0xDE00)) + QChar(0xD83D),
                            // The store keeps line breaks; splitting is the view's business.
                            QStringLiteral("a\nb\r\nc\u2028")};
     }},
    {"LongerThanAChunk",
     [] {
         // Three characters of three bytes, 150000 times, make 1350000 bytes; the short lines
         // around it show whether its neighbours stay intact.
         return QStringList{QStringLiteral("before"), Repeat(QStringLiteral("继电器"), 150000),
                            QStringLiteral("after")};
     }},
    {"CharactersSplitByChunkEnds",
     [] {
         // The first line ends one byte before the chunk's end, so the next
         // line's three-byte character straddles it; then a four-byte one
         // starts two bytes before the second chunk's end.
         const std::size_t chunk = TLineStore::kChunkBytes;
         // Takes 9 bytes although its size() is 3, hence the toUtf8() in the filler's length
         // below.
         const QString second = QStringLiteral("继电器");
         return QStringList{AsciiBytes(chunk - 1), second,
                            AsciiBytes(chunk - 2 - static_cast<std::size_t>(second.toUtf8().size())),
                            QStringLiteral("\U0001F600end")};
     }},
    {"ManyLinesCrossingChunkEnds", LinesOverSeveralChunks},
};

class LineStoreRoundTrip : public testing::TestWithParam<TStoreCase> {};

// Also with groups of lines that take wide ends early: from their first
// line that is not empty, or from the middle of a group on.
TEST_P(LineStoreRoundTrip, GivesBackEveryLineExactly)
{
    const QStringList lines = GetParam().Lines();
    for (const std::uint64_t narrowSpan : {TLineStore::kNarrowSpan, std::uint64_t{1}, std::uint64_t{100}}) {
        TLineStore store(narrowSpan);
        for (const QString& line : lines)
            store.Append(line);

        ASSERT_EQ(store.Count(), static_cast<std::size_t>(lines.size()));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const auto index = static_cast<std::size_t>(i);
            ASSERT_EQ(store.Line(index), lines[i]) << "line " << i << " narrow span " << narrowSpan;
            ASSERT_EQ(store.LineLength(index), lines[i].size())
                << "line " << i << " narrow span " << narrowSpan;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineStoreRoundTrip, testing::ValuesIn(kStoreCases), TCaseName());

TEST(LineStore, HoldsTextAsUtf8)
{
    const QStringList lines = {QStringLiteral("继电器[12]: 1"), QString(),
                               QStringLiteral("Relay[3]: 0 \U0001F600")};
    TLineStore store;
    qsizetype utf8 = 0;
    for (const QString& line : lines) {
        store.Append(line);
        utf8 += line.toUtf8().size();
    }
    // The lines take 16, 0 and 16 bytes, so the total is 32, with nothing added for line ends or
    // for the empty line.
    EXPECT_EQ(store.TextBytes(), static_cast<std::uint64_t>(utf8));
}

struct TPrefixCase {
    QString Line;
    // In UTF-16 units; the result may be one unit shorter when the cut would split a surrogate
    // pair.
    qsizetype MaxLength;
    QString Expected;
};

TEST(LineStore, PrefixIsCutAtTheLengthAndNeverInsideAPair)
{
    // The emoji fills units 1 and 2 of its line, so a limit of 2 falls inside the pair and leaves
    // only the a, while 3 takes it whole.
    const TPrefixCase cases[] = {
        {QStringLiteral("abc"), 2, QStringLiteral("ab")},
        {QStringLiteral("abc"), 10, QStringLiteral("abc")},
        {QStringLiteral("继电器"), 0, QString()},
        {QStringLiteral("a\U0001F600b"), 2, QStringLiteral("a")},
        {QStringLiteral("a\U0001F600b"), 3, QStringLiteral("a\U0001F600")},
        {Repeat(QStringLiteral("继"), 500000), 3, QStringLiteral("继继继")},
    };
    TLineStore store;
    for (const TPrefixCase& c : cases)
        store.Append(c.Line);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(store.LinePrefix(i, cases[i].MaxLength), cases[i].Expected) << "case " << i;
}

// Where lines start in the text of the whole log, counted as the accessible
// text counts it (lengths, plus separator units after each line), checked
// against a plain sum at checkpoints, between them and across blocks.
struct TOffsetCase {
    const char* Name;
    std::function<QStringList()> Lines;
};

QStringList MixedLengths(int count)
{
    const QString pieces[] = {QString(), QStringLiteral("继电器[12]: 1"), QStringLiteral("\U0001F600x"),
                              QStringLiteral("a"), QString(300, u'y')};
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(pieces[(i * 7 + i / 5) % 5]);
    return lines;
}

const TOffsetCase kOffsetCases[] = {
    {"OneLine", [] { return QStringList{QStringLiteral("only")}; }},
    {"EmptyLinesOnly", [] { return QStringList(300, QString()); }},
    {"AroundCheckpoints",
     [] { return MixedLengths(3 * static_cast<int>(TLineStore::kCheckpointLines) + 1); }},
    {"OverTwoBlocks", [] { return MixedLengths(static_cast<int>(TLineStore::kEndsPerBlock) + 1000); }},
};

class LineStoreOffsets : public testing::TestWithParam<TOffsetCase> {};

TEST_P(LineStoreOffsets, MatchAPlainSum)
{
    const QStringList lines = GetParam().Lines();
    TLineStore store;
    for (const QString& line : lines)
        store.Append(line);
    const TLineStore::TSnapshot snapshot = store.Snapshot();
    const std::size_t count = store.Count();
    // Lines looked at: all of a small log, else those around each checkpoint and a spread.
    std::vector<std::size_t> looked;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t inCheckpoint = i % TLineStore::kCheckpointLines;
        if (count < 2000 || inCheckpoint < 2 || inCheckpoint + 2 > TLineStore::kCheckpointLines
            || i % 97 == 0)
            looked.push_back(i);
    }

    for (const unsigned separator : {0u, 1u}) {
        std::vector<std::uint64_t> starts(count + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
            starts[i + 1] =
                starts[i] + static_cast<std::uint64_t>(lines[static_cast<qsizetype>(i)].size()) + separator;
        EXPECT_EQ(store.Utf16Start(count, separator), starts[count]);
        EXPECT_EQ(store.Utf16Length(), starts[count] - separator * count);
        // The last line that starts at or before offset.
        const auto lineAt = [&](std::uint64_t offset) {
            const auto after =
                std::upper_bound(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(count), offset);
            return static_cast<std::size_t>(after - starts.begin()) - 1;
        };
        for (const std::size_t i : looked) {
            ASSERT_EQ(store.Utf16Start(i, separator), starts[i])
                << "line " << i << " separator " << separator;
            ASSERT_EQ(snapshot.Utf16Start(i, separator), starts[i]) << "line " << i;
            const std::uint64_t length = starts[i + 1] - starts[i];
            for (const std::uint64_t into : {std::uint64_t{0}, length / 2, length == 0 ? 0 : length - 1}) {
                ASSERT_EQ(store.LineAtUtf16(starts[i] + into, separator), lineAt(starts[i] + into))
                    << "line " << i << " + " << into << " separator " << separator;
            }
        }
        // The end of the log and past it are in the last line.
        EXPECT_EQ(store.LineAtUtf16(starts[count], separator), count - 1);
        EXPECT_EQ(snapshot.LineAtUtf16(starts[count] + 1000, separator), count - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineStoreOffsets, testing::ValuesIn(kOffsetCases), TCaseName());

TEST(LineStoreOffsets, EmptyStoreHasNoText)
{
    TLineStore store;
    EXPECT_EQ(store.Utf16Start(0, 1), 0u);
    EXPECT_EQ(store.LineAtUtf16(0), 0u);
    EXPECT_EQ(store.LineAtUtf16(5, 1), 0u);
}

} // namespace
