/*
 * Carries out list and the commands that work on one opened board. RunBoardCommand opens the board
 * or reports why it could not, hands state and set-serial to functions of their own, and sends the
 * frames of set, all, pulse and chase through a single TFrameSender. That sender is the shared
 * state of a run: the exit code, the chase's summary and the JSON outcome are drawn from its
 * counts afterwards. Results go to out and complaints to err, so a reader of the JSON on out does
 * not have to pick messages apart.
 */
#include "CtlCommands.h"

#include "BoardKind.h"
#include "CommandOutcome.h"
#include "CtlText.h"
#include "CtlWatch.h"
#include "HexText.h"
#include "HidSession.h"
#include "JsonText.h"
#include "RelayBoard.h"
#include "WideText.h"

#include <functional>
#include <optional>
#include <ostream>

namespace {

// One failed frame, as the JSON outcome lists it.
struct TFrameFailure {
    TSwitch Switch;
    // Held by value, since the board's LastFailure speaks of the latest failure and a later frame
    // may replace it.
    TBoardFailure Failure;
};

} // namespace

// Sends the frames of one run and counts them; a failed frame is reported
// at once, with its reason, and the run goes on.
class TFrameSender {
public:
    // The board and the stream are kept by reference and have to outlive the sender.
    TFrameSender(TRelayBoard& board, std::ostream& err)
        : FBoard(board)
        , FErr(err)
    {
    }

    // Called before an error is written, so a progress line can make room.
    std::function<void()> BeforeError;

    // The result goes straight into Count, with no other board call between, so that LastFailure
    // still belongs to this frame when it is read.
    void Switch(int relay, bool on) { Count(FBoard.SendRelay(relay, on), {relay, on}); }

    // Every relay with the one command of a kind that has it; the failure
    // is kept as relay 0.
    void SwitchAll(bool on) { Count(FBoard.SendAll(on), {0, on}); }

    long Sent() const { return FSent; }
    long Failed() const { return FFailed; }
    const std::vector<TFrameFailure>& Failures() const { return FFailures; }

private:
    // Counts a command sent or failed; a failure is kept and reported, as
    // "relay 3" or, for relay 0, "all", with the board's reason.
    void Count(TRelayBoard::TSendResult result, const TSwitch& sw)
    {
        // A frame ends up in exactly one of the two counts, so their sum is the number of frames
        // tried.
        if (result == TRelayBoard::TSendResult::Sent) {
            ++FSent;
            return;
        }
        ++FFailed;
        // A chase against a board that is gone fails every frame: the list
        // keeps the first ones, the count says how many there were.
        if (FFailures.size() < kKeptFailures)
            FFailures.push_back({sw, FBoard.LastFailure()});
        // An empty std::function throws when called, and outside a chase nothing is set here,
        // hence the test.
        if (BeforeError)
            BeforeError();
        FErr << "relayctl: " << (sw.Relay == 0 ? std::string("all") : "relay " + std::to_string(sw.Relay))
             << (sw.On ? " on" : " off") << ": write failed: " << ListField(FBoard.LastFailure().ReasonText())
             << '\n';
    }

    // Bounds the memory of a chase without end. With 150 failed frames, Failed() is 150 while
    // Failures() holds the first 100.
    static constexpr std::size_t kKeptFailures = 100;

    TRelayBoard& FBoard;
    std::ostream& FErr;
    long FSent = 0;
    long FFailed = 0;
    std::vector<TFrameFailure> FFailures;
};

// What a chase did, for its summary line or the JSON outcome.
struct TChaseOutcome {
    // Counts whole cycles only; one cut off in the middle is left out, though its frames are in
    // the sender's counts.
    long CyclesDone = 0;
    // Set by any interruption, also where the exit code is kExitOk because no number of cycles was
    // asked for.
    bool Interrupted = false;
    int ExitCode = kExitOk;
};

