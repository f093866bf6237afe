#pragma once

#include "DeviceLocation.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Boards that come and go: the kernel's hidraw device events, as udev hands
// them on once it is done with a device (its rules have run, its node has
// its owner and access list), so a board reported here can be opened at
// once. Widget-free: an event loop of any kind watches Fd() and calls
// ReadEvents() when it is readable.

// What a front end does with a board that arrived (open it, again after a
// refusal, know it again after a replug): BoardFollower.h.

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

// Whether a and b are the same board: the same IDs, and the same serial
// number where either has one, else the same USB port, else (no USB parent,
// as for a virtual board) the same uniq string, else the same node.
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
    // Whose events the monitor hears, for a caller to show: "udev" (a
    // device is reported once udev is done with it), "kernel" (no udev
    // daemon runs, as in a container or a minimal guest: a device is
    // reported as the kernel makes it, before any rule could have run);
    // empty when the monitor does not say.
    virtual std::string Source() const { return {}; }
};

// The system's monitor through libudev, listening from the moment it is
// made, so a caller makes it before its first enumeration and misses
// nothing plugged in between. It hears udev's events, or the kernel's own
// where no udev daemon runs (/run/udev/control missing), and Source() says
// which. sysfsRoot as for LocateHidDevice. Null, with the reason in error,
// when libudev cannot give one.
std::unique_ptr<TDeviceMonitor> MakeSystemDeviceMonitor(std::string& error,
                                                        const std::string& sysfsRoot = "/sys");

// The system monitor's pieces that need no kernel: what one hidraw event
// means for the table of known devices.

// The IDs in a HID device's HID_ID, "0003:00005131:00002007": bus, vendor
// and product, hexadecimal, as wide as the kernel writes them (4, 8 and 8
// digits). Empty for anything else, and for a vendor or product ID past
// 16 bits, which no board has.
struct THidIds {
    std::uint16_t Bus = 0;
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
};
std::optional<THidIds> ParseHidId(std::string_view text);

// One hidraw device event as read off libudev's device.
struct THidrawEvent {
    std::string Action;  // "add", "remove", "change", "bind", ...
    std::string SysPath; // "/sys/devices/.../hidraw/hidraw3"
    std::string Node;    // "/dev/hidraw3"
    // Read for an "add" only (at a "remove" sysfs has nothing left): the
    // HID_ID and HID_UNIQ of the HID device the node belongs to, and where
    // the node sits.
    std::string HidId;
    std::string HidUniq;
    TDeviceLocation Location;
};

// A device the monitor knows: its sysfs path, its node (Device.Path), and
// who it is, remembered for its removal.
struct TKnownDevice {
    std::string SysPath;
    TDeviceIdentity Device;
};

// Who the device of an "add" is; empty when it cannot be told (no node,
// HID_ID malformed or missing). The serial number is HID_UNIQ when that is
// UTF-8, else empty.
std::optional<TDeviceIdentity> IdentityOfHidraw(const THidrawEvent& event);

// Applies event to known and says what it means to a caller:
// - "add": the device replaces any entry with its sysfs path or its node
//   (one entry per device, however often it is announced) and is Added;
//   an arrival whose identity cannot be told (IdentityOfHidraw) is no
//   event, and the entries it would replace are dropped all the same;
// - "remove": the entry with its sysfs path (else its node) goes, and is
//   Removed with the identity remembered; a device never seen is Removed
//   with its node alone; one without a node is no event;
// - anything else ("change", "bind", "unbind", "move", "online",
//   "offline") is no event and leaves known as it is.
std::optional<TDeviceEvent> ApplyHidrawEvent(std::vector<TKnownDevice>& known, const THidrawEvent& event);

// After events were lost (the socket's buffer ran over), the devices there
// now (a list made afresh, each as an "add") become known, and what
// changed comes back as events: first each known device that is no longer
// there (same sysfs path and node), Removed, then each new one, Added.
std::vector<TDeviceEvent> ResyncKnownDevices(std::vector<TKnownDevice>& known,
                                             const std::vector<THidrawEvent>& present);
