#pragma once

#include "BoardKind.h"
#include "HidApi.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A stand-in for the HID library: it knows a list of devices, records every
// call and every byte written, and can be told to refuse opens or writes.
class TFakeHidApi final : public THidApi {
public:
    struct TDevice {
        std::string Path;
        std::uint16_t VendorId;
        std::uint16_t ProductId;
        std::wstring SerialNumber;
        std::wstring Manufacturer;
        std::wstring Product;
    };
    // How a report reached the device: hid_write or hid_send_feature_report.
    enum class TReportKind { Output, Feature };
    struct TWrite {
        std::string Path; // the device written to
        std::vector<std::uint8_t> Bytes;
        TReportKind Kind = TReportKind::Output;
    };
    // A 16c0:05df board behind a path: what it answers to a get-feature
    // report, changed by the feature reports it takes as a board does.
    struct TFeatureBoard {
        std::string Serial = "AB123";
        std::uint8_t States = 0;
        // A board that takes its commands and does not carry them out.
        bool Ignores = false;
    };
    // What a get-feature report of a path answers in place of its board:
    // these bytes as they are (short or garbage), or, with Errno set, an
    // error.
    struct TFeatureAnswer {
        std::vector<std::uint8_t> Bytes;
        int Errno = 0;
    };

    std::vector<TDevice> Devices;
    // Init throws this error, as a library that breaks down would make the
    // program's start fail; empty: Init works.
    std::string InitError;
    bool FailWrites = false;
    // The system error a refused write reports (EIO: the device said no;
    // ENODEV: the device is gone).
    int WriteErrno = EIO;
    // Paths of listed devices that refuse to open, with the system error
    // they refuse with (EACCES: no permission).
    std::map<std::string, int> OpenErrnos;
    // The calls in order, e.g. "init", "open 5131 2007", "open_path /dev/x",
    // "write /dev/x", "close /dev/x", "exit".
    std::vector<std::string> Calls;
    std::vector<TWrite> Writes;
    // Called after every write attempt, with the number of attempts so far;
    // lets a test act at an exact point of a sequence of commands.
    std::function<void(int)> OnWrite;
    // The output-report length each device path reports once open; a path
    // not listed reports 0, as a library that cannot tell it.
    std::map<std::string, std::size_t> OutputReportLengths;
    // The 16c0:05df boards, by path: a path listed here answers get-feature
    // reports with its serial and states and carries out FF/FD/FE/FC/FA.
    std::map<std::string, TFeatureBoard> FeatureBoards;
    std::map<std::string, TFeatureAnswer> FeatureAnswers;
    // hid_send_feature_report fails (with WriteErrno) while set.
    bool FailFeatureSends = false;

    void AddDevice(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                   std::wstring serial = {})
    {
        Devices.push_back({std::move(path), vendorId, productId, std::move(serial), {}, {}});
    }
    // A 16c0:05df board with this product string ("USBRelay4") and serial.
    TFeatureBoard& AddFeatureBoard(const std::string& path, std::wstring product = L"USBRelay8",
                                   std::string serial = "AB123")
    {
        Devices.push_back({path, 0x16C0, 0x05DF, {}, L"Relay Maker", std::move(product)});
        TFeatureBoard& board = FeatureBoards[path];
        board.Serial = std::move(serial);
        return board;
    }

    int Count(const std::string& call) const
    {
        int n = 0;
        for (const std::string& c : Calls)
            n += c == call ? 1 : 0;
        return n;
    }
    std::size_t OpenCount() const { return FOpen.size(); }
    // The reports written so far, each as "00 A0 05 01 A6".
    std::vector<std::string> WrittenHex() const;
    int WriteAttempts() const { return FWriteAttempts; }

    int Init() override
    {
        Calls.push_back("init");
        if (!InitError.empty())
            throw std::runtime_error(InitError);
        return 0;
    }
    int Exit() override
    {
        Calls.push_back("exit");
        return 0;
    }

    std::vector<THidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override
    {
        Calls.push_back("enumerate " + Hex(vendorId) + " " + Hex(productId));
        std::vector<THidDeviceInfo> found;
        for (const TDevice& d : Devices) {
            if ((vendorId == 0 || vendorId == d.VendorId) && (productId == 0 || productId == d.ProductId)) {
                THidDeviceInfo info;
                info.Path = d.Path;
                info.VendorId = d.VendorId;
                info.ProductId = d.ProductId;
                info.SerialNumber = d.SerialNumber;
                info.Manufacturer = d.Manufacturer;
                info.Product = d.Product;
                found.push_back(info);
            }
        }
        return found;
    }

    THidHandle Open(std::uint16_t vendorId, std::uint16_t productId,
                    const std::wstring* serialNumber) override
    {
        Calls.push_back("open " + Hex(vendorId) + " " + Hex(productId));
        for (const TDevice& d : Devices) {
            if (d.VendorId == vendorId && d.ProductId == productId
                && (!serialNumber || *serialNumber == d.SerialNumber))
                return Handle(d.Path);
        }
        FLastError = {ENODEV, "Device with requested VID/PID/(SerialNumber) not found"};
        return nullptr;
    }

    THidHandle OpenPath(const std::string& path) override
    {
        Calls.push_back("open_path " + path);
        for (const TDevice& d : Devices) {
            if (d.Path == path)
                return Handle(d.Path);
        }
        FLastError = {ENOENT, "Failed to open a device with path '" + path + "': No such file or directory"};
        return nullptr;
    }

