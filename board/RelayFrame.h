#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

using TRelayFrame = std::array<std::uint8_t, kRelayFrameBufferSize>;

// Only the low 8 bits of relayNo go into the frame.
TRelayFrame BuildRelayFrame(int relayNo, bool on);
