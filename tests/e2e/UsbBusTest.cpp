// Boards on a USB bus: vboard --usb on the guest kernel's dummy host
// controllers (dummy_udc.0, .1 and .2; their root-hub ports read 1-1, 2-1,
// 3-1), so the kernel's USB core and usbhid stand between the boards and
// the core, as they do for a board on a desk. The cases check what the core
// builds on there (the USB port path and serial string from the real sysfs,
// identity by port across a replug) through the core itself, relayctl and
// the MQTT bridge, and that two drivers that are not ours agree with the
// 16c0:05df board: Debian's usbrelay (hidapi over hidraw) and a libusb
// client (usb-relay-client.py, device-recipient control transfers, and a
// lab tool's own driver, which detaches usbhid).
//
//   e2e_usb_driver [gtest options] VBOARD MQTT-DIR RELAYCTL USBRELAY PYTHON CLIENT LIBUSB AGENT
//
// AGENT is a lab automation tool's own driver module for these boards
// (labgrid's usb_hid_relay agent), which the client loads and runs.

#include "Guest.h"
#include "HidSession.h"
#include "MqttGuest.h"
#include "RelayBoard.h"

#include <hidapi.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace e2e;

struct TPrograms {
    std::string Usbrelay;
    std::string Python;
    std::string Client;
    std::string Libusb;
    std::string Agent;
};

TPrograms& Programs()
{
    static TPrograms programs;
    return programs;
}

// The entry the core lists for the board on port, once it is there.
std::optional<THidDeviceEntry> WaitForPort(THidSession& session, std::uint16_t vendorId,
                                           std::uint16_t productId, const std::string& port)
{
    const auto deadline = TClock::now() + kDeviceTimeout;
    do {
        for (const THidDeviceEntry& entry : session.Devices(vendorId, productId)) {
            if (entry.Location.Port == port)
                return entry;
        }
        std::this_thread::sleep_for(20ms);
    } while (TClock::now() < deadline);
    ADD_FAILURE() << "no board on USB port " << port << " within the time";
    return std::nullopt;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string Basename(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string ReadLine(const std::string& path)
{
    std::string line;
    std::ifstream file(path);
    std::getline(file, line);
    return line;
}

TRun Usbrelay(std::vector<std::string> args)
{
    args.insert(args.begin(), Programs().Usbrelay);
    // usbrelay says what it did on standard error; its readings go to
    // standard output.
    return Run("usbrelay", std::move(args), false);
}

TRun Client(const std::string& port, std::vector<std::string> args)
{
    args.insert(args.begin(), {Programs().Python, "-S", Programs().Client, Programs().Libusb, port});
    return Run("usb-relay-client", std::move(args));
}

// The kernel's usbhid binds each board's interface and makes its hidraw
// node; the core reads the board's USB port and serial string from sysfs,
// and finds the board with a serial string by it.
TEST(UsbBus, BoardsOnTheBusAsTheCoreReadsThem)
{
    TUsbBoard plain("1-1", "dummy_udc.0");
    // Without --udc: the first controller no other gadget holds.
    TUsbBoard named("E2E-USB", "", {"--serial", "E2E-USB"});
    EXPECT_NE(named.Port(), plain.Port());
    THidSession session(SystemHidApi());
    session.Start();

    struct TCase {
        TUsbBoard* Board;
        const char* Serial;
    };
    const TCase cases[] = {{&plain, ""}, {&named, "E2E-USB"}};
    std::vector<std::string> paths;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Board->Port());
        const std::optional<THidDeviceEntry> entry =
            WaitForPort(session, kVendorId, kProductId, c.Board->Port());
        ASSERT_TRUE(entry);
        paths.push_back(entry->Info.Path);
        Step("listed " + entry->Info.Path + ": port '" + entry->Location.Port + "', uniq '"
             + entry->Location.Uniq + "', serial '" + Narrow(entry->Info.SerialNumber) + "'");
        EXPECT_EQ(entry->Location.Uniq, c.Serial);
        EXPECT_EQ(Narrow(entry->Info.SerialNumber), c.Serial);
        EXPECT_EQ(Narrow(entry->Info.Product), "vboard virtual relay board");

        // hidrawN -> the HID device -> the USB interface usbhid is bound to
        // -> the USB device on the port, whose serial file is there only
        // when the device has a serial string.
        const std::string hid = RealPath("/sys/class/hidraw/" + entry->Location.Node + "/device");
        const std::string interface = hid.substr(0, hid.rfind('/'));
        const std::string device = interface.substr(0, interface.rfind('/'));
        Step("sysfs: " + hid);
        EXPECT_EQ(Basename(interface), c.Board->Port() + ":1.0");
        EXPECT_EQ(Basename(RealPath(interface + "/driver")), "usbhid");
        EXPECT_EQ(Basename(device), c.Board->Port());
        EXPECT_EQ(access((device + "/serial").c_str(), F_OK) == 0, *c.Serial != '\0');
        if (*c.Serial != '\0') {
            EXPECT_EQ(ReadLine(device + "/serial"), c.Serial);
        }
    }

    Step("the board with a serial string, found by it");
    TRelayBoard board(session);
    const std::wstring serial = L"E2E-USB";
    ASSERT_TRUE(board.OpenByIds(kVendorId, kProductId, &serial));
    EXPECT_EQ(board.Path(), paths[1]);
    EXPECT_EQ(board.ReportLength(), 9u);
    ASSERT_EQ(board.SendRelay(4, true), TRelayBoard::TSendResult::Sent);
    EXPECT_EQ(named.NextFrame(), OnTheWire(4, true));
    EXPECT_EQ(Relayctl({"--serial", "E2E-USB", "set", "9", "on"}).ExitCode, 0);
    EXPECT_EQ(named.NextFrame(), OnTheWire(9, true));
    EXPECT_EQ(plain.NextFrame(kQuietTime), "(no frame)");

    Step("the input report, a GET_REPORT on the control endpoint, holds the states");
    hid_device* device = hid_open_path(paths[1].c_str());
    ASSERT_NE(device, nullptr);
    std::uint8_t states[9] = {0x00};
    EXPECT_EQ(hid_get_input_report(device, states, sizeof states), 9);
    EXPECT_EQ(states[1], 0x08); // relay 4
    EXPECT_EQ(states[2], 0x01); // relay 9
    hid_close(device);

    Step("relayctl list shows each board's port and serial string");
    const TRun list = Relayctl({"list"});
    EXPECT_EQ(list.ExitCode, 0);
    for (const TCase& c : cases) {
        const std::string port = c.Board->Port();
        const bool found = std::any_of(list.Lines.begin(), list.Lines.end(), [&](const std::string& line) {
            return line.find("\t" + std::string(c.Serial) + "\t" + port + "\t") != std::string::npos;
        });
        EXPECT_TRUE(found) << "no list line with serial '" << c.Serial << "' and port " << port;
    }
    session.Stop();
}

