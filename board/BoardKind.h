#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The kinds of relay board the core drives, told apart by their vendor and
// product IDs, and the reports each one takes and gives.
//
// 5131:2007: up to 16 relays, one output report per relay command (the frame
// of RelayFrame.h, completed with zeros to the board's output-report length).
// It has no command for all relays and tells nothing back.
//
// 16c0:05df ("USBRelay1" ... "USBRelay8"): the relay count is the digit the
// product string ends with. Every command is feature report 0, 8 bytes after
// the report-ID byte:
//
//   relay N on    00 FF N 00 00 00 00 00 00
//   relay N off   00 FD N 00 00 00 00 00 00
//   all on        00 FE 00 00 00 00 00 00 00
//   all off       00 FC 00 00 00 00 00 00 00
//   new serial    00 FA s1 s2 s3 s4 s5 00 00   (5 printable ASCII characters)
//
// Getting feature report 0 reads the board: bytes 1 to 5 of the answer (after
// the report ID) are its serial number, byte 8 its relay states, bit 0 for
// relay 1.

enum class TReportType {
    Output,  // hid_write
    Feature, // hid_send_feature_report
};

enum class TKindId {
    Frame5131,   // 5131:2007
    Feature16c0, // 16c0:05df
};

struct TBoardKind {
    TKindId Id;
    // The kind's name as the tools take and show it: its IDs, "5131:2007".
    const char* Name;
    std::uint16_t VendorId;
    std::uint16_t ProductId;
    // The relay count; 0: the digit at the end of the product string.
    int RelayCount;
    // The most relays a board of the kind has.
    int MaxRelays;
    TReportType CommandReport;
    // One command switches every relay (otherwise one per relay).
    bool HasAllCommand;
    // Getting a feature report reads the relay states and the serial number.
    bool ReadsState;
    // The serial number can be set.
    bool SetsSerial;
};

extern const TBoardKind kFrame5131Kind;
extern const TBoardKind kFeature16c0Kind;

// Every kind, in the order the tools list them.
const std::vector<const TBoardKind*>& BoardKinds();
// The kind with these IDs; null for IDs of no known kind.
const TBoardKind* KindForIds(std::uint16_t vendorId, std::uint16_t productId);
// The kind by its name ("5131:2007", "16c0:05df", upper or lower case hex).
const TBoardKind* KindByName(const std::string& name);

// The relays of a 16c0:05df board: the last character of the product string
// when it is a digit 1 to 8 ("USBRelay4": 4); otherwise 8, the most such a
// board has, so that no relay is out of reach.
int RelayCountFromProduct(const std::wstring& product);
// The relay count of a board of this kind with this product string.
int KindRelayCount(const TBoardKind& kind, const std::wstring& product);

// The length of the 16c0:05df feature reports, report ID included.
constexpr std::size_t kFeatureReportLength = 9;
constexpr std::size_t kSerialLength = 5;

// One report to send: its type and its bytes, report ID first.
struct TBoardReport {
    TReportType Type = TReportType::Output;
    std::vector<std::uint8_t> Bytes;
};

// The report that switches relay relayNo of a board of this kind.
// outputLength is what TRelayBoard writes of the frame of a 5131:2007 board
// (its output-report length, see TRelayBoard::ReportLength); feature
// reports are always kFeatureReportLength long.
TBoardReport SwitchReport(const TBoardKind& kind, int relayNo, bool on, std::size_t outputLength);
// The one report that switches every relay; only for a kind HasAllCommand.
TBoardReport AllReport(const TBoardKind& kind, bool on);
// The report that gives the board a new serial number (SerialProblem empty).
TBoardReport SetSerialReport(const std::string& serial);

// What a 16c0:05df board is told to do by one feature report.
enum class TFeatureCommandKind {
    RelayOn,
    RelayOff,
    AllOn,
    AllOff,
    SetSerial,
};

// A 16c0:05df command as the board reads it. Valid when the board carries it
// out; otherwise Rejection says why it refuses the report ("relay 9, not
// 1..8", "command 01 unknown").
struct TFeatureCommand {
    bool Valid = false;
    TFeatureCommandKind Kind = TFeatureCommandKind::RelayOn;
    // RelayOn, RelayOff: the relay, 1 to the board's relay count.
    int Relay = 0;
    // SetSerial: the new serial number (SerialProblem empty).
    std::string Serial;
    std::string Rejection;
};

// Reads the feature report a board with relayCount relays got: its bytes
// without the report ID (the command byte first), as they reach the board
// (the USB HID driver does not send the ID of report 0). The inverse of
// SwitchReport, AllReport and SetSerialReport of the 16c0:05df kind, whose
// reports are these bytes after their report ID.
TFeatureCommand DecodeFeatureCommand(const std::uint8_t* data, std::size_t size, int relayCount);

// Why text cannot be a board's serial number ("6 characters, a serial number
// has 5"); empty when it can: exactly 5 printable ASCII characters.
std::string SerialProblem(const std::string& text);

// What a board said about itself.
struct TBoardReading {
    std::string Serial;
    // Bit 0: relay 1; bits beyond the relay count are cleared.
    std::uint32_t States = 0;

    // Whether relay relayNo (1 first) is on.
    bool On(int relayNo) const { return ((States >> (relayNo - 1)) & 1u) != 0; }
};

// Reads the answer to a get-feature-report of a board with relayCount relays
// (bytes as the library gave them, report ID first). Empty with the reason in
// problem when the answer is short or no reading ("3 bytes, the report has
// 9", "serial bytes 01 FF ... are not printable ASCII").
std::optional<TBoardReading> DecodeReading(const std::uint8_t* data, std::size_t size, int relayCount,
                                           std::string& problem);

// The bytes as "00 FF 01", for messages.
std::string ReportHex(const std::uint8_t* data, std::size_t size);
