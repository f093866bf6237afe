#include "HidApi.h"
#include "ReportDescriptor.h"

#include <hidapi.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>

namespace {

std::wstring WideOrEmpty(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

// hidapi's messages are ASCII in practice; anything else becomes '?', so the
// text is safe to show as it is.
std::string NarrowMessage(const wchar_t* text)
{
    std::string narrow;
    for (; text && *text; ++text)
        narrow += *text >= 0x20 && *text < 0x7F ? static_cast<char>(*text) : '?';
    return narrow;
}

// The handle is hidapi's own pointer under an opaque type, so the cast back gives the same object
// and passes no ownership.
hid_device* ToHid(THidHandle device)
{
    return reinterpret_cast<hid_device*>(device);
}

class TSystemHidApi final : public THidApi {
public:
    int Init() override { return hid_init(); }
    int Exit() override { return hid_exit(); }

    std::vector<THidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override
    {
        std::vector<THidDeviceInfo> devices;
        hid_device_info* first = hid_enumerate(vendorId, productId);
        for (const hid_device_info* it = first; it; it = it->next) {
            devices.push_back(InfoOf(*it));
        }
        hid_free_enumeration(first);
        return devices;
    }

    // hid_open's own search, made here so that what the list says of the
    // device opened is kept: its path and strings then need no second look
    // at its sysfs folders (hid_get_device_info walks them again).
    THidHandle Open(std::uint16_t vendorId, std::uint16_t productId,
                    const std::wstring* serialNumber) override
    {
        errno = 0;
        hid_device_info* first = hid_enumerate(vendorId, productId);
        if (!first) {
            // What hid_open says when its own search finds nothing.
            FLastErrno = ENODEV;
            FLastOpenText = NarrowMessage(hid_error(nullptr));
            return nullptr;
        }
        const hid_device_info* match = first;
        while (match && !Matches(*match, vendorId, productId, serialNumber))
            match = match->next;
        if (!match) {
            const bool anyMatch = AnyMatch(first, serialNumber);
            hid_free_enumeration(first);
            return OpenByLibrary(vendorId, productId, serialNumber, anyMatch);
        }
        THidDeviceInfo info = InfoOf(*match);
        hid_free_enumeration(first);
        errno = 0;
        hid_device* device = hid_open_path(info.Path.c_str());
        if (!device) {
            FLastErrno = errno;
            FLastOpenText = NarrowMessage(hid_error(nullptr));
            return nullptr;
        }
        FListed.emplace(reinterpret_cast<THidHandle>(device), std::move(info));
        return reinterpret_cast<THidHandle>(device);
    }

    THidHandle OpenPath(const std::string& path) override
    {
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        if (!device) {
            FLastErrno = errno;
            FLastOpenText = NarrowMessage(hid_error(nullptr));
        }
        return reinterpret_cast<THidHandle>(device);
    }

    int Write(THidHandle device, const std::uint8_t* data, std::size_t length) override
    {
        return KeepingErrno([&] { return hid_write(ToHid(device), data, length); });
    }

    int SendFeatureReport(THidHandle device, const std::uint8_t* data, std::size_t length) override
    {
        return KeepingErrno([&] { return hid_send_feature_report(ToHid(device), data, length); });
    }

    int GetFeatureReport(THidHandle device, std::uint8_t* data, std::size_t length) override
    {
        return KeepingErrno([&] { return hid_get_feature_report(ToHid(device), data, length); });
    }

    bool DeviceInfo(THidHandle device, THidDeviceInfo& info) override
    {
        if (const THidDeviceInfo* listed = Listed(device)) {
            info = *listed;
            return true;
        }
        const hid_device_info* it = hid_get_device_info(ToHid(device));
        if (!it)
            return false;
        info = InfoOf(*it);
        return true;
    }

    void Close(THidHandle device) override
    {
        FListed.erase(device);
        hid_close(ToHid(device));
    }

    THidError LastError(THidHandle device) override
    {
        if (!device)
            return {FLastErrno, FLastOpenText};
        return {FLastErrno, NarrowMessage(hid_error(ToHid(device)))};
    }

    std::string DevicePath(THidHandle device) override
    {
        if (const THidDeviceInfo* listed = Listed(device))
            return listed->Path;
        const hid_device_info* info = hid_get_device_info(ToHid(device));
        return info && info->path ? std::string(info->path) : std::string();
    }

    // hidraw gives the descriptor as the kernel holds it in sysfs, beside
    // the node the device was opened by.
    std::size_t OutputReportLength(THidHandle device) override
    {
        const std::string descriptorPath = HidrawReportDescriptorPath(DevicePath(device));
        if (descriptorPath.empty())
            return 0;
        std::ifstream file(descriptorPath, std::ios::binary);
        if (!file)
            return 0;
        const std::vector<std::uint8_t> descriptor{std::istreambuf_iterator<char>(file),
                                                   std::istreambuf_iterator<char>()};
        if (file.bad())
            return 0;
        return OutputReportLengthOf(descriptor);
    }

private:
    // Whether hid_open would take this device of its search.
    static bool Matches(const hid_device_info& device, std::uint16_t vendorId, std::uint16_t productId,
                        const std::wstring* serialNumber)
    {
        return device.vendor_id == vendorId && device.product_id == productId
               && (!serialNumber || (device.serial_number && *serialNumber == device.serial_number));
    }

    // hid_open itself, for a search that found devices but none it takes:
    // its failure and text are the library's own. anyMatch: what AnyMatch
    // said of that search.
    THidHandle OpenByLibrary(std::uint16_t vendorId, std::uint16_t productId,
                             const std::wstring* serialNumber, bool anyMatch)
    {
        errno = 0;
        hid_device* device = hid_open(vendorId, productId, serialNumber ? serialNumber->c_str() : nullptr);
        if (!device) {
            FLastErrno = errno;
            FLastOpenText = NarrowMessage(hid_error(nullptr));
            // hid_open fails the same way whether no device matched or the
            // match did not open; the errno left by the search is no
            // reason, so a missing device is told apart here.
            if (!anyMatch)
                FLastErrno = ENODEV;
        }
        return reinterpret_cast<THidHandle>(device);
    }

    // What the search said of a device Open opened; null for any other.
    const THidDeviceInfo* Listed(THidHandle device) const
    {
        const auto it = FListed.find(device);
        return it == FListed.end() ? nullptr : &it->second;
    }

    static THidDeviceInfo InfoOf(const hid_device_info& device)
    {
        THidDeviceInfo info;
        info.Path = device.path ? device.path : "";
        info.VendorId = device.vendor_id;
        info.ProductId = device.product_id;
        info.SerialNumber = WideOrEmpty(device.serial_number);
        info.Manufacturer = WideOrEmpty(device.manufacturer_string);
        info.Product = WideOrEmpty(device.product_string);
        return info;
    }

    // Runs a hidapi call that returns -1 when it fails, and keeps the errno
    // of a failure for LastError.
    template <typename TCall>
    int KeepingErrno(TCall call)
    {
        errno = 0;
        const int result = call();
        if (result < 0)
            FLastErrno = errno;
        return result;
    }

    // Whether a device of the search has the serial number asked for (any
    // device, when none is asked for).
    static bool AnyMatch(const hid_device_info* first, const std::wstring* serialNumber)
    {
        bool found = false;
        for (const hid_device_info* it = first; it && !found; it = it->next)
            found = !serialNumber || (it->serial_number && *serialNumber == it->serial_number);
        return found;
    }

    int FLastErrno = 0;
    std::string FLastOpenText;
    // The devices Open opened, with what the search said of each, until
    // they are closed.
    std::map<THidHandle, THidDeviceInfo> FListed;
};

} // namespace

THidApi& SystemHidApi()
{
    // Made at the first call and shared from then on, together with its last error.
    static TSystemHidApi api;
    return api;
}
