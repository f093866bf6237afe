// vboard: a relay board that exists only in the kernel. It creates a HID
// device through /dev/uhid that looks to the system like the USB relay board
// the panel drives (bus USB, the board's vendor and product IDs, one 8-byte
// output report), keeps the state of its 16 relays, and prints one line per
// output report it receives: the bytes, and what it did with them or why it
// refused them. The panel, hidapi and the kernel's hidraw driver then run
// exactly as they do with a board on the desk.
//
// Report descriptor: one vendor-defined 8-byte output report (the relay
// command) and one vendor-defined 8-byte input report, no report IDs. The
// input report is there because generic HID drivers and tools expect a device
// to have one; vboard never sends it unasked, and answers a request for it
// (HIDIOCGINPUT, GET_REPORT) with the relay states: byte 0 holds relays 1-8,
// byte 1 relays 9-16, bit 0 the lowest relay of each.
//
// What arrives: the USB HID driver drops a leading report-ID byte of 0 before
// the report goes out on the wire, uhid hands it over as it is. vboard drops
// that byte the same way, so it sees what a real board would see, and says so
// in its line. A report shorter than the 8 bytes of the output report is
// carried out all the same and marked short: it is what a board gets when the
// sender does not complete the report to its length.
//
// Output, one line each, flushed:
//   event: ...                      the device's life (created, opened, unplugged)
//   frame N: <bytes> (<notes>): <what it did>
// On a terminal each frame is followed by the states of the sixteen relays.
//
// With --kind 16c0:05df it plays the other kind of board instead (see
// BoardKind.h): IDs 16c0:05df, the name (the product string) "USBRelayN" for
// its N relays, and one vendor-defined 8-byte feature report and nothing
// else. It carries out the feature reports it is sent (FF/FD relay on/off,
// FE/FC all on/off, FA new serial number, kept while vboard runs) and answers
// a get-feature report with its serial number and relay states, as such a
// board does. An output report sent to it is shown and ignored.

#include "BoardKind.h"
#include "BuildInfo.h"
#include "RelayFrame.h"
#include "RelaySequence.h"

#include <linux/uhid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr std::size_t kRelays = kRelayCount;
constexpr std::size_t kOutputReportLength = 8;
constexpr std::size_t kInputReportLength = 8;

// Usage page 0xFF00 (vendor), one application collection of an 8-byte output
// report and an 8-byte input report, both plain bytes 0..255.
const std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (0x01)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (0x01)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0xC0,             // End Collection
};

// The 16c0:05df board's: one 8-byte feature report, no report IDs.
const std::uint8_t kFeatureReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x00,       //   Usage (0x00)
    0xB1, 0x02,       //   Feature (Data, Variable, Absolute)
    0xC0,             // End Collection
};
constexpr std::size_t kFeatureLength = kFeatureReportLength - 1; // without the report ID

