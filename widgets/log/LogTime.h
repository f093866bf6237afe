#pragma once

#include "LineStore.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// The wall-clock time of a log line as the log shows it and a saved log holds
// it, in the local time zone, written without QDateTime's formatting so that
// ten million lines take well under a second.
//
// The UTC offset is looked up through QDateTime once per quarter of an hour
// of UTC (every zone changes its offset on such a boundary) and kept while
// the times asked for stay in it, so a log of lines that follow each other
// costs one lookup per quarter hour. Not shared between threads: each thread
// that formats uses a clock of its own. A clock made for one long run (a
// save) keeps its offsets; the clock behind the free functions below starts
// over when the TZ variable changes, so a view shows a new zone at once.
class TLogClock {
public:
    enum class TStyle {
        // 13:05:01.123
        Time,
        // 2026-12-22 13:05:01.123
        DateTime,
        // 2026-12-22T13:05:01.123+01:00 (ISO 8601, with the UTC offset)
        Iso,
    };
    // Enough for any time in any style.
    static constexpr std::size_t kLongest = 48;

    // Writes msecs (since 1970-01-01 UTC) in style to out as ASCII and returns
    // how many characters it wrote. Years outside 0..9999 are written with as
    // many digits as they need, and a sign before years below 0.
    std::size_t Format(std::int64_t msecs, TStyle style, char* out);
    // The local day of msecs: days since 1970-01-01 in local time.
    std::int64_t Day(std::int64_t msecs);
    // The local time's difference to UTC at msecs, in seconds.
    int OffsetSeconds(std::int64_t msecs);
    // Looks every offset up again from here on.
    void Forget() { FKnown = false; }

private:
    // The local time in milliseconds since 1970-01-01 (local), saturated.
    std::int64_t LocalMsecs(std::int64_t msecs);

    std::int64_t FQuarter = 0;
    bool FKnown = false;
    int FOffset = 0;
};

// The time as the log shows it before a line: HH:MM:SS.mmm, with the date in
// front (yyyy-MM-dd HH:MM:SS.mmm) when withDate.
QString FormatLogTime(std::int64_t msecs, bool withDate);
// Whether the line at index is the first of its local day: the first line,
// or one whose local date differs from the line before (either way: a clock
// stepped back over midnight starts a day too).
bool IsFirstLineOfDay(const TLineReader& lines, std::size_t index);
// What the log puts before the line at index when it shows times: its time,
// with the date on the first line of each day, and one space.
QString LogTimePrefix(const TLineReader& lines, std::size_t index);
