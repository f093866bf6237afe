#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A command may say when its sender sent it, after its payload word:
// "ON sent=1767475200.123456", the seconds since 1970 (UTC) on the sender's
// clock with up to six decimals. A bridge that has carried out a command
// for a relay sent later does not carry it out (mqtt/CommandOrder.h): a
// broker that hands a QoS-1 command over late, after newer ones (a clustered
// broker when the node it was on dies), cannot have it undo them. relayctl
// --broker sends its commands so to a bridge that lists its boards with
// kSentTimeListKey.

// The member of a board's entry in the bridge's board list that says the
// bridge reads sent times: true.
inline constexpr char kSentTimeListKey[] = "sent_time";

// A sent time: microseconds since 1970 (UTC).
using TSentMicros = std::int64_t;

// A command's payload with its sent time taken off.
struct TSentCommand {
    // The payload without the sent time (as it came when it has none).
    std::string Payload;
    // None: the payload says no sent time.
    std::optional<TSentMicros> Sent;
    // Why the sent time cannot be read; empty when it can or there is none.
    std::string Error;
};

// The payload's last blank-separated word, when it begins with "sent="
// (in any case), is its sent time.
TSentCommand ReadSentTime(std::string_view payload);

// payload with the sent time after it, as ReadSentTime takes it apart.
std::string WithSentTime(std::string_view payload, TSentMicros sent);

// A sent time as it is written: "1767475200.123456".
std::string SentTimeText(TSentMicros sent);
