/*
 * Turns milliseconds since 1970 into local wall-clock text with integer arithmetic only, asking
 * QDateTime for nothing but the UTC offset. Format adds the offset, splits the sum into a day and
 * a time within the day, and writes both digit by digit into the caller's buffer. The free
 * functions at the end go through one clock per thread, which forgets its offset when TZ changes.
 * Division rounds down throughout, so times before 1970 fall in the right quarter hour and day.
 */
#include "LogTime.h"

#include <QDateTime>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t kMsecsPerDay = 86400000;
// UTC offsets change on quarter hours of UTC.
constexpr std::int64_t kQuarterMsecs = 900000;

// Rounds towards minus infinity where C++ division rounds towards zero: -1 by 900000 gives -1, not
// 0. The divisor must be positive.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// A time QDateTime cannot represent counts as UTC, with offset 0.
int LookUpOffset(std::int64_t msecs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    return local.isValid() ? local.offsetFromUtc() : 0;
}

struct TCivil {
    std::int64_t Year;
    unsigned Month;
    unsigned Day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01.
TCivil CivilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = FloorDiv(days, 146097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    // January and February end the March-based year, so they belong to the next calendar year.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Fills from the right, padding with zeros: 7 in width 2 gives "07". Digits beyond width are
// dropped, so callers pass values that fit. Writes no terminator and returns the place for the
// next character.
char* Digits(char* out, unsigned value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* Year(char* out, std::int64_t year)
{
    if (year >= 0 && year <= 9999)
        return Digits(out, static_cast<unsigned>(year), 4);
    // Negated as unsigned, since negating the smallest signed value would overflow.
    std::uint64_t magnitude =
        year < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
    if (year < 0)
        *out++ = '-';
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // Padding goes on the high end of the reversed digits, so year -5 comes out as "-0005".
    for (; count < 4; ++count)
        reversed[count] = '0';
    while (count > 0)
        *out++ = reversed[--count];
    return out;
}

} // namespace

int TLogClock::OffsetSeconds(std::int64_t msecs)
{
    const std::int64_t quarter = FloorDiv(msecs, kQuarterMsecs);
    if (FKnown && quarter == FQuarter)
        return FOffset;
    // Kept only when the whole quarter hour has one offset, so a zone that
    // changes inside one (none does today) is still right, if slower.
    // (At the ends of the range the quarter's bounds do not fit: no cache.)
    std::int64_t first = 0;
    std::int64_t last = 0;
    // A miss takes up to three lookups: the time itself, then both ends of its quarter hour. For
    // -1 the quarter is -1 and its ends are -900000 and -1.
    const int offset = LookUpOffset(msecs);
    if (!__builtin_mul_overflow(quarter, kQuarterMsecs, &first)
        && !__builtin_add_overflow(first, kQuarterMsecs - 1, &last) && LookUpOffset(first) == offset
        && LookUpOffset(last) == offset) {
        FQuarter = quarter;
        FOffset = offset;
        FKnown = true;
    } else {
        FKnown = false;
    }
    return offset;
}

std::int64_t TLogClock::LocalMsecs(std::int64_t msecs)
{
    std::int64_t local = 0;
    // Near the ends of the range, where adding the offset would overflow, the time stays in UTC.
    // Format falls back the same way, so both agree on the day.
    if (__builtin_add_overflow(msecs, std::int64_t{OffsetSeconds(msecs)} * 1000, &local))
        return msecs;
    return local;
}

std::int64_t TLogClock::Day(std::int64_t msecs)
{
    return FloorDiv(LocalMsecs(msecs), kMsecsPerDay);
}

std::size_t TLogClock::Format(std::int64_t msecs, TStyle style, char* out)
{
    const int offset = OffsetSeconds(msecs);
    std::int64_t local = 0;
    const bool shifted = !__builtin_add_overflow(msecs, std::int64_t{offset} * 1000, &local);
    if (!shifted)
        local = msecs;
    const std::int64_t day = FloorDiv(local, kMsecsPerDay);
    // The remainder, never day * kMsecsPerDay: that leaves the range at its ends.
    const std::int64_t remainder = local % kMsecsPerDay;
    // For a local time of -1 the day is -1 and the remainder becomes 86399999, which prints as
    // 1969-12-31 23:59:59.999.
    const auto inDay = static_cast<unsigned>(remainder < 0 ? remainder + kMsecsPerDay : remainder);

    char* o = out;
    if (style != TStyle::Time) {
        const TCivil date = CivilFromDays(day);
        o = Year(o, date.Year);
        *o++ = '-';
        o = Digits(o, date.Month, 2);
        *o++ = '-';
        o = Digits(o, date.Day, 2);
        *o++ = style == TStyle::Iso ? 'T' : ' ';
    }
    o = Digits(o, inDay / 3600000, 2);
    *o++ = ':';
    o = Digits(o, inDay / 60000 % 60, 2);
    *o++ = ':';
    o = Digits(o, inDay / 1000 % 60, 2);
    *o++ = '.';
    o = Digits(o, inDay % 1000, 3);
    if (style == TStyle::Iso) {
        // A time that could not be shifted was printed in UTC, so its offset has to read +00:00.
        const int written = shifted ? offset : 0;
        const unsigned magnitude = static_cast<unsigned>(written < 0 ? -written : written);
        *o++ = written < 0 ? '-' : '+';
        o = Digits(o, magnitude / 3600, 2);
        *o++ = ':';
        o = Digits(o, magnitude / 60 % 60, 2);
        // Zones of old had offsets of odd seconds; ISO 8601 writes them as a third part.
        if (magnitude % 60 != 0) {
            *o++ = ':';
            o = Digits(o, magnitude % 60, 2);
        }
    }
    return static_cast<std::size_t>(o - out);
}

namespace {

// The clock and the zone it was filled under belong to the calling thread, so the reference must
// not be passed to another one. TZ is compared at every call, before the cached offset can be
// used.
TLogClock& ThreadClock()
{
    thread_local TLogClock clock;
    thread_local std::string zone;
    const char* now = std::getenv("TZ");
    // An unset TZ gets a value that starts with a null character, which no environment string can
    // hold, so it differs from every TZ that is set.
    const std::string_view current = now ? std::string_view(now) : std::string_view("\0unset", 6);
    if (current != zone) {
        zone.assign(current.data(), current.size());
        clock.Forget();
    }
    return clock;
}

} // namespace

QString FormatLogTime(std::int64_t msecs, bool withDate)
{
    char text[TLogClock::kLongest];
    const std::size_t size =
        ThreadClock().Format(msecs, withDate ? TLogClock::TStyle::DateTime : TLogClock::TStyle::Time, text);
    // Format writes no terminator, so the length it returned has to go along.
    return QString::fromLatin1(text, static_cast<qsizetype>(size));
}

bool IsFirstLineOfDay(const TLineReader& lines, std::size_t index)
{
    if (index == 0)
        return true;
    TLogClock& clock = ThreadClock();
    // Both days come from the same clock, and neighbouring lines mostly share a quarter hour, so
    // the second call is usually answered from the cache.
    return clock.Day(lines.Time(index)) != clock.Day(lines.Time(index - 1));
}

QString LogTimePrefix(const TLineReader& lines, std::size_t index)
{
    QString prefix = FormatLogTime(lines.Time(index), IsFirstLineOfDay(lines, index));
    prefix += u' ';
    return prefix;
}
