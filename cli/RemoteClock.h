#pragma once

#include "BrokerLink.h"

#include <chrono>
#include <functional>

// The link's clock as relayctl --broker reads it: the steady clock, or the
// one a test hands in.
using TLinkNow = std::function<TLinkClock::time_point()>;

inline TLinkClock::time_point LinkNow(const TLinkNow& now)
{
    return now ? now() : TLinkClock::now();
}

// The deadline of one of relayctl --broker's waits, on the link's clock:
// the connection, the retained topics, a command's echoes, a chase's step.
inline TLinkClock::time_point Deadline(std::chrono::milliseconds timeout, const TLinkNow& now = nullptr)
{
    return LinkNow(now) + timeout;
}
