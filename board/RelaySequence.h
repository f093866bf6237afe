#pragma once

#include <cstdint>
#include <vector>

// The rules every relay tool of this project follows: the default board IDs,
// how many relays a board has, and the order in which the group commands and
// the chase switch them. The panel, relayctl and vboard all take them from
// here, so a change reaches every front end at once.

// The IDs a board of this kind reports unless it was given others.
constexpr std::uint16_t kDefaultVendorId = 0x5131;
constexpr std::uint16_t kDefaultProductId = 0x2007;

// Relays are numbered 1 to kRelayCount.
constexpr int kRelayCount = 16;

// One relay switched on or off.
struct TRelaySwitch {
    int Relay;
    bool On;

    bool operator==(const TRelaySwitch& other) const { return Relay == other.Relay && On == other.On; }
};

// Whether relayNo names a relay of the board (1 to kRelayCount).
constexpr bool IsRelayNumber(long relayNo)
{
    return relayNo >= 1 && relayNo <= kRelayCount;
}

// "All on" and "all off": relays 1 to relayCount (a board's relay count,
// kRelayCount unless its kind says fewer), in that order, each switched to on.
std::vector<TRelaySwitch> AllRelays(bool on, int relayCount = kRelayCount);

// One cycle of the chase: relays 1 to relayCount on, then relayCount to 1
// off. A step (the wait) follows every switch.
std::vector<TRelaySwitch> ChaseCycle(int relayCount = kRelayCount);
