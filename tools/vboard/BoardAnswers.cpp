/*
 * Turns the report bytes a link hands over into relay states and back into report bytes, printing
 * a line for each step. OutputReport and FeatureReport count the frame, take off a report-ID byte,
 * note an odd length and pass the rest to Carry or CarryFeature, which decode it and change
 * FStates. AfterFrame then compares the frame count with the limits in the options and tells the
 * caller what is due. FeatureAnswer and InputAnswer pack the same FStates into a report, so a
 * request sees what earlier frames switched.
 */
#include "BoardAnswers.h"

#include "RelayFrame.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// Usage page 0xFF00 (vendor), one application collection of an 8-byte output
// report and an 8-byte input report, both plain bytes 0..255.
const std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (0x01)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (0x01)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0xC0,             // End Collection
};

// The 16c0:05df board's: one 8-byte feature report, no report IDs.
const std::uint8_t kFeatureReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x00,       //   Usage (0x00)
    0xB1, 0x02,       //   Feature (Data, Variable, Absolute)
    0xC0,             // End Collection
};

static_assert(kFeatureReportLength - 1 == kBoardReportLength, "a feature report is 8 bytes after its ID");

// " (a; b)" for the notes, empty for none.
std::string NoteText(const std::vector<std::string>& notes)
{
    std::string text;
    // The first note finds text still empty and opens the bracket; later ones are joined with ";
    // ".
    for (const std::string& note : notes)
        text += (text.empty() ? " (" : "; ") + note;
    return text.empty() ? text : text + ")";
}

} // namespace

void Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // The line end is added here, so formats passed in carry none.
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Fail(const char* format, const char* detail)
{
    std::fprintf(stderr, "vboard: ");
    // format gets detail as its one argument, so it may hold a single %s and no other conversion.
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\n");
    // std::exit does not unwind the stack: destructors of local objects in the callers do not run.
    std::exit(2);
}

std::string HexBytes(const std::uint8_t* data, std::size_t size)
{
    const std::string text = ReportHex(data, size);
    return text.empty() ? "(no bytes)" : text;
}

// Points at a static table, which the caller must not free; size is set on both paths.
const std::uint8_t* ReportDescriptor(const TBoardOptions& options, std::size_t& size)
{
    if (options.Feature()) {
        size = sizeof kFeatureReportDescriptor;
        return kFeatureReportDescriptor;
    }
    size = sizeof kReportDescriptor;
    return kReportDescriptor;
}

// The options are held by reference and must outlive this object. The serial number is a copy,
// because a set-serial command changes it while the options keep the one first given.
TBoardAnswers::TBoardAnswers(const TBoardOptions& options)
    : FOptions(options)
    , FShowStates(isatty(STDOUT_FILENO) == 1)
    , FSerial(options.Serial)
{
}

TAfterFrame TBoardAnswers::OutputReport(const std::uint8_t* data, std::size_t size, bool idInFront,
                                        const char* via)
{
    // Counted before decoding, so a rejected frame also counts towards the limits in AfterFrame.
    ++FFrames;
    std::vector<std::string> notes;
    // Only a 00 is taken for a report ID. Nine bytes starting with 00 become a full report of 8;
    // nine starting with another value stay whole and are noted as "9 of 8 bytes".
    if (idInFront && size > 0 && data[0] == 0x00) {
        notes.push_back("report ID 00 dropped");
        ++data;
        --size;
    }
    const std::string ofLength =
        std::to_string(size) + " of " + std::to_string(kBoardReportLength) + " bytes";
    // A wrong length is only noted here; whether the bytes still make a command is left to the
    // decoder.
    if (size < kBoardReportLength)
        notes.push_back("short report: " + ofLength);
    else if (size > kBoardReportLength)
        notes.push_back("long report: " + ofLength);

    const std::string verdict = Carry(data, size);
    Print("frame %ld%s: %s%s: %s", FFrames, via, HexBytes(data, size).c_str(), NoteText(notes).c_str(),
          verdict.c_str());
    return AfterFrame();
}

TAfterFrame TBoardAnswers::FeatureReport(const std::uint8_t* data, std::size_t size, bool idInFront,
                                         const char* via)
{
    ++FFrames;
    std::vector<std::string> notes;
    // Unlike in OutputReport, the first byte goes whatever its value, and the note shows which it
    // was.
    if (idInFront && size > 0) {
        notes.push_back("report ID " + HexBytes(data, 1) + " dropped");
        ++data;
        --size;
    }
    if (size != kBoardReportLength)
        notes.push_back(std::string(size < kBoardReportLength ? "short" : "long") + " report: "
                        + std::to_string(size) + " of " + std::to_string(kBoardReportLength) + " bytes");
    const std::string verdict = CarryFeature(data, size);
    Print("frame %ld%s: %s%s: %s", FFrames, via, HexBytes(data, size).c_str(), NoteText(notes).c_str(),
          verdict.c_str());
    return AfterFrame();
}

