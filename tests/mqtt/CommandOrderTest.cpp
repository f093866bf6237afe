#include "CommandOrder.h"

#include <gtest/gtest.h>

#include <string>

// The rule that keeps a command the broker hands over late from undoing a
// newer one, on its own: each step is a command for a board's relay with
// its sent time, carried out unless the rule finds it late.

TEST(CommandOrder, ACommandSentBeforeOneCarriedOutForItsRelayIsLate)
{
    const struct {
        const char* Board;
        int Relay;
        TSentMicros Sent;
        const char* Late; // part of the reason; empty: carried out
    } steps[] = {
        {"b1", 3, 2'000'000, ""}, // the first for the relay
        {"b1", 3, 1'999'999,
         "a command sent later (at 2.000000) was carried out; this one was sent at 1.999999"},
        {"b1", 3, 2'000'000, "this command (sent at 2.000000) was carried out already"}, // handed over again
        {"b1", 4, 1'000'000, ""}, // another relay has its own order
        {"b2", 3, 1'000'000, ""}, // and another board's relay
        {"b1", 3, 2'000'001, ""}, // sent later
        {"b1", 3, 2'000'000, "a command sent later (at 2.000001)"},
        {"b2", 3, 500'000, "relay 3: a command sent later (at 1.000000)"},
    };
    TCommandOrder order;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.Board) + " relay " + std::to_string(s.Relay) + " sent "
                     + std::to_string(s.Sent));
        const std::string late = order.Late(s.Board, s.Relay, s.Sent);
        if (*s.Late) {
            EXPECT_NE(late.find(s.Late), std::string::npos) << late;
            EXPECT_EQ(late.rfind("relay " + std::to_string(s.Relay) + ": ", 0), 0u) << late;
        } else {
            EXPECT_EQ(late, "");
            order.Carried(s.Board, s.Relay, s.Sent);
        }
    }
}

TEST(CommandOrder, OnlyWhatWasCarriedOutCounts)
{
    TCommandOrder order;
    // Looked at but not carried out (its write failed): it sets no order.
    EXPECT_EQ(order.Late("b1", 1, 5), "");
    EXPECT_EQ(order.Late("b1", 1, 4), "");
    order.Carried("b1", 1, 4);
    // Carried out in another order than sent (one sent without looking):
    // the latest sent time stays.
    order.Carried("b1", 1, 9);
    order.Carried("b1", 1, 7);
    EXPECT_NE(order.Late("b1", 1, 8), "");
    EXPECT_EQ(order.Late("b1", 1, 10), "");
}
