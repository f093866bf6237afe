#pragma once

#include "CtlArguments.h"
#include "RelayCtl.h"

#include <iosfwd>
#include <memory>
#include <string>

class TRelayBoard;

// relayctl's device monitor: watch, the devices that come and go, and a
// board command's --wait for its board to be plugged in.

// The monitor, listening from now on; null, with the reason in error, when
// there is none.
std::unique_ptr<TDeviceMonitor> MakeMonitor(const TCtlEnvironment& env, std::string& error);

std::string NoMonitorText(const std::string& reason);

// watch: every device plugged in or pulled out, a line each, until
// interrupted or the output cannot be written.
int RunWatch(const TCommandLine& line, const TCtlEnvironment& env, std::ostream& out, std::ostream& err);

// Opens the board asked for; with a monitor (--wait), waits until line.Wait
// has passed for it to be plugged in, and opens again after each arrival.
// False when none opens, the reason in board.LastFailure(), or when
// interrupted, with interrupted set.
bool OpenOrWait(const TCommandLine& line, TRelayBoard& board, TDeviceMonitor* monitor,
                const TCtlEnvironment& env, bool& interrupted);
