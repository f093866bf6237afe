/*
 * Builds the ordered switch lists for the group commands and the chase, whose turning point
 * switches relay 16 on and then straight off.
 */
#include "RelaySequence.h"

std::vector<TRelaySwitch> AllRelays(bool on)
{
    std::vector<TRelaySwitch> switches;
    switches.reserve(kRelayCount);
    for (int relay = 1; relay <= kRelayCount; ++relay)
        switches.push_back({relay, on});
    return switches;
}

std::vector<TRelaySwitch> ChaseCycle()
{
    std::vector<TRelaySwitch> cycle = AllRelays(true);
    cycle.reserve(2 * kRelayCount);
    for (int relay = kRelayCount; relay >= 1; --relay)
        cycle.push_back({relay, false});
    return cycle;
}