TBoardReportBytes TBoardAnswers::FeatureAnswer()
{
    TBoardReportBytes report{};
    // A serial number shorter than kSerialLength leaves zeros behind it, and a longer one is cut,
    // so it cannot run into the state byte.
    std::memcpy(report.data(), FSerial.data(), std::min(FSerial.size(), kSerialLength));
    // Relays 1 and 3 on give 0x01 | 0x04 = 0x05.
    for (int i = 0; i < FOptions.Relays; ++i) {
        if (FStates[static_cast<std::size_t>(i)])
            report[7] = static_cast<std::uint8_t>(report[7] | (1u << i));
    }
    Print("event: feature report requested: %s", HexBytes(report.data(), report.size()).c_str());
    return report;
}

TBoardReportBytes TBoardAnswers::InputAnswer()
{
    TBoardReportBytes report{};
    // Relay 10 is index 9: byte 9 / 8 = 1, bit 9 % 8 = 1, so it adds 0x02 to the second byte.
    for (std::size_t i = 0; i < FStates.size(); ++i) {
        if (FStates[i])
            report[i / 8] = static_cast<std::uint8_t>(report[i / 8] | (1u << (i % 8)));
    }
    Print("event: input report requested: %s", HexBytes(report.data(), report.size()).c_str());
    return report;
}

void TBoardAnswers::PrintCreated(const std::string& where) const
{
    Print("event: created %04x:%04x \"%s\" serial \"%s\"%s%s", FOptions.VendorId, FOptions.ProductId,
          FOptions.Name.c_str(), FSerial.c_str(), FOptions.Feature() ? " (16c0:05df, feature reports)" : "",
          where.c_str());
}

// Carries out a 16c0:05df command: what it did, or why not.
std::string TBoardAnswers::CarryFeature(const std::uint8_t* data, std::size_t size)
{
    // The relay count goes to the decoder because nothing below checks the range: a valid
    // command's Relay, counted from 1, is used directly as an index.
    const TFeatureCommand command = DecodeFeatureCommand(data, size, FOptions.Relays);
    if (!command.Valid)
        return "rejected: " + command.Rejection;
    switch (command.Kind) {
    case TFeatureCommandKind::RelayOn:
    case TFeatureCommandKind::RelayOff: {
        const bool on = command.Kind == TFeatureCommandKind::RelayOn;
        FStates[static_cast<std::size_t>(command.Relay) - 1] = on;
        return "relay " + std::to_string(command.Relay) + (on ? " on" : " off");
    }
    case TFeatureCommandKind::AllOn:
    case TFeatureCommandKind::AllOff: {
        const bool on = command.Kind == TFeatureCommandKind::AllOn;
        // Entries past the board's relay count are left as they are.
        for (int i = 0; i < FOptions.Relays; ++i)
            FStates[static_cast<std::size_t>(i)] = on;
        return on ? "all on" : "all off";
    }
    case TFeatureCommandKind::SetSerial:
        // The next FeatureAnswer carries the new number, and PowerCycle does not undo it.
        FSerial = command.Serial;
        return "serial " + command.Serial;
    }
    // Each case above returns, so this is reached only by a Kind outside the enumerators listed.
    return {};
}

// Reads the command as a board does and switches the relay: what it did,
// or why not.
std::string TBoardAnswers::Carry(const std::uint8_t* data, std::size_t size)
{
    const TRelayCommand command = DecodeRelayCommand(data, size);
    if (!command.Valid)
        return "rejected: " + command.Rejection;
    // Relay counts from 1 and the states from 0; a rejected command has returned before this and
    // changes nothing.
    FStates[static_cast<std::size_t>(command.Relay) - 1] = command.On;
    return "relay " + std::to_string(command.Relay) + (command.On ? " on" : " off");
}

// What follows every frame: the states on a terminal, and the unplug,
// replug or exit asked for after so many frames.
TAfterFrame TBoardAnswers::AfterFrame()
{
    // Runs after the command was carried out, so the line shows the new states.
    if (FShowStates)
        PrintStates();
    TAfterFrame after;
    after.Frames = FFrames;
    // Unplug and replug match one exact frame: with ReplugAfter 3 the third frame asks for it and
    // the fourth does not, as the count goes on across a replug. Exit stays set from its frame
    // onwards. A limit of 0 or -1 never fires.
    after.Unplug = FOptions.UnplugAfter > 0 && FFrames == FOptions.UnplugAfter;
    after.Replug = FOptions.ReplugAfter > 0 && FFrames == FOptions.ReplugAfter;
    after.Exit = FOptions.ExitAfter > 0 && FFrames >= FOptions.ExitAfter;
    return after;
}

void TBoardAnswers::PrintStates()
{
    const std::size_t count = FOptions.Feature() ? static_cast<std::size_t>(FOptions.Relays) : FStates.size();
    std::string line = "  relays 1-" + std::to_string(std::min<std::size_t>(count, 8)) + " [";
    // With 16 relays, 1 and 9 on, this gives "relays 1-8 [X . . . . . . .]  9-16 [X . . . . . .
    // .]". Index 8 closes the first group and opens the second; the first mark in a group gets no
    // space before it.
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 8)
            line += "]  9-" + std::to_string(count) + " [";
        else if (i % 8 != 0)
            line += ' ';
        line += FStates[i] ? 'X' : '.';
    }
    Print("%s]", line.c_str());
}
