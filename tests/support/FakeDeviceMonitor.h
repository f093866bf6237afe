#pragma once

#include "DeviceMonitor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A stand-in for the device monitor: the test says what arrives and what
// goes; its descriptor is a real one (an eventfd), readable while events
// wait, so event loops watch it exactly as they watch the real monitor.
class TFakeDeviceMonitor final : public TDeviceMonitor {
public:
    TFakeDeviceMonitor()
        : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~TFakeDeviceMonitor() override
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFakeDeviceMonitor(const TFakeDeviceMonitor&) = delete;
    TFakeDeviceMonitor& operator=(const TFakeDeviceMonitor&) = delete;

    // A board identity for the tests: IDs 5131:2007 unless given.
    static TDeviceIdentity Board(std::string path, std::string port, std::string serial = {},
                                 std::uint16_t vendorId = 0x5131, std::uint16_t productId = 0x2007)
    {
        TDeviceIdentity device;
        device.Path = std::move(path);
        device.VendorId = vendorId;
        device.ProductId = productId;
        device.Serial = std::move(serial);
        device.Location.Port = std::move(port);
        device.Location.Node = HidrawNodeName(device.Path);
        return device;
    }

    void Add(const TDeviceIdentity& device)
    {
        FPresent.push_back(device);
        Push({TDeviceEvent::TKind::Added, device});
    }
    void Remove(const std::string& path)
    {
        for (auto it = FPresent.begin(); it != FPresent.end(); ++it) {
            if (it->Path == path) {
                const TDeviceIdentity device = *it;
                FPresent.erase(it);
                Push({TDeviceEvent::TKind::Removed, device});
                return;
            }
        }
    }
    // A device there before the monitor was made.
    void AlreadyThere(const TDeviceIdentity& device) { FPresent.push_back(device); }

    int Fd() const override { return FFd; }
    std::vector<TDeviceEvent> ReadEvents() override
    {
        std::uint64_t count = 0;
        if (::read(FFd, &count, sizeof count) < 0) {
            // Nothing waiting (EAGAIN): a read with no event is harmless.
        }
        ++Reads;
        return std::exchange(FWaiting, {});
    }
    std::vector<TDeviceIdentity> Present() const override { return FPresent; }

    // How often ReadEvents was called.
    int Reads = 0;

private:
    void Push(TDeviceEvent event)
    {
        FWaiting.push_back(std::move(event));
        const std::uint64_t one = 1;
        if (::write(FFd, &one, sizeof one) < 0) {
            // The counter cannot overflow in a test.
        }
    }

    int FFd;
    std::vector<TDeviceEvent> FWaiting;
    std::vector<TDeviceIdentity> FPresent;
};
