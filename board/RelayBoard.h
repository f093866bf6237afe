#pragma once

#include "HidApi.h"
#include "RelayFrame.h"

#include <cstdint>
#include <string>
#include <vector>

// The one relay board a program works with: the HID library's start and stop,
// the device list, opening by IDs or by path, and one relay command at a time.
// At most one board is open; every open first closes the open one.
class TRelayBoard {
public:
    enum class TSendResult {
        NoBoard,     // nothing was sent: no board is open
        WriteFailed, // the library reported an error for the report
        Sent,        // the report was handed to the board
    };

    explicit TRelayBoard(THidApi& api);
    ~TRelayBoard();
    TRelayBoard(const TRelayBoard&) = delete;
    TRelayBoard& operator=(const TRelayBoard&) = delete;

    // Start and stop the HID library. The start's result is not examined:
    // when it fails, enumeration yields nothing and every open fails.
    void StartLibrary();
    void StopLibrary();

    // Every HID device, in the library's order.
    std::vector<THidDeviceInfo> Devices();
    // The paths of every HID device, in the library's order.
    std::vector<std::string> DevicePaths();

    // Both close the open board first; true when a board is open afterwards.
    bool OpenByIds(std::uint16_t vendorId, std::uint16_t productId,
                   const std::wstring* serialNumber = nullptr);
    bool OpenByPath(const std::string& path);
    void Close();
    bool IsOpen() const { return HidDevice != nullptr; }

    // Writes the relay command frame for relayNo and on to the open board:
    // the frame completed with zeros to the board's output-report length,
    // so the board gets the same bytes on every platform (some HID layers
    // fill a short report up to the full length, hidraw sends it as given).
    // When the length is unknown, or shorter than the frame, the frame
    // alone is written.
    TSendResult SendRelay(int relayNo, bool on);

    // The number of bytes SendRelay writes to the open board.
    std::size_t ReportLength() const;

private:
    void Opened();

    THidApi& FApi;
    // Handle of the open board; null when none is open.
    THidHandle HidDevice = nullptr;
    // The open board's output-report length as the library reported it on
    // open; 0 when unknown or when no board is open.
    std::size_t FOutputReportLength = 0;
};
