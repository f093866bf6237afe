/*
 * Holds the table of board kinds and translates between relay commands and report bytes, in both
 * directions. The lookups return pointers into that table, and the kind found then decides which
 * report format SwitchReport builds and where the relay count comes from. The feature format is
 * built in one helper shared by the switch, all-relay and serial reports; DecodeFeatureCommand
 * reads the same bytes back without their report ID, and DecodeReading interprets a board's
 * answer. Bad input comes back as a message text or an empty result, not as an exception thrown
 * here.
 */
#include "BoardKind.h"

#include "RelayFrame.h"
#include "RelaySequence.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint8_t kRelayOnCommand = 0xFF;
constexpr std::uint8_t kRelayOffCommand = 0xFD;
constexpr std::uint8_t kAllOnCommand = 0xFE;
constexpr std::uint8_t kAllOffCommand = 0xFC;
constexpr std::uint8_t kSetSerialCommand = 0xFA;
// Where the relay states stand in the answer, report ID at 0.
constexpr std::size_t kStatesByte = 8;
constexpr int kFeatureMaxRelays = 8;

bool IsPrintableAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

TBoardReport FeatureReport(std::uint8_t command, std::uint8_t argument)
{
    // Starts as nine zero bytes, so byte 0 is already report ID 0 and the bytes a command doesn't
    // use stay zero.
    TBoardReport report{TReportType::Feature, std::vector<std::uint8_t>(kFeatureReportLength, 0)};
    report.Bytes[1] = command;
    report.Bytes[2] = argument;
    return report;
}

} // namespace

// The initialiser is positional: the three trailing flags are HasAllCommand, ReadsState and
// SetsSerial, so a field inserted in the struct shifts what they mean. The nonzero relay count
// means the product string is not consulted.
const TBoardKind kFrame5131Kind{TKindId::Frame5131,
                                "5131:2007",
                                kDefaultVendorId,
                                kDefaultProductId,
                                kRelayCount,
                                kRelayCount,
                                TReportType::Output,
                                false,
                                false,
                                false};

// The relay count of 0 is a marker that makes KindRelayCount go to the product string; it is not a
// usable count.
const TBoardKind kFeature16c0Kind{TKindId::Feature16c0, "16c0:05df",          0x16C0, 0x05DF, 0,
                                  kFeatureMaxRelays,    TReportType::Feature, true,   true,   true};

const std::vector<const TBoardKind*>& BoardKinds()
{
    // The entries point at namespace-scope constants, so a kind pointer stays valid for the rest
    // of the program and kinds can be compared by address.
    static const std::vector<const TBoardKind*> kinds = {&kFrame5131Kind, &kFeature16c0Kind};
    return kinds;
}

const TBoardKind* KindForIds(std::uint16_t vendorId, std::uint16_t productId)
{
    for (const TBoardKind* kind : BoardKinds()) {
        if (kind->VendorId == vendorId && kind->ProductId == productId)
            return kind;
    }
    return nullptr;
}

const TBoardKind* KindByName(const std::string& name)
{
    std::string lower = name;
    // Lowers ASCII letters without using the locale, so "16C0:05DF" matches the lower-case name in
    // the table. A new kind needs a lower-case name too, or it can't be found here.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const TBoardKind* kind : BoardKinds()) {
        if (lower == kind->Name)
            return kind;
    }
    return nullptr;
}

int RelayCountFromProduct(const std::wstring& product)
{
    // The empty check must come first, since back() on an empty string is undefined. A final 0, 9
    // or letter falls through to 8.
    if (!product.empty() && product.back() >= L'1' && product.back() <= L'8')
        return static_cast<int>(product.back() - L'0');
    return kFeatureMaxRelays;
}

int KindRelayCount(const TBoardKind& kind, const std::wstring& product)
{
    return kind.RelayCount != 0 ? kind.RelayCount : RelayCountFromProduct(product);
}

TBoardReport SwitchReport(const TBoardKind& kind, int relayNo, bool on, std::size_t outputLength)
{
    if (kind.CommandReport == TReportType::Feature)
        return FeatureReport(on ? kRelayOnCommand : kRelayOffCommand,
                             static_cast<std::uint8_t>(relayNo & 0xFF));
    const TRelayFrame frame = BuildRelayFrame(relayNo, on);
    // An output length of zero or one shorter than the frame still sends the whole frame, and a
    // longer one is cut to the buffer, which keeps the iterator range below inside it.
    const std::size_t length = std::clamp(outputLength, kRelayFrameLength, kRelayFrameBufferSize);
    return {TReportType::Output,
            std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<long>(length))};
}

TBoardReport AllReport(const TBoardKind& kind, bool on)
{
    (void)kind;
    // The kind is not checked and the bytes are in the feature format regardless, so the caller
    // has to test HasAllCommand first.
    return FeatureReport(on ? kAllOnCommand : kAllOffCommand, 0);
}

