// The board core against boards made by vboard, in a kernel with uhid:
// the real hidapi (hidraw backend), the real hidraw and HID drivers, sysfs,
// and THidSession with TRelayBoard used the way the front ends use them. Each case starts its own
// vboard processes and checks, from what they print, the bytes that reached
// the board.
//
//   e2e_driver [gtest options] VBOARD MQTT-DIR RELAYCTL
//
// Every line vboard prints is echoed, prefixed with the board's serial
// number, so the log shows what the board saw next to the step that sent it.
// The MQTT bridge's cases (MqttBridgeTest.cpp) take their programs from
// MQTT-DIR, the board kinds' cases (BoardKindsTest.cpp) run RELAYCTL.

#include "BoardFollower.h"
#include "DeviceMonitor.h"
#include "Guest.h"
#include "HexText.h"
#include "HidApi.h"
#include "HidSession.h"
#include "RelayBoard.h"
#include "RelaySequence.h"

#include <hidapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace e2e;
using TSendResult = TRelayBoard::TSendResult;

bool Listed(const std::string& path)
{
    for (const THidDeviceInfo& info : SystemHidApi().Enumerate(0, 0)) {
        if (info.Path == path)
            return true;
    }
    return false;
}

// Waits, at most kDeviceTimeout, for the library's list to lose path, as it
// does a little after the device is gone; whether it did.
bool WaitUntilUnlisted(const std::string& path)
{
    const auto deadline = TClock::now() + kDeviceTimeout;
    while (Listed(path) && TClock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return !Listed(path);
}

class BoardLink : public testing::Test {
protected:
    void SetUp() override { Session.Start(); }
    void TearDown() override
    {
        Board.Close();
        Session.Stop();
    }

    THidSession Session{SystemHidApi()};
    TRelayBoard Board{Session};
};

TEST_F(BoardLink, DeviceListHoldsTheBoard)
{
    TVboard vboard("E2E-LIST");
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());
    Step("board listed at " + path);
    const std::vector<std::string> paths = Session.DevicePaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end());
    EXPECT_EQ(path.rfind("/dev/hidraw", 0), 0u) << path;
}

TEST_F(BoardLink, RelaysSwitchByIdsAndByPath)
{
    TVboard vboard("E2E-SWITCH");
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());

    struct TOpen {
        const char* How;
        std::function<bool()> Open;
    };
    const TOpen opens[] = {
        {"by IDs 5131/2007", [&] { return Board.OpenByIds(kVendorId, kProductId); }},
        {"by path", [&] { return Board.OpenByPath(path); }},
    };
    for (const TOpen& open : opens) {
        Step(std::string("open ") + open.How);
        SCOPED_TRACE(open.How);
        ASSERT_TRUE(open.Open());
        for (int relay : {1, 5, 16}) {
            for (bool on : {true, false}) {
                ASSERT_EQ(Board.SendRelay(relay, on), TSendResult::Sent);
                EXPECT_EQ(vboard.NextFrame(), Accepted(relay, on));
            }
        }
        Board.Close();
        EXPECT_FALSE(Board.IsOpen());
        EXPECT_EQ(Board.SendRelay(1, true), TSendResult::NoBoard);
    }
    EXPECT_EQ(vboard.WaitFor("event: closed"), "event: closed");
}

