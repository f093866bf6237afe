#include "RelayBoard.h"

#include <algorithm>

TRelayBoard::TRelayBoard(THidApi& api)
    : FApi(api)
{
}

// The owner closes the board and stops the library in its own close
// handler; a board still open here is closed so no handle leaks.
TRelayBoard::~TRelayBoard()
{
    Close();
}

void TRelayBoard::StartLibrary()
{
    FApi.Init();
}

void TRelayBoard::StopLibrary()
{
    FApi.Exit();
}

std::vector<THidDeviceInfo> TRelayBoard::Devices()
{
    return FApi.Enumerate(0, 0);
}

std::vector<std::string> TRelayBoard::DevicePaths()
{
    std::vector<std::string> paths;
    for (const THidDeviceInfo& device : Devices())
        paths.push_back(device.Path);
    return paths;
}

bool TRelayBoard::OpenByIds(std::uint16_t vendorId, std::uint16_t productId, const std::wstring* serialNumber)
{
    Close();
    HidDevice = FApi.Open(vendorId, productId, serialNumber);
    Opened();
    return IsOpen();
}

bool TRelayBoard::OpenByPath(const std::string& path)
{
    Close();
    HidDevice = FApi.OpenPath(path);
    Opened();
    return IsOpen();
}

void TRelayBoard::Close()
{
    if (HidDevice) {
        FApi.Close(HidDevice);
        HidDevice = nullptr;
    }
    FOutputReportLength = 0;
}

void TRelayBoard::Opened()
{
    FOutputReportLength = HidDevice ? FApi.OutputReportLength(HidDevice) : 0;
}

std::size_t TRelayBoard::ReportLength() const
{
    return std::clamp(FOutputReportLength, kRelayFrameLength, kRelayFrameBufferSize);
}

TRelayBoard::TSendResult TRelayBoard::SendRelay(int relayNo, bool on)
{
    const TRelayFrame frame = BuildRelayFrame(relayNo, on);
    if (!HidDevice)
        return TSendResult::NoBoard;
    if (FApi.Write(HidDevice, frame.data(), ReportLength()) < 0)
        return TSendResult::WriteFailed;
    return TSendResult::Sent;
}
