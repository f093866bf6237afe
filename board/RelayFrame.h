#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One relay command, as one HID output report.
//
//   byte  0      1      2            3             4
//       +------+------+------------+-------------+----------------------+
//       | 0x00 | 0xA0 | relay & FF | 0x01 / 0x00 | (b1 + b2 + b3) & FF  |
//       +------+------+------------+-------------+----------------------+
//        report  lead   relay 1..16   on / off      checksum
//        ID (the board uses no numbered reports)
//
// The frame is assembled at the start of a zero-filled buffer of
// kRelayFrameBufferSize bytes; the report written to the board is its first
// kRelayFrameLength bytes, or as many more as the board's output reports are
// long (TRelayBoard::SendRelay), and every byte after byte 4 is zero.

constexpr std::size_t kRelayFrameBufferSize = 256;
constexpr std::size_t kRelayFrameLength = 5;
// The board's own bytes of a frame: lead, relay, state, checksum (bytes 1
// to 4 above, without the report ID).
constexpr std::size_t kRelayCommandLength = kRelayFrameLength - 1;
constexpr std::uint8_t kRelayLeadByte = 0xA0;

using TRelayFrame = std::array<std::uint8_t, kRelayFrameBufferSize>;

// Only the low 8 bits of relayNo go into the frame.
TRelayFrame BuildRelayFrame(int relayNo, bool on);

// A command as a board reads it: the bytes it got without the report ID
// (lead byte first). Valid when the bytes are a command the board carries
// out; otherwise Rejection says why it refuses them, e.g. "checksum A2,
// expected A3". Bytes after the fourth are not looked at.
struct TRelayCommand {
    bool Valid = false;
    int Relay = 0;
    bool On = false;
    std::string Rejection;
};

TRelayCommand DecodeRelayCommand(const std::uint8_t* data, std::size_t size);
