/*
 * Takes a sender's time off the end of a command payload and puts one on. ReadSentTime cuts the
 * last word and parses it with Digits into whole microseconds, without floating point, so no
 * decimal is rounded. WithSentTime and SentTimeText write the form that ReadSentTime reads.
 */
#include "SentTime.h"

#include "AsciiCase.h"

namespace {

constexpr char kSentKey[] = "sent=";
// Less one for the terminating zero, which sizeof counts.
constexpr std::size_t kSentKeySize = sizeof kSentKey - 1;
// Whole seconds of up to 12 digits (past the year 30000) fit in 64 bits as
// microseconds.
constexpr std::size_t kMaxSecondDigits = 12;
constexpr std::size_t kMaxDecimals = 6;
constexpr TSentMicros kMicrosPerSecond = 1'000'000;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits only, at least one and at most most.
std::optional<TSentMicros> Digits(std::string_view text, std::size_t most)
{
    // The length limit is checked before the loop, so value cannot overflow with the limits used
    // here.
    if (text.empty() || text.size() > most)
        return std::nullopt;
    TSentMicros value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

TSentCommand ReadSentTime(std::string_view payload)
{
    // Blanks at the end are skipped first, so a trailing newline does not hide the last word.
    std::size_t end = payload.size();
    while (end > 0 && IsBlank(payload[end - 1]))
        --end;
    std::size_t start = end;
    while (start > 0 && !IsBlank(payload[start - 1]))
        --start;
    const std::string_view last = payload.substr(start, end - start);
    if (AsciiLower(last.substr(0, kSentKeySize)) != kSentKey)
        return {std::string(payload), std::nullopt, {}};

    // The blank before the word stays: "ON sent=5" leaves "ON ". An unreadable time is cut off
    // too, with Error set and Sent empty.
    TSentCommand command{std::string(payload.substr(0, start)), std::nullopt, {}};
    const std::string_view value = last.substr(kSentKeySize);
    const std::size_t point = value.find('.');
    // Without a point, substr takes the whole value and the fraction stays 0. "5." and ".5" both
    // fail, as Digits wants at least one digit on each side.
    const std::optional<TSentMicros> seconds = Digits(value.substr(0, point), kMaxSecondDigits);
    std::optional<TSentMicros> fraction = 0;
    std::size_t decimals = 0;
    if (point != std::string_view::npos) {
        decimals = value.size() - point - 1;
        fraction = Digits(value.substr(point + 1), kMaxDecimals);
    }
    if (!seconds || !fraction) {
        command.Error =
            "the sent time is seconds since 1970 with up to six decimals, as in sent=1767225600.25";
        return command;
    }
    // Scales the decimals to microseconds: for "5.25" decimals is 2, so 25 is multiplied by 10
    // four times to 250000, and Sent becomes 5250000.
    for (std::size_t i = decimals; i < kMaxDecimals; ++i)
        *fraction *= 10;
    command.Sent = *seconds * kMicrosPerSecond + *fraction;
    return command;
}

std::string WithSentTime(std::string_view payload, TSentMicros sent)
{
    return std::string(payload) + ' ' + kSentKey + SentTimeText(sent);
}

std::string SentTimeText(TSentMicros sent)
{
    std::string fraction = std::to_string(sent % kMicrosPerSecond);
    // The zeros keep the decimals in place: 5000042 has the remainder 42, padded to "000042",
    // which gives "5.000042".
    fraction.insert(0, kMaxDecimals - fraction.size(), '0');
    return std::to_string(sent / kMicrosPerSecond) + '.' + fraction;
}
