#pragma once

#include "RelaySequence.h"
#include "RemoteCtl.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// relayctl's command line: what it asks for (TCommandLine) and the parser
// that reads it from the arguments.

// A bad command line; what() says what is wrong with it.
class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A chase's wait after each switch, without --step.
constexpr std::chrono::milliseconds kDefaultStep{20};

enum class TCommand { List, Watch, Set, All, Pulse, Chase, State, SetSerial };

using TSwitch = TRelaySwitch;

struct TCommandLine {
    bool Help = false;
    bool Version = false;
    TCommand Command = TCommand::List;
    // Board choice.
    std::uint16_t VendorId = kDefaultVendorId;
    std::uint16_t ProductId = kDefaultProductId;
    std::optional<std::string> SerialText;
    std::wstring Serial;
    std::optional<std::string> Path;
    std::optional<std::string> Port;
    // watch: the IDs given with --vid and --pid, the devices shown.
    std::optional<std::uint16_t> VendorFilter;
    std::optional<std::uint16_t> ProductFilter;
    // A board command: how long to wait for the board to be plugged in.
    std::optional<std::chrono::milliseconds> Wait;
    // The command's own settings.
    bool Json = false;
    std::vector<TSwitch> Switches;         // set, all, and pulse's one relay
    std::chrono::milliseconds Duration{0}; // pulse
    std::optional<long> Cycles;            // chase; none: until interrupted
    std::chrono::milliseconds Step = kDefaultStep;
    std::string NewSerial; // set-serial
    bool Yes = false;      // set-serial: write it
    // --broker: the board of a bridge, or the fleet's list, through a broker.
    std::optional<TRemoteRequest> Remote;
};

// Options may stand anywhere; the words that are no options are the command
// and its arguments, checked once every option is known. A bad command
// line throws EUsageError.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);
