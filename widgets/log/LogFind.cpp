/*
 * Searches a growing log and counts the matches one slice of lines per call, so a caller can
 * spread the work. Restart zeroes the count, CountSlice carries it on, and Status turns the total
 * and the current match's number into text. The stored slice totals let MatchNumber search again
 * only inside the slice holding the match.
 */
#include "LogFind.h"

#include <algorithm>

void TLogFind::Restart(const QString& needle, bool caseSensitive)
{
    FSliceMatches.clear();
    FCountedEnd = 0;
    FCountedMatches = 0;
    if (needle.isEmpty())
        FSearch.reset();
    else
        FSearch.emplace(needle, caseSensitive);
}

void TLogFind::Stop()
{
    FSearch.reset();
    FMatch.reset();
}

// FSearch is dereferenced unchecked, so a Restart with a non-empty needle must come first.
std::optional<TLogMatch> TLogFind::FindNext(const TLineStore& lines, std::size_t line, qsizetype column,
                                            bool forward) const
{
    return FSearch->FindNext(lines, line, column, forward);
}

void TLogFind::SetMatch(const std::optional<TLogMatch>& match)
{
    FMatch = match;
    // 0 means not worked out yet; MatchNumber computes it on demand.
    FMatchNumber = 0;
}

bool TLogFind::CountSlice(const TLineStore& lines)
{
    const std::size_t count = lines.Count();
    const std::size_t sliceStart = FSliceMatches.size() * kCountSlice;
    const std::size_t sliceEnd = sliceStart + kCountSlice;
    const std::size_t end = std::min(count, sliceEnd);
    FCountedMatches += FSearch->Count(lines, FCountedEnd, end);
    FCountedEnd = end;
    // Only a full slice is stored. If kCountSlice were 100, 250 lines would give two totals, and
    // the next call would resume at 250.
    if (end == sliceEnd) {
        std::size_t before = 0;
        for (std::size_t matches : FSliceMatches)
            before += matches;
        FSliceMatches.push_back(FCountedMatches - before);
    }
    return FCountedEnd < count;
}

bool TLogFind::Counted(const TLineStore& lines) const
{
    return FSearch && FCountedEnd >= lines.Count();
}

std::size_t TLogFind::MatchNumber(const TLineStore& lines) const
{
    // Past this check, every slice before the match's own has its total stored.
    if (!FMatch || !FSearch || FCountedEnd <= FMatch->Line)
        return 0;
    if (FMatchNumber != 0)
        return FMatchNumber;
    const std::size_t slice = FMatch->Line / kCountSlice;
    std::size_t number = 1;
    for (std::size_t i = 0; i < slice && i < FSliceMatches.size(); ++i)
        number += FSliceMatches[i];
    number += FSearch->Count(lines, slice * kCountSlice, FMatch->Line);
    // The matches in the line before this one, found one after the other.
    for (auto in = FSearch->FindForward(lines, FMatch->Line, 0, FMatch->Line + 1);
         in && in->Column < FMatch->Column;
         in = FSearch->FindForward(lines, FMatch->Line, in->Column + 1, FMatch->Line + 1))
        ++number;
    FMatchNumber = number;
    return number;
}

QString TLogFind::Status(const TLineStore& lines, const TLogViewTexts& texts) const
{
    if (!FSearch)
        return QString();
    // A zero total is final only once all lines are counted.
    if (Counted(lines) && FCountedMatches == 0)
        return texts.NoMatch;
    const std::size_t number = MatchNumber(lines);
    const QString numberText = number != 0 ? QString::number(number)
                               : FMatch    ? QStringLiteral("\u2026")
                                           : QStringLiteral("0");
    return texts.MatchOf.arg(numberText, QString::number(FCountedMatches));
}
