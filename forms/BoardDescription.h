#pragma once

#include "WindowText.h"

#include <QString>

#include <cstdint>
#include <string>

struct THidDeviceInfo;

// Which board is which, as the panel tells it: the kind (by its IDs), the
// serial number, the USB port and the relay count, one line each. The path
// box's tooltip describes the open board, and each entry of its list the
// device behind its path, so that boards of one kind can be told apart
// before one is opened.
struct TBoardFacts {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    // The product string, which gives a 16c0:05df board's relay count.
    std::wstring Product;
    // The serial number (for a board that reads its state, the one it
    // reports); empty when it has none.
    std::string Serial;
    // The USB port path ("1-1.4"); empty when the device has no USB parent
    // or where it sits is not known.
    std::string Port;
};

// The facts the library lists of a device, at port.
TBoardFacts FactsOf(const THidDeviceInfo& info, const std::string& port);

// The description in the current language (text looks each line's text up
// under its key), as plain text of four lines.
QString DescribeBoard(const TBoardFacts& facts, const TTextLookup& text);
