/*
 * Builds the bytes of a relay command and checks such bytes as a board would. Both directions use
 * the same checksum, but the decoder gets no report ID, so its indexes are one lower than the
 * frame's.
 */
#include "RelayFrame.h"

#include "RelaySequence.h"

#include <cstdio>

TRelayFrame BuildRelayFrame(int relayNo, bool on)
{
    TRelayFrame frame{};
    frame[0] = 0x00;
    frame[1] = kRelayLeadByte;
    frame[2] = static_cast<std::uint8_t>(relayNo & 0xFF);
    frame[3] = on ? 0x01 : 0x00;
    // Relay 3 on gives A0 + 03 + 01 = A4. Relay 259 gives the same frame, since the number is
    // masked and not checked.
    frame[4] = static_cast<std::uint8_t>((frame[1] + frame[2] + frame[3]) & 0xFF);
    return frame;
}

TRelayCommand DecodeRelayCommand(const std::uint8_t* data, std::size_t size)
{
    TRelayCommand command;
    char text[64];
    if (size < kRelayCommandLength) {
        std::snprintf(text, sizeof text, "%zu bytes, a command has %zu", size, kRelayCommandLength);
        command.Rejection = text;
        return command;
    }
    const std::uint8_t lead = data[0];
    const std::uint8_t relay = data[1];
    const std::uint8_t state = data[2];
    const std::uint8_t checksum = data[3];
    const auto expected = static_cast<std::uint8_t>((lead + relay + state) & 0xFF);
    // The first failed test decides the text, so a wrong lead byte hides a wrong checksum.
    if (lead != kRelayLeadByte)
        std::snprintf(text, sizeof text, "lead byte %02X, not %02X", lead, kRelayLeadByte);
    else if (!IsRelayNumber(relay))
        std::snprintf(text, sizeof text, "relay %u, not 1..%d", relay, kRelayCount);
    else if (state > 1)
        std::snprintf(text, sizeof text, "state %02X, not 00 or 01", state);
    else if (checksum != expected)
        std::snprintf(text, sizeof text, "checksum %02X, expected %02X", checksum, expected);
    else {
        command.Valid = true;
        command.Relay = relay;
        command.On = state == 1;
        return command;
    }
    command.Rejection = text;
    return command;
}
