#include "ShownLines.h"

#include <algorithm>
#include <climits>

namespace {

// The time before a line and the date before that, as FormatLogTime writes
// them with a space after: "HH:MM:SS.mmm " and "yyyy-MM-dd ".
constexpr std::uint64_t kTimePrefixLength = 13;
constexpr std::uint64_t kDatePrefixLength = 11;

} // namespace

bool TShownLines::Append(const QString& line, std::int64_t msecs)
{
    const std::size_t index = FLines.Count();
    FLines.Append(line, msecs);
    // A line starts a day when its local date differs from the line
    // before's, either way: a clock stepped back over midnight starts one too.
    const std::int64_t day = FClock.Day(msecs);
    const bool first = index == 0 || day != FLastDay;
    FLastDay = day;
    if (first)
        FDayStarts.push_back(index);
    return first;
}

int TShownLines::Count() const
{
    return static_cast<int>(std::min<std::size_t>(FLines.Count(), INT_MAX));
}

QString TShownLines::Line(int index) const
{
    if (index < 0 || index >= Count())
        return QString();
    return FLines.Line(static_cast<std::size_t>(index));
}

std::int64_t TShownLines::Time(int index) const
{
    if (index < 0 || index >= Count())
        return 0;
    return FLines.Time(static_cast<std::size_t>(index));
}

bool TShownLines::StartsDay(int index) const
{
    const auto at = static_cast<std::size_t>(index);
    return index >= 0 && index < Count() && std::binary_search(FDayStarts.begin(), FDayStarts.end(), at);
}

QString TShownLines::Prefix(int index) const
{
    if (!FShowTimes)
        return QString();
    QString prefix = FormatLogTime(FLines.Time(static_cast<std::size_t>(index)), StartsDay(index));
    prefix.append(u' ');
    return prefix;
}

int TShownLines::PrefixLength(int index) const
{
    return static_cast<int>(Prefix(index).size());
}

QString TShownLines::ShownLine(int index) const
{
    if (index < 0 || index >= Count())
        return QString();
    return Prefix(index) + FLines.Line(static_cast<std::size_t>(index));
}

std::uint64_t TShownLines::ShownStart(int line) const
{
    const auto index = static_cast<std::size_t>(std::clamp(line, 0, Count()));
    std::uint64_t start = FLines.Utf16Start(index, 1);
    if (FShowTimes) {
        // "HH:MM:SS.mmm " before every line, "yyyy-MM-dd " before that on
        // the first line of each day.
        const auto days = static_cast<std::uint64_t>(
            std::lower_bound(FDayStarts.begin(), FDayStarts.end(), index) - FDayStarts.begin());
        start += index * kTimePrefixLength + days * kDatePrefixLength;
    }
    return start;
}

std::uint64_t TShownLines::ShownLength() const
{
    return Count() == 0 ? 0 : ShownStart(Count()) - 1;
}

int TShownLines::ShownLineAt(std::uint64_t offset) const
{
    const int count = Count();
    if (count == 0)
        return 0;
    if (!FShowTimes)
        return static_cast<int>(std::min<std::size_t>(FLines.LineAtUtf16(offset, 1), count - 1));
    // The last line that starts at or before offset.
    int low = 0;
    int high = count - 1;
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (ShownStart(middle) <= offset)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}