struct TOptions {
    const TBoardKind* Kind = &kFrame5131Kind;
    std::uint16_t VendorId = kDefaultVendorId;
    std::uint16_t ProductId = kDefaultProductId;
    std::string Name = "vboard virtual relay board";
    std::string Serial;
    int Relays = 8; // 16c0:05df: the relay count
    bool IdsGiven = false;
    bool NameGiven = false;
    long ExitAfter = -1;    // frames; -1: never
    long UnplugAfter = -1;  // frames; -1: never
    long ReplugAfter = -1;  // frames; -1: never
    long ReplugDelay = 300; // milliseconds the board stays away
    // 16c0:05df: requests taken as the board's firmware takes them behind
    // the USB HID driver (--as-firmware).
    bool AsFirmware = false;
};

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: vboard [--kind KIND] [--relays N] [--vid HEX] [--pid HEX] [--name TEXT]\n"
                 "              [--serial TEXT] [--exit-after N] [--unplug-after N]\n"
                 "              [--replug-after N [--replug-delay MS]] [--as-firmware]\n"
                 "Creates a virtual USB HID relay board through /dev/uhid and prints\n"
                 "every report it receives.\n"
                 "  --kind KIND        5131:2007 (default: output reports, %d relays) or\n"
                 "                     16c0:05df (feature reports, states and serial readable)\n"
                 "  --relays N         16c0:05df: 1 to 8 relays (default 8)\n"
                 "  --vid, --pid       vendor and product ID, hexadecimal (default: the kind's)\n"
                 "  --name TEXT        the device's name (16c0:05df: default USBRelayN)\n"
                 "  --serial TEXT      the device's serial number (uniq); 16c0:05df: the 5\n"
                 "                     characters it reports (default VB001)\n"
                 "  --exit-after N     remove the device and exit after N frames\n"
                 "  --replug-after N   remove the device after N frames and make it again\n"
                 "                     --replug-delay MS later (default 300), as if its\n"
                 "                     plug were pulled and put back: same IDs, name and\n"
                 "                     serial number, all relays off, maybe another node\n"
                 "  --as-firmware      16c0:05df: take requests as the board's firmware does\n"
                 "                     behind the USB HID driver: the feature report asked\n"
                 "                     for by any report number, and an output report\n"
                 "                     (a set-report request to a board without an\n"
                 "                     interrupt endpoint) carried out as a command\n"
                 "  --unplug-after N   remove the device after N frames, as if unplugged,\n"
                 "                     and wait for SIGINT or SIGTERM\n"
                 "  -h, --help         this text\n"
                 "  --version          the program's version\n"
                 "SIGINT and SIGTERM remove the device and end vboard.\n"
                 "Exit codes: 0 ended by a signal or --exit-after, 1 --help or --version\n"
                 "could not write, 2 bad arguments or a failure of /dev/uhid.\n",
                 kRelayCount);
}

[[noreturn]] void Fail(const char* format, const char* detail)
{
    std::fprintf(stderr, "vboard: ");
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

std::uint16_t ParseId(const char* text)
{
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    unsigned long value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        const char* hex = "0123456789abcdef0123456789ABCDEF";
        const char* at = std::strchr(hex, *c);
        if (!at || value > 0xFFFF)
            Fail("'%s' is not a 16-bit hexadecimal ID", text);
        value = value * 16 + static_cast<unsigned long>((at - hex) % 16);
    }
    if (*digits == '\0' || value > 0xFFFF)
        Fail("'%s' is not a 16-bit hexadecimal ID", text);
    return static_cast<std::uint16_t>(value);
}

long ParseCount(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 1)
        Fail("'%s' is not a number of frames (1 or more)", text);
    return value;
}

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The answer is all these do; one that cannot be written is a failure.
        if (option == "-h" || option == "--help") {
            Usage(stdout);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
        }
        if (option == "--version") {
            std::printf("vboard %s\n", RELAYDESK_VERSION);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
        }
        if (option == "--as-firmware") {
            options.AsFirmware = true;
            continue;
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            Fail("%s: missing value or unknown option", argv[i]);
        }
        const char* value = argv[++i];
        if (option == "--vid") {
            options.VendorId = ParseId(value);
            options.IdsGiven = true;
        } else if (option == "--pid") {
            options.ProductId = ParseId(value);
            options.IdsGiven = true;
        } else if (option == "--kind") {
            options.Kind = KindByName(value);
            if (!options.Kind)
                Fail("'%s' is no board kind (5131:2007 or 16c0:05df)", value);
        } else if (option == "--relays") {
            if (std::strlen(value) != 1 || value[0] < '1' || value[0] > '8')
                Fail("'%s' is not a relay count of a 16c0:05df board (1 to 8)", value);
            options.Relays = value[0] - '0';
        } else if (option == "--name") {
            options.Name = value;
            options.NameGiven = true;
        } else if (option == "--serial")
            options.Serial = value;
        else if (option == "--exit-after")
            options.ExitAfter = ParseCount(value);
        else if (option == "--unplug-after")
            options.UnplugAfter = ParseCount(value);
        else if (option == "--replug-after")
            options.ReplugAfter = ParseCount(value);
        else if (option == "--replug-delay")
            options.ReplugDelay = ParseCount(value);
        else {
            Usage(stderr);
            Fail("unknown option %s", argv[i - 1]);
        }
    }
    const bool feature = options.Kind->Id == TKindId::Feature16c0;
    if (!options.IdsGiven) {
        options.VendorId = options.Kind->VendorId;
        options.ProductId = options.Kind->ProductId;
    }
    if (feature && !options.NameGiven)
        options.Name = "USBRelay" + std::to_string(options.Relays);
    if (feature) {
        if (options.Serial.empty())
            options.Serial = "VB001";
        const std::string problem = SerialProblem(options.Serial);
        if (!problem.empty())
            Fail("--serial: %s", problem.c_str());
    }
    if (options.Name.size() >= sizeof(uhid_create2_req::name))
        Fail("the name is longer than %s characters", "127");
    if (options.Serial.size() >= sizeof(uhid_create2_req::uniq))
        Fail("the serial number is longer than %s characters", "63");
    return options;
}

