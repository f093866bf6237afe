#include "Daemon.h"

#include <unistd.h>

#include <climits>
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
    return RunBridgeDaemon(args, env, std::cout, std::cerr);
}
