// A 16c0:05df board made by vboard (--kind 16c0:05df), driven through
// relayctl with the real hidapi and the kernel's hidraw feature-report
// ioctls: switched, read and renamed, byte for byte as vboard got them.

#include "Guest.h"
#include "HidApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

// One vboard lives through the whole test and each step builds on the states the last one left, so
// the order matters: relay 2 on, all on, then relay 3 off leaves on, on, off, on, which must also
// survive the rename.
TEST(BoardKinds, RelayctlSwitchesReadsAndRenamesAFeatureBoard)
{
    TGuestProcess vboard("vboard 16c0:05df",
                         {VboardPath(), "--kind", "16c0:05df", "--relays", "4", "--serial", "KA001"});
    std::wstring product;
    // Takes the first 16c0:05df board hidapi lists, so no other may be attached.
    const std::string path = WaitForFeatureBoard(&product);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(Narrow(product), "USBRelay4");
    const std::vector<std::string> byKind = {"--kind", "16c0:05df"};

    Step("switch relay 2 on, then every relay on and relay 3 off");
    std::vector<std::string> args = byKind;
    args.insert(args.end(), {"set", "2", "on"});
    EXPECT_EQ(Relayctl(args).ExitCode, 0);
    // NextFrame reads on to the next frame line, so one call belongs to each command; an extra
    // frame would surface at the following check.
    EXPECT_EQ(NextFrame(vboard), "FF 02 00 00 00 00 00 00 (report ID 00 dropped): relay 2 on");
    EXPECT_EQ(Relayctl({"--path", path, "all", "on"}).ExitCode, 0);
    EXPECT_EQ(NextFrame(vboard), "FE 00 00 00 00 00 00 00 (report ID 00 dropped): all on");
    args = byKind;
    args.insert(args.end(), {"set", "3", "off"});
    EXPECT_EQ(Relayctl(args).ExitCode, 0);
    EXPECT_EQ(NextFrame(vboard), "FD 03 00 00 00 00 00 00 (report ID 00 dropped): relay 3 off");

    Step("read the states back");
    args = byKind;
    args.push_back("state");
    TRun state = Relayctl(args);
    EXPECT_EQ(state.ExitCode, 0);
    EXPECT_EQ(state.Lines, (std::vector<std::string>{"serial\tKA001", "relay 1\ton", "relay 2\ton",
                                                     "relay 3\toff", "relay 4\ton"}));
    // 4B 41 30 30 31 is KA001 in ASCII. The last byte holds the relays as bits, relay 1 lowest: 0B
    // is 1 + 2 + 8, so relays 1, 2 and 4 are on.
    EXPECT_EQ(vboard.WaitFor("event: feature report requested"),
              "event: feature report requested: 4B 41 30 30 31 00 00 0B");

    Step("rename: refused without --yes, written with it");
    args = byKind;
    args.insert(args.end(), {"set-serial", "NEW07"});
    const TRun refused = Relayctl(args);
    EXPECT_EQ(refused.ExitCode, 2);
    args.push_back("--yes");
    const TRun renamed = Relayctl(args);
    EXPECT_EQ(renamed.ExitCode, 0);
    EXPECT_EQ(renamed.Lines, (std::vector<std::string>{"serial\tKA001 -> NEW07"}));
    // The refused run wrote nothing: the next frame is the rename.
    EXPECT_EQ(NextFrame(vboard), "FA 4E 45 57 30 37 00 00 (report ID 00 dropped): serial NEW07");

    Step("list and state show the new serial number");
    const TRun list = Relayctl({"list"});
    EXPECT_EQ(list.ExitCode, 0);
    // Fields without a value stay as empty text between tabs, which keeps the later columns in
    // place.
    const std::string expected = path + "\t16c0:05df\t\tUSBRelay4\t\t\t16c0:05df\tNEW07\ton on off on";
    EXPECT_NE(std::find(list.Lines.begin(), list.Lines.end(), expected), list.Lines.end()) << expected;
    args = byKind;
    args.insert(args.end(), {"state", "--json"});
    state = Relayctl(args);
    EXPECT_EQ(state.ExitCode, 0);
    // ASSERT ends the test here on a wrong count, since Lines[0] below needs a line to exist.
    ASSERT_EQ(state.Lines.size(), 1u);
    EXPECT_NE(state.Lines[0].find(
                  "\"serial\": \"NEW07\", \"relays\": 4, \"states\": [\"on\", \"on\", \"off\", \"on\"]"),
              std::string::npos)
        << state.Lines[0];
}

} // namespace