// The descriptor says 8 bytes of output; with the report-ID byte the board
// link writes 9, so the board gets a whole report, as it does on a system
// whose HID layer completes short reports.
TEST_F(BoardLink, FrameIsCompletedToTheReportLength)
{
    TVboard vboard("E2E-LENGTH");
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(Board.OpenByPath(path));
    Step("report length of " + path + ": " + std::to_string(Board.ReportLength()) + " bytes");
    EXPECT_EQ(Board.ReportLength(), 9u);
    ASSERT_EQ(Board.SendRelay(7, true), TSendResult::Sent);
    EXPECT_EQ(vboard.NextFrame(), "A0 07 01 A8 00 00 00 00 (report ID 00 dropped): relay 7 on");

    Step("the bare 5-byte frame, written past TRelayBoard, arrives short");
    THidHandle raw = SystemHidApi().OpenPath(path);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(SystemHidApi().OutputReportLength(raw), 9u);
    const TRelayFrame bare = BuildRelayFrame(7, false);
    EXPECT_EQ(SystemHidApi().Write(raw, bare.data(), kRelayFrameLength), 5);
    EXPECT_EQ(vboard.NextFrame(),
              "A0 07 00 A7 (report ID 00 dropped; short report: 4 of 8 bytes): relay 7 off");
    SystemHidApi().Close(raw);
}

// The ID texts of the device row, converted as the panel converts them
// before it opens the board.
TEST_F(BoardLink, IdTextsOpenTheBoardAsThePanelReadsThem)
{
    TVboard vboard("E2E-IDTEXT");
    ASSERT_FALSE(WaitForPath(vboard.Serial()).empty());

    struct TCase {
        const char* VendorText;
        const char* ProductText;
        const char* Outcome; // "opens", "no board" or the conversion error
    };
    const TCase cases[] = {
        {"5131", "2007", "opens"},
        {"15131", "2007", "opens"},                                          // only the low 16 bits count
        {"ffff5131", "0002007", "opens"},                                    // 32 bits, leading zeros
        {"100005131", "2007", "'0x100005131' is not a valid integer value"}, // 33 bits
        {"0x5131", "2007", "'0x0x5131' is not a valid integer value"},
        {"5131", "", "'0x' is not a valid integer value"},
        {" 5131", "2007", "'0x 5131' is not a valid integer value"},
        {"5131", "2008", "no board"},
        {"5132", "2007", "no board"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.VendorText) + " / " + c.ProductText);
        Step(std::string("open by ID texts '") + c.VendorText + "' '" + c.ProductText + "'");
        std::string outcome;
        try {
            const std::uint16_t vendorId = DeviceIdFromText(c.VendorText);
            const std::uint16_t productId = DeviceIdFromText(c.ProductText);
            outcome = Board.OpenByIds(vendorId, productId) ? "opens" : "no board";
        } catch (const EConvertError& error) {
            outcome = error.what();
        }
        Step(std::string("  ") + outcome);
        EXPECT_EQ(outcome, c.Outcome);
        if (outcome == "opens") {
            ASSERT_EQ(Board.SendRelay(2, true), TSendResult::Sent);
            EXPECT_EQ(vboard.NextFrame(), Accepted(2, true));
        }
        Board.Close();
    }
}

TEST_F(BoardLink, UnpluggedBoardMakesTheNextWriteFail)
{
    TVboard vboard("E2E-UNPLUG", {"--unplug-after", "1"});
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(Board.OpenByPath(path));
    ASSERT_EQ(Board.SendRelay(3, true), TSendResult::Sent);
    EXPECT_EQ(vboard.NextFrame(), Accepted(3, true));
    EXPECT_EQ(vboard.WaitFor("event: destroyed"), "event: destroyed (unplugged after 1 frames)");

    Step("board unplugged; waiting for its node to go");
    EXPECT_TRUE(WaitUntilUnlisted(path));

    const TSendResult result = Board.SendRelay(3, false);
    Step(std::string("write after the unplug: ")
         + (result == TSendResult::WriteFailed ? "WriteFailed" : "not failed"));
    EXPECT_EQ(result, TSendResult::WriteFailed);
    EXPECT_EQ(Board.SendRelay(4, true), TSendResult::WriteFailed);
    // The kernel's word for a write to a node whose device is gone.
    Step("reason: " + Board.LastFailure().ReasonText() + " (errno "
         + std::to_string(Board.LastFailure().Errno) + ", library: " + Board.LastFailure().LibraryText + ")");
    EXPECT_EQ(Board.LastFailure().Reason, TFailureReason::DeviceGone);
    EXPECT_EQ(Board.LastFailure().Errno, ENODEV);
    // The handle stays open until the panel closes it; opening again finds nothing.
    EXPECT_TRUE(Board.IsOpen());
    Board.Close();
    EXPECT_FALSE(Board.OpenByPath(path));
    EXPECT_EQ(Board.LastFailure().Reason, TFailureReason::NoDevice);
    EXPECT_EQ(Board.LastFailure().Errno, ENOENT);
    EXPECT_FALSE(Board.OpenByIds(kVendorId, kProductId));
    EXPECT_EQ(Board.LastFailure().Reason, TFailureReason::NoDevice);
}

