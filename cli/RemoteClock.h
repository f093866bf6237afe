#pragma once

#include "BrokerLink.h"

#include <chrono>

// The deadline of one of relayctl --broker's waits, on the link's clock:
// the connection, the retained topics, a command's echoes, a chase's step.
inline TLinkClock::time_point Deadline(std::chrono::milliseconds timeout)
{
    return TLinkClock::now() + timeout;
}
