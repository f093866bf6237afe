/*
 * Holds the HID library open between Start and Stop, and joins the library's device list with each
 * device's place in sysfs. Boards register through Attach, so that Stop, which the destructor also
 * runs, can close them before the library exits.
 */
#include "HidSession.h"

#include "RelayBoard.h"

#include <algorithm>

THidSession::THidSession(THidApi& api, std::string sysfsRoot)
    : FApi(api)
    , FSysfsRoot(std::move(sysfsRoot))
{
}

THidSession::~THidSession()
{
    Stop();
}

void THidSession::Start()
{
    if (FStarted)
        return;
    FApi.Init();
    FStarted = true;
}

void THidSession::Stop()
{
    // Closed even when the session was never started, and before Exit, while the library can still
    // take their handles. Close must not attach or detach boards, as that would change the list
    // under this loop.
    for (TRelayBoard* board : FBoards)
        board->Close();
    if (!FStarted)
        return;
    FApi.Exit();
    FStarted = false;
}

std::vector<THidDeviceEntry> THidSession::Devices(std::uint16_t vendorId, std::uint16_t productId) const
{
    std::vector<THidDeviceEntry> entries;
    for (THidDeviceInfo& info : FApi.Enumerate(vendorId, productId)) {
        // Located first, since the next line moves info and its path away.
        TDeviceLocation location = Locate(info.Path);
        entries.push_back({std::move(info), std::move(location)});
    }
    return entries;
}

std::vector<std::string> THidSession::DevicePaths() const
{
    std::vector<std::string> paths;
    for (const THidDeviceInfo& info : FApi.Enumerate(0, 0))
        paths.push_back(info.Path);
    return paths;
}

TDeviceLocation THidSession::Locate(const std::string& path) const
{
    return LocateHidDevice(FSysfsRoot, path);
}

std::optional<THidDeviceEntry> THidSession::FindByPort(const std::string& port, std::uint16_t vendorId,
                                                       std::uint16_t productId) const
{
    // Devices without a USB parent all have an empty port, so an empty search would return an
    // unrelated one.
    if (port.empty())
        return std::nullopt;
    for (THidDeviceEntry& entry : Devices(vendorId, productId)) {
        if (entry.Location.Port == port)
            return std::move(entry);
    }
    return std::nullopt;
}

// The pointer is not owned: a board must detach before it is destroyed, or Stop would call Close
// on a dead object.
void THidSession::Attach(TRelayBoard* board)
{
    FBoards.push_back(board);
}

void THidSession::Detach(TRelayBoard* board)
{
    FBoards.erase(std::remove(FBoards.begin(), FBoards.end(), board), FBoards.end());
}
