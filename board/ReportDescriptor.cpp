/*
 * Walks a HID report descriptor item by item to find its longest output report, and maps a hidraw
 * node to the sysfs file that holds the descriptor. Global items change a running state, and each
 * Output item adds its bits to the total of the report ID in force at that point. An item cut
 * short or a Pop without a Push ends the walk with 0 instead of a partial length.
 */
#include "ReportDescriptor.h"

#include "DeviceLocation.h"

#include <algorithm>
#include <limits>
#include <map>

namespace {

// Short-item types and the tags this reader acts on.
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kTagOutput = 0x9;      // main
constexpr unsigned kTagReportSize = 0x7;  // global
constexpr unsigned kTagReportId = 0x8;    // global
constexpr unsigned kTagReportCount = 0x9; // global
constexpr unsigned kTagPush = 0xA;        // global
constexpr unsigned kTagPop = 0xB;         // global
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// The global items that decide a report's length; Push and Pop save and
// restore them together.
struct TGlobalState {
    std::uint64_t ReportSize = 0;
    std::uint64_t ReportCount = 0;
    std::uint32_t ReportId = 0;
};

// Stops at the largest value instead of wrapping, so huge declared sizes cannot come out as a
// short report.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

} // namespace

std::size_t OutputReportLengthOf(const std::vector<std::uint8_t>& descriptor)
{
    TGlobalState state;
    std::vector<TGlobalState> stack;
    // Output bits per report ID; ID 0 stands for the unnumbered report.
    std::map<std::uint32_t, std::uint64_t> outputBits;

    std::size_t pos = 0;
    while (pos < descriptor.size()) {
        const std::uint8_t prefix = descriptor[pos];
        if (prefix == kLongItemPrefix) {
            // Long items carry vendor data only: skip prefix, size, tag and data.
            if (pos + 1 >= descriptor.size())
                return 0;
            // The size byte counts the data alone: with a size of 2 the item takes 5 bytes.
            pos += 3 + std::size_t{descriptor[pos + 1]};
            if (pos > descriptor.size())
                return 0;
            continue;
        }
        // The size code 3 means four bytes, so the prefix bits cannot be used as the count
        // directly.
        static constexpr std::size_t kDataSizes[] = {0, 1, 2, 4};
        const std::size_t dataSize = kDataSizes[prefix & 0x3u];
        if (pos + 1 + dataSize > descriptor.size())
            return 0;
        // Data bytes come lowest first: 00 01 gives 256. An item without data has the value 0.
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < dataSize; ++i)
            value |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
        pos += 1 + dataSize;

        // The same tag number means different things by type: 9 is Output as a main item and the
        // report count as a global one. Prefix 95 has one data byte, type 1 and tag 9, so it sets
        // the count.
        const unsigned type = (prefix >> 2) & 0x3u;
        const unsigned tag = prefix >> 4;
        if (type == kTypeMain && tag == kTagOutput) {
            std::uint64_t& bits = outputBits[state.ReportId];
            // Both factors come from 32-bit values, so their product fits in 64 bits and only the
            // sum can overflow.
            bits = SaturatingAdd(bits, state.ReportSize * state.ReportCount);
        } else if (type == kTypeGlobal) {
            switch (tag) {
            case kTagReportSize:
                state.ReportSize = value;
                break;
            case kTagReportCount:
                state.ReportCount = value;
                break;
            case kTagReportId:
                state.ReportId = value;
                break;
            case kTagPush:
                stack.push_back(state);
                break;
            case kTagPop:
                if (stack.empty())
                    return 0;
                state = stack.back();
                stack.pop_back();
                break;
            default:
                break;
            }
        }
    }

    std::uint64_t longest = 0;
    for (const auto& [reportId, bits] : outputBits) {
        (void)reportId;
        // Rounding waits until a report's bits are summed, so fields of 3 and 5 bits share one
        // byte. Dividing first avoids the overflow that adding 7 could cause.
        longest = std::max(longest, bits / 8 + (bits % 8 != 0 ? 1 : 0));
    }
    // Without this, a descriptor with no output data would give 1, for the report ID alone.
    if (longest == 0)
        return 0;
    // One byte for the report ID in front of the data.
    const std::uint64_t length = SaturatingAdd(longest, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max()));
}

std::string HidrawReportDescriptorPath(const std::string& devicePath)
{
    const std::string name = HidrawNodeName(devicePath);
    if (name.empty())
        return {};
    return "/sys/class/hidraw/" + name + "/device/report_descriptor";
}
