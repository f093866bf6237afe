#include "DeviceMonitor.h"

#include "HexText.h"
#include "Utf8.h"

#include <libudev.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SameBoard(const TDeviceIdentity& a, const TDeviceIdentity& b)
{
    if (a.VendorId != b.VendorId || a.ProductId != b.ProductId)
        return false;
    if (!a.Serial.empty() || !b.Serial.empty())
        return a.Serial == b.Serial;
    if (!a.Location.Port.empty() || !b.Location.Port.empty())
        return a.Location.Port == b.Location.Port;
    if (!a.Location.Uniq.empty() || !b.Location.Uniq.empty())
        return a.Location.Uniq == b.Location.Uniq;
    // Nothing else to go by: a board without a USB parent and without a
    // uniq string is named by its node.
    return !a.Location.Node.empty() && a.Location.Node == b.Location.Node;
}

namespace {

// The value of exactly the digits of text, all hexadecimal; empty when one
// is not, or the value does not fit 16 bits.
std::optional<std::uint16_t> HexField(std::string_view text)
{
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
        if (value > 0xFFFF)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool SameEntry(const TKnownDevice& entry, const std::string& sysPath, const std::string& node)
{
    return (!sysPath.empty() && entry.SysPath == sysPath) || (!node.empty() && entry.Device.Path == node);
}

} // namespace

std::optional<THidIds> ParseHidId(std::string_view text)
{
    // The kernel writes "%04X:%08X:%08X".
    if (text.size() != 4 + 1 + 8 + 1 + 8 || text[4] != ':' || text[13] != ':')
        return std::nullopt;
    const std::optional<std::uint16_t> bus = HexField(text.substr(0, 4));
    const std::optional<std::uint16_t> vendorId = HexField(text.substr(5, 8));
    const std::optional<std::uint16_t> productId = HexField(text.substr(14, 8));
    if (!bus || !vendorId || !productId)
        return std::nullopt;
    return THidIds{*bus, *vendorId, *productId};
}

std::optional<TDeviceIdentity> IdentityOfHidraw(const THidrawEvent& event)
{
    const std::optional<THidIds> ids = ParseHidId(event.HidId);
    if (event.Node.empty() || !ids)
        return std::nullopt;
    TDeviceIdentity device;
    device.Path = event.Node;
    device.VendorId = ids->VendorId;
    device.ProductId = ids->ProductId;
    // As the HID library reports the serial number: the HID device's uniq
    // string, which is text. A virtual board may carry any bytes there;
    // those are no serial number, and the identity promises UTF-8.
    if (IsValidUtf8(event.HidUniq))
        device.Serial = event.HidUniq;
    device.Location = event.Location;
    return device;
}

std::optional<TDeviceEvent> ApplyHidrawEvent(std::vector<TKnownDevice>& known, const THidrawEvent& event)
{
    if (event.Action == "add") {
        // A node announced again (a device listed at the start whose
        // announcement was still on its way, or announced twice) keeps one
        // entry; a node number taken over by another device drops the
        // stale entry.
        std::size_t place = known.size();
        for (std::size_t i = known.size(); i-- > 0;) {
            if (SameEntry(known[i], event.SysPath, event.Node)) {
                known.erase(known.begin() + static_cast<std::ptrdiff_t>(i));
                place = i;
            }
        }
        // In the place of the first entry it replaces, else at the end.
        const std::optional<TDeviceIdentity> device = IdentityOfHidraw(event);
        if (!device)
            return std::nullopt;
        known.insert(known.begin() + static_cast<std::ptrdiff_t>(place),
                     TKnownDevice{event.SysPath, *device});
        return TDeviceEvent{TDeviceEvent::TKind::Added, *device};
    }
    if (event.Action == "remove") {
        auto found = known.end();
        for (auto it = known.begin(); it != known.end(); ++it) {
            if (!event.SysPath.empty() && it->SysPath == event.SysPath) {
                found = it;
                break;
            }
            if (found == known.end() && !event.Node.empty() && it->Device.Path == event.Node)
                found = it;
        }
        if (found != known.end()) {
            TDeviceEvent removed{TDeviceEvent::TKind::Removed, found->Device};
            known.erase(found);
            return removed;
        }
        if (event.Node.empty())
            return std::nullopt;
        TDeviceEvent removed{TDeviceEvent::TKind::Removed, {}};
        removed.Device.Path = event.Node;
        removed.Device.Location.Node = HidrawNodeName(event.Node);
        return removed;
    }
    return std::nullopt;
}

std::vector<TDeviceEvent> ResyncKnownDevices(std::vector<TKnownDevice>& known,
                                             const std::vector<THidrawEvent>& present)
{
    std::vector<TKnownDevice> now;
    for (const THidrawEvent& event : present) {
        THidrawEvent add = event;
        add.Action = "add";
        ApplyHidrawEvent(now, add);
    }
    const auto sameDevice = [](const TKnownDevice& a, const TKnownDevice& b) {
        return a.SysPath == b.SysPath && a.Device.Path == b.Device.Path;
    };
    std::vector<TDeviceEvent> events;
    for (const TKnownDevice& before : known) {
        bool there = false;
        for (const TKnownDevice& after : now)
            there = there || sameDevice(before, after);
        if (!there)
            events.push_back({TDeviceEvent::TKind::Removed, before.Device});
    }
    for (const TKnownDevice& after : now) {
        bool there = false;
        for (const TKnownDevice& before : known)
            there = there || sameDevice(before, after);
        if (!there)
            events.push_back({TDeviceEvent::TKind::Added, after.Device});
    }
    known = std::move(now);
    return events;
}

namespace {

// Where udevd listens; missing when no udev daemon runs.
constexpr const char* kUdevControl = "/run/udev/control";

struct TUdevFree {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <typename T>
using TUdevPtr = std::unique_ptr<T, TUdevFree>;

std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

std::string ErrnoText(int error)
{
    return error ? std::string(std::strerror(error)) : std::string("unknown error");
}

// What the event of device says; for an "add" also who the device is,
// read from sysfs while it is there.
THidrawEvent ReadHidrawEvent(udev_device* device, const std::string& action, const std::string& sysfsRoot)
{
    THidrawEvent event;
    event.Action = action;
    event.SysPath = Text(udev_device_get_syspath(device));
    event.Node = Text(udev_device_get_devnode(device));
    if (action != "add")
        return event;
    // The parent is the device's to free.
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr)) {
        event.HidId = Text(udev_device_get_property_value(hid, "HID_ID"));
        event.HidUniq = Text(udev_device_get_property_value(hid, "HID_UNIQ"));
    }
    if (!event.Node.empty())
        event.Location = LocateHidDevice(sysfsRoot, event.Node);
    return event;
}

class TSystemDeviceMonitor final : public TDeviceMonitor {
public:
    TSystemDeviceMonitor(TUdevPtr<udev> context, TUdevPtr<udev_monitor> monitor, std::string source,
                         std::string sysfsRoot)
        : FUdev(std::move(context))
        , FMonitor(std::move(monitor))
        , FSource(std::move(source))
        , FSysfsRoot(std::move(sysfsRoot))
    {
    }

