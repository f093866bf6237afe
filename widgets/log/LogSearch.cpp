/*
 * Finds a text in the log by scanning the stored bytes directly, without building a string per
 * line. The needle is encoded as the lines are, and Scan reports each place where the bytes agree;
 * its callers drop hits that run over a line's end and turn byte positions into lines and UTF-16
 * columns. A caseless needle with cased letters outside ASCII takes the slower Folded functions
 * instead, which compare line by line as QString. FindNext adds the wrap around the log's ends,
 * and the free functions at the end build a search for a single call.
 */
#include "LogSearch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bytes scanned back from the starting point at a time, searching backward.
constexpr std::uint64_t kBackwardWindow = std::uint64_t{1} << 20;

// One comparison checks both bounds: a byte below 'A' wraps around in the cast, as '@' (64)
// becomes 255, and fails just as one above 'Z' does.
bool IsAsciiUpper(unsigned char byte)
{
    return static_cast<unsigned char>(byte - 'A') < 26;
}

bool IsAsciiLower(unsigned char byte)
{
    return static_cast<unsigned char>(byte - 'a') < 26;
}

unsigned char FoldAscii(unsigned char byte)
{
    return IsAsciiUpper(byte) ? static_cast<unsigned char>(byte | 0x20) : byte;
}

// The other case of an ASCII letter (folded to lower case), else the byte itself.
unsigned char OtherCase(unsigned char folded, bool fold)
{
    // Expects a byte already in lower case. For a byte without another case it returns the same
    // value, so callers can compare against both without a branch.
    return fold && IsAsciiLower(folded) ? static_cast<unsigned char>(folded - 0x20) : folded;
}

// Whether a needle's letters outside ASCII have case: then the byte scan,
// which folds ASCII letters only, cannot find it without case.
bool HasCaseOutsideAscii(const QString& needle)
{
    QString outside;
    for (const QChar c : needle) {
        if (c.unicode() >= 0x80)
            outside += c;
    }
    // All three mappings are tried because a letter may change under only one of them: "ß" is its
    // own lower case but becomes "SS" in upper case. Text in a script without case changes under
    // none and keeps the fast scan.
    return outside.toLower() != outside || outside.toUpper() != outside || outside.toCaseFolded() != outside;
}

} // namespace

TLogSearch::TLogSearch(const QString& needle, bool caseSensitive)
    : FNeedle(needle)
    , FCaseSensitive(caseSensitive)
    , FFolded(!caseSensitive && HasCaseOutsideAscii(needle))
    , FBytes(TLineReader::Encoded(needle))
{
    // The needle is folded once here, so comparisons fold only the log's side. Bytes of longer
    // UTF-8 characters are all 0x80 or above and pass unchanged.
    if (!caseSensitive) {
        for (char& byte : FBytes)
            byte = static_cast<char>(FoldAscii(static_cast<unsigned char>(byte)));
    }
}

// Looks up the chunk anew for every byte, so a needle may begin in one chunk and end in the next.
// The caller must make sure that the whole needle fits within the text from position on.
bool TLogSearch::MatchesAt(const TLineReader& lines, std::uint64_t position) const
{
    const std::size_t size = FBytes.size();
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t at = position + i;
        auto byte =
            static_cast<unsigned char>(lines.FChunks[static_cast<std::size_t>(at / TLineReader::kChunkBytes)]
                                                    [at % TLineReader::kChunkBytes]);
        if (!FCaseSensitive)
            byte = FoldAscii(byte);
        if (byte != static_cast<unsigned char>(FBytes[i]))
            return false;
    }
    return true;
}

