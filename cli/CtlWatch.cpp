#include "CtlWatch.h"

#include "BoardFollower.h"
#include "HexText.h"
#include "JsonText.h"
#include "RelayBoard.h"

#include <algorithm>
#include <chrono>
#include <ostream>

namespace {

using std::chrono::milliseconds;

// How long one look at the monitor waits for events: short, so that Ctrl-C
// ends watch and --wait promptly even where a signal does not cut the wait
// short.
constexpr milliseconds kEventPoll{100};

using TClock = std::chrono::steady_clock;

TClock::time_point Now(const TCtlEnvironment& env)
{
    return env.Now ? env.Now() : TClock::now();
}

// The time left until deadline, at most most, in whole milliseconds rounded
// up so that a wait up to the deadline does not end just short of it.
milliseconds Until(TClock::time_point deadline, TClock::time_point now, milliseconds most)
{
    if (now >= deadline)
        return milliseconds(0);
    return std::min(most, std::chrono::ceil<milliseconds>(deadline - now));
}

void WaitForEvents(const TCtlEnvironment& env, const TDeviceMonitor& monitor, milliseconds timeout)
{
    if (env.WaitReadable)
        env.WaitReadable(monitor.Fd(), timeout);
    else
        env.Sleep(timeout);
}

// Whether watch shows the device: the IDs given, when given.
bool Watched(const TCommandLine& line, const TDeviceIdentity& device)
{
    return (!line.VendorFilter || device.VendorId == *line.VendorFilter)
           && (!line.ProductFilter || device.ProductId == *line.ProductFilter);
}

void ShowDeviceEvent(const TCommandLine& line, const TDeviceEvent& event, std::ostream& out)
{
    const TDeviceIdentity& d = event.Device;
    const char* const kind = event.Kind == TDeviceEvent::TKind::Added ? "added" : "removed";
    if (line.Json) {
        out << "{\"event\": " << JsonString(kind) << ", \"path\": " << JsonString(d.Path)
            << ", \"vendor_id\": " << JsonString(DeviceIdToText(d.VendorId))
            << ", \"product_id\": " << JsonString(DeviceIdToText(d.ProductId))
            << ", \"serial\": " << JsonString(d.Serial) << ", \"port\": " << JsonString(d.Location.Port)
            << "}\n";
    } else {
        out << kind << '\t' << ListField(d.Path) << '\t' << DeviceIdToText(d.VendorId) << ':'
            << DeviceIdToText(d.ProductId) << '\t' << ListField(d.Serial) << '\t'
            << ListField(d.Location.Port) << '\n';
    }
    // Whoever reads the lines acts on each as it comes.
    out.flush();
}

bool OpenBoard(const TCommandLine& line, TRelayBoard& board)
{
    if (line.Path)
        return board.OpenByPath(*line.Path);
    if (line.Port)
        return board.OpenByPort(*line.Port, line.VendorId, line.ProductId);
    return board.OpenByIds(line.VendorId, line.ProductId, line.SerialText ? &line.Serial : nullptr);
}

// Whether a device that arrived may be the board asked for, so that opening
// again is worth it. A path is not compared: it may name the node through a
// link.
bool MayBeTheBoard(const TCommandLine& line, const TDeviceIdentity& device)
{
    return line.Path || (device.VendorId == line.VendorId && device.ProductId == line.ProductId);
}

// Opens the board after a device arrived. Refused for permission, it is
// tried again for a short while (TArrivalOpen), within the wait: the node
// may not have its access yet.
bool OpenArrived(const TCommandLine& line, TRelayBoard& board, const TCtlEnvironment& env,
                 TClock::time_point deadline)
{
    TArrivalOpen open;
    open.Start(Now(env), deadline);
    for (;;) {
        const bool opened = OpenBoard(line, board);
        const TOpenDecision decision =
            open.Result(opened ? TFailureReason::None : board.LastFailure().Reason, Now(env));
        if (decision.Kind != TOpenDecision::TKind::RetryAt)
            return opened;
        if (env.Interrupted())
            return false;
        env.Sleep(Until(decision.At, Now(env), kArrivalRetryStep));
        if (env.Interrupted())
            return false;
    }
}

} // namespace

std::unique_ptr<TDeviceMonitor> MakeMonitor(const TCtlEnvironment& env, std::string& error)
{
    std::unique_ptr<TDeviceMonitor> monitor;
    if (env.MakeMonitor)
        monitor = env.MakeMonitor(error);
    else
        error = "this program was made without one";
    if (!monitor && error.empty())
        error = "no reason given";
    return monitor;
}

std::string NoMonitorText(const std::string& reason)
{
    return "no device monitor: " + reason;
}

int RunWatch(const TCommandLine& line, const TCtlEnvironment& env, std::ostream& out, std::ostream& err)
{
    std::string error;
    const std::unique_ptr<TDeviceMonitor> monitor = MakeMonitor(env, error);
    if (!monitor) {
        err << "relayctl: watch: " << ListField(NoMonitorText(error)) << '\n';
        return kExitWriteFailed;
    }
    while (!env.Interrupted()) {
        for (const TDeviceEvent& event : monitor->ReadEvents()) {
            if (Watched(line, event.Device))
                ShowDeviceEvent(line, event, out);
        }
        // Nobody reads any more (a closed pipe, a full disk): watching on
        // would only lose every further line.
        if (!out) {
            err << "relayctl: watch: the output cannot be written\n";
            return kExitWriteFailed;
        }
        if (env.Interrupted())
            break;
        WaitForEvents(env, *monitor, kEventPoll);
    }
    return kExitOk;
}

bool OpenOrWait(const TCommandLine& line, TRelayBoard& board, TDeviceMonitor* monitor,
                const TCtlEnvironment& env, bool& interrupted)
{
    if (OpenBoard(line, board) || !monitor || !line.Wait)
        return board.IsOpen();
    const TClock::time_point deadline = Now(env) + *line.Wait;
    for (;;) {
        if (env.Interrupted()) {
            interrupted = true;
            return false;
        }
        // Events are read before the deadline is looked at: a board that
        // came during the last wait still counts.
        bool arrived = false;
        for (const TDeviceEvent& event : monitor->ReadEvents())
            arrived =
                arrived || (event.Kind == TDeviceEvent::TKind::Added && MayBeTheBoard(line, event.Device));
        if (arrived && OpenArrived(line, board, env, deadline))
            return true;
        const milliseconds wait = Until(deadline, Now(env), kEventPoll);
        if (wait.count() == 0)
            return false;
        WaitForEvents(env, *monitor, wait);
    }
}