TBoardReport SetSerialReport(const std::string& serial)
{
    TBoardReport report = FeatureReport(kSetSerialCommand, 0);
    // The characters go to bytes 2 to 6. A longer text is cut and a shorter one leaves zeros, so
    // SerialProblem should be consulted beforehand.
    for (std::size_t i = 0; i < kSerialLength && i < serial.size(); ++i)
        report.Bytes[2 + i] = static_cast<std::uint8_t>(serial[i]);
    return report;
}

std::string SerialProblem(const std::string& text)
{
    // Counts bytes, not characters: four ASCII letters and one two-byte UTF-8 letter make 6 and
    // are refused here.
    if (text.size() != kSerialLength)
        return std::to_string(text.size()) + (text.size() == 1 ? " byte" : " bytes")
               + ", a serial number has 5 characters";
    for (unsigned char c : text) {
        if (!IsPrintableAscii(c))
            return "a serial number has printable ASCII characters only";
    }
    return {};
}

// With no report ID in front, the command is at index 0 and its argument at 1, one lower than in
// the reports built above.
TFeatureCommand DecodeFeatureCommand(const std::uint8_t* data, std::size_t size, int relayCount)
{
    TFeatureCommand command;
    // Two bytes are needed for the reads of data[0] and data[1], and this also keeps size - 1 in
    // the serial case from being zero.
    if (size < 2) {
        command.Rejection = std::to_string(size) + " bytes, a command has 2 or more";
        return command;
    }
    char text[64];
    const std::uint8_t relay = data[1];
    switch (data[0]) {
    case kRelayOnCommand:
    case kRelayOffCommand:
        // On a board with 4 relays, FF 05 is rejected as "relay 5, not 1..4".
        if (relay < 1 || relay > relayCount) {
            std::snprintf(text, sizeof text, "relay %u, not 1..%d", relay, relayCount);
            command.Rejection = text;
            return command;
        }
        command.Kind =
            data[0] == kRelayOnCommand ? TFeatureCommandKind::RelayOn : TFeatureCommandKind::RelayOff;
        command.Relay = relay;
        break;
    case kAllOnCommand:
        command.Kind = TFeatureCommandKind::AllOn;
        break;
    case kAllOffCommand:
        command.Kind = TFeatureCommandKind::AllOff;
        break;
    case kSetSerialCommand: {
        // The serial number is the bytes after the command, up to its length.
        const std::string serial(reinterpret_cast<const char*>(data + 1), std::min(size - 1, kSerialLength));
        // Fewer than five bytes after the command give a short string, which is refused for its
        // length. Bytes beyond the five, such as the zeros that fill up the report, are not looked
        // at.
        const std::string problem = SerialProblem(serial);
        if (!problem.empty()) {
            command.Rejection = "serial " + ReportHex(data + 1, serial.size()) + ": " + problem;
            return command;
        }
        command.Kind = TFeatureCommandKind::SetSerial;
        command.Serial = serial;
        break;
    }
    default:
        std::snprintf(text, sizeof text, "command %02X unknown", data[0]);
        command.Rejection = text;
        return command;
    }
    // Reached by accepted commands alone; each rejection returned earlier with Valid still false.
    command.Valid = true;
    return command;
}

std::optional<TBoardReading> DecodeReading(const std::uint8_t* data, std::size_t size, int relayCount,
                                           std::string& problem)
{
    // Guards the fixed indices below, the highest being the states byte at 8.
    if (size < kFeatureReportLength) {
        problem = "short answer: " + std::to_string(size) + (size == 1 ? " byte" : " bytes")
                  + ", the report has " + std::to_string(kFeatureReportLength);
        return std::nullopt;
    }
    TBoardReading reading;
    for (std::size_t i = 1; i <= kSerialLength; ++i) {
        // One unprintable byte discards the whole answer, relay states included.
        if (!IsPrintableAscii(data[i])) {
            problem =
                "no reading: serial bytes " + ReportHex(data + 1, kSerialLength) + " are not printable ASCII";
            return std::nullopt;
        }
        reading.Serial += static_cast<char>(data[i]);
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For 4 relays the mask
    // is 16 - 1 = 0x0F, so a states byte of F3 reads as 03: relays 1 and 2 on.
    const std::uint32_t mask = relayCount >= 32 ? 0xFFFFFFFFu : (1u << relayCount) - 1u;
    reading.States = data[kStatesByte] & mask;
    // Removes a message left in the caller's string by an earlier failure.
    problem.clear();
    return reading;
}

std::string ReportHex(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // Two hex digits and the terminating zero fit, as a byte never needs more.
        char part[4];
        std::snprintf(part, sizeof part, "%02X", data[i]);
        if (!text.empty())
            text += ' ';
        text += part;
    }
    return text;
}
