#include "ReconnectSchedule.h"

#include <algorithm>

TReconnectSchedule::TReconnectSchedule(std::size_t brokers, TClock::time_point now)
    : FBrokers(std::max<std::size_t>(brokers, 1))
    , FNextAttempt(now)
{
}

std::chrono::seconds TReconnectSchedule::AttemptStarted(TClock::time_point now)
{
    if (FFailedInRound == 0)
        FRoundStart = now;
    if (FBrokers <= 1)
        return kConnectTimeout;
    std::chrono::seconds timeout = kShortConnectTimeout;
    for (std::size_t round = kShortConnectRounds; round <= FFailedRounds && timeout < kConnectTimeout;
         ++round)
        timeout = std::min(timeout * 2, std::chrono::seconds(kConnectTimeout));
    return timeout;
}

void TReconnectSchedule::Connected(TClock::time_point now)
{
    FUpSince = now;
    FFailedInRound = 0;
    FBackoff = kFirstBackoff;
    FFailedRounds = 0;
}

std::chrono::seconds TReconnectSchedule::Lost(bool wasConnected, TClock::time_point now)
{
    std::chrono::seconds wait = kFirstBackoff;
    if (wasConnected) {
        if (now - FUpSince >= kShortLived) {
            FShortLivedBackoff = kFirstBackoff;
            FShortLivedOn.reset();
        } else if (FShortLivedOn != FBroker) {
            // The first on this broker: a node that died soon after the
            // bridge came to it (a cluster restarted node by node) is no
            // reason to wait longer for the next.
            FShortLivedBackoff = kFirstBackoff * 2;
            FShortLivedOn = FBroker;
        } else {
            wait = FShortLivedBackoff;
            FShortLivedBackoff = std::min(FShortLivedBackoff * 2, std::chrono::seconds(kLastBackoff));
        }
        FBroker = 0;
        FFailedInRound = 0;
        FBackoff = kFirstBackoff;
        FNextAttempt = now + wait;
        return wait;
    }
    FBroker = (FBroker + 1) % FBrokers;
    if (++FFailedInRound < FBrokers) {
        FNextAttempt = now;
        return wait;
    }
    // Rounds start FBackoff apart: a round whose attempts waited that long
    // for an answer is followed by the next at once.
    FFailedInRound = 0;
    ++FFailedRounds;
    FNextAttempt = std::max(now, FRoundStart + FBackoff);
    FBackoff = std::min(FBackoff * 2, std::chrono::seconds(kLastBackoff));
    return wait;
}

void TReconnectSchedule::Restart(TClock::time_point now)
{
    FBroker = 0;
    FFailedInRound = 0;
    FBackoff = kFirstBackoff;
    FFailedRounds = 0;
    FNextAttempt = now;
}
