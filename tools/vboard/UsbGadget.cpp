/*
 * Makes a one-interface HID gadget in configfs and plays the device side of its control requests
 * through a FunctionFS ep0. The first plug builds the folders, mounts FunctionFS, writes the
 * descriptors and only then binds a controller; a later plug just binds again, because an unplug
 * leaves the gadget, the mount and ep0 in place. The main loop polls ep0 and hands its events over
 * here, where setup requests are sorted by type and number, answered from the board's shared
 * answer object, acknowledged or stalled. The bound flag, the ep0 descriptor and the list of made
 * entries record how far the building got, so that one cleanup routine can undo a finished gadget
 * or a half-made one.
 */
#include "UsbGadget.h"

#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must stay above kGadgets, which is built from it: constants at namespace scope in one source are
// initialized in the order they are written.
const std::string kConfigfs = "/sys/kernel/config";
const std::string kGadgets = kConfigfs + "/usb_gadget";

// HID class requests.
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kGetIdle = 0x02;
constexpr std::uint8_t kGetProtocol = 0x03;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kSetProtocol = 0x0B;
// Report types in the high byte of wValue.
constexpr unsigned kInputReport = 1;
constexpr unsigned kOutputReport = 2;
constexpr unsigned kFeatureReport = 3;
// Descriptor types of the HID class.
constexpr unsigned kHidDescriptor = 0x21;
constexpr unsigned kReportDescriptorType = 0x22;

