/*
 * Checks that lines appended to a TLineStore come back unchanged, with the right lengths, sizes
 * and prefixes. The round trip test fills a store from a table of line lists, many aimed at the
 * ends of the store's chunks, and reads everything back only after the last append. Two further
 * tests check the UTF-8 byte total and the cutting of long lines. Lengths are in UTF-16 units as
 * in QString, while chunk positions and the total are in bytes, so the helpers convert where they
 * need bytes.
 */
#include "LineStore.h"
#include "CaseName.h"
#include "QtPrinters.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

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
    // A function rather than a list, so the large texts are built only when their own test runs.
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

TEST_P(LineStoreRoundTrip, GivesBackEveryLineExactly)
{
    const QStringList lines = GetParam().Lines();
    TLineStore store;
    for (const QString& line : lines)
        store.Append(line);

    // Must hold before the loop, which uses the positions in lines as indexes into the store.
    ASSERT_EQ(store.Count(), static_cast<std::size_t>(lines.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        ASSERT_EQ(store.Line(index), lines[i]) << "line " << i;
        // Counts UTF-16 units, not stored bytes: a line of three Chinese characters has length 3.
        ASSERT_EQ(store.LineLength(index), lines[i].size()) << "line " << i;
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

} // namespace
