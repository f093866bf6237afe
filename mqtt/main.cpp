#include "Daemon.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

namespace {

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

int main(int argc, char** argv)
{
    TDaemonEnvironment env;
    env.StopFd = InstallStopSignals();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    env.Hid = &SystemHidApi();
    env.Sources.HostName = HostName();
    env.MakeMonitor = [](std::string& error) { return MakeSystemDeviceMonitor(error); };
    int status = RunBridgeDaemon(args, env, std::cout, std::cerr);
    // --help and --version must have reached their file: a full disk or a
    // closed pipe is a failure, not a silent success.
    errno = 0;
    if (!std::cout.flush()) {
        const int error = errno;
        std::cerr << "relaydesk-mqtt: cannot write the output: "
                  << (error != 0 ? std::strerror(error) : "write error") << '\n';
        if (status == 0)
            status = 1;
    }
    return status;
}
