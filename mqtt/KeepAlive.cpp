#include "KeepAlive.h"

#include <algorithm>

TKeepAlive::TKeepAlive(std::chrono::seconds interval, TClock::time_point now)
    : FInterval(interval)
    , FLastOut(now)
    , FLastIn(now)
{
}

TKeepAlive::TClock::time_point TKeepAlive::Due() const
{
    // libmosquitto keeps the times in whole seconds: a packet at 12.9 s
    // makes a ping due at 12 s + the interval.
    const TClock::time_point last = std::min(FLastOut, FLastIn);
    return std::chrono::floor<std::chrono::seconds>(last) + FInterval;
}

void TKeepAlive::Served(TClock::time_point now)
{
    if (now >= Due()) {
        FLastOut = now;
        FLastIn = now;
    }
}

TKeepAlive::TClock::duration TKeepAlive::Slack() const
{
    return std::chrono::duration_cast<TClock::duration>(FInterval) / 4;
}

TKeepAlive::TClock::time_point TKeepAlive::Latest() const
{
    const TClock::time_point due = Due();
    // The first whole multiple of the interval at or after due.
    const TClock::duration sinceEpoch = due.time_since_epoch();
    const auto interval = std::chrono::duration_cast<TClock::duration>(FInterval);
    const TClock::duration past = sinceEpoch % interval;
    const TClock::time_point step = past == TClock::duration::zero() ? due : due + (interval - past);
    return step - due <= Slack() ? step : due + Slack();
}