// Calls found for each match starting in [from, to) and ending by limit, in ascending order, until
// found returns false. Places advance by one byte, so overlapping matches are reported too: "aa"
// in "aaaa" gives three. It knows nothing of lines; a hit may straddle two of them, and the
// callback has to check that.
template <typename F>
void TLogSearch::Scan(const TLineReader& lines, std::uint64_t from, std::uint64_t to, std::uint64_t limit,
                      F&& found) const
{
    const std::size_t size = FBytes.size();
    if (size == 0 || limit < size)
        return;
    // The last place where the needle still fits: with limit 100 and size 3, to becomes at most
    // 98, so the last match covers bytes 97 to 99. The check above keeps the subtraction from
    // wrapping.
    to = std::min(to, limit - size + 1);
    const bool fold = !FCaseSensitive;
    const auto first = static_cast<unsigned char>(FBytes.front());
    const auto last = static_cast<unsigned char>(FBytes.back());
    const unsigned char firstOther = OtherCase(first, fold);
    const unsigned char lastOther = OtherCase(last, fold);
    const auto* needle = reinterpret_cast<const unsigned char*>(FBytes.data());
    const auto same = [&](const unsigned char* at) {
        if (!fold)
            return std::memcmp(at, needle, size) == 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (FoldAscii(at[i]) != needle[i])
                return false;
        }
        return true;
    };

    std::uint64_t position = from;
    while (position < to) {
        const auto chunkIndex = static_cast<std::size_t>(position / TLineReader::kChunkBytes);
        const std::uint64_t chunkStart = std::uint64_t{chunkIndex} * TLineReader::kChunkBytes;
        const auto* chunk = reinterpret_cast<const unsigned char*>(lines.FChunks[chunkIndex]);
        const std::uint64_t stop = std::min<std::uint64_t>(to, chunkStart + TLineReader::kChunkBytes);
        // Only bytes written are read: up to the chunk's end or the text's.
        const std::uint64_t readable =
            std::min<std::uint64_t>(chunkStart + TLineReader::kChunkBytes, lines.TextBytes());
#if defined(__SSE2__)
        // Sixteen places at a time: those whose first and last bytes are the
        // needle's, then the whole needle compared at each of them.
        const __m128i firsts = _mm_set1_epi8(static_cast<char>(first));
        const __m128i firstOthers = _mm_set1_epi8(static_cast<char>(firstOther));
        const __m128i lasts = _mm_set1_epi8(static_cast<char>(last));
        const __m128i lastOthers = _mm_set1_epi8(static_cast<char>(lastOther));
        // The load of the last bytes starts at size - 1 and takes sixteen, so it reaches size + 15
        // bytes past position; for a needle of 3 that is 18. The same bound covers the full
        // comparison at the sixteenth place, so no read leaves the chunk or the written text.
        while (position < stop && position + size + 15 <= readable) {
            const unsigned char* at = chunk + (position - chunkStart);
            const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + size - 1));
            const __m128i candidates =
                _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(heads, firsts), _mm_cmpeq_epi8(heads, firstOthers)),
                              _mm_or_si128(_mm_cmpeq_epi8(tails, lasts), _mm_cmpeq_epi8(tails, lastOthers)));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(candidates));
            // Takes the lowest set bit first, which keeps the hits in ascending order, and then
            // clears it: 1010 gives place 1 and leaves 1000.
            while (mask != 0) {
                const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
                mask &= mask - 1;
                const std::uint64_t candidate = position + bit;
                // The loop's condition keeps all sixteen places inside the chunk, so a candidate
                // at or past stop means the end of the whole range, not just of this chunk, and
                // the scan is over.
                if (candidate >= stop)
                    return;
                if (same(at + bit) && !found(candidate))
                    return;
            }
            position += 16;
        }
#endif
        // The remaining places, one at a time: those too near the end of the chunk or the text for
        // a full load, and all of them in a build without SSE2. Here the needle may run on into
        // the next chunk, hence MatchesAt.
        for (; position < stop; ++position) {
            const auto byte = static_cast<unsigned char>(lines.FChunks[chunkIndex][position - chunkStart]);
            if ((byte == first || byte == firstOther) && MatchesAt(lines, position) && !found(position))
                return;
        }
    }
}

// Walks the line from its start, counting UTF-16 units at each character's first byte; a four-byte
// character counts two, as a surrogate pair does. A column inside a pair moves on to the next
// character: in "a", a four-byte character and "b", column 2 gives the byte of "b", offset 5. A
// column past the text gives the line's end.
std::uint64_t TLogSearch::BytePosition(const TLineReader& lines, std::size_t line, qsizetype column)
{
    std::uint64_t position = lines.LineStart(line);
    const std::uint64_t end = lines.LineEnd(line);
    qsizetype units = 0;
    while (position < end) {
        const auto byte = static_cast<unsigned char>(lines.FChunks[static_cast<std::size_t>(
            position / TLineReader::kChunkBytes)][position % TLineReader::kChunkBytes]);
        if ((byte & 0xC0) != 0x80) {
            if (units >= column)
                return position;
            units += byte >= 0xF0 ? 2 : 1;
        }
        ++position;
    }
    return end;
}

