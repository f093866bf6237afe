/*
 * Builds the switch lists for the group commands and the chase; sending them is the caller's work.
 */
#include "RelaySequence.h"

std::vector<TRelaySwitch> AllRelays(bool on, int relayCount)
{
    std::vector<TRelaySwitch> switches;
    switches.reserve(static_cast<std::size_t>(relayCount));
    for (int relay = 1; relay <= relayCount; ++relay)
        switches.push_back({relay, on});
    return switches;
}

std::vector<TRelaySwitch> ChaseCycle(int relayCount)
{
    std::vector<TRelaySwitch> cycle = AllRelays(true, relayCount);
    cycle.reserve(2 * static_cast<std::size_t>(relayCount));
    // With 3 relays the cycle is 1, 2, 3 on, then 3, 2, 1 off.
    for (int relay = relayCount; relay >= 1; --relay)
        cycle.push_back({relay, false});
    return cycle;
}