// Two boards alike without serial strings, told apart by the port they are
// plugged into; the second is pulled out and put back on its port, and
// keeps its identity, whatever node it gets.
TEST(UsbBus, IdenticalBoardsAreToldApartByPortThroughAReplug)
{
    TWatchedDevices devices;
    ASSERT_TRUE(devices.Ok()) << devices.Error();
    TUsbBoard boardA("A", "dummy_udc.0");
    TUsbBoard boardB("B", "dummy_udc.1", {"--replug-after", "2", "--replug-delay", "300"});
    ASSERT_NE(boardA.Port(), boardB.Port());

    std::vector<TDeviceIdentity> seen;
    for (int i = 0; i < 2; ++i) {
        const std::optional<TDeviceEvent> event = devices.WaitFor(TDeviceEvent::TKind::Added, "");
        ASSERT_TRUE(event);
        seen.push_back(event->Device);
    }
    const bool aFirst = seen[0].Location.Port == boardA.Port();
    const TDeviceIdentity a = aFirst ? seen[0] : seen[1];
    const TDeviceIdentity b = aFirst ? seen[1] : seen[0];
    EXPECT_EQ(a.Location.Port, boardA.Port());
    EXPECT_EQ(b.Location.Port, boardB.Port());
    EXPECT_EQ(a.Serial, "");
    EXPECT_EQ(b.Serial, "");
    EXPECT_FALSE(SameBoard(a, b));

    Step("each port reaches its own board");
    EXPECT_EQ(Relayctl({"--port", boardA.Port(), "set", "1", "on"}).ExitCode, 0);
    EXPECT_EQ(boardA.NextFrame(), OnTheWire(1, true));
    EXPECT_EQ(Relayctl({"--port", boardB.Port(), "set", "2", "on"}).ExitCode, 0);
    EXPECT_EQ(boardB.NextFrame(), OnTheWire(2, true));
    EXPECT_EQ(boardA.NextFrame(kQuietTime), "(no frame)");

    Step("board B's second frame pulls its plug; it comes back on the same port");
    EXPECT_EQ(Relayctl({"--port", boardB.Port(), "set", "3", "on"}).ExitCode, 0);
    EXPECT_EQ(boardB.NextFrame(), OnTheWire(3, true));
    const std::optional<TDeviceEvent> removed = devices.WaitFor(TDeviceEvent::TKind::Removed, b.Path);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(SameBoard(removed->Device, b));
    const std::optional<TDeviceEvent> back = devices.WaitFor(TDeviceEvent::TKind::Added, "");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Device.Location.Port, boardB.Port());
    EXPECT_TRUE(SameBoard(back->Device, b));
    EXPECT_FALSE(SameBoard(back->Device, a));

    EXPECT_EQ(Relayctl({"--port", boardB.Port(), "set", "5", "on"}).ExitCode, 0);
    EXPECT_EQ(boardB.NextFrame(), OnTheWire(5, true));
    EXPECT_EQ(Relayctl({"--port", boardA.Port(), "set", "6", "on"}).ExitCode, 0);
    EXPECT_EQ(boardA.NextFrame(), OnTheWire(6, true));
    EXPECT_EQ(boardB.NextFrame(kQuietTime), "(no frame)");
}