// Two boards open at once under one session, as a program that serves
// every board of a machine holds them: each command reaches its own board,
// with the report length of each, and a board that goes away takes only
// its own handle with it.
TEST_F(BoardLink, TwoBoardsOpenAtOnceThroughTheCore)
{
    TVboard boardA("E2E-TWO-A");
    const std::string pathA = WaitForPath(boardA.Serial());
    TVboard boardB("E2E-TWO-B", {"--unplug-after", "2"});
    const std::string pathB = WaitForPath(boardB.Serial());
    ASSERT_FALSE(pathA.empty());
    ASSERT_FALSE(pathB.empty());

    // A virtual board has no USB parent: it is known by its uniq string.
    for (const THidDeviceEntry& entry : Session.Devices(kVendorId, kProductId)) {
        Step("listed " + entry.Info.Path + ": port '" + entry.Location.Port + "', uniq '"
             + entry.Location.Uniq + "', node " + entry.Location.Node);
        EXPECT_EQ(entry.Location.Port, "");
        EXPECT_EQ(entry.Location.Node, entry.Info.Path.substr(5));
        EXPECT_EQ(entry.Location.Uniq, Narrow(entry.Info.SerialNumber));
    }
    EXPECT_EQ(Session.Locate(pathA).Uniq, "E2E-TWO-A");
    EXPECT_EQ(Session.Locate(pathB).Uniq, "E2E-TWO-B");

    TRelayBoard first(Session);
    TRelayBoard second(Session);
    ASSERT_TRUE(first.OpenByPath(pathA));
    ASSERT_TRUE(second.OpenByPath(pathB));
    EXPECT_EQ(first.ReportLength(), 9u);
    EXPECT_EQ(second.ReportLength(), 9u);

    Step("commands to both boards, interleaved");
    ASSERT_EQ(first.SendRelay(1, true), TSendResult::Sent);
    ASSERT_EQ(second.SendRelay(16, true), TSendResult::Sent);
    ASSERT_EQ(first.SendRelay(2, true), TSendResult::Sent);
    EXPECT_EQ(boardA.NextFrame(), Accepted(1, true));
    EXPECT_EQ(boardA.NextFrame(), Accepted(2, true));
    EXPECT_EQ(boardB.NextFrame(), Accepted(16, true));

    Step("the second board goes after its next frame; the first stays");
    ASSERT_EQ(second.SendRelay(16, false), TSendResult::Sent);
    EXPECT_EQ(boardB.NextFrame(), Accepted(16, false));
    EXPECT_EQ(boardB.WaitFor("event: destroyed"), "event: destroyed (unplugged after 2 frames)");
    WaitUntilUnlisted(pathB);
    EXPECT_EQ(second.SendRelay(3, true), TSendResult::WriteFailed);
    EXPECT_EQ(second.LastFailure().Reason, TFailureReason::DeviceGone);
    ASSERT_EQ(first.SendRelay(3, true), TSendResult::Sent);
    EXPECT_EQ(boardA.NextFrame(), Accepted(3, true));
    EXPECT_FALSE(first.LastFailure());

    Step("stopping the session closes both");
    Session.Stop();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(boardA.WaitFor("event: closed"), "event: closed");
}

