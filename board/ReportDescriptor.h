#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the program needs to know of a HID report descriptor: how long the
// device's output reports are.

// The length, in bytes, of the longest output report the descriptor declares,
// counted as the HID library counts it: the report's data (report size times
// report count of its Output items, rounded up to whole bytes) plus one byte
// for the report ID, which is there even when the device numbers no reports
// (the library then expects a 0 in front of the data). 0 when the descriptor
// declares no output report or cannot be read to its end.
std::size_t OutputReportLengthOf(const std::vector<std::uint8_t>& descriptor);

// Where Linux shows the report descriptor of the hidraw device node at
// devicePath ("/dev/hidraw3" -> "/sys/class/hidraw/hidraw3/device/report_descriptor").
// Empty when devicePath is not a hidraw node.
std::string HidrawReportDescriptorPath(const std::string& devicePath);
