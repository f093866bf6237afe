#pragma once

#include "DeviceLocation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Boards that come and go: the kernel's hidraw device events, as udev hands
// them on once it is done with a device (its rules have run, its node has
// its owner and access list), so a board reported here can be opened at
// once. Widget-free: an event loop of any kind watches Fd() and calls
// ReadEvents() when it is readable.

// Who a HID device is, as far as anything can tell: what tells the same
// board apart from another one after a replug, when its node has a new
// number.
struct TDeviceIdentity {
    std::string Path; // the node, "/dev/hidraw3"
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    // The serial number the device gives (UTF-8), empty when it has none;
    // cheap boards have none.
    std::string Serial;
    TDeviceLocation Location;
};

// Whether a and b are the same board: the same IDs and the same serial
// number where a has one, else the same USB port, else (no USB parent, as
// for a virtual board) the same uniq string. Two boards without any of
// these are never taken for one another.
bool SameBoard(const TDeviceIdentity& a, const TDeviceIdentity& b);

struct TDeviceEvent {
    enum class TKind {
        Added,   // a device is there and ready
        Removed, // a device went away
    };
    TKind Kind = TKind::Added;
    // For a removal, the identity remembered from the device's arrival (or
    // from the list made when the monitor started): sysfs no longer has it.
    TDeviceIdentity Device;
};

class TDeviceMonitor {
public:
    virtual ~TDeviceMonitor() = default;

    // A file descriptor that is readable while events are waiting; -1 when
    // the monitor has none (it then never reports anything).
    virtual int Fd() const = 0;
    // Every event waiting now, in the order they came; never blocks. A
    // "change" of a device that is there already is no event.
    virtual std::vector<TDeviceEvent> ReadEvents() = 0;
    // Every hidraw device there is now, as the monitor knows them.
    virtual std::vector<TDeviceIdentity> Present() const = 0;
};

// The system's monitor through libudev, listening from the moment it is
// made, so a caller makes it before its first enumeration and misses
// nothing plugged in between. sysfsRoot as for LocateHidDevice. Null, with
// the reason in error, when libudev cannot give one.
std::unique_ptr<TDeviceMonitor> MakeSystemDeviceMonitor(std::string& error, const std::string& sysfsRoot = "/sys");
