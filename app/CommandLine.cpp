/*
 * Matches the arguments against the help and version options and hands the finished text back,
 * leaving printing and exiting to the caller.
 */
#include "CommandLine.h"

#include "BuildInfo.h"

#include <cstring>

namespace {

std::string HelpText()
{
    return "Usage: relaydesk [--help | --version]\n"
           "\n"
           "Test panel for USB relay boards that present themselves as HID devices\n"
           "(vendor ID 0x5131, product ID 0x2007 by default): opens one board, switches\n"
           "its relays one by one or all at once, runs a chase test, and logs every\n"
           "command and failure in the window.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "  -V, --version  show the version and exit\n"
           "\n"
           "Any other argument is ignored. The window's texts and language come from\n"
           "the settings file relaydesk.ini: beside the executable for a build run from\n"
           "its own folder, in the user's configuration folder for an installed panel.\n"
           "Boards from the command line: relayctl(1).\n";
}

} // namespace

TCommandLineAnswer AnswerCommandLine(int argc, const char* const argv[])
{
    // Starts past the program's name; with argc 0 or 1 the loop body never runs.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0)
            break;
        // Whole arguments are compared, so a joined "-hV" matches nothing and is skipped.
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
            return {true, HelpText()};
        // Returning at the first match makes "-V --help" print the version. The std::string comes
        // first because two string literals cannot be joined with +.
        if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-V") == 0)
            return {true, std::string("relaydesk ") + RELAYDESK_VERSION + "\n"};
    }
    // Exit stays false, so main goes on to open the window.
    return {};
}