namespace {

int ResultOf(const TFrameSender& sender, bool cutShort)
{
    // A failed write outranks an interruption: a run that had both ends with kExitWriteFailed.
    if (sender.Failed() > 0)
        return kExitWriteFailed;
    return cutShort ? kExitInterrupted : kExitOk;
}

// The JSON object of a failure: its reason word, the system's error number
// (null without one) and the texts.
std::string JsonFailure(const TBoardFailure& failure)
{
    return "{\"reason\": " + JsonString(failure.ReasonCode())
           + ", \"errno\": " + (failure.Errno != 0 ? std::to_string(failure.Errno) : std::string("null"))
           + ", \"message\": " + JsonString(failure.ReasonText())
           + ", \"library_message\": " + JsonString(failure.LibraryText) + '}';
}

// "on off off on": the relays' states, relay 1 first.
std::string StatesText(const TBoardReading& reading, int relayCount)
{
    // Relays are numbered from 1, so the loop runs up to and including relayCount.
    std::string text;
    for (int relay = 1; relay <= relayCount; ++relay)
        text += std::string(relay == 1 ? "" : " ") + (reading.On(relay) ? "on" : "off");
    return text;
}

std::string JsonStates(const TBoardReading& reading, int relayCount)
{
    // The place in the array stands for the relay, with relay 1 at index 0: relay 1 on and relay 2
    // off give ["on", "off"].
    std::string json = "[";
    for (int relay = 1; relay <= relayCount; ++relay)
        json += std::string(relay == 1 ? "" : ", ") + (reading.On(relay) ? "\"on\"" : "\"off\"");
    return json + ']';
}

// What list tells of a device beyond the library's list: its kind and, for
// a kind that can tell them, what the board reports.
struct TListedBoard {
    // Null for a device that is no known board; RelayCount then stays 0 and Reading empty.
    const TBoardKind* Kind = nullptr;
    int RelayCount = 0;
    // Also empty when the kind cannot report its states or the board could not be read, so it has
    // to be tested before use even where Kind is set.
    std::optional<TBoardReading> Reading;
};

TListedBoard ReadListed(THidSession& session, const THidDeviceEntry& entry, std::ostream& err)
{
    TListedBoard listed;
    // The kind is settled from the IDs alone. A device is opened only if its kind can report
    // states, so other HID devices in the list are left untouched.
    listed.Kind = KindForIds(entry.Info.VendorId, entry.Info.ProductId);
    if (!listed.Kind)
        return listed;
    listed.RelayCount = KindRelayCount(*listed.Kind, entry.Info.Product);
    if (!listed.Kind->ReadsState)
        return listed;
    TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
    if (board.OpenByPath(entry.Info.Path))
        listed.Reading = board.State();
    // Covers a failed open and an open that gave no reading. The failure is reported and the entry
    // is returned without a reading, so one unreadable board does not end the list.
    if (!listed.Reading)
        err << "relayctl: list: " << ListField(entry.Info.Path)
            << ": cannot read the board: " << ListField(board.LastFailure().ReasonText()) << '\n';
    return listed;
}

// "path /dev/hidraw3", "ID 5131:2007, serial 'A1'", "ID 5131:2007, port 1-1.4"
std::string BoardChoice(const TCommandLine& line)
{
    // A path names the device by itself. The IDs are left out because they may be no more than the
    // defaults, which had no part in the choice.
    if (line.Path)
        return "path " + ListField(*line.Path);
    std::string choice = "ID " + DeviceIdToText(line.VendorId) + ':' + DeviceIdToText(line.ProductId);
    if (line.SerialText)
        choice += ", serial " + Quoted(*line.SerialText);
    if (line.Port)
        choice += ", port " + *line.Port;
    return choice;
}

void ReportNoBoard(const TCommandLine& line, const TBoardFailure& failure,
                   const std::vector<std::string>& deniedNodes, std::ostream& err)
{
    // The first line says what was looked for and why it failed; the hints drawn from deniedNodes
    // follow, each on a line of its own.
    err << "relayctl: no relay board could be opened (" << BoardChoice(line)
        << "): " << ListField(failure.ReasonText()) << '\n';
    for (const std::string& hint : AccessHintLines(deniedNodes))
        err << "relayctl: hint: " << ListField(hint) << '\n';
}

std::string Counted(long count, const char* one, const char* many)
{
    // Only a count of exactly 1 takes the singular, so zero reads as "0 frames".
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// "2 cycles done, 64 frames sent, 0 failed writes"
std::string ChaseCounts(long cyclesDone, const TFrameSender& sender)
{
    // Shared by the progress line and the final summary, so both word the counts alike.
    return Counted(cyclesDone, "cycle", "cycles") + " done, " + Counted(sender.Sent(), "frame", "frames")
           + " sent, " + Counted(sender.Failed(), "failed write", "failed writes");
}

// The progress of a chase, on one line of a terminal, rewritten in place.
class TChaseProgress {
public:
    // With shown false, Show does nothing and FOnScreen never becomes true, so Clear writes
    // nothing either and no control codes end up in a redirected err.
    TChaseProgress(bool shown, std::ostream& err)
        : FShown(shown)
        , FErr(err)
    {
    }

    void Show(long cyclesDone, const TFrameSender& sender)
    {
        if (!FShown)
            return;
        // "\r" goes back to the start of the line and "\x1b[K" erases to its end, so a shorter
        // text leaves nothing of a longer one behind. As no newline follows, the flush is what
        // brings it to the screen at once.
        FErr << "\r\x1b[Kchase: " << ChaseCounts(cyclesDone, sender) << std::flush;
        FOnScreen = true;
    }

    void Clear()
    {
        // Erases only a line that is there, so calling it twice in a row does no more than calling
        // it once.
        if (FOnScreen)
            FErr << "\r\x1b[K" << std::flush;
        FOnScreen = false;
    }

private:
    bool FShown;
    std::ostream& FErr;
    bool FOnScreen = false;
};

TChaseOutcome RunChase(const TCommandLine& line, TFrameSender& sender, int relayCount,
                       const TCtlEnvironment& env, std::ostream& err)
{
    TChaseProgress progress(env.ErrIsTerminal, err);
    // The callback refers to progress, a local of this function, while the sender belongs to the
    // caller and lives on. That is why it is taken out again before the return.
    sender.BeforeError = [&progress] { progress.Clear(); };

    const std::vector<TSwitch> cycle = ChaseCycle(relayCount);
    TChaseOutcome outcome;
    bool interrupted = false;
    // Without a number of cycles the first test alone lets the loop go on, and an interruption is
    // the one way out.
    while (!interrupted && (!line.Cycles || outcome.CyclesDone < *line.Cycles)) {
        // The flag is tested between switches as well, so a stop takes effect after the current
        // wait and not at the end of the cycle.
        for (std::size_t i = 0; i < cycle.size() && !interrupted; ++i) {
            sender.Switch(cycle[i].Relay, cycle[i].On);
            // A cycle is done with its last switch; the wait after it
            // changes nothing on the board.
            if (i + 1 == cycle.size())
                ++outcome.CyclesDone;
            progress.Show(outcome.CyclesDone, sender);
            // The wait comes after each switch, the last one included, and the interruption is
            // asked for after it. A stop during the wait is therefore seen before another frame
            // goes out.
            env.Sleep(line.Step);
            interrupted = env.Interrupted();
        }
    }
    // A chase stopped in the middle may have left relays on, so each relay of the board is sent
    // off. These frames pass through the same sender: they add to the counts, and a failure among
    // them turns the result into kExitWriteFailed.
    if (interrupted) {
        for (const TSwitch& s : AllRelays(false, relayCount))
            sender.Switch(s.Relay, s.On);
    }
    // The line is erased before the callback goes, as a failed switch-off above may still need it,
    // and before the caller prints the summary.
    progress.Clear();
    sender.BeforeError = nullptr;

    outcome.Interrupted = interrupted;
    // A chase without a number of cycles is done when it is interrupted.
    outcome.ExitCode = ResultOf(sender, interrupted && line.Cycles && outcome.CyclesDone < *line.Cycles);
    return outcome;
}

// "16c0:05df, USBRelay4", "5131:2007"
std::string BoardKindText(const TRelayBoard& board)
{
    std::string text = board.Kind().Name;
    // A RelayCount of 0 means that the kind alone does not fix the number of relays. The product
    // text is added then, as KindRelayCount takes it into account too.
    if (board.Kind().RelayCount == 0 && !board.Product().empty())
        text += ", " + ListField(WideToUtf8(board.Product()));
    return text;
}

// The board cannot do what was asked for: exit 4, nothing sent.
int CannotTell(const TCommandLine& line, const TRelayBoard& board, const std::string& what, std::ostream& out,
               std::ostream& err)
{
    const std::string message = "a " + std::string(board.Kind().Name) + " board " + what;
    // Two command names are enough, since RunState and RunSetSerial are the callers.
    err << "relayctl: " << (line.Command == TCommand::State ? "state" : "set-serial") << ": " << message
        << '\n';
    // There is no TBoardFailure to pass to JsonFailure, so the error object is written out here
    // with the same four keys.
    if (line.Json)
        out << "{\"exit_code\": " << kExitCannotTell << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"error\": {\"reason\": \"unsupported\", "
            << "\"errno\": null, \"message\": " << JsonString(message) << ", \"library_message\": \"\"}}\n";
    return kExitCannotTell;
}

// A reading failed: exit 1, with why.
int ReadFailed(const TCommandLine& line, const TRelayBoard& board, const char* command, std::ostream& out,
               std::ostream& err)
{
    // LastFailure has to be that of the failed reading still, so no other call on the board may
    // come between the two.
    err << "relayctl: " << command
        << ": cannot read the board: " << ListField(board.LastFailure().ReasonText()) << '\n';
    if (line.Json)
        out << "{\"exit_code\": " << kExitWriteFailed << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"error\": " << JsonFailure(board.LastFailure()) << "}\n";
    return kExitWriteFailed;
}

// state: the board as it says it is, read now: the reading of the open
// just made, or, when that failed, read again for why.
int RunState(const TCommandLine& line, TRelayBoard& board, std::ostream& out, std::ostream& err)
{
    // Asked before any reading, so that a kind without this ability is reported as unsupported and
    // not as a failed read.
    if (!board.Kind().ReadsState)
        return CannotTell(line, board, "cannot tell its relay states", out, err);
    const std::optional<TBoardReading> reading = board.State() ? board.State() : board.ReadState();
    if (!reading)
        return ReadFailed(line, board, "state", out, err);
    // The JSON carries the path, the kind and the number of relays as well; the plain form below
    // has the serial number and one line per relay, with a tab before the value.
    if (line.Json) {
        out << "{\"exit_code\": " << kExitOk << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"path\": " << JsonString(board.Path()) << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"serial\": " << JsonString(reading->Serial) << ", \"relays\": " << board.RelayCount()
            << ", \"states\": " << JsonStates(*reading, board.RelayCount()) << "}\n";
        return kExitOk;
    }
    out << "serial\t" << ListField(reading->Serial) << '\n';
    for (int relay = 1; relay <= board.RelayCount(); ++relay)
        out << "relay " << relay << '\t' << (reading->On(relay) ? "on" : "off") << '\n';
    return kExitOk;
}

// set-serial: with --yes the new serial number is written and read back;
// without, what would be done is said and nothing is written.
int RunSetSerial(const TCommandLine& line, TRelayBoard& board, std::ostream& out, std::ostream& err)
{
    if (!board.Kind().SetsSerial)
        return CannotTell(line, board, "takes no serial number", out, err);
    // A copy taken before the write, because the serial number to be shown as the old one must not
    // follow whatever the board reports later.
    const std::string before = board.State() ? board.State()->Serial : std::string();
    // A piece of a sentence that follows "would give": the board at its path, with its kind and,
    // if read, its serial number in brackets, then the new number.
    const std::string what = "the board at " + ListField(board.Path()) + " (" + BoardKindText(board)
                             + (board.State() ? ", serial " + Quoted(before) : std::string())
                             + ") the serial number " + Quoted(line.NewSerial);
    // Does nothing without --json, so the branches below can call it without asking. A null
    // failure leaves the "error" key out.
    const auto json = [&](int exitCode, bool written, const std::string& after,
                          const TBoardFailure* failure) {
        if (!line.Json)
            return;
        // serial_before is null when before is empty and the board holds no reading; an empty
        // number from a board that was read shows as "".
        out << "{\"exit_code\": " << exitCode << ", \"board\": " << JsonString(BoardChoice(line))
            << ", \"path\": " << JsonString(board.Path()) << ", \"kind\": " << JsonString(board.Kind().Name)
            << ", \"serial_before\": " << (board.State() || !before.empty() ? JsonString(before) : "null")
            << ", \"serial\": " << JsonString(after) << ", \"written\": " << (written ? "true" : "false");
        if (failure)
            out << ", \"error\": " << JsonFailure(*failure);
        out << "}\n";
    };
    // Without --yes the function ends here, ahead of the write. The exit code is that of a usage
    // error, so a script cannot take the preview for a completed change.
    if (!line.Yes) {
        err << "relayctl: set-serial: would give " << what << "; nothing written: add --yes to write it\n";
        json(kExitUsage, false, before, nullptr);
        return kExitUsage;
    }
    const TCommandOutcome outcome = WriteSerial(board, line.NewSerial);
    // In both of these cases "written" is false and the old serial number is reported as the
    // current one.
    if (outcome.Result == TCommandOutcome::TResult::WriteFailed
        || outcome.Result == TCommandOutcome::TResult::NoBoard) {
        err << "relayctl: set-serial: write failed: " << ListField(board.LastFailure().ReasonText()) << '\n';
        json(kExitWriteFailed, false, before, &board.LastFailure());
        return kExitWriteFailed;
    }
    // The write went out but its effect is unknown, hence "written" true together with an empty
    // serial number. Testing for a missing Reading as well is what allows it to be dereferenced
    // below.
    if (outcome.Result == TCommandOutcome::TResult::ReadBackFailed || !outcome.Reading) {
        err << "relayctl: set-serial: written, but the board cannot be read back: "
            << ListField(board.LastFailure().ReasonText()) << '\n';
        json(kExitWriteFailed, true, "", &board.LastFailure());
        return kExitWriteFailed;
    }
    const TBoardReading& reading = *outcome.Reading;
    // The board was read back and reports a number that does not count as the one asked for. No
    // system call failed, so the failure is put together here: error number 0, which becomes null
    // in the JSON, and the text naming what the board reports.
    if (outcome.Result == TCommandOutcome::TResult::NotSwitched) {
        const TBoardFailure failure{TFailureReason::Other, 0,
                                    "the board reports serial number " + Quoted(reading.Serial)
                                        + " after the write"};
        err << "relayctl: set-serial: " << ListField(failure.LibraryText) << '\n';
        json(kExitWriteFailed, true, reading.Serial, &failure);
        return kExitWriteFailed;
    }
    // Either the JSON object or the plain line goes to out, not both.
    if (line.Json)
        json(kExitOk, true, reading.Serial, nullptr);
    else
        out << "serial\t" << ListField(before) << " -> " << ListField(reading.Serial) << '\n';
    return kExitOk;
}

} // namespace

void TJsonOutcome::NoBoard(const TCommandLine& line, const TBoardFailure& failure,
                           const std::vector<std::string>& deniedNodes)
{
    // The counts are written as fixed zeros, as no frame can go out without a board. denied_nodes
    // gives the raw list behind the hints that ReportNoBoard prints.
    FOut << "{\"exit_code\": " << kExitNoBoard << ", \"board\": " << JsonString(BoardChoice(line))
         << ", \"sent\": 0, \"failed\": 0, \"error\": " << JsonFailure(failure)
         << ", \"denied_nodes\": " << JsonStringArray(deniedNodes) << "}\n";
}

void TJsonOutcome::NoMonitor(const TCommandLine& line, const std::string& reason)
{
    // A monitor that could not be had is no failure of a board, so the error gets a reason word of
    // its own, in the same shape as JsonFailure gives.
    FOut << "{\"exit_code\": " << kExitWriteFailed << ", \"board\": " << JsonString(BoardChoice(line))
         << ", \"sent\": 0, \"failed\": 0, \"error\": {\"reason\": \"no_monitor\", \"errno\": null, "
         << "\"message\": " << JsonString(NoMonitorText(reason)) << ", \"library_message\": \"\"}}\n";
}

void TJsonOutcome::Done(const TCommandLine& line, int exitCode, const TFrameSender& sender,
                        const TChaseOutcome* chase)
{
    FOut << "{\"exit_code\": " << exitCode << ", \"board\": " << JsonString(BoardChoice(line))
         << ", \"sent\": " << sender.Sent() << ", \"failed\": " << sender.Failed();
    // The two keys appear for a chase only; a reader has to expect them to be absent otherwise.
    if (chase)
        FOut << ", \"cycles\": " << chase->CyclesDone
             << ", \"interrupted\": " << (chase->Interrupted ? "true" : "false");
    FOut << ", \"failures\": [";
    // This list is capped by the sender, so it can be shorter than the "failed" count says.
    const std::vector<TFrameFailure>& failures = sender.Failures();
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const TFrameFailure& f = failures[i];
        // Relay 0 stands for the command to all relays at once and is written as the string "all";
        // other relays are plain numbers.
        FOut << (i == 0 ? "" : ", ") << "{\"relay\": "
             << (f.Switch.Relay == 0 ? std::string("\"all\"") : std::to_string(f.Switch.Relay))
             << ", \"state\": " << JsonString(f.Switch.On ? "on" : "off")
             << ", \"error\": " << JsonFailure(f.Failure) << '}';
    }
    FOut << "]}\n";
}

