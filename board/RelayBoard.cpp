/*
 * Opens one HID device and switches its relays. Each open first closes what is open; once the
 * library has been asked for a device, Opened records the path and, if the choice allows, picks
 * the board kind from the IDs. That kind then decides the type, length and number of reports, and
 * every report goes out through Send. Close sets the kind back to the 5131:2007 one, so FKind is
 * never null. FLastFailure outlives Close, so the reason can still be read with no board open.
 */
#include "RelayBoard.h"

#include "HexText.h"

#include <algorithm>

TRelayBoard::TRelayBoard(THidSession& session, TKindChoice choice)
    : FSession(session)
    , FApi(session.Api())
    , FKindChoice(choice)
{
    // The session keeps this raw pointer to close the board in its Stop, so the destructor has to
    // take it back with Detach.
    FSession.Attach(this);
}

// The owner closes the board in its own close handler; a board still open
// here is closed so no handle leaks.
TRelayBoard::~TRelayBoard()
{
    Close();
    FSession.Detach(this);
}

bool TRelayBoard::OpenByIds(std::uint16_t vendorId, std::uint16_t productId, const std::wstring* serialNumber)
{
    Close();
    HidDevice = FApi.Open(vendorId, productId, serialNumber);
    // The IDs asked for are only a fallback: Opened replaces them with those the device reports,
    // if it reports any.
    Opened(std::make_pair(vendorId, productId));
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
    // The port is first turned into a node path, because IDs alone cannot tell two boards of the
    // same model apart.
    const std::optional<THidDeviceEntry> entry = FSession.FindByPort(port, vendorId, productId);
    if (!entry) {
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
    FKind = &kFrame5131Kind;
    FRelayCount = kFrame5131Kind.RelayCount;
    FProduct.clear();
    FVendorId = 0;
    FProductId = 0;
    FState.reset();
}

void TRelayBoard::Opened(std::optional<std::pair<std::uint16_t, std::uint16_t>> ids)
{
    if (!HidDevice) {
        FLastFailure = OpenFailure(FApi.LastError(nullptr));
        return;
    }
    FLastFailure = {};
    FPath = FApi.DevicePath(HidDevice);
    // A Designed board stops here, so its kind, relay count, product, IDs and state stay as Close
    // left them.
    if (FKindChoice == TKindChoice::Designed) {
        FOutputReportLength = FApi.OutputReportLength(HidDevice);
        return;
    }
    THidDeviceInfo info;
    if (FApi.DeviceInfo(HidDevice, info)) {
        ids = std::make_pair(info.VendorId, info.ProductId);
        FProduct = info.Product;
    }
    if (ids) {
        FVendorId = ids->first;
        FProductId = ids->second;
    }
    const TBoardKind* kind = ids ? KindForIds(ids->first, ids->second) : nullptr;
    FKind = kind ? kind : &kFrame5131Kind;
    // Needs FKind and FProduct set before it; the product string is empty when the device
    // information could not be read.
    FRelayCount = KindRelayCount(*FKind, FProduct);
    // Only output reports are filled up to the descriptor's length: a kind
    // that takes feature reports needs no look at its descriptor.
    if (FKind->CommandReport == TReportType::Output)
        FOutputReportLength = FApi.OutputReportLength(HidDevice);
    // Whoever opens a board that can tell its states knows them from the
    // start; a board that does not answer still opens, with State empty and
    // the reason in LastFailure.
    if (FKind->ReadsState)
        ReadState();
}

std::size_t TRelayBoard::ReportLength() const
{
    if (FKind->CommandReport == TReportType::Feature)
        return kFeatureReportLength;
    // An unknown length of 0 gives the bare 5-byte frame, 9 stays 9, and 1025 is cut to the 256
    // bytes of the frame buffer.
    return std::clamp(FOutputReportLength, kRelayFrameLength, kRelayFrameBufferSize);
}

TRelayBoard::TSendResult TRelayBoard::Send(const TBoardReport& report)
{
    if (!HidDevice)
        return TSendResult::NoBoard;
    const int sent = report.Type == TReportType::Feature
                         ? FApi.SendFeatureReport(HidDevice, report.Bytes.data(), report.Bytes.size())
                         : FApi.Write(HidDevice, report.Bytes.data(), report.Bytes.size());
    if (sent < 0) {
        FLastFailure = WriteFailure(FApi.LastError(HidDevice));
        return TSendResult::WriteFailed;
    }
    return TSendResult::Sent;
}

TRelayBoard::TSendResult TRelayBoard::SendRelay(int relayNo, bool on)
{
    return Send(SwitchReport(*FKind, relayNo, on, ReportLength()));
}

TRelayBoard::TSendResult TRelayBoard::SendAll(bool on)
{
    if (FKind->HasAllCommand)
        return Send(AllReport(*FKind, on));
    // Starting from NoBoard keeps the loop from running without a device. If relay 3 of 8 fails, 1
    // and 2 stay switched and 4 to 8 get no report.
    TSendResult result = HidDevice ? TSendResult::Sent : TSendResult::NoBoard;
    for (int relay = 1; relay <= FRelayCount && result == TSendResult::Sent; ++relay)
        result = SendRelay(relay, on);
    return result;
}

TRelayBoard::TSendResult TRelayBoard::SetSerial(const std::string& serial)
{
    // A serial that SerialProblem objects to also ends as NoBoard, with nothing sent and
    // LastFailure unchanged.
    if (!FKind->SetsSerial || !SerialProblem(serial).empty())
        return TSendResult::NoBoard;
    return Send(SetSerialReport(serial));
}

std::optional<TBoardReading> TRelayBoard::ReadState()
{
    // Cleared first, so that a failed read cannot leave an older reading behind as the current
    // one.
    FState.reset();
    if (!HidDevice || !FKind->ReadsState)
        return FState;
    std::uint8_t answer[kFeatureReportLength + 1] = {};
    answer[0] = 0x00; // report ID 0
    const int got = FApi.GetFeatureReport(HidDevice, answer, kFeatureReportLength);
    if (got < 0) {
        FLastFailure = WriteFailure(FApi.LastError(HidDevice));
        return FState;
    }
    std::string problem;
    // The count is capped at the length asked for, so the decoder is never told of more bytes than
    // that.
    FState = DecodeReading(answer, std::min(static_cast<std::size_t>(got), kFeatureReportLength), FRelayCount,
                           problem);
    if (!FState)
        FLastFailure = {TFailureReason::Other, 0, problem};
    return FState;
}