    int Fd() const override { return udev_monitor_get_fd(FMonitor.get()); }

    std::vector<TDeviceEvent> ReadEvents() override
    {
        std::vector<TDeviceEvent> events;
        // A few failures in a row end the round; the descriptor stays
        // readable while anything waits, so the next round goes on.
        for (int failures = 0; failures < 3;) {
            errno = 0;
            const TUdevPtr<udev_device> device(udev_monitor_receive_device(FMonitor.get()));
            if (!device) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == 0)
                    break;
                ++failures;
                if (error == ENOBUFS) {
                    // The socket's buffer ran over and events were lost:
                    // what is there now is listed afresh, and the
                    // difference reported.
                    std::vector<TDeviceEvent> changes = ResyncKnownDevices(FKnown, List());
                    events.insert(events.end(), changes.begin(), changes.end());
                }
                continue;
            }
            failures = 0;
            const std::string action = Text(udev_device_get_action(device.get()));
            if (std::optional<TDeviceEvent> event =
                    ApplyHidrawEvent(FKnown, ReadHidrawEvent(device.get(), action, FSysfsRoot)))
                events.push_back(std::move(*event));
        }
        return events;
    }

    std::vector<TDeviceIdentity> Present() const override
    {
        std::vector<TDeviceIdentity> devices;
        devices.reserve(FKnown.size());
        for (const TKnownDevice& entry : FKnown)
            devices.push_back(entry.Device);
        return devices;
    }

    std::string Source() const override { return FSource; }

    // The hidraw devices there now become the known ones.
    void Seed() { ResyncKnownDevices(FKnown, List()); }

private:
    // Every hidraw device in sysfs now, each as an "add".
    std::vector<THidrawEvent> List() const
    {
        std::vector<THidrawEvent> present;
        const TUdevPtr<udev_enumerate> enumerate(udev_enumerate_new(FUdev.get()));
        if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0
            || udev_enumerate_scan_devices(enumerate.get()) < 0)
            return present;
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
        {
            const TUdevPtr<udev_device> device(
                udev_device_new_from_syspath(FUdev.get(), udev_list_entry_get_name(entry)));
            if (device)
                present.push_back(ReadHidrawEvent(device.get(), "add", FSysfsRoot));
        }
        return present;
    }

    TUdevPtr<udev> FUdev;
    TUdevPtr<udev_monitor> FMonitor;
    std::string FSource;
    std::string FSysfsRoot;
    std::vector<TKnownDevice> FKnown;
};

} // namespace

std::unique_ptr<TDeviceMonitor> MakeSystemDeviceMonitor(std::string& error, const std::string& sysfsRoot)
{
    errno = 0;
    TUdevPtr<udev> context(udev_new());
    if (!context) {
        error = "cannot use udev: " + ErrnoText(errno);
        return nullptr;
    }
    // udev's own announcements come once its rules have run, so a board is
    // ready when it is reported. Without a udev daemon nothing would ever
    // come that way: the kernel's announcements are heard instead.
    const std::string source = ::access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    errno = 0;
    TUdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), source.c_str()));
    if (!monitor) {
        error = "cannot listen to the " + source + " device events: " + ErrnoText(errno);
        return nullptr;
    }
    int result = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr);
    if (result >= 0)
        result = udev_monitor_enable_receiving(monitor.get());
    if (result < 0) {
        error = "cannot listen to the " + source + " device events: " + ErrnoText(-result);
        return nullptr;
    }
    const int fd = udev_monitor_get_fd(monitor.get());
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
        error = "cannot listen to the " + source + " device events: " + ErrnoText(errno);
        return nullptr;
    }
    // Listening already: a device that comes while the list is made is in
    // the list, or announced, or both (then it keeps one entry).
    auto system =
        std::make_unique<TSystemDeviceMonitor>(std::move(context), std::move(monitor), source, sysfsRoot);
    system->Seed();
    return system;
}