// The bridge names serial-less boards by their ports: each board's topics
// drive that board only, and a replug takes only that board offline and
// back.
class UsbBusBridge : public TMqttGuest {};

TEST_F(UsbBusBridge, IdenticalBoardsAreDrivenByPort)
{
    TUsbBoard boardA("A", "dummy_udc.0");
    TUsbBoard boardB("B", "dummy_udc.1", {"--replug-after", "1", "--replug-delay", "300"});
    THidSession session(SystemHidApi());
    ASSERT_TRUE(WaitForPort(session, kVendorId, kProductId, boardA.Port()));
    ASSERT_TRUE(WaitForPort(session, kVendorId, kProductId, boardB.Port()));
    const std::string idA = "p-" + boardA.Port();
    const std::string idB = "p-" + boardB.Port();
    StartWatch();
    StartBridge();
    ASSERT_EQ(AllMessages({kBase + idA + "/availability online", kBase + idB + "/availability online"},
                          kDeviceTimeout),
              std::set<std::string>{});

    ASSERT_TRUE(Publish(kBase + idA + "/relay/5/set", "ON"));
    EXPECT_EQ(boardA.NextFrame(), OnTheWire(5, true));
    EXPECT_EQ(NextState(idA), "relay/5 ON");
    EXPECT_EQ(boardB.NextFrame(kQuietTime), "(no frame)");

    Step("board B's first frame pulls its plug");
    ASSERT_TRUE(Publish(kBase + idB + "/relay/6/set", "ON"));
    EXPECT_EQ(boardB.NextFrame(), OnTheWire(6, true));
    EXPECT_EQ(NextMessage(kBase + idB + "/availability", kDeviceTimeout),
              kBase + idB + "/availability offline");
    EXPECT_EQ(AllMessages(BackOnline(idB), kDeviceTimeout), std::set<std::string>{});

    ASSERT_TRUE(Publish(kBase + idB + "/relay/7/set", "ON"));
    EXPECT_EQ(boardB.NextFrame(), OnTheWire(7, true));
    EXPECT_EQ(NextState(idB), "relay/7 ON");
    ASSERT_TRUE(Publish(kBase + idA + "/relay/5/set", "OFF"));
    EXPECT_EQ(boardA.NextFrame(), OnTheWire(5, false));
    EXPECT_EQ(Bridge->Stop(SIGTERM, kDeviceTimeout), 0);
}

