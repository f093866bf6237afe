// What a 16c0:05df board says, and what it is told, against a reference.
// The first byte picks the relay count (0 to 32), the rest is the board's
// answer to a get-feature report (report ID first):
//   - an answer shorter than the report is no reading;
//   - otherwise it is a reading exactly when bytes 1 to 5 are printable
//     ASCII, with those as the serial number and byte 8 as the states, the
//     bits beyond the relay count cleared;
//   - a reason is given exactly when there is no reading.
// The same bytes, read as a feature report the board gets (without its
// ID), decode to a command only when the core makes that report for it,
// or are refused with a reason. Every reason is printable ASCII: it reaches
// terminals and logs as it is.
#include "BoardKind.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

bool Printable(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

void CheckReading(const std::uint8_t* data, std::size_t size, int relayCount)
{
    std::string problem = "left over";
    const std::optional<TBoardReading> reading = DecodeReading(data, size, relayCount, problem);

    bool valid = size >= kFeatureReportLength;
    std::string serial;
    for (std::size_t i = 1; valid && i <= kSerialLength; ++i) {
        valid = data[i] >= 0x20 && data[i] < 0x7F;
        serial += static_cast<char>(data[i]);
    }
    if (reading.has_value() != valid)
        std::abort();
    if (!valid) {
        if (problem.empty() || !Printable(problem))
            std::abort();
        return;
    }
    const std::uint32_t mask = relayCount >= 32 ? 0xFFFFFFFFu : (1u << relayCount) - 1u;
    if (!problem.empty() || reading->Serial != serial || reading->States != (data[8] & mask))
        std::abort();
    for (int relay = 1; relay <= relayCount; ++relay) {
        if (reading->On(relay) != (relay <= 8 && ((data[8] >> (relay - 1)) & 1) != 0))
            std::abort();
    }
}

void CheckCommand(const std::uint8_t* data, std::size_t size, int relayCount)
{
    const TFeatureCommand command = DecodeFeatureCommand(data, size, relayCount);
    if (!command.Valid) {
        if (command.Rejection.empty() || !Printable(command.Rejection))
            std::abort();
        return;
    }
    if (!command.Rejection.empty())
        std::abort();
    // The report the core makes for the command starts with the same bytes.
    TBoardReport report;
    std::size_t compared = 2;
    switch (command.Kind) {
    case TFeatureCommandKind::RelayOn:
    case TFeatureCommandKind::RelayOff:
        if (command.Relay < 1 || command.Relay > relayCount)
            std::abort();
        report =
            SwitchReport(kFeature16c0Kind, command.Relay, command.Kind == TFeatureCommandKind::RelayOn, 0);
        break;
    case TFeatureCommandKind::AllOn:
    case TFeatureCommandKind::AllOff:
        report = AllReport(kFeature16c0Kind, command.Kind == TFeatureCommandKind::AllOn);
        compared = 1;
        break;
    case TFeatureCommandKind::SetSerial:
        if (!SerialProblem(command.Serial).empty())
            std::abort();
        report = SetSerialReport(command.Serial);
        compared = 1 + kSerialLength;
        break;
    }
    if (size < compared || report.Bytes.size() != kFeatureReportLength)
        std::abort();
    for (std::size_t i = 0; i < compared; ++i) {
        if (report.Bytes[1 + i] != data[i])
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int relayCount = data[0] % 33;
    CheckReading(data + 1, size - 1, relayCount);
    CheckCommand(data + 1, size - 1, relayCount);
    return 0;
}