// The bytes as the core's messages show them, "(no bytes)" for none.
std::string HexBytes(const std::uint8_t* data, std::size_t size)
{
    const std::string text = ReportHex(data, size);
    return text.empty() ? "(no bytes)" : text;
}

class TVirtualBoard {
public:
    explicit TVirtualBoard(const TOptions& options)
        : FOptions(options)
        , FShowStates(isatty(STDOUT_FILENO) == 1)
        , FFeature(options.Kind->Id == TKindId::Feature16c0)
        , FSerial(options.Serial)
    {
    }

    ~TVirtualBoard()
    {
        Destroy("vboard ended");
        if (FUhid >= 0)
            close(FUhid);
    }

    TVirtualBoard(const TVirtualBoard&) = delete;
    TVirtualBoard& operator=(const TVirtualBoard&) = delete;

    void Create()
    {
        // A board plugged in again is made on the same descriptor.
        if (FUhid < 0)
            FUhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (FUhid < 0)
            Fail("cannot open /dev/uhid: %s (is the uhid module loaded, and may this user write it?)",
                 std::strerror(errno));

        uhid_event event{};
        event.type = UHID_CREATE2;
        uhid_create2_req& create = event.u.create2;
        std::snprintf(reinterpret_cast<char*>(create.name), sizeof create.name, "%s", FOptions.Name.c_str());
        std::snprintf(reinterpret_cast<char*>(create.phys), sizeof create.phys, "vboard/%d",
                      static_cast<int>(getpid()));
        // A 16c0:05df board keeps its serial number in its feature report,
        // and has no USB serial string.
        std::snprintf(reinterpret_cast<char*>(create.uniq), sizeof create.uniq, "%s",
                      FFeature ? "" : FOptions.Serial.c_str());
        if (FFeature) {
            create.rd_size = sizeof kFeatureReportDescriptor;
            std::memcpy(create.rd_data, kFeatureReportDescriptor, sizeof kFeatureReportDescriptor);
        } else {
            create.rd_size = sizeof kReportDescriptor;
            std::memcpy(create.rd_data, kReportDescriptor, sizeof kReportDescriptor);
        }
        create.bus = BUS_USB;
        create.vendor = FOptions.VendorId;
        create.product = FOptions.ProductId;
        create.version = 0x0100;
        create.country = 0;
        if (!Send(event))
            Fail("cannot create the device: %s", std::strerror(errno));
        FCreated = true;
        Print("event: created %04x:%04x \"%s\" serial \"%s\"%s", FOptions.VendorId, FOptions.ProductId,
              FOptions.Name.c_str(), FFeature ? FSerial.c_str() : FOptions.Serial.c_str(),
              FFeature ? " (16c0:05df, feature reports)" : "");
    }

    // Removes the device, as pulling the board's plug does.
    void Destroy(const char* why)
    {
        if (!FCreated)
            return;
        uhid_event event{};
        event.type = UHID_DESTROY;
        Send(event);
        FCreated = false;
        Print("event: destroyed (%s)", why);
    }

