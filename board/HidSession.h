#pragma once

#include "DeviceLocation.h"
#include "HidApi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TRelayBoard;

// One HID device as the library lists it, with where it sits.
struct THidDeviceEntry {
    THidDeviceInfo Info;
    TDeviceLocation Location;
};

// The HID library's life in a program: Start (hid_init) and Stop (hid_exit),
// the device list, and the boards open under it. Any number of TRelayBoard
// objects work under one session, each with its own handle; Stop closes
// every one still open before the library stops, so no handle outlives it.
// The session must outlive its boards.
class THidSession {
public:
    // sysfsRoot is where the devices' locations are read ("/sys"; tests give
    // a folder laid out like it). Nothing is started here.
    explicit THidSession(THidApi& api, std::string sysfsRoot = "/sys");
    // Stops the library if it still runs.
    ~THidSession();
    THidSession(const THidSession&) = delete;
    THidSession& operator=(const THidSession&) = delete;

    // Start's result is not examined: when it fails, enumeration yields
    // nothing and every open fails. Both do nothing when already done.
    void Start();
    void Stop();
    bool Started() const { return FStarted; }

    THidApi& Api() const { return FApi; }

    // Every HID device with these IDs (0 matches every ID), in the library's
    // order, with its location.
    std::vector<THidDeviceEntry> Devices(std::uint16_t vendorId = 0, std::uint16_t productId = 0) const;
    // The paths of every HID device, in the library's order.
    std::vector<std::string> DevicePaths() const;
    // Where the node at path sits.
    TDeviceLocation Locate(const std::string& path) const;
    // The first device with these IDs whose USB port path is port.
    std::optional<THidDeviceEntry> FindByPort(const std::string& port, std::uint16_t vendorId,
                                              std::uint16_t productId) const;

private:
    friend class TRelayBoard;
    void Attach(TRelayBoard* board);
    void Detach(TRelayBoard* board);

    THidApi& FApi;
    std::string FSysfsRoot;
    bool FStarted = false;
    std::vector<TRelayBoard*> FBoards;
};
