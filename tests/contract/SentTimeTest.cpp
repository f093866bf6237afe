#include "SentTime.h"

#include <gtest/gtest.h>

#include <string>

// The sent time a command may carry after its payload word, as relayctl
// writes it and the bridge reads it.

TEST(SentTime, IsTheLastWordWhenItBeginsWithSent)
{
    const struct {
        const char* Payload;
        const char* Rest;
        std::optional<TSentMicros> Sent;
        bool Refused;
    } cases[] = {
        {"ON", "ON", std::nullopt, false},
        {"", "", std::nullopt, false},
        {"ON sent=1767225600.123456", "ON ", 1767225600123456, false},
        {"OFF sent=1767225600", "OFF ", 1767225600000000, false},
        {"500 sent=1767225600.25", "500 ", 1767225600250000, false},
        // In any case, as the words are; blanks and line ends around it.
        {"on\tSENT=1.5\r\n", "on\t", 1500000, false},
        {"  TOGGLE  Sent=0.000001  ", "  TOGGLE  ", 1, false},
        // Only as the last word: anything else is the payload as it came.
        {"sent=1 ON", "sent=1 ON", std::nullopt, false},
        {"ON sent", "ON sent", std::nullopt, false},
        {"ONsent=1", "ONsent=1", std::nullopt, false},
        // Written wrong: refused, not taken as no sent time.
        {"ON sent=", "ON ", std::nullopt, true},
        {"ON sent=1.", "ON ", std::nullopt, true},
        {"ON sent=.5", "ON ", std::nullopt, true},
        {"ON sent=1.1234567", "ON ", std::nullopt, true},
        {"ON sent=-1", "ON ", std::nullopt, true},
        {"ON sent=1e9", "ON ", std::nullopt, true},
        {"ON sent=1234567890123", "ON ", std::nullopt, true},
        {"ON sent=1.5.5", "ON ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Payload);
        const TSentCommand command = ReadSentTime(c.Payload);
        EXPECT_EQ(command.Payload, c.Rest);
        EXPECT_EQ(command.Sent, c.Sent);
        EXPECT_EQ(command.Error.empty(), !c.Refused) << command.Error;
    }
}

TEST(SentTime, IsWrittenAsItIsRead)
{
    EXPECT_EQ(SentTimeText(1767225600000001), "1767225600.000001");
    EXPECT_EQ(SentTimeText(0), "0.000000");
    EXPECT_EQ(WithSentTime("ON", 1767225600123456), "ON sent=1767225600.123456");
    for (const TSentMicros sent : {TSentMicros{0}, TSentMicros{999999}, TSentMicros{1767225600123456}}) {
        const TSentCommand command = ReadSentTime(WithSentTime("500", sent));
        EXPECT_EQ(command.Payload, "500 ");
        EXPECT_EQ(command.Sent, sent);
    }
}