// The inverse of BytePosition: the UTF-16 units between the line's start and position, with
// continuation bytes skipped.
qsizetype TLogSearch::ColumnOf(const TLineReader& lines, std::size_t line, std::uint64_t position)
{
    qsizetype units = 0;
    lines.VisitBytes(lines.LineStart(line), position, [&units](const char* bytes, std::size_t piece) {
        for (const char* b = bytes; b != bytes + piece; ++b) {
            const auto byte = static_cast<unsigned char>(*b);
            if ((byte & 0xC0) != 0x80)
                units += byte >= 0xF0 ? 2 : 1;
        }
    });
    return units;
}

std::size_t TLogSearch::LineOfByte(const TLineReader& lines, std::uint64_t position)
{
    std::size_t low = 0;
    std::size_t high = lines.Count();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (lines.LineEnd(middle) > position)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::optional<TLogMatch> TLogSearch::FindForward(const TLineReader& lines, std::size_t line, qsizetype column,
                                                 std::size_t endLine) const
{
    endLine = std::min(endLine, lines.Count());
    if (FBytes.empty() || line >= endLine)
        return std::nullopt;
    if (FFolded)
        return FoldedForward(lines, line, column, endLine);
    const std::uint64_t limit = lines.LineEnd(endLine - 1);
    std::optional<TLogMatch> match;
    std::size_t cursor = line;
    Scan(lines, BytePosition(lines, line, std::max<qsizetype>(column, 0)), limit, limit,
         [&](std::uint64_t position) {
             // Hits arrive in ascending order, so the cursor only moves forward and finding the
             // line costs no search per hit.
             while (lines.LineEnd(cursor) <= position)
                 ++cursor;
             // The hit runs over the line's end, so it is no match; true lets the scan go on.
             if (position + FBytes.size() > lines.LineEnd(cursor))
                 return true;
             match = TLogMatch{cursor, ColumnOf(lines, cursor, position), FNeedle.size()};
             return false;
         });
    return match;
}

// Finds the last match that starts strictly before (line, column), looking no further up than
// firstLine. A line past the end stands for the end of the log.
std::optional<TLogMatch> TLogSearch::FindBackward(const TLineReader& lines, std::size_t line,
                                                  qsizetype column, std::size_t firstLine) const
{
    if (FBytes.empty() || lines.Count() == 0)
        return std::nullopt;
    if (line >= lines.Count()) {
        line = lines.Count() - 1;
        column = std::numeric_limits<qsizetype>::max();
    }
    if (firstLine > line)
        return std::nullopt;
    if (FFolded)
        return FoldedBackward(lines, line, column, firstLine);
    const std::uint64_t start = lines.LineStart(firstLine);
    const std::uint64_t limit = lines.LineEnd(line);
    std::uint64_t windowEnd = column <= 0 ? lines.LineStart(line) : BytePosition(lines, line, column);
    // Scan only runs forward, so the range is taken in windows from the back, each scanned whole
    // and its last hit kept. A match near the starting point is thus found without reading the log
    // from the top. With 2.5 MiB to cover, the windows are 1, 1 and 0.5 MiB.
    while (windowEnd > start) {
        const std::uint64_t windowStart = windowEnd - std::min(windowEnd - start, kBackwardWindow);
        std::optional<TLogMatch> match;
        std::size_t cursor = LineOfByte(lines, windowStart);
        std::uint64_t lastPosition = 0;
        // windowEnd bounds only where a match may start, while limit lets it run on to the line's
        // end; a match across the border of two windows is therefore not lost.
        Scan(lines, windowStart, windowEnd, limit, [&](std::uint64_t position) {
            while (lines.LineEnd(cursor) <= position)
                ++cursor;
            if (position + FBytes.size() <= lines.LineEnd(cursor)) {
                match = TLogMatch{cursor, 0, FNeedle.size()};
                lastPosition = position;
            }
            return true;
        });
        if (match) {
            // The column takes a walk along the line, so it is worked out once, for the hit that
            // was kept.
            match->Column = ColumnOf(lines, match->Line, lastPosition);
            return match;
        }
        windowEnd = windowStart;
    }
    return std::nullopt;
}

// Counts overlapping matches as well. A match lies within one line, so the counts of adjoining
// line ranges add up to the count of the whole, which counting by slices relies on.
std::size_t TLogSearch::Count(const TLineReader& lines, std::size_t firstLine, std::size_t endLine) const
{
    endLine = std::min(endLine, lines.Count());
    if (FBytes.empty() || firstLine >= endLine)
        return 0;
    if (FFolded)
        return FoldedCount(lines, firstLine, endLine);
    const std::uint64_t limit = lines.LineEnd(endLine - 1);
    std::size_t count = 0;
    std::size_t cursor = firstLine;
    Scan(lines, lines.LineStart(firstLine), limit, limit, [&](std::uint64_t position) {
        while (lines.LineEnd(cursor) <= position)
            ++cursor;
        if (position + FBytes.size() <= lines.LineEnd(cursor))
            ++count;
        return true;
    });
    return count;
}

// The match's place in the whole log, from 1: the count of all lines above, plus the matches
// before it in its own line. With 5 above and matches at columns 2, 7 and 9, the one at 9 is
// number 8. Stepping by one column includes overlapping matches, as Count does.
std::size_t TLogSearch::Number(const TLineReader& lines, const TLogMatch& match) const
{
    if (match.Line >= lines.Count())
        return 0;
    std::size_t before = Count(lines, 0, match.Line);
    for (std::optional<TLogMatch> m = FindForward(lines, match.Line, 0, match.Line + 1);
         m && m->Column < match.Column; m = FindForward(lines, match.Line, m->Column + 1, match.Line + 1))
        ++before;
    return before + 1;
}

std::optional<TLogMatch> TLogSearch::FindNext(const TLineReader& lines, std::size_t line, qsizetype column,
                                              bool forward) const
{
    const std::size_t count = lines.Count();
    if (forward) {
        if (std::optional<TLogMatch> match = FindForward(lines, line, column, count))
            return match;
        // The second pass covers the whole log, the starting place included, so a sole match is
        // found again.
        return FindForward(lines, 0, 0, count);
    }
    if (std::optional<TLogMatch> match = FindBackward(lines, line, column, 0))
        return match;
    // FindBackward turns a line equal to count into the end of the last line and replaces the
    // column, so the 0 passed here has no effect.
    return FindBackward(lines, count, 0, 0);
}

std::optional<TLogMatch> TLogSearch::FoldedForward(const TLineReader& lines, std::size_t line,
                                                   qsizetype column, std::size_t endLine) const
{
    for (std::size_t i = line; i < endLine; ++i) {
        // The column applies to the first line only; later lines are searched from their start.
        const qsizetype at = lines.Line(i).indexOf(FNeedle, i == line ? std::max<qsizetype>(column, 0) : 0,
                                                   Qt::CaseInsensitive);
        if (at >= 0)
            return TLogMatch{i, at, FNeedle.size()};
    }
    return std::nullopt;
}

std::optional<TLogMatch> TLogSearch::FoldedBackward(const TLineReader& lines, std::size_t line,
                                                    qsizetype column, std::size_t firstLine) const
{
    for (std::size_t i = line + 1; i-- > firstLine;) {
        const QString text = lines.Line(i);
        // The last place where the needle fits, held below column on the starting line: with 10
        // units of text, a needle of 3 and column 5, it is 4.
        qsizetype from = text.size() - FNeedle.size();
        if (i == line)
            from = std::min(from, column - 1);
        // lastIndexOf would read a negative start as counted from the end of the text, so such a
        // line is skipped.
        if (from < 0)
            continue;
        const qsizetype at = text.lastIndexOf(FNeedle, from, Qt::CaseInsensitive);
        if (at >= 0)
            return TLogMatch{i, at, FNeedle.size()};
    }
    return std::nullopt;
}

std::size_t TLogSearch::FoldedCount(const TLineReader& lines, std::size_t firstLine,
                                    std::size_t endLine) const
{
    std::size_t count = 0;
    for (std::size_t i = firstLine; i < endLine; ++i) {
        const QString text = lines.Line(i);
        // Goes on one unit after each hit, not after its end, to count overlapping matches as the
        // byte scan does.
        for (qsizetype at = text.indexOf(FNeedle, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(FNeedle, at + 1, Qt::CaseInsensitive))
            ++count;
    }
    return count;
}

// Encodes and folds the needle on every call; for repeated searches of one text, keep a TLogSearch
// instead.
std::optional<TLogMatch> FindNext(const TLineReader& lines, const QString& needle, bool caseSensitive,
                                  std::size_t fromLine, qsizetype fromColumn, bool forward)
{
    return TLogSearch(needle, caseSensitive).FindNext(lines, fromLine, fromColumn, forward);
}

std::size_t CountMatches(const TLineReader& lines, const QString& needle, bool caseSensitive,
                         std::size_t firstLine, std::size_t endLine)
{
    return TLogSearch(needle, caseSensitive).Count(lines, firstLine, endLine);
}