// Shifts the value out low byte first, so the result is little-endian on any machine: 0x12345678
// becomes 78 56 34 12.
void AppendLe32(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The class descriptor after the interface: HID 1.11, no country, one
// report descriptor of descriptorSize bytes.
std::vector<std::uint8_t> HidDescriptor(std::size_t descriptorSize)
{
    // Multi-byte fields go low byte first: HID 1.11 is 11 01, and a report descriptor of 34 bytes
    // would be given as 22 00. The first byte is the length of this descriptor, 9, and has to
    // follow any change in the number of bytes.
    return {0x09,
            kHidDescriptor,
            0x11,
            0x01,
            0x00,
            0x01,
            kReportDescriptorType,
            static_cast<std::uint8_t>(descriptorSize & 0xFF),
            static_cast<std::uint8_t>(descriptorSize >> 8)};
}

// FunctionFS's descriptors (v2): one HID interface with its class
// descriptor and an 8-byte interrupt IN endpoint, for full and high speed;
// every control request reaches ep0, whatever its recipient.
std::vector<std::uint8_t> FunctionDescriptors(std::size_t descriptorSize)
{
    // Interface 0, alternate setting 0, one endpoint, class 3 (HID), no subclass or protocol. The
    // last byte is the string index; 0 means no string, which agrees with the empty table in
    // FunctionStrings.
    const std::vector<std::uint8_t> interface = {0x09, USB_DT_INTERFACE, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00,
                                                 0x00};
    const std::vector<std::uint8_t> hid = HidDescriptor(descriptorSize);
    // bInterval: 10 frames of 1 ms at full speed; 2^(7-1) microframes
    // of 125 us, 8 ms, at high speed.
    const std::uint8_t fullSpeedEndpoint[] = {0x07, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 0x08, 0x00,
                                              10};
    const std::uint8_t highSpeedEndpoint[] = {0x07, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 0x08, 0x00,
                                              7};

    std::vector<std::uint8_t> bytes;
    AppendLe32(bytes, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    AppendLe32(bytes, 0); // the length, filled in below
    AppendLe32(bytes, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    // Both counts cover the interface, HID and endpoint descriptors appended per speed in the loop
    // below; adding a descriptor there means raising them too.
    AppendLe32(bytes, 3); // full-speed descriptors
    AppendLe32(bytes, 3); // high-speed descriptors
    for (const std::uint8_t* endpoint : {fullSpeedEndpoint, highSpeedEndpoint}) {
        bytes.insert(bytes.end(), interface.begin(), interface.end());
        bytes.insert(bytes.end(), hid.begin(), hid.end());
        // An endpoint descriptor is 7 bytes, as its own first byte says; the loop sees only a
        // pointer, so the length has to be given here.
        bytes.insert(bytes.end(), endpoint, endpoint + 7);
    }
    // The total includes the header: five 32-bit words (20 bytes) and twice 9 + 9 + 7 bytes make
    // 70, stored as 46 00 00 00 in bytes 4 to 7. FunctionFS refuses the block when this differs
    // from the number of bytes written.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i)
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bytes;
}

// No strings of the function's own (the device's are the gadget's).
std::vector<std::uint8_t> FunctionStrings()
{
    std::vector<std::uint8_t> bytes;
    AppendLe32(bytes, FUNCTIONFS_STRINGS_MAGIC);
    // The length of the whole block, which is just this header of four 32-bit words; the two zeros
    // after it are the counts of strings and of languages.
    AppendLe32(bytes, 16);
    AppendLe32(bytes, 0);
    AppendLe32(bytes, 0);
    return bytes;
}

// Writes text to a configfs attribute; false with errno set when it fails.
bool WriteAttribute(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = write(fd, text.data(), text.size());
    // Saved because close may change errno, and callers read it afterwards: Plug tells a taken
    // controller from other failures by EBUSY.
    const int error = errno;
    close(fd);
    errno = error;
    return written == static_cast<ssize_t>(text.size());
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    // A single write on purpose: FunctionFS takes each block whole and checks it against the
    // length in its header, so a block must not be sent in pieces.
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. The names are
// sorted because readdir promises no order; the order is by character, so "dummy_udc.10" comes
// before "dummy_udc.2".
std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char* ReportTypeName(unsigned type)
{
    switch (type) {
    case kInputReport:
        return "input";
    case kOutputReport:
        return "output";
    case kFeatureReport:
        return "feature";
    default:
        return "unknown";
    }
}

} // namespace

std::string DummyHostPort(const std::string& sysfsRoot, const std::string& udc)
{
    const std::string prefix = "dummy_udc.";
    if (udc.compare(0, prefix.size(), prefix) != 0)
        return {};
    // The controller and its host share the number after the dot: for "dummy_udc.1" the folder
    // searched is that of "dummy_hcd.1". If it holds several root hubs, the first by name decides.
    const std::string host = sysfsRoot + "/devices/platform/dummy_hcd." + udc.substr(prefix.size());
    for (const std::string& name : FolderEntries(host)) {
        // The host's root hub, "usb3": bus 3; its one port is 3-1.
        if (name.size() > 3 && name.compare(0, 3, "usb") == 0
            && name.find_first_not_of("0123456789", 3) == std::string::npos)
            return name.substr(3) + "-1";
    }
    return {};
}

TUsbGadget::TUsbGadget(const TBoardOptions& options, TBoardAnswers& answers)
    : FOptions(options)
    , FAnswers(answers)
{
    // The process ID keeps the folders of vboards running side by side apart. In the function's
    // name, the part before the dot selects the FunctionFS function type and the part after it
    // names the instance, which the mount in MakeGadget has to repeat.
    const std::string name = "vboard" + std::to_string(getpid());
    FGadget = kGadgets + "/" + name;
    FFunction = "ffs." + name;
}

TUsbGadget::~TUsbGadget()
{
    // Comes first so that the removal is announced while the gadget is still bound; it does
    // nothing if the board is already unplugged.
    TUsbGadget::Unplug("vboard ended");
    RemoveGadget();
}

void TUsbGadget::MakeGadget()
{
    struct stat info {};
    // Mounts configfs only if the gadget folder cannot be seen. EBUSY means that it is mounted
    // already, so the second stat decides: if the folder is still missing, it is gadget support
    // that the kernel lacks.
    if (stat(kGadgets.c_str(), &info) != 0
        && mount("configfs", kConfigfs.c_str(), "configfs", 0, nullptr) != 0 && errno != EBUSY)
        Fail("cannot mount configfs on /sys/kernel/config: %s", std::strerror(errno));
    if (stat(kGadgets.c_str(), &info) != 0)
        Fail("%s is missing: the kernel has no USB gadget support here (load libcomposite, and "
             "usb_f_fs and dummy_hcd for a board on the dummy host controller)",
             kGadgets.c_str());

    // The error text is put together before RemoveGadget runs, since its system calls overwrite
    // errno. A folder that already exists is accepted and listed in FMade like a new one, so it is
    // removed with the rest.
    const auto makeFolder = [this](const std::string& path) {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            const std::string detail =
                path + ": " + std::strerror(errno) + (errno == ENOENT ? " (is usb_f_fs loaded?)" : "");
            RemoveGadget();
            Fail("cannot make %s", detail.c_str());
        }
        FMade.push_back(path);
    };
    const auto set = [this](const std::string& path, const std::string& text) {
        if (!WriteAttribute(path, text)) {
            const std::string detail = path + ": " + std::strerror(errno);
            RemoveGadget();
            Fail("cannot write %s", detail.c_str());
        }
    };
    // Room for "0x", four hexadecimal digits and the final zero: 7 bytes for a 16-bit ID, such as
    // "0x5131".
    char id[8];
    makeFolder(FGadget);
    std::snprintf(id, sizeof id, "0x%04x", FOptions.VendorId);
    set(FGadget + "/idVendor", id);
    std::snprintf(id, sizeof id, "0x%04x", FOptions.ProductId);
    set(FGadget + "/idProduct", id);
    set(FGadget + "/bcdDevice", "0x0100");
    // 0x409 is the USB language code for US English; the strings set below belong to this
    // language.
    makeFolder(FGadget + "/strings/0x409");
    set(FGadget + "/strings/0x409/manufacturer", "vboard");
    set(FGadget + "/strings/0x409/product", FOptions.Name);
    // Left unset, the device has no serial string (iSerialNumber 0).
    if (!FOptions.Feature() && !FOptions.Serial.empty())
        set(FGadget + "/strings/0x409/serialnumber", FOptions.Serial);
    makeFolder(FGadget + "/configs/c.1");
    makeFolder(FGadget + "/functions/" + FFunction);
    // The link is what puts the function into the configuration, so both folders have to exist
    // before it is made.
    const std::string link = FGadget + "/configs/c.1/" + FFunction;
    if (symlink((FGadget + "/functions/" + FFunction).c_str(), link.c_str()) != 0) {
        const std::string detail = link + ": " + std::strerror(errno);
        RemoveGadget();
        Fail("cannot link %s", detail.c_str());
    }
    FMade.push_back(link);

    // The function's files: ep0 takes the descriptors, then the endpoints
    // appear; the gadget can only be bound once they are written.
    char mountPoint[] = "/tmp/vboard-ffs-XXXXXX";
    if (!mkdtemp(mountPoint)) {
        RemoveGadget();
        Fail("cannot make a folder for FunctionFS: %s", std::strerror(errno));
    }
    // Remembered before the mount is tried, so that RemoveGadget deletes the temporary folder even
    // when mounting fails.
    FMount = mountPoint;
    // The source of the mount is the instance name without "ffs.": for "ffs.vboard123" it is
    // "vboard123". FunctionFS finds the function by this name.
    if (mount(FFunction.substr(4).c_str(), FMount.c_str(), "functionfs", 0, nullptr) != 0) {
        const std::string detail = std::strerror(errno);
        RemoveGadget();
        Fail("cannot mount FunctionFS: %s", detail.c_str());
    }
    FMounted = true;
    // Stays open across unplug and replug. An open ep0 is also how Plug knows that the gadget has
    // been made.
    FEp0 = open((FMount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    std::size_t descriptorSize = 0;
    ReportDescriptor(FOptions, descriptorSize);
    if (FEp0 < 0 || !WriteAll(FEp0, FunctionDescriptors(descriptorSize))
        || !WriteAll(FEp0, FunctionStrings())) {
        const std::string detail = std::strerror(errno);
        RemoveGadget();
        Fail("FunctionFS does not take the board's descriptors: %s", detail.c_str());
    }
}

bool TUsbGadget::Bind(const std::string& udc)
{
    // Writing a controller's name to UDC attaches the gadget to it. FUdc is set only after
    // success, and on failure errno is left for the caller to judge.
    if (!WriteAttribute(FGadget + "/UDC", udc))
        return false;
    FUdc = udc;
    FBound = true;
    return true;
}

void TUsbGadget::Plug()
{
    if (FBound)
        return;
    if (FEp0 < 0)
        MakeGadget();
    // FUdc is filled by a successful Bind and kept by Unplug, so a name here means a replug: the
    // same controller is used again, and neither --udc nor the search below is consulted.
    if (!FUdc.empty()) {
        if (!Bind(FUdc)) {
            const std::string detail = FUdc + ": " + std::strerror(errno);
            Fail("cannot bind the gadget to its controller again: %s", detail.c_str());
        }
    } else if (!FOptions.Udc.empty()) {
        if (!Bind(FOptions.Udc)) {
            const std::string detail = FOptions.Udc + ": " + std::strerror(errno)
                                       + (errno == EBUSY ? " (another gadget holds it)" : "");
            RemoveGadget();
            Fail("cannot bind the gadget to %s", detail.c_str());
        }
    } else {
        // The first controller no other gadget holds: binding to a taken
        // one fails with EBUSY, so two vboards started together still end
        // up on a controller each.
        const std::vector<std::string> udcs = FolderEntries("/sys/class/udc");
        for (const std::string& udc : udcs) {
            if (Bind(udc) || errno != EBUSY)
                break;
        }
        if (!FBound) {
            const std::string detail = udcs.empty() ? std::string("there is none (is dummy_hcd loaded?)")
                                                    : std::string("every one is taken");
            RemoveGadget();
            Fail("no USB device controller for the gadget: %s", detail.c_str());
        }
    }
    // Gives for example " on USB controller dummy_udc.0, port 3-1"; with a controller that is not
    // a dummy one the port is left out.
    const std::string port = DummyHostPort("/sys", FUdc);
    FAnswers.PrintCreated(" on USB controller " + FUdc + (port.empty() ? "" : ", port " + port));
}

void TUsbGadget::Unplug(const std::string& why)
{
    // Makes repeated calls harmless: the main loop may unplug, main calls this once more at its
    // end, and the destructor does so again.
    if (!FBound)
        return;
    // A lone newline is an empty controller name, which detaches the gadget. The configfs folders
    // and the FunctionFS mount stay for the next Plug.
    if (!WriteAttribute(FGadget + "/UDC", "\n"))
        Print("event: unbinding the gadget failed: %s", std::strerror(errno));
    FBound = false;
    Print("event: destroyed (%s)", why.c_str());
}

bool TUsbGadget::HandleEvents(TAfterFrame& after)
{
    usb_functionfs_event events[4];
    const ssize_t got = read(FEp0, events, sizeof events);
    // An interrupted read or one with nothing waiting is no failure; the main loop simply polls
    // again. Returning false makes it end vboard with the text of errno.
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    const std::size_t count = static_cast<std::size_t>(got) / sizeof events[0];
    for (std::size_t i = 0; i < count; ++i) {
        switch (events[i].type) {
        case FUNCTIONFS_ENABLE:
            Print("event: configured by the host");
            break;
        case FUNCTIONFS_DISABLE:
            Print("event: unconfigured");
            break;
        case FUNCTIONFS_SETUP:
            Setup(events[i].u.setup, after);
            break;
        default:
            // Bind, unbind, suspend and resume tell the board nothing.
            break;
        }
    }
    return true;
}

void TUsbGadget::Setup(const usb_ctrlrequest& request, TAfterFrame& after)
{
    // The high byte of wValue is a report type in HID report requests and a descriptor type in
    // GET_DESCRIPTOR, so reportType serves for both: 0x0300 gives 3, a feature report, and 0x2200
    // gives 0x22, the report descriptor.
    const unsigned type = request.bRequestType & USB_TYPE_MASK;
    const bool toDevice = (request.bRequestType & USB_RECIP_MASK) == USB_RECIP_DEVICE;
    const unsigned value = request.wValue;
    const unsigned reportType = value >> 8;
    const std::size_t length = request.wLength;
    const bool feature = FOptions.Feature();

    if (type == USB_TYPE_STANDARD && request.bRequest == USB_REQ_GET_DESCRIPTOR) {
        std::size_t descriptorSize = 0;
        const std::uint8_t* descriptor = ReportDescriptor(FOptions, descriptorSize);
        if (reportType == kReportDescriptorType) {
            Answer(request, descriptor, descriptorSize);
        } else if (reportType == kHidDescriptor) {
            // Built by the same function as the copy inside the configuration, so the host reads
            // the same report descriptor size either way.
            const std::vector<std::uint8_t> hid = HidDescriptor(descriptorSize);
            Answer(request, hid.data(), hid.size());
        } else {
            Stall(request, "descriptor request");
        }
        return;
    }
    if (type != USB_TYPE_CLASS) {
        Stall(request, "request");
        return;
    }
    // Device-recipient requests are what libusb clients send; the kernel's
    // usbhid sends to the interface. The board answers both alike.
    const char* via = feature ? (toDevice ? " (feature, device request)" : " (feature)")
                              : (toDevice ? " (device request)" : "");
    switch (request.bRequest) {
    case kGetReport: {
        if (feature) {
            const TBoardReportBytes report = FAnswers.FeatureAnswer();
            Answer(request, report.data(), report.size());
        } else if (reportType == kInputReport && (value & 0xFF) == 0) {
            const TBoardReportBytes report = FAnswers.InputAnswer();
            Answer(request, report.data(), report.size());
        } else {
            Print("event: request for %s report %u refused: the board has none", ReportTypeName(reportType),
                  value & 0xFF);
            // No text is passed, because the line above has already told of the refusal.
            Stall(request, nullptr);
        }
        return;
    }
    case kSetReport: {
        std::vector<std::uint8_t> data(length);
        // Reading ep0 fetches the data stage. With wLength 0 there is none, and the empty read
        // acknowledges the request instead; an empty report is then passed on.
        const ssize_t got = length == 0 ? read(FEp0, nullptr, 0) : read(FEp0, data.data(), length);
        if (got < 0) {
            Print("event: the data of a set-report request did not come: %s", std::strerror(errno));
            return;
        }
        // Cuts the buffer to what really came, so that the report's size is not taken from wLength
        // when fewer bytes arrive.
        data.resize(static_cast<std::size_t>(got));
        if (feature) {
            // Any report type is taken as a command here, but one other than feature is named in
            // the printed line: an output report sent to the interface is noted as " (output)",
            // one sent to the device as " (output, device request)".
            const std::string how =
                reportType == kFeatureReport
                    ? std::string(via)
                    : " (" + std::string(ReportTypeName(reportType)) + (toDevice ? ", device request)" : ")");
            after = FAnswers.FeatureReport(data.data(), data.size(), false, how.c_str());
        } else if (reportType == kOutputReport) {
            after = FAnswers.OutputReport(data.data(), data.size(), false, via);
        } else {
            // The data stage is over: the request can only be refused in words.
            Print("event: %s report %u refused: the board has none", ReportTypeName(reportType),
                  value & 0xFF);
        }
        return;
    }
    case kSetIdle:
    case kSetProtocol:
        // These requests carry their setting in wValue and have no data stage. The setting is not
        // stored, so the get requests below keep giving their fixed answers; a request that
        // announces data leaves the switch and is stalled.
        if (length == 0) {
            Acknowledge();
            return;
        }
        break;
    case kGetIdle:
    case kGetProtocol: {
        // Idle rate 0 (report only on change); report protocol.
        const std::uint8_t answer = request.bRequest == kGetIdle ? 0 : 1;
        Answer(request, &answer, 1);
        return;
    }
    default:
        break;
    }
    Stall(request, "class request");
}

void TUsbGadget::Answer(const usb_ctrlrequest& request, const std::uint8_t* data, std::size_t size)
{
    // Data can only be sent for a request whose direction is to the host; a request the other way
    // is stalled before anything is written.
    if ((request.bRequestType & USB_DIR_IN) == 0) {
        Stall(request, "request");
        return;
    }
    // Never more than the host asked for: of an 8-byte answer, wLength 4 gets 4 bytes, while
    // wLength 64 gets all 8 as a short reply.
    const std::size_t sent = std::min<std::size_t>(size, request.wLength);
    if (write(FEp0, data, sent) != static_cast<ssize_t>(sent))
        Print("event: the answer to a request did not go: %s", std::strerror(errno));
}

void TUsbGadget::Acknowledge()
{
    // An empty read on ep0 completes a host-to-device request that has no data stage.
    if (read(FEp0, nullptr, 0) < 0)
        Print("event: a request could not be acknowledged: %s", std::strerror(errno));
}

// FunctionFS stalls a request when ep0 is used against its direction.
void TUsbGadget::Stall(const usb_ctrlrequest& request, const char* what)
{
    if (what)
        Print("event: %s %02x %02x %04x %04x %u stalled", what, request.bRequestType, request.bRequest,
              request.wValue, request.wIndex, request.wLength);
    std::uint8_t none = 0;
    if (request.bRequestType & USB_DIR_IN) {
        // FunctionFS reports a stall that worked as the error EL2HLT, so only other errors are
        // printed.
        if (read(FEp0, &none, 0) < 0 && errno != EL2HLT)
            Print("event: stalling failed: %s", std::strerror(errno));
    } else if (write(FEp0, &none, 0) < 0 && errno != EL2HLT) {
        Print("event: stalling failed: %s", std::strerror(errno));
    }
}

// Works at any stage of building, since each step looks at what has been reached. The order
// matters: the gadget is unbound first, ep0 is closed because an open file would keep the mount
// busy, and the configfs entries go last.
void TUsbGadget::RemoveGadget()
{
    if (FBound) {
        WriteAttribute(FGadget + "/UDC", "\n");
        FBound = false;
    }
    if (FEp0 >= 0) {
        close(FEp0);
        FEp0 = -1;
    }
    if (FMounted && umount(FMount.c_str()) == 0)
        FMounted = false;
    // The folder is deleted only when nothing is mounted on it, whether the unmount worked or the
    // mount never came about. If unmounting failed, the path is kept for a later call.
    if (!FMount.empty() && !FMounted) {
        rmdir(FMount.c_str());
        FMount.clear();
    }
    // In the reverse order of their making: the link, then the folders.
    for (auto it = FMade.rbegin(); it != FMade.rend(); ++it) {
        // The function's folder and its link both end in FFunction, so "/configs/" in the path
        // tells them apart: the link needs unlink, the folders rmdir. The subtraction cannot wrap,
        // because the paths listed all begin with FGadget, which is longer than FFunction.
        if (it->compare(it->size() - FFunction.size(), FFunction.size(), FFunction) == 0
            && it->find("/configs/") != std::string::npos)
            unlink(it->c_str());
        else
            rmdir(it->c_str());
    }
    // An empty list leaves a second call, such as the destructor's after a failed Plug, with no
    // configfs entries to remove.
    FMade.clear();
}
