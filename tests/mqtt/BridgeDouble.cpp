// relaydesk-mqtt on the HID and device-monitor doubles, for the tests that
// run the bridge as a process of its own against a real broker.
//
//   relaydesk-mqtt-double [--board PATH,PORT[,SERIAL[,KIND[,PRODUCT]]]]... -- [relaydesk-mqtt's arguments]
//
// The boards given are attached at start: KIND 5131:2007 (the default) or
// 16c0:05df, a board that carries out its feature reports and answers with
// SERIAL (5 characters, default AB123) and its states; PRODUCT is its
// product string (default USBRelay8), whose digit is its relay count. Every
// output report written to a board is printed on standard output as
// "write PATH 00 A0 01 01 A2", every feature report sent as
// "feature PATH 00 FF 01 00 00 00 00 00 00". Standard input takes one
// command a line:
//   plug PATH PORT [SERIAL [KIND [PRODUCT]]]   a board arrives
//   unplug PATH               it goes
//   fail-writes on|off        the boards refuse writes (EIO) or take them
//   ignore PATH on|off        the 16c0:05df board at PATH takes its commands
//                             and does not carry them out, or does again
// and once it has carried a line out prints "control LINE" on standard
// output, so that a test knows the boards are as it said before it goes on.
// SIGTERM and SIGINT stop it as they stop relaydesk-mqtt.

#include "Daemon.h"
#include "FakeDeviceMonitor.h"
#include "FakeHidApi.h"
#include "FakeSysfs.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

namespace {

struct TBoards {
    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    TFakeDeviceMonitor* Monitor = nullptr;

    TDeviceIdentity Attach(const std::string& path, const std::string& port, const std::string& serial,
                           const std::string& kind = {}, const std::string& product = {})
    {
        const bool feature = kind == "16c0:05df";
        const std::string node = HidrawNodeName(path);
        if (!node.empty() && !std::filesystem::exists(Sysfs.Root() + "/class/hidraw/" + node))
            Sysfs.AddUsbBoard(node, port, feature ? std::string() : serial);
        if (feature) {
            const std::string name = product.empty() ? "USBRelay8" : product;
            // A board plugged in again keeps the serial number it was given.
            const auto known = Hid.FeatureBoards.find(path);
            const std::string boardSerial = known != Hid.FeatureBoards.end() ? known->second.Serial
                                            : serial.empty()                 ? "AB123"
                                                                             : serial;
            Hid.AddFeatureBoard(path, std::wstring(name.begin(), name.end()), boardSerial).States = 0;
            return TFakeDeviceMonitor::Board(path, port, "", 0x16C0, 0x05DF);
        }
        Hid.AddDevice(path, 0x5131, 0x2007, std::wstring(serial.begin(), serial.end()));
        return TFakeDeviceMonitor::Board(path, port, serial);
    }

    void Detach(const std::string& path)
    {
        for (auto it = Hid.Devices.begin(); it != Hid.Devices.end();) {
            it = it->Path == path ? Hid.Devices.erase(it) : it + 1;
        }
    }
};

std::vector<std::string> Fields(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, separator);)
        fields.push_back(field);
    return fields;
}

} // namespace

int main(int argc, char** argv)
{
    const int stopFd = InstallStopSignals();
    TBoards boards;
    std::vector<TDeviceIdentity> atStart;
    std::vector<std::string> args;
    bool daemonArgs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (daemonArgs) {
            args.push_back(arg);
        } else if (arg == "--") {
            daemonArgs = true;
        } else if (arg == "--board" && i + 1 < argc) {
            const std::vector<std::string> f = Fields(argv[++i], ',');
            atStart.push_back(boards.Attach(f.at(0), f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : "",
                                            f.size() > 3 ? f[3] : "", f.size() > 4 ? f[4] : ""));
        } else {
            std::cerr << "relaydesk-mqtt-double: unknown argument " << arg << '\n';
            return 2;
        }
    }
    boards.Hid.OnWrite = [&boards](int) {
        if (!boards.Hid.FailWrites) {
            const TFakeHidApi::TWrite& write = boards.Hid.Writes.back();
            std::cout << (write.Kind == TFakeHidApi::TReportKind::Feature ? "feature " : "write ")
                      << write.Path << ' ' << HexBytes(write.Bytes) << std::endl;
        } else {
            const std::string& call = boards.Hid.Calls.back();
            std::cout << "refused " << call.substr(call.find(' ') + 1) << std::endl;
        }
    };

    TDaemonEnvironment env;
    env.Hid = &boards.Hid;
    env.SysfsRoot = boards.Sysfs.Root();
    env.Sources.HostName = "double-host";
    env.Sources.DefaultConfigFile = "/nonexistent/relaydesk-mqtt.conf";
    env.MakeMonitor = [&boards, &atStart](std::string&) {
        auto monitor = std::make_unique<TFakeDeviceMonitor>();
        for (const TDeviceIdentity& device : atStart)
            monitor->AlreadyThere(device);
        boards.Monitor = monitor.get();
        return std::unique_ptr<TDeviceMonitor>(std::move(monitor));
    };
    env.StopFd = stopFd;
    env.WebModule = RELAYDESK_WEB_MODULE_PATH;
    env.ExtraFd = STDIN_FILENO;
    std::string pending;
    env.ExtraReadable = [&boards, &pending, &env] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            env.ExtraFd = -1; // the test closed its end: nothing more to read
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            const std::vector<std::string> f = Fields(line, ' ');
            pending.erase(0, end + 1);
            if (f.size() >= 3 && f[0] == "plug" && boards.Monitor)
                boards.Monitor->Add(boards.Attach(f[1], f[2], f.size() > 3 ? f[3] : "",
                                                  f.size() > 4 ? f[4] : "", f.size() > 5 ? f[5] : ""));
            else if (f.size() == 3 && f[0] == "ignore" && boards.Hid.FeatureBoards.count(f[1]) != 0)
                boards.Hid.FeatureBoards[f[1]].Ignores = f[2] == "on";
            else if (f.size() == 2 && f[0] == "unplug" && boards.Monitor) {
                boards.Detach(f[1]);
                boards.Monitor->Remove(f[1]);
            } else if (f.size() == 2 && f[0] == "fail-writes")
                boards.Hid.FailWrites = f[1] == "on";
            else
                std::cerr << "relaydesk-mqtt-double: unknown control line\n";
            std::cout << "control " << line << std::endl;
        }
    };
    return RunBridgeDaemon(args, env, std::cout, std::cerr);
}
