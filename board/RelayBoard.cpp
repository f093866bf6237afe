/*
 * Opens one HID device at a time and writes relay frames to it. Each open ends in Opened, which
 * turns the library's answer into either a failure reason or the report length and path of the new
 * device. SendRelay relies on that stored length, and Close resets it together with the handle.
 */
#include "RelayBoard.h"

#include "HexText.h"

#include <algorithm>

TRelayBoard::TRelayBoard(THidSession& session)
    : FSession(session)
    , FApi(session.Api())
{
    FSession.Attach(this);
}

// The owner closes the board in its own close handler; a board still open
// here is closed so no handle leaks.
TRelayBoard::~TRelayBoard()
{
    Close();
    // Comes after Close, so the session still lists the board while its handle is open.
    FSession.Detach(this);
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

bool TRelayBoard::OpenByPort(const std::string& port, std::uint16_t vendorId, std::uint16_t productId)
{
    Close();
    const std::optional<THidDeviceEntry> entry = FSession.FindByPort(port, vendorId, productId);
    if (!entry) {
        // Opened does not run on this way out, so the reason is set here.
        FLastFailure = NoDeviceFailure("no device with ID " + DeviceIdToText(vendorId) + ':'
                                       + DeviceIdToText(productId) + " at USB port " + port);
        return false;
    }
    return OpenByPath(entry->Info.Path);
}

void TRelayBoard::Close()
{
    if (HidDevice) {
        FApi.Close(HidDevice);
        HidDevice = nullptr;
    }
    FOutputReportLength = 0;
    FPath.clear();
}

void TRelayBoard::Opened()
{
    if (!HidDevice) {
        FLastFailure = OpenFailure(FApi.LastError(nullptr));
        return;
    }
    FLastFailure = {};
    FOutputReportLength = FApi.OutputReportLength(HidDevice);
    FPath = FApi.DevicePath(HidDevice);
}

std::size_t TRelayBoard::ReportLength() const
{
    // The upper bound keeps Write inside the frame's buffer: 0 gives 5, 65 stays 65 and 1000 gives
    // 256.
    return std::clamp(FOutputReportLength, kRelayFrameLength, kRelayFrameBufferSize);
}

TRelayBoard::TSendResult TRelayBoard::SendRelay(int relayNo, bool on)
{
    const TRelayFrame frame = BuildRelayFrame(relayNo, on);
    if (!HidDevice)
        return TSendResult::NoBoard;
    if (FApi.Write(HidDevice, frame.data(), ReportLength()) < 0) {
        FLastFailure = WriteFailure(FApi.LastError(HidDevice));
        return TSendResult::WriteFailed;
    }
    return TSendResult::Sent;
}
