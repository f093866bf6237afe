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
//
// With --usb the board is a USB device instead, on a USB device controller
// such as the dummy host controller's (UsbGadget.h): the kernel's own USB
// stack and usbhid then stand between the board and the program that
// drives it, and libusb clients can reach it too. How the board answers is
// the same either way (BoardAnswers.h).

#include "BoardAnswers.h"
#include "BuildInfo.h"
#include "UhidLink.h"
#include "UsbGadget.h"

#include <linux/uhid.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: vboard [--kind KIND] [--relays N] [--vid HEX] [--pid HEX] [--name TEXT]\n"
                 "              [--serial TEXT] [--exit-after N] [--unplug-after N]\n"
                 "              [--replug-after N [--replug-delay MS]] [--as-firmware]\n"
                 "              [--usb [--udc NAME]]\n"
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
                 "  --usb              a USB device on a USB device controller instead (a\n"
                 "                     gadget through configfs and FunctionFS, root only)\n"
                 "                     that answers its control requests as the board's\n"
                 "                     firmware does; a replug unbinds and binds it again:\n"
                 "                     same port\n"
                 "  --udc NAME         with --usb: this controller (default: the first free\n"
                 "                     one in /sys/class/udc)\n"
                 "  --unplug-after N   remove the device after N frames, as if unplugged,\n"
                 "                     and wait for SIGINT or SIGTERM\n"
                 "  -h, --help         this text\n"
                 "  --version          the program's version\n"
                 "SIGINT and SIGTERM remove the device and end vboard.\n"
                 "Exit codes: 0 ended by a signal or --exit-after, 1 --help or --version\n"
                 "could not write, 2 bad arguments or a failure of /dev/uhid or the gadget.\n",
                 kRelayCount);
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

TBoardOptions ParseOptions(int argc, char** argv)
{
    TBoardOptions options;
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
        if (option == "--usb") {
            options.Usb = true;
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
        else if (option == "--udc")
            options.Udc = value;
        else {
            Usage(stderr);
            Fail("unknown option %s", argv[i - 1]);
        }
    }
    if (!options.Udc.empty() && !options.Usb)
        Fail("--udc %s: only with --usb", options.Udc.c_str());
    if (options.Udc.find('/') != std::string::npos || options.Udc == "." || options.Udc == "..")
        Fail("'%s' is no USB device controller's name", options.Udc.c_str());
    const bool feature = options.Feature();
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

// Milliseconds from now to at; 0 when it has passed.
int MillisecondsUntil(const timespec& at)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (at.tv_sec - now.tv_sec) * 1000LL + (at.tv_nsec - now.tv_nsec) / 1000000LL;
    return left < 0 ? 0 : static_cast<int>(left);
}

timespec MillisecondsFromNow(long milliseconds)
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

} // namespace

int main(int argc, char** argv)
{
    const TBoardOptions options = ParseOptions(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The signals that end vboard arrive as readable data beside the
    // link's events, so the device is always removed from the main loop.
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

    TBoardAnswers answers(options);
    std::unique_ptr<TBoardLink> link;
    if (options.Usb)
        link = std::make_unique<TUsbGadget>(options, answers);
    else
        link = std::make_unique<TUhidLink>(options, answers);
    link->Plug();
    bool done = false;
    bool replugDue = false;
    timespec replugAt{};
    while (!done) {
        pollfd watched[2] = {{signals, POLLIN, 0}, {link->PollFd(), POLLIN, 0}};
        if (poll(watched, 2, replugDue ? MillisecondsUntil(replugAt) : -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll: %s", std::strerror(errno));
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                link->Unplug(strsignal(static_cast<int>(info.ssi_signo)));
                break;
            }
        }
        TAfterFrame after;
        if ((watched[1].revents & (POLLIN | POLLHUP | POLLERR)) && !link->HandleEvents(after))
            Fail(options.Usb ? "reading FunctionFS's ep0 failed: %s" : "reading /dev/uhid failed: %s",
                 std::strerror(errno));
        const std::string frames = std::to_string(after.Frames) + " frames";
        if (after.Unplug)
            link->Unplug("unplugged after " + frames);
        if (after.Replug) {
            link->Unplug("unplugged after " + frames + ", back in " + std::to_string(options.ReplugDelay)
                         + " ms");
            replugAt = MillisecondsFromNow(options.ReplugDelay);
            replugDue = true;
        }
        done = after.Exit;
        if (replugDue && MillisecondsUntil(replugAt) == 0) {
            replugDue = false;
            answers.PowerCycle();
            link->Plug();
        }
    }
    link->Unplug(done ? "exit after the frames asked for" : "vboard ended");
    close(signals);
    return 0;
}
