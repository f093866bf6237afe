#include "HidApi.h"
#include "ReportDescriptor.h"

#include <hidapi.h>

#include <fstream>
#include <iterator>

namespace {

std::wstring WideOrEmpty(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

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
            THidDeviceInfo info;
            info.Path = it->path ? it->path : "";
            info.VendorId = it->vendor_id;
            info.ProductId = it->product_id;
            info.SerialNumber = WideOrEmpty(it->serial_number);
            info.Manufacturer = WideOrEmpty(it->manufacturer_string);
            info.Product = WideOrEmpty(it->product_string);
            devices.push_back(std::move(info));
        }
        hid_free_enumeration(first);
        return devices;
    }

    THidHandle Open(std::uint16_t vendorId, std::uint16_t productId,
                    const std::wstring* serialNumber) override
    {
        return reinterpret_cast<THidHandle>(
            hid_open(vendorId, productId, serialNumber ? serialNumber->c_str() : nullptr));
    }

    THidHandle OpenPath(const std::string& path) override
    {
        return reinterpret_cast<THidHandle>(hid_open_path(path.c_str()));
    }

    int Write(THidHandle device, const std::uint8_t* data, std::size_t length) override
    {
        return hid_write(ToHid(device), data, length);
    }

    void Close(THidHandle device) override { hid_close(ToHid(device)); }

    // hidraw gives the descriptor as the kernel holds it in sysfs, beside
    // the node the device was opened by.
    std::size_t OutputReportLength(THidHandle device) override
    {
        const hid_device_info* info = hid_get_device_info(ToHid(device));
        if (!info || !info->path)
            return 0;
        const std::string descriptorPath = HidrawReportDescriptorPath(info->path);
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
};

} // namespace

THidApi& SystemHidApi()
{
    static TSystemHidApi api;
    return api;
}