TEST_F(BoardLink, TwoBoardsWithTheSameIds)
{
    TVboard boardA("E2E-A");
    const std::string pathA = WaitForPath(boardA.Serial());
    TVboard boardB("E2E-B");
    const std::string pathB = WaitForPath(boardB.Serial());
    ASSERT_FALSE(pathA.empty());
    ASSERT_FALSE(pathB.empty());
    ASSERT_NE(pathA, pathB);

    // Open by IDs takes the first board of the library's list.
    const std::vector<THidDeviceInfo> listed = SystemHidApi().Enumerate(kVendorId, kProductId);
    ASSERT_EQ(listed.size(), 2u);
    const bool aFirst = listed[0].Path == pathA;
    TVboard& first = aFirst ? boardA : boardB;
    TVboard& second = aFirst ? boardB : boardA;
    const std::string secondPath = aFirst ? pathB : pathA;
    Step("first listed: " + listed[0].Path + " (" + first.Serial() + ")");

    // Each board's next frame must be the one sent to it: a frame that went
    // to the wrong board would come first there and fail the check.
    ASSERT_TRUE(Board.OpenByIds(kVendorId, kProductId));
    EXPECT_EQ(Board.Path(), listed[0].Path);
    ASSERT_EQ(Board.SendRelay(5, true), TSendResult::Sent);
    EXPECT_EQ(first.NextFrame(), Accepted(5, true));

    // By IDs and a serial number the second board is opened, and what the
    // board says of itself (its node, its report length) is the second's.
    Step("open by IDs and serial " + second.Serial());
    const std::wstring secondSerial(second.Serial().begin(), second.Serial().end());
    ASSERT_TRUE(Board.OpenByIds(kVendorId, kProductId, &secondSerial));
    EXPECT_EQ(Board.Path(), secondPath);
    EXPECT_EQ(Board.ReportLength(), 9u);
    ASSERT_EQ(Board.SendRelay(2, true), TSendResult::Sent);
    EXPECT_EQ(second.NextFrame(), Accepted(2, true));
    const std::wstring noSuchSerial = L"E2E-NONE";
    EXPECT_FALSE(Board.OpenByIds(kVendorId, kProductId, &noSuchSerial));
    EXPECT_EQ(Board.LastFailure().Reason, TFailureReason::NoDevice);
    EXPECT_EQ(Board.LastFailure().Errno, ENODEV);

    ASSERT_TRUE(Board.OpenByPath(secondPath));
    ASSERT_EQ(Board.SendRelay(16, true), TSendResult::Sent);
    EXPECT_EQ(second.NextFrame(), Accepted(16, true));

    ASSERT_TRUE(Board.OpenByIds(kVendorId, kProductId));
    ASSERT_EQ(Board.SendRelay(1, false), TSendResult::Sent);
    EXPECT_EQ(first.NextFrame(), Accepted(1, false));
    EXPECT_EQ(second.NextFrame(kQuietTime), "(no frame)");
}