    bool Created() const { return FCreated; }
    // Milliseconds until the board is to be plugged in again; -1 when it
    // is not away for a replug.
    int ReplugIn() const
    {
        if (FReplugAt.tv_sec == 0 && FReplugAt.tv_nsec == 0)
            return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left =
            (FReplugAt.tv_sec - now.tv_sec) * 1000LL + (FReplugAt.tv_nsec - now.tv_nsec) / 1000000LL;
        return left < 0 ? 0 : static_cast<int>(left);
    }
    // Plugs the board in again once its time away is over.
    void ReplugIfDue()
    {
        if (ReplugIn() != 0)
            return;
        FReplugAt = {};
        FStates.fill(false);
        Create();
    }
    int Fd() const { return FUhid; }
    // True once --exit-after frames have arrived.
    bool Done() const { return FDone; }

    // Reads and handles one event from uhid; false when reading failed.
    bool HandleEvent()
    {
        uhid_event event{};
        const ssize_t got = read(FUhid, &event, sizeof event);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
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
            if (FFeature && FOptions.AsFirmware && event.u.output.rtype == UHID_OUTPUT_REPORT)
                FeatureCommand(event.u.output.data, event.u.output.size);
            else if (FFeature)
                Print("event: %s report ignored: %s",
                      event.u.output.rtype == UHID_OUTPUT_REPORT ? "output" : "other",
                      ("the board takes feature reports only: "
                       + HexBytes(event.u.output.data, event.u.output.size))
                          .c_str());
            else if (event.u.output.rtype == UHID_OUTPUT_REPORT)
                Frame(event.u.output.data, event.u.output.size, "");
            else
                Print("event: %s report ignored: the board has no feature reports",
                      event.u.output.rtype == UHID_FEATURE_REPORT ? "feature" : "input");
            break;
        case UHID_GET_REPORT:
            GetReport(event.u.get_report);
            break;
        case UHID_SET_REPORT:
            SetReport(event.u.set_report);
            break;
        default:
            Print("event: type %u ignored", static_cast<unsigned>(event.type));
            break;
        }
        return true;
    }

