#pragma once

#include "BoardFailure.h"
#include "BoardKind.h"
#include "HidSession.h"
#include "RelayFrame.h"

#include <cstdint>
#include <optional>
#include <string>

// One relay board: opening it by IDs, by path or by USB port, one relay
// command at a time, and why the last open or command failed. A board holds
// at most one device open; every open first closes the open one. Several
// boards may be open at once under one THidSession.
//
// Which reports a board gets is the board's kind (BoardKind.h). A board made
// with TKindChoice::Designed speaks the 5131:2007 frame to whatever device it
// opens, as the panel is designed to: its frames are the designed ones for
// every board, and it never reads one. relayctl and the bridge make theirs
// with TKindChoice::ByIds, so that the kind follows the IDs of the device
// opened (a device of no known kind gets the 5131:2007 frame, as before).
// The choice is the front end's, made once, and no open changes it behind
// its back.
class TRelayBoard {
public:
    enum class TKindChoice {
        Designed, // the 5131:2007 frame, whatever the device
        ByIds,    // the kind of the open device's IDs
    };

    enum class TSendResult {
        NoBoard,     // nothing was sent: no board is open
        WriteFailed, // the library reported an error for the report
        Sent,        // the report was handed to the board
    };

    explicit TRelayBoard(THidSession& session, TKindChoice choice = TKindChoice::Designed);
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

    // The kind of the open board (the 5131:2007 kind when none is open) and
    // its relay count.
    const TBoardKind& Kind() const { return *FKind; }
    int RelayCount() const { return FRelayCount; }
    // Every relay with one report, for a kind that HasAllCommand; another
    // kind gets one report per relay, 1 to RelayCount, up to the first that
    // fails.
    TSendResult SendAll(bool on);
    // Gives the board a new serial number (5 printable ASCII characters, see
    // SerialProblem), for a kind that SetsSerial; NoBoard for any other.
    TSendResult SetSerial(const std::string& serial);
    // Reads the board's relay states and serial number, for a kind that
    // ReadsState; empty, with the reason in LastFailure, when the library
    // fails, the board answers short or its answer is no reading. A board of
    // such a kind is read on open.
    std::optional<TBoardReading> ReadState();
    // The last reading: the one on open, or of the last ReadState; empty
    // when it failed or the kind cannot tell.
    const std::optional<TBoardReading>& State() const { return FState; }
    // The product string of the open board, as the library reports it.
    const std::wstring& Product() const { return FProduct; }
    // The IDs of the open board, as the library reports them (for a device
    // of no known kind, the IDs its kind could not be told by); 0 when none
    // is open or the library cannot tell.
    std::uint16_t VendorId() const { return FVendorId; }
    std::uint16_t ProductId() const { return FProductId; }

    // Why the last failed open or write failed; no failure once an open
    // succeeded since.
    const TBoardFailure& LastFailure() const { return FLastFailure; }

private:
    void Opened(std::optional<std::pair<std::uint16_t, std::uint16_t>> ids = std::nullopt);
    TSendResult Send(const TBoardReport& report);

    THidSession& FSession;
    THidApi& FApi;
    // Handle of the open board; null when none is open.
    THidHandle HidDevice = nullptr;
    // The open board's output-report length as the library reported it on
    // open; 0 when unknown or when no board is open.
    std::size_t FOutputReportLength = 0;
    std::string FPath;
    TBoardFailure FLastFailure;
    TKindChoice FKindChoice;
    const TBoardKind* FKind = &kFrame5131Kind;
    int FRelayCount = kFrame5131Kind.RelayCount;
    std::wstring FProduct;
    std::uint16_t FVendorId = 0;
    std::uint16_t FProductId = 0;
    std::optional<TBoardReading> FState;
};