// usbrelay and the libusb client each switch the 16c0:05df board and read
// it back, and agree with relayctl, which reads what the others switched.
TEST(UsbBus, IndependentDriversAgreeWithTheFeatureBoard)
{
    TUsbBoard board("16c0:05df", "dummy_udc.2",
                    {"--kind", "16c0:05df", "--relays", "4", "--serial", "USB01"});
    THidSession session(SystemHidApi());
    ASSERT_TRUE(WaitForPort(session, kFeatureVendorId, kFeatureProductId, board.Port()));
    const std::vector<std::string> byPort = {"--kind", "16c0:05df", "--port", board.Port()};
    const auto relayctlState = [&] {
        std::vector<std::string> args = byPort;
        args.push_back("state");
        return Relayctl(args);
    };
    const auto states = [](const std::string& serial, const char* relays) {
        std::vector<std::string> lines{"serial\t" + serial};
        for (int relay = 1; relay <= 4; ++relay)
            lines.push_back("relay " + std::to_string(relay) + (relays[relay - 1] == '1' ? "\ton" : "\toff"));
        return lines;
    };
    const auto usbrelayStates = [](const std::string& serial, const char* relays) {
        std::vector<std::string> lines;
        for (int relay = 1; relay <= 4; ++relay)
            lines.push_back(serial + "_" + std::to_string(relay) + "=" + relays[relay - 1]);
        return lines;
    };

    Step("usbrelay reads the board, then switches relay 2 on (a hidraw write: an output SET_REPORT)");
    EXPECT_EQ(Usbrelay({}).Lines, usbrelayStates("USB01", "0000"));
    EXPECT_EQ(Usbrelay({"USB01_2=1"}).ExitCode, 0);
    EXPECT_EQ(board.NextFrameLine(), "frame 1 (output): FF 02 00 00 00 00 00 00: relay 2 on");
    EXPECT_EQ(relayctlState().Lines, states("USB01", "0100"));

    Step("relayctl switches relay 3 on; usbrelay and the libusb client read it");
    std::vector<std::string> args = byPort;
    args.insert(args.end(), {"set", "3", "on"});
    EXPECT_EQ(Relayctl(args).ExitCode, 0);
    EXPECT_EQ(board.NextFrame(), "FF 03 00 00 00 00 00 00: relay 3 on");
    EXPECT_EQ(Usbrelay({}).Lines, usbrelayStates("USB01", "0110"));
    TRun client = Client(board.Port(), {"state"});
    EXPECT_EQ(client.ExitCode, 0);
    EXPECT_EQ(client.Lines, states("USB01", "0110"));

    Step("the libusb client switches relay 4 on and relay 2 off, with device requests");
    EXPECT_EQ(Client(board.Port(), {"set", "4", "on"}).ExitCode, 0);
    EXPECT_EQ(board.NextFrameLine(),
              "frame 3 (feature, device request): FF 04 (short report: 2 of 8 bytes): relay 4 on");
    EXPECT_EQ(Client(board.Port(), {"set", "2", "off"}).ExitCode, 0);
    EXPECT_EQ(board.NextFrame(), "FD 02 (short report: 2 of 8 bytes): relay 2 off");
    EXPECT_EQ(relayctlState().Lines, states("USB01", "0011"));
    EXPECT_EQ(Usbrelay({}).Lines, usbrelayStates("USB01", "0011"));

    Step("a lab tool's own driver switches relay 1 on; it detaches usbhid, which gets the board back");
    client = Client(board.Port(), {"agent", Programs().Agent, "1", "on"});
    EXPECT_EQ(client.ExitCode, 0);
    EXPECT_EQ(client.Lines, std::vector<std::string>{"relay 1\ton"});
    EXPECT_EQ(board.NextFrame(), "FF 01 (short report: 2 of 8 bytes): relay 1 on");
    ASSERT_TRUE(WaitForPort(session, kFeatureVendorId, kFeatureProductId, board.Port()));
    EXPECT_EQ(relayctlState().Lines, states("USB01", "1011"));
    EXPECT_EQ(Usbrelay({}).Lines, usbrelayStates("USB01", "1011"));

    Step("a new serial number from relayctl, read by both");
    args = byPort;
    args.insert(args.end(), {"set-serial", "NEW42", "--yes"});
    EXPECT_EQ(Relayctl(args).ExitCode, 0);
    client = Client(board.Port(), {"state"});
    EXPECT_EQ(client.Lines, states("NEW42", "1011"));
    EXPECT_EQ(Usbrelay({}).Lines, usbrelayStates("NEW42", "1011"));
}

} // namespace

int main(int argc, char** argv)
{
    return e2e::RunDriver(argc, argv, {"USBRELAY", "PYTHON", "CLIENT", "LIBUSB", "AGENT"}, [](char** more) {
        Programs() = {more[0], more[1], more[2], more[3], more[4]};
    });
}
