/*
 * Refuses stale commands by one remembered time per board and relay, which Late only reads and
 * Carried raises.
 */
#include "CommandOrder.h"

std::string TCommandOrder::Late(const std::string& board, int relay, TSentMicros sent) const
{
    const auto found = FNewest.find({board, relay});
    // With 100 carried out, 101 passes, while 100 and 99 each get a reason.
    if (found == FNewest.end() || found->second < sent)
        return {};
    const std::string what = "relay " + std::to_string(relay) + ": ";
    if (found->second == sent)
        return what + "this command (sent at " + SentTimeText(sent) + ") was carried out already";
    return what + "a command sent later (at " + SentTimeText(found->second)
           + ") was carried out; this one was sent at " + SentTimeText(sent);
}

void TCommandOrder::Carried(const std::string& board, int relay, TSentMicros sent)
{
    // try_emplace keeps an existing entry, so an older sent time cannot lower it.
    TSentMicros& newest = FNewest.try_emplace({board, relay}, sent).first->second;
    if (newest < sent)
        newest = sent;
}
