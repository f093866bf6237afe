#include "UhidLink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The report type a get- or set-report request names, for the messages.
const char* RequestTypeName(std::uint8_t rtype)
{
    return rtype == UHID_FEATURE_REPORT ? "feature" : rtype == UHID_INPUT_REPORT ? "input" : "output";
}

} // namespace

TUhidLink::TUhidLink(const TBoardOptions& options, TBoardAnswers& answers)
    : FOptions(options)
    , FAnswers(answers)
{
}

TUhidLink::~TUhidLink()
{
    TUhidLink::Unplug("vboard ended");
    if (FUhid >= 0)
        close(FUhid);
}

void TUhidLink::Plug()
{
    // A board plugged in again is made on the same descriptor.
    if (FUhid < 0)
        FUhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (FUhid < 0)
        Fail("cannot open /dev/uhid: %s (is the uhid module loaded, and may this user write it?)",
             std::strerror(errno));

    const bool feature = FOptions.Feature();
    uhid_event event{};
    event.type = UHID_CREATE2;
    uhid_create2_req& create = event.u.create2;
    std::snprintf(reinterpret_cast<char*>(create.name), sizeof create.name, "%s", FOptions.Name.c_str());
    std::snprintf(reinterpret_cast<char*>(create.phys), sizeof create.phys, "vboard/%d",
                  static_cast<int>(getpid()));
    // A 16c0:05df board keeps its serial number in its feature report,
    // and has no USB serial string.
    std::snprintf(reinterpret_cast<char*>(create.uniq), sizeof create.uniq, "%s",
                  feature ? "" : FOptions.Serial.c_str());
    std::size_t descriptorSize = 0;
    const std::uint8_t* descriptor = ReportDescriptor(FOptions, descriptorSize);
    create.rd_size = static_cast<std::uint16_t>(descriptorSize);
    std::memcpy(create.rd_data, descriptor, descriptorSize);
    create.bus = BUS_USB;
    create.vendor = FOptions.VendorId;
    create.product = FOptions.ProductId;
    create.version = 0x0100;
    create.country = 0;
    if (!Send(event))
        Fail("cannot create the device: %s", std::strerror(errno));
    FCreated = true;
    FAnswers.PrintCreated("");
}

// Removes the device, as pulling the board's plug does.
void TUhidLink::Unplug(const std::string& why)
{
    if (!FCreated)
        return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    Send(event);
    FCreated = false;
    Print("event: destroyed (%s)", why.c_str());
}

bool TUhidLink::HandleEvents(TAfterFrame& after)
{
    uhid_event event{};
    const ssize_t got = read(FUhid, &event, sizeof event);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    const bool feature = FOptions.Feature();
    switch (event.type) {
    case UHID_START:
        Print("event: started by the HID driver");
        break;
    case UHID_STOP:
        Print("event: stopped by the HID driver");
        break;
    case UHID_OPEN:
        Print("event: opened");
        break;
    case UHID_CLOSE:
        Print("event: closed");
        break;
    case UHID_OUTPUT:
        if (feature && FOptions.AsFirmware && event.u.output.rtype == UHID_OUTPUT_REPORT)
            after = FAnswers.FeatureReport(event.u.output.data, event.u.output.size, true, " (feature)");
        else if (feature)
            Print("event: %s report ignored: %s",
                  event.u.output.rtype == UHID_OUTPUT_REPORT ? "output" : "other",
                  ("the board takes feature reports only: "
                   + HexBytes(event.u.output.data, event.u.output.size))
                      .c_str());
        else if (event.u.output.rtype == UHID_OUTPUT_REPORT)
            after = FAnswers.OutputReport(event.u.output.data, event.u.output.size, true, "");
        else
            Print("event: %s report ignored: the board has no feature reports",
                  event.u.output.rtype == UHID_FEATURE_REPORT ? "feature" : "input");
        break;
    case UHID_GET_REPORT:
        GetReport(event.u.get_report);
        break;
    case UHID_SET_REPORT:
        SetReport(event.u.set_report, after);
        break;
    default:
        Print("event: type %u ignored", static_cast<unsigned>(event.type));
        break;
    }
    return true;
}

bool TUhidLink::Send(const uhid_event& event)
{
    return write(FUhid, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

void TUhidLink::GetReport(const uhid_get_report_req& request)
{
    const bool feature = FOptions.Feature();
    uhid_event reply{};
    reply.type = UHID_GET_REPORT_REPLY;
    reply.u.get_report_reply.id = request.id;
    std::uint8_t* data = reply.u.get_report_reply.data;
    if (feature && request.rtype == UHID_FEATURE_REPORT && (request.rnum == 0 || FOptions.AsFirmware)) {
        // Report ID first, as for the input report below; then the
        // board's report. The board has no report IDs, and its firmware
        // answers a request for any report number with its one report
        // (--as-firmware): for a number other than 0 the USB HID driver
        // hands the board's bytes over as they came, without the ID byte
        // in front.
        const std::size_t idBytes = request.rnum == 0 ? 1 : 0;
        const TBoardReportBytes report = FAnswers.FeatureAnswer();
        std::memcpy(data + idBytes, report.data(), report.size());
        reply.u.get_report_reply.size = static_cast<std::uint16_t>(idBytes + report.size());
    } else if (!feature && request.rtype == UHID_INPUT_REPORT && request.rnum == 0) {
        // hidraw hands the reply to the reader as it is, and the reader
        // expects the report-ID byte in front, as the USB HID driver
        // puts it there for a board: so the reply starts with it.
        data[0] = 0x00;
        const TBoardReportBytes report = FAnswers.InputAnswer();
        std::memcpy(data + 1, report.data(), report.size());
        reply.u.get_report_reply.size = static_cast<std::uint16_t>(1 + report.size());
    } else {
        reply.u.get_report_reply.err = EIO;
        Print("event: request for %s report %u refused: the board has none", RequestTypeName(request.rtype),
              request.rnum);
    }
    Send(reply);
}

void TUhidLink::SetReport(const uhid_set_report_req& request, TAfterFrame& after)
{
    const bool feature = FOptions.Feature();
    uhid_event reply{};
    reply.type = UHID_SET_REPORT_REPLY;
    reply.u.set_report_reply.id = request.id;
    if (feature && request.rtype == UHID_FEATURE_REPORT && request.rnum == 0) {
        after = FAnswers.FeatureReport(request.data, request.size, true, " (feature)");
    } else if (!feature && request.rtype == UHID_OUTPUT_REPORT) {
        after = FAnswers.OutputReport(request.data, request.size, true, " (set_report)");
    } else {
        reply.u.set_report_reply.err = EIO;
        Print("event: %s report %u refused: the board has none", RequestTypeName(request.rtype),
              request.rnum);
    }
    Send(reply);
}
