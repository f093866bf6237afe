#pragma once

#include <string>

// Where a HID device sits, as Linux shows it in sysfs: what tells a board
// apart from another one of the same kind when neither has a serial number,
// and what stays the same when its hidraw number changes on a replug.

struct TDeviceLocation {
    // The chain of USB hub ports the device hangs on, as the kernel names
    // its USB device: bus number, '-', the ports from the root hub down,
    // separated by '.' ("1-1.4": bus 1, port 1, then port 4 of that hub).
    // Empty when the device has no USB parent (a virtual board made through
    // uhid, a Bluetooth device).
    std::string Port;
    // The HID device's unique string (HID_UNIQ): what a virtual board
    // carries as its serial number; for USB devices the kernel puts the USB
    // serial number here. As the device gives it, not checked.
    std::string Uniq;
    // The node's name, "hidraw3"; empty when the path is not a hidraw node.
    std::string Node;
};

// "hidraw3" for "/dev/hidraw3"; empty for any path that is not a hidraw
// node under /dev.
std::string HidrawNodeName(const std::string& devicePath);

// The location of the hidraw node at devicePath, read below sysfsRoot
// ("/sys" on a running system; tests pass a folder laid out like it).
// Fields that cannot be read stay empty.
TDeviceLocation LocateHidDevice(const std::string& sysfsRoot, const std::string& devicePath);
