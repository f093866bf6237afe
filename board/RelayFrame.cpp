#include "RelayFrame.h"

TRelayFrame BuildRelayFrame(int relayNo, bool on)
{
    TRelayFrame frame{};
    frame[0] = 0x00;
    frame[1] = 0xA0;
    frame[2] = static_cast<std::uint8_t>(relayNo & 0xFF);
    frame[3] = on ? 0x01 : 0x00;
    frame[4] = static_cast<std::uint8_t>((frame[1] + frame[2] + frame[3]) & 0xFF);
    return frame;
}
