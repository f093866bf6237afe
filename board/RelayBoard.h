#pragma once

#include "BoardFailure.h"
#include "HidSession.h"
#include "RelayFrame.h"

#include <cstdint>
#include <string>

// One relay board: opening it by IDs, by path or by USB port, one relay
// command at a time, and why the last open or command failed. A board holds
// at most one device open; every open first closes the open one. Several
// boards may be open at once under one THidSession.
class TRelayBoard {
public:
    enum class TSendResult {
        NoBoard,     // nothing was sent: no board is open
        WriteFailed, // the library reported an error for the report
        Sent,        // the report was handed to the board
    };

    explicit TRelayBoard(THidSession& session);
    ~TRelayBoard();
    TRelayBoard(const TRelayBoard&) = delete;
    TRelayBoard& operator=(const TRelayBoard&) = delete;

    // Each closes the open device first; true when a device is open
    // afterwards. A failed open leaves its reason in LastFailure.
    bool OpenByIds(std::uint16_t vendorId, std::uint16_t productId,
                   const std::wstring* serialNumber = nullptr);
    bool OpenByPath(const std::string& path);
    // The first device with these IDs on the USB port path port ("1-1.4").
    bool OpenByPort(const std::string& port, std::uint16_t vendorId, std::uint16_t productId);
    void Close();
    bool IsOpen() const { return HidDevice != nullptr; }
    // The node of the open device, however it was opened; empty when none
    // is open or the library cannot tell.
    const std::string& Path() const { return FPath; }

    // Writes the relay command frame for relayNo and on to the open board:
    // the frame completed with zeros to the board's output-report length,
    // so the board gets the same bytes on every platform (some HID layers
    // fill a short report up to the full length, hidraw sends it as given).
    // When the length is unknown, or shorter than the frame, the frame
    // alone is written. A failed write leaves its reason in LastFailure.
    TSendResult SendRelay(int relayNo, bool on);

    // The number of bytes SendRelay writes to the open board.
    std::size_t ReportLength() const;

    // Why the last failed open or write failed; no failure once an open
    // succeeded since.
    const TBoardFailure& LastFailure() const { return FLastFailure; }

private:
    void Opened();

    THidSession& FSession;
    THidApi& FApi;
    // Handle of the open board; null when none is open.
    THidHandle HidDevice = nullptr;
    // The open board's output-report length as the library reported it on
    // open; 0 when unknown or when no board is open.
    std::size_t FOutputReportLength = 0;
    std::string FPath;
    TBoardFailure FLastFailure;
};