double MillisecondsSince(TClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// A board pulled out and put back, as the panel and the bridge see it: the
// monitor reports it gone and back with the same identity, and the core
// opens it again and drives it.
TEST_F(BoardLink, ReplugedBoardIsFoundAgainAndDriven)
{
    TWatchedDevices devices;
    ASSERT_TRUE(devices.Ok()) << devices.Error();

    const auto started = TClock::now();
    TVboard vboard("E2E-REPLUG", {"--replug-after", "1", "--replug-delay", "300"});
    const std::optional<TDeviceEvent> arrived = devices.WaitFor(TDeviceEvent::TKind::Added, "");
    ASSERT_TRUE(arrived);
    Step("figure: vboard started to the monitor's arrival: " + std::to_string(MillisecondsSince(started))
         + " ms");
    const TDeviceIdentity first = arrived->Device;
    EXPECT_EQ(first.VendorId, kVendorId);
    EXPECT_EQ(first.ProductId, kProductId);
    EXPECT_EQ(first.Serial, "E2E-REPLUG");
    EXPECT_EQ(first.Location.Uniq, "E2E-REPLUG");

    ASSERT_TRUE(Board.OpenByPath(first.Path));
    ASSERT_EQ(Board.SendRelay(5, true), TSendResult::Sent);
    EXPECT_EQ(vboard.NextFrame(), Accepted(5, true));

    const std::optional<TDeviceEvent> removed = devices.WaitFor(TDeviceEvent::TKind::Removed, first.Path);
    ASSERT_TRUE(removed);
    const auto pulled = TClock::now();
    // Sysfs is gone by now: the identity is the one remembered from the arrival.
    EXPECT_TRUE(SameBoard(removed->Device, first));
    EXPECT_EQ(removed->Device.Serial, "E2E-REPLUG");
    EXPECT_EQ(Board.SendRelay(5, false), TSendResult::WriteFailed);

    const std::optional<TDeviceEvent> back = devices.WaitFor(TDeviceEvent::TKind::Added, "");
    ASSERT_TRUE(back);
    const auto pluggedIn = TClock::now();
    EXPECT_TRUE(SameBoard(back->Device, first));
    // The seat's access may lag behind the node; a refused open is tried again briefly.
    bool opened = Board.OpenByPath(back->Device.Path);
    while (!opened && Board.LastFailure().Reason == TFailureReason::PermissionDenied
           && TClock::now() - pluggedIn < kArrivalRetryFor) {
        std::this_thread::sleep_for(kArrivalRetryStep);
        opened = Board.OpenByPath(back->Device.Path);
    }
    ASSERT_TRUE(opened) << Board.LastFailure().ReasonText();
    ASSERT_EQ(Board.SendRelay(6, true), TSendResult::Sent);
    EXPECT_EQ(vboard.NextFrame(), Accepted(6, true));
    const double replug = std::chrono::duration<double, std::milli>(TClock::now() - pluggedIn).count();
    Step("figure: away "
         + std::to_string(std::chrono::duration<double, std::milli>(pluggedIn - pulled).count())
         + " ms (vboard waits 300); arrival to the reopened board's accepted command: "
         + std::to_string(replug) + " ms");
}

// Two boards alike, without serial numbers and without USB ports: their
// identities still tell them apart, and each path leads to its own board.
TEST_F(BoardLink, IdenticalBoardsWithoutSerialAreToldApart)
{
    TWatchedDevices devices;
    ASSERT_TRUE(devices.Ok()) << devices.Error();
    TVboard boardA("");
    TVboard boardB("");
    std::vector<TDeviceIdentity> seen;
    for (int i = 0; i < 2; ++i) {
        const std::optional<TDeviceEvent> event = devices.WaitFor(TDeviceEvent::TKind::Added, "");
        ASSERT_TRUE(event);
        seen.push_back(event->Device);
    }
    EXPECT_EQ(seen[0].Serial, "");
    EXPECT_EQ(seen[1].Serial, "");
    EXPECT_NE(seen[0].Path, seen[1].Path);
    EXPECT_FALSE(SameBoard(seen[0], seen[1]));
    EXPECT_TRUE(SameBoard(seen[0], seen[0]));

    // A frame to each path reaches exactly one board, a different one each.
    std::vector<TVboard*> reached;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Board.OpenByPath(seen[static_cast<std::size_t>(i)].Path));
        ASSERT_EQ(Board.SendRelay(7 + i, true), TSendResult::Sent);
        const std::string a = boardA.NextFrame(kQuietTime);
        const std::string b = boardB.NextFrame(kQuietTime);
        EXPECT_NE(a == Accepted(7 + i, true), b == Accepted(7 + i, true)) << a << " / " << b;
        reached.push_back(a == Accepted(7 + i, true) ? &boardA : &boardB);
    }
    EXPECT_NE(reached[0], reached[1]);
}

