// How a virtual board answers, whichever way its reports reach it (uhid or
// a USB gadget): the board's options, its report descriptor, what it makes
// of an output or feature report, what it answers to a request for a
// report, the lines vboard prints for all of it, and what the frame counts
// of --exit-after, --unplug-after and --replug-after ask for.
#pragma once

#include "BoardKind.h"
#include "RelaySequence.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// What the command line asks of the board.
struct TBoardOptions {
    const TBoardKind* Kind = &kFrame5131Kind;
    std::uint16_t VendorId = kDefaultVendorId;
    std::uint16_t ProductId = kDefaultProductId;
    std::string Name = "vboard virtual relay board";
    std::string Serial;
    int Relays = 8; // 16c0:05df: the relay count
    bool IdsGiven = false;
    bool NameGiven = false;
    long ExitAfter = -1;    // frames; -1: never
    long UnplugAfter = -1;  // frames; -1: never
    long ReplugAfter = -1;  // frames; -1: never
    long ReplugDelay = 300; // milliseconds the board stays away
    // 16c0:05df: requests taken as the board's firmware takes them behind
    // the USB HID driver (--as-firmware).
    bool AsFirmware = false;
    // A USB device on a gadget controller instead of a uhid device (--usb),
    // on this controller (--udc; empty: the first free one).
    bool Usb = false;
    std::string Udc;

    bool Feature() const { return Kind->Id == TKindId::Feature16c0; }
};

// Everything vboard prints goes through here: one line, flushed at once,
// so a reader on a pipe sees each line as soon as it happens.
__attribute__((format(printf, 1, 2))) void Print(const char* format, ...);
// Ends vboard with exit code 2 and "vboard: " format (with detail) on stderr.
[[noreturn]] void Fail(const char* format, const char* detail);
// The bytes as the core's messages show them, "(no bytes)" for none.
std::string HexBytes(const std::uint8_t* data, std::size_t size);

// The length of every report of either kind, without a report ID.
constexpr std::size_t kBoardReportLength = 8;
using TBoardReportBytes = std::array<std::uint8_t, kBoardReportLength>;

// The board's report descriptor (5131:2007: an 8-byte output and an 8-byte
// input report; 16c0:05df: one 8-byte feature report; no report IDs).
const std::uint8_t* ReportDescriptor(const TBoardOptions& options, std::size_t& size);

// What the board does once a frame has been carried out, after the counts
// the command line gave.
struct TAfterFrame {
    bool Unplug = false; // --unplug-after: away until vboard ends
    bool Replug = false; // --replug-after: away for --replug-delay
    bool Exit = false;   // --exit-after
    long Frames = 0;     // the frames so far
};

// How a virtual board is plugged into the machine: through uhid, or as a
// USB device on a gadget controller. The main loop waits on PollFd and
// hands what comes to HandleEvents.
class TBoardLink {
public:
    virtual ~TBoardLink() = default;
    // Plugs the board in, the first time or again; prints "event: created".
    virtual void Plug() = 0;
    // Pulls its plug; prints "event: destroyed (why)". Nothing when it is out.
    virtual void Unplug(const std::string& why) = 0;
    virtual bool Plugged() const = 0;
    // The descriptor the link's events come on; -1 while there are none to wait for.
    virtual int PollFd() const = 0;
    // Reads and handles the events that are ready, each frame through the
    // board's answers; after holds what the last frame asks for. False
    // when reading failed.
    virtual bool HandleEvents(TAfterFrame& after) = 0;
};

class TBoardAnswers {
public:
    explicit TBoardAnswers(const TBoardOptions& options);

    // An output report of a 5131:2007 board. idInFront: the bytes start
    // with the report-ID byte the USB HID driver would not have sent when
    // it is 0 (uhid hands it over), which is dropped and noted; without it
    // the bytes are as they came on the wire. via is printed after the
    // frame's number (" (set_report)").
    TAfterFrame OutputReport(const std::uint8_t* data, std::size_t size, bool idInFront, const char* via);
    // A feature report (a command) of a 16c0:05df board; idInFront: the
    // report number comes first (uhid), dropped and noted.
    TAfterFrame FeatureReport(const std::uint8_t* data, std::size_t size, bool idInFront, const char* via);
    // The 16c0:05df board's one report: the serial number in bytes 0-4,
    // the relay states in byte 7, bit 0 relay 1; printed as requested.
    TBoardReportBytes FeatureAnswer();
    // The 5131:2007 board's input report: relays 1-8 in byte 0, 9-16 in
    // byte 1, bit 0 the lowest relay of each; printed as requested.
    TBoardReportBytes InputAnswer();

    // "event: created" with the board's IDs, name and serial number (and
    // kind, for a 16c0:05df board), then where: what a link prints once it
    // has plugged the board in.
    void PrintCreated(const std::string& where) const;

    // Every relay off, as the board is when it is plugged in again.
    void PowerCycle() { FStates.fill(false); }

private:
    std::string CarryFeature(const std::uint8_t* data, std::size_t size);
    std::string Carry(const std::uint8_t* data, std::size_t size);
    TAfterFrame AfterFrame();
    void PrintStates();

    const TBoardOptions& FOptions;
    const bool FShowStates;
    std::string FSerial;
    long FFrames = 0;
    std::array<bool, kRelayCount> FStates{};
};