    int Write(THidHandle device, const std::uint8_t* data, std::size_t length) override
    {
        const std::string path = PathOf(device);
        Calls.push_back("write " + path);
        ++FWriteAttempts;
        int result = -1;
        if (!FailWrites) {
            Writes.push_back({path, std::vector<std::uint8_t>(data, data + length)});
            result = static_cast<int>(length);
        } else {
            FLastError = {WriteErrno, "write failed"};
        }
        if (OnWrite)
            OnWrite(FWriteAttempts);
        return result;
    }

    void Close(THidHandle device) override
    {
        const std::string path = PathOf(device);
        Calls.push_back("close " + path);
        FOpen.erase(device);
    }

    THidError LastError(THidHandle device) override
    {
        (void)device;
        return FLastError;
    }

    std::string DevicePath(THidHandle device) override { return PathOf(device); }

    bool DeviceInfo(THidHandle device, THidDeviceInfo& info) override
    {
        const std::string path = PathOf(device);
        for (const TDevice& d : Devices) {
            if (d.Path == path) {
                info = {d.Path, d.VendorId, d.ProductId, d.SerialNumber, d.Manufacturer, d.Product};
                return true;
            }
        }
        return false;
    }

    int SendFeatureReport(THidHandle device, const std::uint8_t* data, std::size_t length) override
    {
        const std::string path = PathOf(device);
        Calls.push_back("send_feature " + path);
        ++FWriteAttempts;
        int result = -1;
        if (!FailFeatureSends && !FailWrites) {
            Writes.push_back({path, std::vector<std::uint8_t>(data, data + length), TReportKind::Feature});
            result = static_cast<int>(length);
            if (auto board = FeatureBoards.find(path); board != FeatureBoards.end())
                Carry(board->second, data, length);
        } else {
            FLastError = {WriteErrno, "feature report failed"};
        }
        if (OnWrite)
            OnWrite(FWriteAttempts);
        return result;
    }

    int GetFeatureReport(THidHandle device, std::uint8_t* data, std::size_t length) override
    {
        const std::string path = PathOf(device);
        Calls.push_back("get_feature " + path);
        std::vector<std::uint8_t> answer;
        if (auto given = FeatureAnswers.find(path); given != FeatureAnswers.end()) {
            if (given->second.Errno != 0) {
                FLastError = {given->second.Errno, "get feature report failed"};
                return -1;
            }
            answer = given->second.Bytes;
        } else if (auto board = FeatureBoards.find(path); board != FeatureBoards.end()) {
            answer.assign(9, 0);
            for (std::size_t i = 0; i < 5 && i < board->second.Serial.size(); ++i)
                answer[1 + i] = static_cast<std::uint8_t>(board->second.Serial[i]);
            answer[8] = board->second.States;
        } else {
            FLastError = {EPIPE, "the device has no feature report"};
            return -1;
        }
        const std::size_t n = std::min(length, answer.size());
        std::copy(answer.begin(), answer.begin() + static_cast<long>(n), data);
        return static_cast<int>(n);
    }

    std::size_t OutputReportLength(THidHandle device) override
    {
        auto it = OutputReportLengths.find(PathOf(device));
        return it == OutputReportLengths.end() ? 0 : it->second;
    }

    static std::string Hex(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%04x", value);
        return text;
    }

private:
    static void Carry(TFeatureBoard& board, const std::uint8_t* data, std::size_t length)
    {
        if (length < 3 || board.Ignores)
            return;
        const std::uint8_t relay = data[2];
        const auto bit = static_cast<std::uint8_t>(relay >= 1 && relay <= 8 ? 1u << (relay - 1) : 0u);
        switch (data[1]) {
        case 0xFF:
            board.States = static_cast<std::uint8_t>(board.States | bit);
            break;
        case 0xFD:
            board.States = static_cast<std::uint8_t>(board.States & ~bit);
            break;
        case 0xFE:
            board.States = 0xFF;
            break;
        case 0xFC:
            board.States = 0;
            break;
        case 0xFA:
            if (length >= 7)
                board.Serial.assign(reinterpret_cast<const char*>(data + 2), 5);
            break;
        default:
            break;
        }
    }

    THidHandle Handle(const std::string& path)
    {
        if (auto refused = OpenErrnos.find(path); refused != OpenErrnos.end()) {
            FLastError = {refused->second, "Failed to open a device with path '" + path + "'"};
            return nullptr;
        }
        // A number no one reads through: the fake only compares handles.
        auto handle = reinterpret_cast<THidHandle>(++FNextHandle); // NOLINT(performance-no-int-to-ptr)
        FOpen[handle] = path;
        return handle;
    }

    // A handle the fake never gave out, or one already closed, is a fault
    // of the caller: it shows up as "<bad handle>" in the calls.
    std::string PathOf(THidHandle device) const
    {
        auto it = FOpen.find(device);
        return it == FOpen.end() ? std::string("<bad handle>") : it->second;
    }

    std::uintptr_t FNextHandle = 0x1000;
    int FWriteAttempts = 0;
    THidError FLastError;
    std::map<THidHandle, std::string> FOpen;
};

// The bytes of a report as "00 A0 05 01 A6", as the core's messages show them.
inline std::string HexBytes(const std::vector<std::uint8_t>& bytes)
{
    return ReportHex(bytes.data(), bytes.size());
}

inline std::vector<std::string> TFakeHidApi::WrittenHex() const
{
    std::vector<std::string> frames;
    for (const TWrite& write : Writes)
        frames.push_back(HexBytes(write.Bytes));
    return frames;
}

// Frame lists one after the other.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
