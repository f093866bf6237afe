#pragma once

#include "HidApi.h"

#include <string>
#include <vector>

// Why an open or a relay command failed, as every front end shows it: a
// reason a user can act on, with the system's error number and the HID
// library's own text kept for whoever wants the detail.

enum class TFailureReason {
    None,             // no failure
    PermissionDenied, // the node exists, but this user may not open it
    NoDevice,         // no device with these IDs, or nothing at this path or port
    DeviceGone,       // the board was open and is no longer there (unplugged)
    Other,            // any other error; Errno and LibraryText tell more
};

struct TBoardFailure {
    TFailureReason Reason = TFailureReason::None;
    // The system's error number; 0 when the failure has none.
    int Errno = 0;
    // hid_error's text; may be empty.
    std::string LibraryText;

    explicit operator bool() const { return Reason != TFailureReason::None; }
    // "permission denied", "no such device", "device gone"; for any other
    // failure the system's text of Errno, else the library's text.
    std::string ReasonText() const;
    // A stable word for scripts: "permission_denied", "no_device",
    // "device_gone", "error"; "" without a failure.
    std::string ReasonCode() const;
};

TBoardFailure OpenFailure(const THidError& error);
TBoardFailure WriteFailure(const THidError& error);
// A failure the program finds itself, with no library call behind it.
TBoardFailure NoDeviceFailure(const std::string& text);

// Where the system keeps the device nodes.
constexpr const char* kDeviceDirectory = "/dev";

// The access check that explains "permission denied" before the user asks:
// the hidraw nodes in directory ("/dev") that this process may not open for
// reading and writing, in number order. The effective IDs decide, as they do
// for the open itself. Empty when every node may be opened, or none exists.
std::vector<std::string> DeniedHidrawNodes(const std::string& directory);

// What a user does about denied nodes, as lines of plain English text.
std::vector<std::string> AccessHintLines(const std::vector<std::string>& deniedNodes);