int RunList(const TCommandLine& line, THidSession& session, std::ostream& out, std::ostream& err)
{
    const std::vector<THidDeviceEntry> devices = session.Devices();
    // Runs parallel to devices: listed[i] belongs to devices[i], and both output forms rely on
    // that. All boards are read before the first line is written to out.
    std::vector<TListedBoard> listed;
    listed.reserve(devices.size());
    for (const THidDeviceEntry& entry : devices)
        listed.push_back(ReadListed(session, entry, err));
    if (line.Json) {
        out << '[';
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const THidDeviceInfo& d = devices[i].Info;
            // The first entry is led by a newline and later ones by a comma and a newline, so no
            // comma is left after the last. "serial" is what the device list says, while
            // "board_serial" is what the board itself reported.
            out << (i == 0 ? "\n" : ",\n") << "  {\"path\": " << JsonString(d.Path)
                << ", \"vendor_id\": " << JsonString(DeviceIdToText(d.VendorId))
                << ", \"product_id\": " << JsonString(DeviceIdToText(d.ProductId))
                << ", \"manufacturer\": " << JsonString(WideToUtf8(d.Manufacturer))
                << ", \"product\": " << JsonString(WideToUtf8(d.Product))
                << ", \"serial\": " << JsonString(WideToUtf8(d.SerialNumber))
                << ", \"port\": " << JsonString(devices[i].Location.Port)
                << ", \"kind\": " << (listed[i].Kind ? JsonString(listed[i].Kind->Name) : "null")
                << ", \"board_serial\": "
                << (listed[i].Reading ? JsonString(listed[i].Reading->Serial) : "null") << ", \"states\": "
                << (listed[i].Reading ? JsonStates(*listed[i].Reading, listed[i].RelayCount) : "null") << '}';
        }
        // No entry means no newline was written after the bracket, so an empty list comes out as
        // "[]" on one line.
        out << (devices.empty() ? "]\n" : "\n]\n");
        return kExitOk;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const THidDeviceEntry& entry = devices[i];
        const THidDeviceInfo& d = entry.Info;
        const TListedBoard& board = listed[i];
        // Nine columns divided by tabs. An unknown kind or a missing reading leaves its column
        // empty but keeps the tab, so the later columns do not shift.
        out << ListField(d.Path) << '\t' << DeviceIdToText(d.VendorId) << ':' << DeviceIdToText(d.ProductId)
            << '\t' << ListField(WideToUtf8(d.Manufacturer)) << '\t' << ListField(WideToUtf8(d.Product))
            << '\t' << ListField(WideToUtf8(d.SerialNumber)) << '\t' << ListField(entry.Location.Port) << '\t'
            << (board.Kind ? board.Kind->Name : "") << '\t'
            << (board.Reading ? ListField(board.Reading->Serial) : std::string()) << '\t'
            << (board.Reading ? StatesText(*board.Reading, board.RelayCount) : std::string()) << '\n';
    }
    return kExitOk;
}