private:
    bool Send(const uhid_event& event)
    {
        return write(FUhid, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    // Everything vboard prints goes through here: one line, flushed at once,
    // so a reader on a pipe sees each line as soon as it happens.
    __attribute__((format(printf, 2, 3))) void Print(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        std::vfprintf(stdout, format, args);
        va_end(args);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void GetReport(const uhid_get_report_req& request)
    {
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = request.id;
        if (FFeature && request.rtype == UHID_FEATURE_REPORT && (request.rnum == 0 || FOptions.AsFirmware)) {
            // Report ID first, as for the input report below; then the
            // serial number in bytes 1-5 and the states in byte 8. The board
            // has no report IDs, and its firmware answers a request for any
            // report number with its one report (--as-firmware): for a
            // number other than 0 the USB HID driver hands the board's
            // bytes over as they came, without the ID byte in front.
            std::uint8_t* data = reply.u.get_report_reply.data;
            const std::size_t idBytes = request.rnum == 0 ? 1 : 0;
            std::uint8_t* report = data + idBytes;
            std::memcpy(report, FSerial.data(), kSerialLength);
            for (int i = 0; i < FOptions.Relays; ++i) {
                if (FStates[static_cast<std::size_t>(i)])
                    report[7] = static_cast<std::uint8_t>(report[7] | (1u << i));
            }
            reply.u.get_report_reply.size = static_cast<std::uint16_t>(idBytes + kFeatureLength);
            Print("event: feature report requested: %s", HexBytes(report, kFeatureLength).c_str());
        } else if (!FFeature && request.rtype == UHID_INPUT_REPORT && request.rnum == 0) {
            // hidraw hands the reply to the reader as it is, and the reader
            // expects the report-ID byte in front, as the USB HID driver
            // puts it there for a board: so the reply starts with it.
            std::uint8_t* data = reply.u.get_report_reply.data;
            data[0] = 0x00;
            for (std::size_t i = 0; i < kRelays; ++i) {
                if (FStates[i])
                    data[1 + i / 8] = static_cast<std::uint8_t>(data[1 + i / 8] | (1u << (i % 8)));
            }
            reply.u.get_report_reply.size = 1 + kInputReportLength;
            Print("event: input report requested: %s", HexBytes(data + 1, kInputReportLength).c_str());
        } else {
            reply.u.get_report_reply.err = EIO;
            Print("event: request for %s report %u refused: the board has none",
                  request.rtype == UHID_FEATURE_REPORT ? "feature"
                  : request.rtype == UHID_INPUT_REPORT ? "input"
                                                       : "output",
                  request.rnum);
        }
        Send(reply);
    }

    void SetReport(const uhid_set_report_req& request)
    {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = request.id;
        if (FFeature && request.rtype == UHID_FEATURE_REPORT && request.rnum == 0) {
            FeatureCommand(request.data, request.size);
        } else if (!FFeature && request.rtype == UHID_OUTPUT_REPORT) {
            Frame(request.data, request.size, " (set_report)");
        } else {
            reply.u.set_report_reply.err = EIO;
            Print("event: %s report %u refused: the board has none",
                  request.rtype == UHID_FEATURE_REPORT ? "feature"
                  : request.rtype == UHID_INPUT_REPORT ? "input"
                                                       : "output",
                  request.rnum);
        }
        Send(reply);
    }

    // One output report, as uhid delivers it: with the report-ID byte that
    // the USB HID driver would not have sent.
    void Frame(const std::uint8_t* data, std::size_t size, const char* via)
    {
        ++FFrames;
        std::vector<std::string> notes;
        if (size > 0 && data[0] == 0x00) {
            notes.push_back("report ID 00 dropped");
            ++data;
            --size;
        }
        const std::string ofLength =
            std::to_string(size) + " of " + std::to_string(kOutputReportLength) + " bytes";
        if (size < kOutputReportLength)
            notes.push_back("short report: " + ofLength);
        else if (size > kOutputReportLength)
            notes.push_back("long report: " + ofLength);

        const std::string verdict = Carry(data, size);
        std::string noteText;
        for (const std::string& note : notes)
            noteText += (noteText.empty() ? " (" : "; ") + note;
        if (!noteText.empty())
            noteText += ")";
        Print("frame %ld%s: %s%s: %s", FFrames, via, HexBytes(data, size).c_str(), noteText.c_str(),
              verdict.c_str());
        AfterFrame();
    }

    // One feature report of a 16c0:05df board, as uhid delivers it: the
    // report number first, which the USB HID driver does not send for
    // report 0.
    void FeatureCommand(const std::uint8_t* data, std::size_t size)
    {
        ++FFrames;
        std::vector<std::string> notes;
        if (size > 0) {
            notes.push_back("report ID " + HexBytes(data, 1) + " dropped");
            ++data;
            --size;
        }
        if (size != kFeatureLength)
            notes.push_back(std::string(size < kFeatureLength ? "short" : "long") + " report: "
                            + std::to_string(size) + " of " + std::to_string(kFeatureLength) + " bytes");
        std::string noteText;
        for (const std::string& note : notes)
            noteText += (noteText.empty() ? " (" : "; ") + note;
        if (!noteText.empty())
            noteText += ")";
        Print("frame %ld (feature): %s%s: %s", FFrames, HexBytes(data, size).c_str(), noteText.c_str(),
              CarryFeature(data, size).c_str());
        AfterFrame();
    }

    // Carries out a 16c0:05df command: what it did, or why not.
    std::string CarryFeature(const std::uint8_t* data, std::size_t size)
    {
        const TFeatureCommand command = DecodeFeatureCommand(data, size, FOptions.Relays);
        if (!command.Valid)
            return "rejected: " + command.Rejection;
        switch (command.Kind) {
        case TFeatureCommandKind::RelayOn:
        case TFeatureCommandKind::RelayOff: {
            const bool on = command.Kind == TFeatureCommandKind::RelayOn;
            FStates[static_cast<std::size_t>(command.Relay) - 1] = on;
            return "relay " + std::to_string(command.Relay) + (on ? " on" : " off");
        }
        case TFeatureCommandKind::AllOn:
        case TFeatureCommandKind::AllOff: {
            const bool on = command.Kind == TFeatureCommandKind::AllOn;
            for (int i = 0; i < FOptions.Relays; ++i)
                FStates[static_cast<std::size_t>(i)] = on;
            return on ? "all on" : "all off";
        }
        case TFeatureCommandKind::SetSerial:
            FSerial = command.Serial;
            return "serial " + command.Serial;
        }
        return {};
    }

    // What follows every frame: the states on a terminal, and the unplug,
    // replug or exit asked for after so many frames.
    void AfterFrame()
    {
        if (FShowStates)
            PrintStates();

        if (FOptions.UnplugAfter > 0 && FFrames == FOptions.UnplugAfter)
            Destroy(("unplugged after " + std::to_string(FFrames) + " frames").c_str());
        if (FOptions.ReplugAfter > 0 && FFrames == FOptions.ReplugAfter) {
            Destroy(("unplugged after " + std::to_string(FFrames) + " frames, back in "
                     + std::to_string(FOptions.ReplugDelay) + " ms")
                        .c_str());
            clock_gettime(CLOCK_MONOTONIC, &FReplugAt);
            FReplugAt.tv_sec += FOptions.ReplugDelay / 1000;
            FReplugAt.tv_nsec += (FOptions.ReplugDelay % 1000) * 1000000L;
            if (FReplugAt.tv_nsec >= 1000000000L) {
                FReplugAt.tv_sec += 1;
                FReplugAt.tv_nsec -= 1000000000L;
            }
        }
        if (FOptions.ExitAfter > 0 && FFrames >= FOptions.ExitAfter)
            FDone = true;
    }

    // Reads the command as a board does and switches the relay: what it
    // did, or why not.
    std::string Carry(const std::uint8_t* data, std::size_t size)
    {
        const TRelayCommand command = DecodeRelayCommand(data, size);
        if (!command.Valid)
            return "rejected: " + command.Rejection;
        FStates[static_cast<std::size_t>(command.Relay) - 1] = command.On;
        return "relay " + std::to_string(command.Relay) + (command.On ? " on" : " off");
    }

    void PrintStates()
    {
        const std::size_t count = FFeature ? static_cast<std::size_t>(FOptions.Relays) : kRelays;
        std::string line = "  relays 1-" + std::to_string(std::min<std::size_t>(count, 8)) + " [";
        for (std::size_t i = 0; i < count; ++i) {
            if (i == 8)
                line += "]  9-" + std::to_string(count) + " [";
            else if (i % 8 != 0)
                line += ' ';
            line += FStates[i] ? 'X' : '.';
        }
        Print("%s]", line.c_str());
    }

    const TOptions FOptions;
    const bool FShowStates;
    // Playing a 16c0:05df board, and its serial number.
    const bool FFeature;
    std::string FSerial;
    int FUhid = -1;
    bool FCreated = false;
    bool FDone = false;
    long FFrames = 0;
    std::array<bool, kRelays> FStates{};
    timespec FReplugAt{};
};

} // namespace

int main(int argc, char** argv)
{
    const TOptions options = ParseOptions(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The signals that end vboard arrive as readable data beside uhid's
    // events, so the device is always removed from the main loop.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &endSignals, nullptr) != 0)
        Fail("cannot block signals: %s", std::strerror(errno));
    const int signals = signalfd(-1, &endSignals, SFD_CLOEXEC);
    if (signals < 0)
        Fail("cannot make a signal descriptor: %s", std::strerror(errno));

    TVirtualBoard board(options);
    board.Create();
    while (!board.Done()) {
        pollfd watched[2] = {{signals, POLLIN, 0}, {board.Created() ? board.Fd() : -1, POLLIN, 0}};
        if (poll(watched, 2, board.ReplugIn()) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll: %s", std::strerror(errno));
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                board.Destroy(strsignal(static_cast<int>(info.ssi_signo)));
                break;
            }
        }
        if ((watched[1].revents & (POLLIN | POLLHUP | POLLERR)) && !board.HandleEvent())
            Fail("reading /dev/uhid failed: %s", std::strerror(errno));
        board.ReplugIfDue();
    }
    board.Destroy(board.Done() ? "exit after the frames asked for" : "vboard ended");
    close(signals);
    return 0;
}
