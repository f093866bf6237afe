/*
 * Turns one command line into one exit code by going through a fixed series of decisions, the
 * first that applies ending the run. Parsing comes first and touches no device; help, version,
 * remote commands and watch then leave before the HID library is started. What remains is work on
 * a board of this machine, which needs the optional device monitor first, then a running HID
 * session, then the command itself. Results go to out and complaints to err, and the clock, the
 * interruption test and the factories all come in through env, so nothing here reaches for the
 * process's own.
 */
#include "RelayCtl.h"

#include "BuildInfo.h"
#include "CtlArguments.h"
#include "CtlCommands.h"
#include "CtlWatch.h"
#include "HidSession.h"
#include "RemoteCtl.h"

#include <memory>
#include <ostream>

// The command line is read by CtlArguments, a board of this machine is
// driven by CtlCommands, watch and --wait's monitor are CtlWatch's, and
// --broker goes to RemoteCtl.

namespace {

// Goes to err after a usage error and to out at the head of --help. It is printed as it stands,
// without passing through HelpText, so an @N written here would reach the user unreplaced. The
// closing newline matters: the hint after a usage error is appended directly and relies on it to
// start its own line.
const char* const kUsage = "Usage: relayctl [OPTION]... list [--json]\n"
                           "       relayctl [OPTION]... watch [--json]\n"
                           "       relayctl [OPTION]... set RELAY on|off [RELAY on|off]...\n"
                           "       relayctl [OPTION]... all on|off\n"
                           "       relayctl [OPTION]... pulse RELAY DURATION\n"
                           "       relayctl [OPTION]... chase [--cycles N] [--step DURATION]\n"
                           "       relayctl [OPTION]... state [--json]\n"
                           "       relayctl [OPTION]... set-serial SERIAL [--yes]\n"
                           "       relayctl --broker URL [OPTION]... list [--json]\n"
                           "       relayctl --broker URL --board BRIDGE/BOARD [OPTION]... COMMAND...\n";

// The help; @N stands for the relay count of a 5131:2007 board (kRelayCount).
const char* const kHelpText =
    "Switches the relays of a USB HID relay board: a 5131:2007 board (@N relays,\n"
    "output reports) or a 16c0:05df board (USBRelay1 to USBRelay8, feature\n"
    "reports; it tells its relay states and serial number and takes a new one).\n"
    "\n"
    "Commands:\n"
    "  list                 every HID device: path, vendor:product, manufacturer,\n"
    "                       product, serial number, USB port, the board's kind and,\n"
    "                       for a board that tells them, the serial number it\n"
    "                       reports and its relay states, separated by tabs\n"
    "  watch                every HID device plugged in or pulled out, as it\n"
    "                       happens, one line each until interrupted: added or\n"
    "                       removed, path, vendor:product, serial number and USB\n"
    "                       port, separated by tabs\n"
    "  set RELAY on|off...  switches the relays given, one command each, in order\n"
    "  all on|off           switches relays 1 to @N, in order (a 16c0:05df board:\n"
    "                       every relay with one command)\n"
    "  pulse RELAY DURATION switches the relay on, waits, and switches it off;\n"
    "                       the off command is sent even when interrupted\n"
    "  chase                switches relays 1 to @N on and @N to 1 off, one step\n"
    "                       after each switch, until interrupted or the cycles are\n"
    "                       done; an interruption switches every relay off\n"
    "  state                the relay states and serial number a 16c0:05df board\n"
    "                       reports (exit 4 for a kind that cannot tell)\n"
    "  set-serial SERIAL    gives a 16c0:05df board a new serial number (5\n"
    "                       printable ASCII characters) and reads it back; without\n"
    "                       --yes it says what it would do and writes nothing\n"
    "\n"
    "RELAY is 1 to @N, on a 16c0:05df board 1 to its relay count. DURATION is\n"
    "a whole number of milliseconds (500, 500ms) or seconds with up to three\n"
    "decimals (2s, 1.5s); a pulse lasts 1ms to 3600s, a chase step 1ms to 60s.\n"
    "\n"
    "Options (before or after the command):\n"
    "  --vid HEX        vendor ID of the board (default 5131)\n"
    "  --pid HEX        product ID of the board (default 2007)\n"
    "                   hexadecimal digits without 0x; the low 16 bits are used;\n"
    "                   watch: only the devices with these IDs (default: all)\n"
    "  --kind KIND      the IDs of a board kind: 5131:2007 or 16c0:05df\n"
    "  --serial TEXT    the board with this serial number, among several alike\n"
    "  --port PORT      the board on this USB port (e.g. 1-1.4, as list shows it);\n"
    "                   tells identical boards without serial numbers apart\n"
    "  --path PATH      the device at PATH (e.g. /dev/hidraw3); no IDs then\n"
    "                   (list takes none of these six, watch --vid, --pid, --kind)\n"
    "  --wait DURATION  set, all, pulse, chase: when no board opens, wait up to\n"
    "                   DURATION (1ms to 3600s) for one to be plugged in\n"
    "  --json           list: one JSON array of objects; watch: one JSON object a\n"
    "                   line; other commands: one JSON object with the outcome\n"
    "                   (frames sent, failures and why)\n"
    "  --cycles N       chase: stop after N cycles (1 to 1000000; default: none)\n"
    "  --step DURATION  chase: the wait after each switch (default 20ms)\n"
    "  --yes            set-serial: write the new serial number\n"
    "  -h, --help       this text\n"
    "  --version        the program's version\n"
    "\n"
    "Without --vid, --pid, --kind, --serial, --port or --path the first board\n"
    "with 5131:2007 is used. The kind follows the IDs of the board opened: a\n"
    "device of no known kind gets the 5131:2007 frames. A failure says why:\n"
    "permission denied, no such device, device gone, or the system's error.\n"
    "\n"
    "Remote boards, through an MQTT broker and the relaydesk-mqtt bridge that\n"
    "serves them. COMMAND is set, all, pulse or chase as above; each command\n"
    "waits for its state echo. list shows every bridge and board under the topic\n"
    "root, and which are online.\n"
    "  --broker URL         mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)\n"
    "  --board BRIDGE/BOARD the board, or --board BOARD with --bridge BRIDGE\n"
    "  --bridge BRIDGE      the bridge's id\n"
    "  --topic-root ROOT    the bridges' first topic levels (default relaydesk)\n"
    "  --timeout SECONDS    for the connection and each echo (default 3; up to\n"
    "                       three decimals, 0.001 to 3600)\n"
    "  --username NAME      log in as NAME, with the password from --password-file\n"
    "  --password-file FILE the password: the first line of FILE\n"
    "  --ca-file FILE       mqtts: the CA certificates (default: the system's)\n"
    "  --cert-file FILE, --key-file FILE  mqtts: this client's certificate and key\n"
    "\n"
    "Exit codes:\n"
    "  0    every command frame was written\n"
    "  1    a frame could not be written (each is reported; the others are still\n"
    "       sent), there is no device monitor for watch or --wait, or the program\n"
    "       failed otherwise; --broker: the broker cannot be reached, the bridge\n"
    "       reported a failure, or list could not read a bridge's board list\n"
    "  2    bad arguments; nothing was sent\n"
    "  3    no board found, or it does not open (with --wait: none came in time);\n"
    "       nothing was sent; --broker: the bridge or board is unknown, absent\n"
    "       or offline; nothing was sent\n"
    "  4    state, set-serial: the board's kind cannot tell its states or take a\n"
    "       serial number; nothing was sent\n"
    "  5    --broker: a command was sent and not confirmed: no echo came in time,\n"
    "       or the connection, the bridge or the board went away first; it may\n"
    "       still be carried out (look at the relay's state before sending it\n"
    "       again); no further command was sent\n"
    "  130  interrupted (SIGINT, SIGTERM) before the command was done; a pulse's\n"
    "       relay or, in a chase, every relay was switched off first, and nothing\n"
    "       was sent when it came during --wait. A chase without --cycles and\n"
    "       watch end this way and exit 0.\n";

// Builds the text anew on each call, from the constant and the relay count, so the help follows
// kRelayCount without an edit. With a count of 16, "relays 1 to @N" comes out as "relays 1 to 16".
std::string HelpText()
{
    std::string text = kHelpText;
    const std::string count = std::to_string(kRelayCount);
    // The 2 is the length of "@N", while the search resumes count.size() characters on, just
    // behind the digits put in. The two lengths are separate on purpose: a count of 8 shortens the
    // text by one character and 128 lengthens it by one, and in both cases the next search starts
    // at the first character not yet looked at. The loop ends when find reports npos.
    for (std::size_t at = text.find("@N"); at != std::string::npos; at = text.find("@N", at + count.size()))
        text.replace(at, 2, count);
    return text;
}

} // namespace

