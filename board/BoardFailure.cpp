/*
 * Turns the error number and text of a failed HID call into a reason that front ends can show, and
 * explains denied access to hidraw nodes. Opening and writing classify the same numbers through
 * separate tables, then share one helper that keeps the raw number and text beside the reason. The
 * wording and the script code are worked out from that record only when asked for. The node scan
 * stands apart from it: its list of paths is what the hint lines are built from.
 */
#include "BoardFailure.h"

#include "DeviceLocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// ENOENT here means nothing was there to open, while WriteReason reads the same number as a board
// that has gone. Neither table returns None, so even an error number of 0 becomes Other and the
// record still tests true as a failure.
TFailureReason OpenReason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return TFailureReason::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return TFailureReason::NoDevice;
    default:
        return TFailureReason::Other;
    }
}

// hidraw answers ENODEV once the device behind an open node is gone; the
// USB layer below it may answer with the others while it tears down.
TFailureReason WriteReason(int error)
{
    switch (error) {
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case ENOENT:
        return TFailureReason::DeviceGone;
    case EACCES:
    case EPERM:
        return TFailureReason::PermissionDenied;
    default:
        return TFailureReason::Other;
    }
}

TBoardFailure Failure(TFailureReason reason, const THidError& error)
{
    TBoardFailure failure;
    failure.Reason = reason;
    failure.Errno = error.Errno;
    failure.LibraryText = error.Text;
    return failure;
}

} // namespace

std::string TBoardFailure::ReasonText() const
{
    switch (Reason) {
    case TFailureReason::None:
        return {};
    case TFailureReason::PermissionDenied:
        return "permission denied";
    case TFailureReason::NoDevice:
        return "no such device";
    case TFailureReason::DeviceGone:
        return "device gone";
    case TFailureReason::Other:
        break;
    }
    // Only Other gets here. The system's text wins over the library's, which shows only when Errno
    // is 0.
    if (Errno != 0)
        return std::strerror(Errno);
    return LibraryText.empty() ? std::string("unknown error") : LibraryText;
}

std::string TBoardFailure::ReasonCode() const
{
    switch (Reason) {
    case TFailureReason::None:
        return {};
    case TFailureReason::PermissionDenied:
        return "permission_denied";
    case TFailureReason::NoDevice:
        return "no_device";
    case TFailureReason::DeviceGone:
        return "device_gone";
    case TFailureReason::Other:
        break;
    }
    return "error";
}

TBoardFailure OpenFailure(const THidError& error)
{
    return Failure(OpenReason(error.Errno), error);
}

TBoardFailure WriteFailure(const THidError& error)
{
    return Failure(WriteReason(error.Errno), error);
}

// The text is kept in LibraryText alone; ReasonText still answers "no such device" for this
// reason.
TBoardFailure NoDeviceFailure(const std::string& text)
{
    return Failure(TFailureReason::NoDevice, {0, text});
}

std::vector<std::string> DeniedHidrawNodes(const std::string& directory)
{
    // The number comes first in the pair so that hidraw2 sorts before hidraw10, which plain text
    // order would reverse. Names of at most 15 characters leave nine digits after "hidraw", so
    // stoul cannot overflow.
    std::vector<std::pair<unsigned long, std::string>> denied;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // HidrawNodeName checks the name's form; the folder is the caller's.
        if (HidrawNodeName("/dev/" + name).empty() || name.size() > 15)
            continue;
        std::string path = directory;
        path.append(1, '/').append(name);
        // A node that allows reading but not writing counts as denied. Other errors, such as
        // ENOENT for a node unplugged during the scan, are passed over.
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0
            && (errno == EACCES || errno == EPERM))
            denied.emplace_back(std::stoul(name.substr(6)), path);
    }
    ::closedir(dir);
    std::sort(denied.begin(), denied.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : denied) {
        (void)number;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> AccessHintLines(const std::vector<std::string>& deniedNodes)
{
    // Without denied nodes there is no advice, so the first line never lacks a path.
    if (deniedNodes.empty())
        return {};
    std::string nodes;
    for (std::size_t i = 0; i < deniedNodes.size(); ++i)
        nodes += (i == 0 ? "" : ", ") + deniedNodes[i];
    return {
        "this user may not read and write " + nodes + ".",
        "install the udev rule 60-relaydesk.rules that comes with relaydesk,",
        "run 'udevadm control --reload' and plug the board in again; the rule",
        "gives access to the user logged in at the machine's seat (its own",
        "screen and keyboard), so run relayctl as that user.",
    };
}
