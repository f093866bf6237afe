#pragma once

#include "LineStore.h"
#include "LogSearch.h"
#include "LogViewTexts.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

// What the log's find bar finds: the search for its text, the match found
// last, and the count of matches, taken a slice of the log at a time so that
// a long log never holds up the window. The count is kept per slice of
// kCountSlice lines, so that a match's number costs one slice's scan at most.
// The view owns it and decides when a slice is counted and which match is
// shown.
class TLogFind {
public:
    // Lines counted at each step: at the search's speed (10^7 lines in
    // 200 ms) a third of a millisecond, so a chase pumping events every
    // millisecond keeps its pace while the count runs.
    static constexpr std::size_t kCountSlice = 16384;

    // Whether there is a text to find.
    bool Searching() const { return FSearch.has_value(); }
    // A new text to find (empty: none) or case rule: the count starts over.
    void Restart(const QString& needle, bool caseSensitive);
    // The bar closed: no search and no match; the count stays as it was.
    void Stop();

    // The next match from (line, column) on, or the one before it; wrapping
    // around the log's ends (TLogSearch::FindNext). Only while Searching().
    std::optional<TLogMatch> FindNext(const TLineStore& lines, std::size_t line, qsizetype column,
                                      bool forward) const;

    // The match found last, highlighted while the bar is open.
    const std::optional<TLogMatch>& Match() const { return FMatch; }
    void SetMatch(const std::optional<TLogMatch>& match);

    // Counts the matches in one more slice; false once the count has reached
    // the last line. Only while Searching().
    bool CountSlice(const TLineStore& lines);
    // Matches counted so far, and whether the count has reached the last line.
    std::size_t CountedMatches() const { return FCountedMatches; }
    bool Counted(const TLineStore& lines) const;
    // Which match the current one is, from 1; 0 while the count has not
    // reached it.
    std::size_t MatchNumber(const TLineStore& lines) const;
    // "n of m", "No match", or nothing without a text to find.
    QString Status(const TLineStore& lines, const TLogViewTexts& texts) const;

private:
    std::optional<TLogSearch> FSearch;
    std::optional<TLogMatch> FMatch;
    mutable std::size_t FMatchNumber = 0;
    std::vector<std::size_t> FSliceMatches;
    std::size_t FCountedEnd = 0;
    std::size_t FCountedMatches = 0;
};