int RunBoardCommand(const TCommandLine& line, THidSession& session, TDeviceMonitor* monitor,
                    const TCtlEnvironment& env, std::ostream& out, std::ostream& err)
{
    TRelayBoard board(session, TRelayBoard::TKindChoice::ByIds);
    TJsonOutcome json(out);
    bool interruptedWaiting = false;
    // A wait ended by the user is no missing board: it skips this branch and is answered with
    // kExitInterrupted further down.
    if (!OpenOrWait(line, board, monitor, env, interruptedWaiting) && !interruptedWaiting) {
        // Looked up only after a failure, and once, so that the message and the JSON tell of the
        // same nodes.
        const std::vector<std::string> denied = DeniedHidrawNodes(env.DeviceDirectory);
        ReportNoBoard(line, board.LastFailure(), denied, err);
        if (line.Json)
            json.NoBoard(line, board.LastFailure(), denied);
        return kExitNoBoard;
    }
    // These two write their own output and JSON, so they leave before the sender is made.
    if (line.Command == TCommand::State)
        return RunState(line, board, out, err);
    if (line.Command == TCommand::SetSerial)
        return RunSetSerial(line, board, out, err);
    // A relay the board does not have: nothing is sent.
    for (const TSwitch& s : line.Command == TCommand::All ? std::vector<TSwitch>() : line.Switches) {
        if (s.Relay > board.RelayCount()) {
            err << "relayctl: relay " << s.Relay << ": the board (" << BoardKindText(board) << ") has "
                << Counted(board.RelayCount(), "relay", "relays") << '\n';
            return kExitUsage;
        }
    }
    // Stopped before the first frame: nothing is sent, so nothing is left
    // half done.
    TFrameSender sender(board, err);
    if (interruptedWaiting || env.Interrupted()) {
        // The sender is still unused, so the outcome reports zero sent and zero failed.
        if (line.Json)
            json.Done(line, kExitInterrupted, sender, nullptr);
        return kExitInterrupted;
    }

    // Stays as it is only for a command that the switch below sends nothing for.
    int exitCode = kExitUsage;
    std::optional<TChaseOutcome> chase;
    switch (line.Command) {
    case TCommand::Set:
        // A failed frame does not stop the loop; the relays after it are still switched and the
        // result is judged from the counts at the end.
        for (const TSwitch& s : line.Switches)
            sender.Switch(s.Relay, s.On);
        exitCode = ResultOf(sender, false);
        break;
    case TCommand::All:
        // One frame does for a kind that has the command; for others the board's own relay count
        // decides how many are sent. The state is the same in every entry of the list, so the
        // first will do.
        if (board.Kind().HasAllCommand)
            sender.SwitchAll(line.Switches.front().On);
        else
            for (const TSwitch& s : AllRelays(line.Switches.front().On, board.RelayCount()))
                sender.Switch(s.Relay, s.On);
        exitCode = ResultOf(sender, false);
        break;
    case TCommand::Pulse: {
        const int relay = line.Switches.front().Relay;
        sender.Switch(relay, true);
        env.Sleep(line.Duration);
        // Noted before the switch-off, which follows in any case: an interrupted pulse, or one
        // whose first frame failed, still sends its off and so does not leave the relay on by
        // choice.
        const bool interrupted = env.Interrupted();
        sender.Switch(relay, false);
        exitCode = ResultOf(sender, interrupted);
        break;
    }
    case TCommand::Chase:
        chase = RunChase(line, sender, board.RelayCount(), env, err);
        exitCode = chase->ExitCode;
        // With --json the same counts are part of the object that Done writes, so the plain line
        // is left out to keep out parseable.
        if (!line.Json)
            out << "chase: " << ChaseCounts(chase->CyclesDone, sender)
                << (chase->Interrupted ? ", interrupted" : "") << '\n';
        break;
    case TCommand::List:
    case TCommand::Watch:
    case TCommand::State:
    case TCommand::SetSerial:
        break;
    }
    // chase is filled for the chase command only; the null pointer otherwise tells Done to leave
    // its keys out.
    if (line.Json)
        json.Done(line, exitCode, sender, chase ? &*chase : nullptr);
    return exitCode;
}
