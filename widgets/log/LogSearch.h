#pragma once

#include "LineStore.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// A match of a search in the log: the line, and where in the line's text
// (without the time shown in front of it) it starts and how long it is, in
// UTF-16 units.
struct TLogMatch {
    std::size_t Line = 0;
    qsizetype Column = 0;
    qsizetype Length = 0;

    bool operator==(const TLogMatch& other) const
    {
        return Line == other.Line && Column == other.Column && Length == other.Length;
    }
    bool operator!=(const TLogMatch& other) const { return !(*this == other); }
};

// Finding a text in the lines of a store, fast enough for the whole log at
// every keystroke: the store's text is scanned where it lies, a chunk at a
// time, never decoded line by line.
//
// A match lies within one line, never across two. Every place a needle
// occurs counts, overlapping ones too ("aa" is three times in "aaaa"), so
// that going from a match to the next one (FindForward from its column + 1)
// visits exactly the matches Count() counts. Without case, ASCII letters
// match either case; a needle holding other letters that have case (É, Ж)
// is compared with Qt's case folding line by line instead, correct but
// slower. An empty needle matches nothing.
class TLogSearch {
public:
    TLogSearch(const QString& needle, bool caseSensitive);

    const QString& Needle() const { return FNeedle; }
    bool CaseSensitive() const { return FCaseSensitive; }

    // The first match that starts at or after column of line, in lines
    // before endLine (clamped to the log).
    std::optional<TLogMatch> FindForward(const TLineReader& lines, std::size_t line, qsizetype column,
                                         std::size_t endLine) const;
    // The last match that starts before column of line (column may be past
    // the line's end: the whole line), in lines from firstLine on.
    std::optional<TLogMatch> FindBackward(const TLineReader& lines, std::size_t line, qsizetype column,
                                          std::size_t firstLine) const;
    // The matches in lines [firstLine, endLine) (clamped to the log).
    std::size_t Count(const TLineReader& lines, std::size_t firstLine, std::size_t endLine) const;
    // Which match this is, counted from 1 at the start of the log; takes a
    // scan of the lines before it.
    std::size_t Number(const TLineReader& lines, const TLogMatch& match) const;

    // From (line, column) on, wrapping around the end to the start of the
    // log (forward); or before (line, column), wrapping around the start to
    // the end (backward). The match at (line, column) itself is found
    // forward, and is found last when it is the only one.
    std::optional<TLogMatch> FindNext(const TLineReader& lines, std::size_t line, qsizetype column,
                                      bool forward) const;

private:
    // Calls found(position) for every byte position in [from, to) of the
    // store's text at which the needle starts and ends by limit, in order;
    // stops when found returns false.
    template <typename F>
    void Scan(const TLineReader& lines, std::uint64_t from, std::uint64_t to, std::uint64_t limit,
              F&& found) const;
    bool MatchesAt(const TLineReader& lines, std::uint64_t position) const;
    // The byte offset in the store's text of column of line (the line's end
    // when column is past it).
    static std::uint64_t BytePosition(const TLineReader& lines, std::size_t line, qsizetype column);
    // The line's UTF-16 units in [LineStart(line), position).
    static qsizetype ColumnOf(const TLineReader& lines, std::size_t line, std::uint64_t position);
    // The line holding byte position (the first whose end lies after it).
    static std::size_t LineOfByte(const TLineReader& lines, std::uint64_t position);

    // Matches one after the other with Qt's case folding, for needles the
    // byte scan cannot fold.
    std::optional<TLogMatch> FoldedForward(const TLineReader& lines, std::size_t line, qsizetype column,
                                           std::size_t endLine) const;
    std::optional<TLogMatch> FoldedBackward(const TLineReader& lines, std::size_t line, qsizetype column,
                                            std::size_t firstLine) const;
    std::size_t FoldedCount(const TLineReader& lines, std::size_t firstLine, std::size_t endLine) const;

    QString FNeedle;
    bool FCaseSensitive = true;
    // The byte scan cannot fold the needle's letters; use Qt's folding.
    bool FFolded = false;
    // The needle as the store encodes it; without case, its ASCII letters in
    // lower case.
    std::string FBytes;
};

// One search, for callers that have no TLogSearch at hand.
std::optional<TLogMatch> FindNext(const TLineReader& lines, const QString& needle, bool caseSensitive,
                                  std::size_t fromLine, qsizetype fromColumn, bool forward);
std::size_t CountMatches(const TLineReader& lines, const QString& needle, bool caseSensitive,
                         std::size_t firstLine, std::size_t endLine);