// vboard itself: it must refuse what a real board refuses, or the cases
// above could pass on frames a board would ignore.
TEST_F(BoardLink, VboardJudgesFramesAsABoardDoes)
{
    TVboard vboard("E2E-CHECK");
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());
    hid_device* device = hid_open_path(path.c_str());
    ASSERT_NE(device, nullptr);

    struct TCase {
        std::vector<std::uint8_t> Report;
        const char* Seen;
    };
    const TCase cases[] = {
        {{0x00, 0xA0, 0x01, 0x01, 0xA2, 0, 0, 0, 0},
         "A0 01 01 A2 00 00 00 00 (report ID 00 dropped): relay 1 on"},
        {{0x00, 0xA1, 0x01, 0x01, 0xA3, 0, 0, 0, 0},
         "A1 01 01 A3 00 00 00 00 (report ID 00 dropped): rejected: lead byte A1, not A0"},
        {{0x00, 0xA0, 0x00, 0x01, 0xA1, 0, 0, 0, 0},
         "A0 00 01 A1 00 00 00 00 (report ID 00 dropped): rejected: relay 0, not 1..16"},
        {{0x00, 0xA0, 0x11, 0x01, 0xB2, 0, 0, 0, 0},
         "A0 11 01 B2 00 00 00 00 (report ID 00 dropped): rejected: relay 17, not 1..16"},
        {{0x00, 0xA0, 0x02, 0x02, 0xA4, 0, 0, 0, 0},
         "A0 02 02 A4 00 00 00 00 (report ID 00 dropped): rejected: state 02, not 00 or 01"},
        {{0x00, 0xA0, 0x02, 0x01, 0xA2, 0, 0, 0, 0},
         "A0 02 01 A2 00 00 00 00 (report ID 00 dropped): rejected: checksum A2, expected A3"},
        // Without the report-ID byte the lead byte comes first and stays.
        {{0xA0, 0x10, 0x01, 0xB1, 0, 0, 0, 0}, "A0 10 01 B1 00 00 00 00: relay 16 on"},
        {{0x00, 0xA0, 0x10},
         "A0 10 (report ID 00 dropped; short report: 2 of 8 bytes): rejected: 2 bytes, a command has 4"},
    };
    for (const TCase& c : cases) {
        ASSERT_EQ(hid_write(device, c.Report.data(), c.Report.size()), static_cast<int>(c.Report.size()));
        EXPECT_EQ(vboard.NextFrame(), c.Seen);
    }

    Step("the input report holds the relay states");
    std::uint8_t states[9] = {0x00};
    EXPECT_EQ(hid_get_input_report(device, states, sizeof states), 9);
    EXPECT_EQ(states[1], 0x01); // relay 1
    EXPECT_EQ(states[2], 0x80); // relay 16
    hid_close(device);
}

TEST_F(BoardLink, VboardEndsAfterTheFramesAskedFor)
{
    TVboard vboard("E2E-EXIT", {"--exit-after", "2"});
    const std::string path = WaitForPath(vboard.Serial());
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(Board.OpenByPath(path));
    EXPECT_EQ(Board.SendRelay(9, true), TSendResult::Sent);
    EXPECT_EQ(Board.SendRelay(9, false), TSendResult::Sent);
    EXPECT_EQ(vboard.NextFrame(), Accepted(9, true));
    EXPECT_EQ(vboard.NextFrame(), Accepted(9, false));
    EXPECT_EQ(vboard.WaitFor("event: destroyed"), "event: destroyed (exit after the frames asked for)");
    EXPECT_EQ(vboard.NextLine(kLineTimeout), std::nullopt) << "vboard still runs";
    EXPECT_EQ(Board.SendRelay(9, true), TSendResult::WriteFailed);
}

} // namespace

int main(int argc, char** argv)
{
    return e2e::RunDriver(argc, argv);
}
