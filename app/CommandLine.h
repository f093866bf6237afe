#pragma once

#include <string>

// What the panel's own arguments ask for before any window exists. Only
// --help and --version are the panel's; every other argument is ignored, as
// the panel always has (Qt still takes its own, such as -platform).
struct TCommandLineAnswer {
    // True when the program should print Text on standard output and exit
    // with status 0 instead of opening its window.
    bool Exit = false;
    std::string Text;
};

// Looks at argv[1..argc) for --help (-h) and --version (-V); the first one
// found decides. Arguments after "--" are not looked at.
TCommandLineAnswer AnswerCommandLine(int argc, const char* const argv[]);
