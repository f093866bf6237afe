#pragma once

#include "BridgeConfig.h"
#include "DeviceMonitor.h"
#include "HidApi.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// relaydesk-mqtt's life: configuration, the boards, the broker connection
// and the loop that serves them until it is told to stop. The process's own
// setup (signals, the system HID library and monitor) is main's; tests run
// the same loop on the HID and monitor doubles.

constexpr int kBridgeExitOk = 0;     // stopped by SIGTERM/SIGINT, offline published
constexpr int kBridgeExitFailed = 1; // any other fatal error
constexpr int kBridgeExitUsage = 2;  // bad command line or configuration

struct TDaemonEnvironment {
    THidApi* Hid = nullptr;
    std::string SysfsRoot = "/sys";
    TConfigSources Sources;
    // The monitor of boards that come and go; null, with the reason in
    // error, when there is none (the bridge then serves the boards found at
    // start only).
    std::function<std::unique_ptr<TDeviceMonitor>(std::string& error)> MakeMonitor;
    // Readable once the process is asked to stop.
    int StopFd = -1;
    // A further descriptor the loop watches, and what it does when it is
    // readable (the test double's control channel); -1 for none.
    int ExtraFd = -1;
    std::function<void()> ExtraReadable;
    // The web face's module (relaydesk-mqtt-web.so); empty: the one
    // installed beside the program.
    std::string WebModule;
};

// SIGTERM and SIGINT make the descriptor returned readable (the first
// signal asks for the clean stop; the handlers stay, so a stop already
// asked for is not turned into an abrupt end); SIGPIPE is ignored, as a
// broker that goes away while a packet is written is a lost connection, not
// the end of the process. -1 when no pipe can be made.
int InstallStopSignals();

int RunBridgeDaemon(const std::vector<std::string>& args, const TDaemonEnvironment& env, std::ostream& out,
                    std::ostream& err);
