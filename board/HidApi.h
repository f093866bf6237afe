#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The seam between the program and the HID library. The real implementation
// is a thin wrapper of hidapi; tests put a double in its place that records
// every call and every byte and can be told to fail.

// Opaque handle of one open HID device; null when none.
struct THidDeviceTag;
using THidHandle = THidDeviceTag*;

// What the library reports of one HID device. Strings the device does not
// give are empty.
struct THidDeviceInfo {
    std::string Path;
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::wstring SerialNumber;
    std::wstring Manufacturer;
    std::wstring Product;
};

// Why the library's last call failed: the library's own text (hid_error)
// and the system's error number where the failure came from a system call
// (0 when there is none, e.g. a malformed request).
struct THidError {
    int Errno = 0;
    std::string Text;
};

class THidApi {
public:
    virtual ~THidApi() = default;

    // hid_init / hid_exit: 0 on success, -1 on error.
    virtual int Init() = 0;
    virtual int Exit() = 0;
    // hid_enumerate followed by hid_free_enumeration; 0 matches every ID.
    virtual std::vector<THidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
    // hid_open: the first device, in enumeration order, with these IDs (and
    // this serial number, when one is given). Null when none opens; when no
    // device has these IDs, LastError(nullptr) says ENODEV.
    virtual THidHandle Open(std::uint16_t vendorId, std::uint16_t productId,
                            const std::wstring* serialNumber) = 0;
    // hid_open_path. Null when it does not open.
    virtual THidHandle OpenPath(const std::string& path) = 0;
    // hid_write of an output report whose first byte is the report ID:
    // the number of bytes written, or -1 on error.
    virtual int Write(THidHandle device, const std::uint8_t* data, std::size_t length) = 0;
    virtual void Close(THidHandle device) = 0;
    // Why the last failed call failed: for a failed write, pass its device;
    // for a failed open, null. Asked right after the failure, before any
    // other call of the library.
    virtual THidError LastError(THidHandle device) = 0;
    // The length of the open device's output reports as hid_write counts
    // it, report-ID byte included, read from its report descriptor where the
    // platform shows the descriptor; 0 when it cannot be told. A library
    // that does not know it keeps this default.
    virtual std::size_t OutputReportLength(THidHandle device)
    {
        (void)device;
        return 0;
    }
    // The path of the open device (hid_get_device_info), e.g. the node
    // hid_open picked among several boards; empty when it cannot be told.
    virtual std::string DevicePath(THidHandle device)
    {
        (void)device;
        return {};
    }
    // What the library reports of the open device (hid_get_device_info):
    // its IDs and strings, or false when it cannot be told.
    virtual bool DeviceInfo(THidHandle device, THidDeviceInfo& info)
    {
        (void)device;
        (void)info;
        return false;
    }
    // hid_send_feature_report (hidraw: HIDIOCSFEATURE) of a feature report
    // whose first byte is the report ID: the number of bytes sent, or -1.
    virtual int SendFeatureReport(THidHandle device, const std::uint8_t* data, std::size_t length)
    {
        (void)device;
        (void)data;
        (void)length;
        return -1;
    }
    // hid_get_feature_report (hidraw: HIDIOCGFEATURE): data[0] holds the
    // report ID asked for; the answer, report ID first, fills data. The
    // number of bytes the device answered, report ID included, or -1.
    virtual int GetFeatureReport(THidHandle device, std::uint8_t* data, std::size_t length)
    {
        (void)device;
        (void)data;
        (void)length;
        return -1;
    }
};

// The process's hidapi, hidraw backend.
THidApi& SystemHidApi();
