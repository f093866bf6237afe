#pragma once

#include "BoardFailure.h"
#include "BrokerLink.h"
#include "DeviceMonitor.h"
#include "HidApi.h"
#include "PlainText.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// relayctl: the relay board from the command line. Everything but the
// process's own setup (signals, the system HID library, the standard
// streams) lives here and in the units behind RunRelayCtl (CtlArguments,
// CtlCommands, CtlWatch, CtlText, RemoteCtl), so that tests run it against
// the HID double with their own clock and their own Ctrl-C.

// The exit codes, as --help and the manual page list them. When several
// apply, a failed write wins over a command not confirmed, and that over an
// interruption.
constexpr int kExitOk = 0;            // every frame was written
constexpr int kExitWriteFailed = 1;   // at least one frame could not be written, or no device monitor
constexpr int kExitUsage = 2;         // bad arguments; nothing was sent
constexpr int kExitNoBoard = 3;       // no board found, or it does not open; nothing was sent
constexpr int kExitCannotTell = 4;    // state, set-serial: the board's kind cannot do it; nothing was sent
constexpr int kExitUnconfirmed = 5;   // --broker: sent, no echo in time; it may still be carried out
constexpr int kExitInterrupted = 130; // stopped by SIGINT/SIGTERM before the command was done

// What the program needs of its surroundings besides the HID library.
struct TCtlEnvironment {
    // Waits for the given time; may return early once Interrupted() is true.
    std::function<void(std::chrono::milliseconds)> Sleep;
    // True once the user asked the program to stop (Ctrl-C, SIGTERM).
    std::function<bool()> Interrupted;
    // Whether the error stream is a terminal: chase shows its progress only there.
    bool ErrIsTerminal = false;
    // The folder of the hidraw device nodes, looked at for the permission
    // hint when no board opens.
    std::string DeviceDirectory = kDeviceDirectory;
    // Where the devices' USB ports are read.
    std::string SysfsRoot = "/sys";
    // The time on a clock that never goes back; --wait's deadline is
    // measured on it. Unset: the system's steady clock.
    std::function<std::chrono::steady_clock::time_point()> Now;
    // Waits until fd is readable or the timeout has passed; may return early
    // once Interrupted() is true. Unset: Sleep(timeout).
    std::function<void(int fd, std::chrono::milliseconds timeout)> WaitReadable;
    // Makes the monitor of the devices that come and go (watch, --wait);
    // null, with the reason in error, when there is none. Unset: no monitor.
    std::function<std::unique_ptr<TDeviceMonitor>(std::string& error)> MakeMonitor;
    // --broker: the clock of the commands' sent times. Unset: the system's.
    std::function<std::chrono::system_clock::time_point()> SentNow;
    // --broker: makes the connection to the broker. Unset: libmosquitto,
    // in relayctl's MQTT module (MakeModuleLink).
    std::function<std::unique_ptr<TBrokerLink>(const TLinkSettings&)> MakeBrokerLink;
};

// A text from a device, the command line or the network as one field of
// relayctl's lines or in a message: the one escaping of text that reaches a
// terminal (common/PlainText.h), so that it cannot garble the terminal or
// split a line or a field.
inline std::string ListField(std::string_view text)
{
    return PlainText(text);
}

// Runs relayctl with args (without the program name); returns its exit code.
int RunRelayCtl(const std::vector<std::string>& args, THidApi& hid, std::ostream& out, std::ostream& err,
                const TCtlEnvironment& env);
