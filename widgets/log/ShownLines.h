#pragma once

#include "LineStore.h"
#include "LogTime.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

// The log's lines as the view shows them: the line store, which lines start
// a local day, and the times in front of the lines while they are shown
// ("HH:MM:SS.mmm " before each line, "yyyy-MM-dd HH:MM:SS.mmm " before the
// first line of each local day). Indexes are the view's: ints, as its scroll
// bars count lines.
class TShownLines {
public:
    // Appends one line, stamped with msecs (milliseconds since 1970-01-01
    // UTC); true when it starts a local day.
    bool Append(const QString& line, std::int64_t msecs);

    // The number of lines, as an int (at most INT_MAX).
    int Count() const;
    // The line's text, without its time; empty outside the log.
    QString Line(int index) const;
    // The time the line was appended at; 0 outside the log.
    std::int64_t Time(int index) const;
    // Whether the line is the first of its local day.
    bool StartsDay(int index) const;
    // The time in front of the line as shown (empty while times are hidden);
    // index must lie in the log.
    QString Prefix(int index) const;
    // Its length in UTF-16 units.
    int PrefixLength(int index) const;
    // The line as shown: its time in front while times are shown, then the
    // whole text; empty outside the log.
    QString ShownLine(int index) const;

    // The whole log as shown, the lines joined by "\n": where line starts
    // in it (Count() gives the length plus one), its length, and the line
    // holding offset (the "\n" after a line counts to it; the end of the text
    // to the last line; 0 for an empty log).
    std::uint64_t ShownStart(int line) const;
    std::uint64_t ShownLength() const;
    int ShownLineAt(std::uint64_t offset) const;

    bool ShowTimes() const { return FShowTimes; }
    void SetShowTimes(bool show) { FShowTimes = show; }

    const TLineStore& Store() const { return FLines; }
    // The lines that start a local day, in order.
    const std::vector<std::size_t>& DayStarts() const { return FDayStarts; }

private:
    TLineStore FLines;
    bool FShowTimes = false;
    // The lines that start a local day (the first line always does), in
    // order, and the local day of the last line, told as a saved log tells it.
    std::vector<std::size_t> FDayStarts;
    TLogClock FClock;
    std::int64_t FLastDay = 0;
};