// The order of the checks is part of the behaviour: help wins over version, and both win over any
// command. The hid reference is used only from the session onwards, so the earlier exits work on a
// machine where the HID library cannot start.
int RunRelayCtl(const std::vector<std::string>& args, THidApi& hid, std::ostream& out, std::ostream& err,
                const TCtlEnvironment& env)
{
    // Declared outside the try block because everything below reads it. The block covers the
    // parsing alone, so a usage error is reported before anything is opened or sent.
    TCommandLine line;
    try {
        // Only EUsageError becomes exit code 2 here; an exception of an unrelated type passes
        // through to the caller.
        line = ParseCommandLine(args);
    } catch (const EUsageError& error) {
        err << "relayctl: " << error.what() << '\n' << kUsage << "Try 'relayctl --help' for more.\n";
        return kExitUsage;
    }
    if (line.Help) {
        // Help that was asked for is a result, so it goes to out with exit code 0, whereas the
        // usage after a mistake goes to err with 2.
        out << kUsage << '\n' << HelpText();
        return kExitOk;
    }
    if (line.Version) {
        // RELAYDESK_VERSION has to be a string literal: it is joined with its neighbours at
        // compile time, and a variable in its place would not compile.
        out << "relayctl " RELAYDESK_VERSION "\n";
        return kExitOk;
    }

    // Tested before the command itself, so a command line with a broker never falls through to the
    // local watch, list or board code below.
    if (line.Remote) {
        TRemoteEnvironment remote;
        // No defaults are filled in at this point: a function left unset in env is handed on
        // unset.
        remote.Interrupted = env.Interrupted;
        remote.Now = env.Now;
        remote.SentNow = env.SentNow;
        remote.MakeLink = env.MakeBrokerLink;
        return RunRemoteCtl(*line.Remote, out, err, remote);
    }

    // watch needs the monitor alone, not the HID library.
    if (line.Command == TCommand::Watch)
        return RunWatch(line, env, out, err);

    // Made before the first open, so that no board plugged in after it is
    // missed.
    std::unique_ptr<TDeviceMonitor> monitor;
    // Without --wait the pointer stays null, and that null is what RunBoardCommand receives.
    if (line.Wait) {
        std::string error;
        monitor = MakeMonitor(env, error);
        if (!monitor) {
            // The reason is escaped for the terminal here, while the JSON outcome below is given
            // the unescaped error.
            err << "relayctl: --wait: " << ListField(NoMonitorText(error)) << '\n';
            // The JSON outcome comes in addition to the line on err, so a script reading out still
            // gets an object when the command ends this early.
            if (line.Json)
                TJsonOutcome(out).NoMonitor(line, error);
            // Shares code 1 with a failed write, although no frame has been sent at this point.
            return kExitWriteFailed;
        }
    }

    // The library runs for the whole command and stops with every board
    // closed on every way out.
    THidSession session(hid, env.SysfsRoot);
    // The session is declared after the monitor, so on return it is destroyed first, while the
    // monitor still exists.
    session.Start();
    if (line.Command == TCommand::List)
        return RunList(line, session, out, err);
    // The monitor is lent, not given away: this function keeps ownership until the command has
    // returned.
    return RunBoardCommand(line, session, monitor.get(), env, out, err);
}
