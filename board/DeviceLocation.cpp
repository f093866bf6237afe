#include "DeviceLocation.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

bool AllOf(const std::string& text, const char* allowed)
{
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The first line of a small sysfs attribute file; empty when it cannot be read.
std::string ReadAttribute(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return {};
    return line;
}

// The value of KEY=value in a uevent file; empty when it is not there.
std::string UeventValue(const std::string& ueventPath, const std::string& key)
{
    std::ifstream file(ueventPath);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return {};
}

std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string Parent(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

std::string HidrawNodeName(const std::string& devicePath)
{
    const std::string prefix = "/dev/";
    const std::string node = "hidraw";
    if (devicePath.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::string name = devicePath.substr(prefix.size());
    if (name.size() <= node.size() || name.compare(0, node.size(), node) != 0)
        return {};
    if (!AllOf(name.substr(node.size()), "0123456789"))
        return {};
    return name;
}

TDeviceLocation LocateHidDevice(const std::string& sysfsRoot, const std::string& devicePath)
{
    TDeviceLocation location;
    location.Node = HidrawNodeName(devicePath);
    if (location.Node.empty())
        return location;
    const std::string root = RealPath(sysfsRoot);
    // class/hidraw/hidrawN/device is the HID device the node belongs to.
    const std::string hidDevice = RealPath(sysfsRoot + "/class/hidraw/" + location.Node + "/device");
    if (root.empty() || hidDevice.empty() || hidDevice.compare(0, root.size() + 1, root + "/") != 0)
        return location;
    location.Uniq = UeventValue(hidDevice + "/uevent", "HID_UNIQ");

    // Up from the HID device (below the USB interface) to the first folder
    // that is a USB device: only those have busnum and devpath. A virtual
    // device reaches the top of sysfs without one.
    for (std::string dir = Parent(hidDevice); dir.size() > root.size(); dir = Parent(dir)) {
        const std::string bus = ReadAttribute(dir + "/busnum");
        const std::string ports = ReadAttribute(dir + "/devpath");
        if (bus.empty() && ports.empty())
            continue;
        // Only a well-formed name is taken: it goes into messages, topics
        // and command lines.
        if (AllOf(bus, "0123456789") && AllOf(ports, "0123456789.") && ports != "0") {
            location.Port = bus;
            location.Port.append(1, '-').append(ports);
        }
        break;
    }
    return location;
}
