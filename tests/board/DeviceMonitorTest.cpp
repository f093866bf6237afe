/*
 * Checks how hidraw devices are recognised and followed as they come and go. HID_ID text is parsed
 * into IDs, two identities are compared to tell whether they are one board, and events built by
 * hand are run through a table of known devices. That table is the state the fixture's tests share
 * between their steps: an arrival fills it, and a later removal or resync is answered from it, so
 * the order of events within a test matters. The last test alone opens a real monitor, and it is
 * skipped where none can be made.
 */
#include "DeviceMonitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace {

TEST(ParseHidId, TakesOnlyWhatTheKernelWrites)
{
    // The three numbers are compared in accepted rows only; in rejected rows they are fillers.
    struct TCase {
        const char* Text;
        bool Good;
        std::uint16_t Bus, VendorId, ProductId;
    };
    // Accepted text is exactly 22 characters: 4, 8 and 8 hex digits of either case, joined by
    // colons. The last two fields have room for 32 bits, but their value must fit in 16, so
    // 0000FFFF passes and 00015131 is refused rather than becoming 5131. Signs, spaces and an 0x
    // prefix are refused too, though common number parsers let them through.
    const TCase cases[] = {
        {"0003:00005131:00002007", true, 0x0003, 0x5131, 0x2007},
        {"0005:0000ABCD:0000EF01", true, 0x0005, 0xABCD, 0xEF01},
        {"0018:0000abcd:0000ef01", true, 0x0018, 0xABCD, 0xEF01},
        {"0000:00000000:00000000", true, 0, 0, 0},
        {"FFFF:0000FFFF:0000FFFF", true, 0xFFFF, 0xFFFF, 0xFFFF},
        {"", false, 0, 0, 0},
        {"0003:5131:2007", false, 0, 0, 0},
        {"3:00005131:00002007", false, 0, 0, 0},
        {"00003:0005131:00002007", false, 0, 0, 0},
        {"0003:00005131:00002007\n", false, 0, 0, 0},
        {" 0003:00005131:00002007", false, 0, 0, 0},
        {"0003:00005131:0000200", false, 0, 0, 0},
        {"0003:00005131:00002007:", false, 0, 0, 0},
        {"0003-00005131-00002007", false, 0, 0, 0},
        {"0003:0000513G:00002007", false, 0, 0, 0},
        {"0003:+0005131:00002007", false, 0, 0, 0},
        {"0003:-0005131:00002007", false, 0, 0, 0},
        {"0x03:00005131:00002007", false, 0, 0, 0},
        {"0003: 0005131:00002007", false, 0, 0, 0},
        // Past 16 bits: no USB ID, and not to be cut down to one.
        {"0003:00015131:00002007", false, 0, 0, 0},
        {"0003:00005131:80002007", false, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        const std::optional<THidIds> ids = ParseHidId(c.Text);
        // An assertion, not an expectation: past this line the presence of a result agrees with
        // the row, so the check below can go by the result itself before reading it.
        ASSERT_EQ(ids.has_value(), c.Good) << '"' << c.Text << '"';
        if (!ids)
            continue;
        EXPECT_EQ(ids->Bus, c.Bus) << c.Text;
        EXPECT_EQ(ids->VendorId, c.VendorId) << c.Text;
        EXPECT_EQ(ids->ProductId, c.ProductId) << c.Text;
    }
    // A NUL inside is not the end of the text.
    EXPECT_FALSE(ParseHidId(std::string_view("0003:00005131:00002007\0", 23)));
    // The literal is in two pieces because \0 followed directly by 131 would be read as the octal
    // escape \013 and a 1. Joined, they hold 10 + 12 = 22 characters, the right length, so the
    // text can only be refused for the NUL in place of a digit. The length is passed explicitly,
    // since a view made from the bare pointer would end at the NUL.
    EXPECT_FALSE(ParseHidId(std::string_view("0003:0000\0"
                                             "131:00002007",
                                             22)));
}

// Builds one side of a comparison. The node comes from the path, so two boards given the same path
// also share their node; the vendor is fixed, and only the product ID can differ between rows.
TDeviceIdentity Board(const std::string& path, const std::string& port, const std::string& serial = {},
                      const std::string& uniq = {}, std::uint16_t productId = 0x2007)
{
    TDeviceIdentity device;
    device.Path = path;
    device.VendorId = 0x5131;
    device.ProductId = productId;
    device.Serial = serial;
    device.Location.Port = port;
    device.Location.Uniq = uniq;
    device.Location.Node = HidrawNodeName(path);
    return device;
}

// The first key that either side has decides, and later keys are not asked. A serial on one side
// only already means two boards, even at the same port, and a port on one side only does the same
// at the same node. The product ID must match whatever else agrees.
TEST(SameBoard, SerialThenPortThenUniq)
{
    struct TCase {
        const char* What;
        TDeviceIdentity A, B;
        bool Same;
    };
    // Rows leave the weaker keys pointing the other way where they can. For instance, A1 at port
    // 1-1 and A1 at port 1-3 are one board, while A1 and B2 are two although port and node are
    // equal.
    const TCase cases[] = {
        {"same serial, other port and node", Board("/dev/hidraw1", "1-1", "A1"),
         Board("/dev/hidraw4", "1-3", "A1"), true},
        {"other serial, same port", Board("/dev/hidraw1", "1-1", "A1"), Board("/dev/hidraw1", "1-1", "B2"),
         false},
        {"serial on one side only, same port", Board("/dev/hidraw1", "1-1", "A1"),
         Board("/dev/hidraw1", "1-1"), false},
        {"no serial, same port, other node", Board("/dev/hidraw1", "1-1.4"), Board("/dev/hidraw6", "1-1.4"),
         true},
        {"no serial, other port", Board("/dev/hidraw1", "1-1.4"), Board("/dev/hidraw1", "1-1.3"), false},
        {"port on one side only", Board("/dev/hidraw1", "1-1"), Board("/dev/hidraw1", ""), false},
        {"other product ID, same serial", Board("/dev/hidraw1", "1-1", "A1"),
         Board("/dev/hidraw1", "1-1", "A1", {}, 0x2008), false},
        {"other product ID, same port", Board("/dev/hidraw1", "1-1"),
         Board("/dev/hidraw1", "1-1", {}, {}, 0x2008), false},
        {"virtual boards, same uniq", Board("/dev/hidraw2", "", "", "E2E-A"),
         Board("/dev/hidraw3", "", "", "E2E-A"), true},
        {"virtual boards, other uniq", Board("/dev/hidraw2", "", "", "E2E-A"),
         Board("/dev/hidraw2", "", "", "E2E-B"), false},
        // Named by the node alone: the same node is taken for the same board.
        {"nothing but the node, same node", Board("/dev/hidraw2", ""), Board("/dev/hidraw2", ""), true},
        {"nothing to tell them by, other node", Board("/dev/hidraw2", ""), Board("/dev/hidraw3", ""), false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(SameBoard(c.A, c.B), c.Same) << c.What;
        // The answer must not depend on which side is the remembered device and which the new one;
        // rows with a key on one side only would show a difference.
        EXPECT_EQ(SameBoard(c.B, c.A), c.Same) << c.What << " (the other way round)";
    }
}

// The table of known devices, fed with events as libudev's device would
// give them.
class HidrawEventTest : public testing::Test {
protected:
    // The HID device's name is part of the path, so a board replugged at the same node gets
    // another path when the tests give it another hid. The USB part is constant and does not
    // follow the port passed to Add.
    static std::string SysPath(const std::string& hid, const std::string& node)
    {
        return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/" + hid + "/hidraw/" + node;
    }
    // An arrival with all its data. The hid argument shapes only the sysfs path; vendor and
    // product are read from hidId, so a test can spoil one and keep the other. The uniq string
    // fills both HidUniq, the source of the serial, and the location.
    static THidrawEvent Add(const std::string& node, const std::string& hid = "0003:5131:2007.0001",
                            const std::string& uniq = {}, const std::string& port = "1-1",
                            const std::string& hidId = "0003:00005131:00002007")
    {
        THidrawEvent event;
        event.Action = "add";
        event.SysPath = SysPath(hid, node);
        event.Node = "/dev/" + node;
        event.HidId = hidId;
        event.HidUniq = uniq;
        event.Location.Port = port;
        event.Location.Uniq = uniq;
        event.Location.Node = node;
        return event;
    }
    // What a removal carries: sysfs is gone, so no IDs and no location.
    static THidrawEvent Remove(const std::string& node, const std::string& hid = "0003:5131:2007.0001")
    {
        THidrawEvent event;
        event.Action = "remove";
        event.SysPath = SysPath(hid, node);
        event.Node = "/dev/" + node;
        return event;
    }

    // Changes Known as well as returning the event, so a test can check both after each step.
    std::optional<TDeviceEvent> Apply(const THidrawEvent& event) { return ApplyHidrawEvent(Known, event); }
    // Paths come in table order, so comparing them checks positions as well as contents.
    std::vector<std::string> KnownPaths() const
    {
        std::vector<std::string> paths;
        for (const TKnownDevice& entry : Known)
            paths.push_back(entry.Device.Path);
        return paths;
    }

    // Empty at the start of each test, as googletest builds a new fixture object for each one.
    std::vector<TKnownDevice> Known;
};

TEST_F(HidrawEventTest, ArrivalIsAddedWithWhoItIs)
{
    const std::optional<TDeviceEvent> event = Apply(Add("hidraw3", "0003:5131:2007.0004", "A1B2", "1-1.4"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Kind, TDeviceEvent::TKind::Added);
    EXPECT_EQ(event->Device.Path, "/dev/hidraw3");
    EXPECT_EQ(event->Device.VendorId, 0x5131);
    EXPECT_EQ(event->Device.ProductId, 0x2007);
    EXPECT_EQ(event->Device.Serial, "A1B2");
    EXPECT_EQ(event->Device.Location.Port, "1-1.4");
    EXPECT_EQ(event->Device.Location.Uniq, "A1B2");
    EXPECT_EQ(event->Device.Location.Node, "hidraw3");
    ASSERT_EQ(Known.size(), 1u);
    EXPECT_EQ(Known[0].SysPath, SysPath("0003:5131:2007.0004", "hidraw3"));
}

// The removal brings no IDs, serial or port, so those in the result can only come from the entry
// stored on arrival. That entry is dropped, and the other device's stays.
TEST_F(HidrawEventTest, RemovalCarriesTheIdentityRememberedFromTheArrival)
{
    Apply(Add("hidraw3", "0003:5131:2007.0004", "A1B2", "1-1.4"));
    Apply(Add("hidraw5", "0003:5131:2007.0005", "", "1-1.2"));
    const std::optional<TDeviceEvent> event = Apply(Remove("hidraw3", "0003:5131:2007.0004"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Kind, TDeviceEvent::TKind::Removed);
    EXPECT_EQ(event->Device.Path, "/dev/hidraw3");
    EXPECT_EQ(event->Device.VendorId, 0x5131);
    EXPECT_EQ(event->Device.Serial, "A1B2");
    EXPECT_EQ(event->Device.Location.Port, "1-1.4");
    EXPECT_EQ(KnownPaths(), std::vector<std::string>{"/dev/hidraw5"});
}

// Each removal has one of its two keys cleared, so the entry must be found by the key that is
// left.
TEST_F(HidrawEventTest, RemovalFindsItsDeviceBySysfsPathElseByNode)
{
    Apply(Add("hidraw3", "0003:5131:2007.0004", "A1"));
    Apply(Add("hidraw5", "0003:5131:2007.0005", "B2"));
    THidrawEvent noNode = Remove("hidraw5", "0003:5131:2007.0005");
    noNode.Node.clear();
    std::optional<TDeviceEvent> event = Apply(noNode);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Device.Serial, "B2");

    // The default hid does not match the 0004 device, which makes no difference once the sysfs
    // path is cleared: the node alone finds it.
    THidrawEvent noSysPath = Remove("hidraw3");
    noSysPath.SysPath.clear();
    event = Apply(noSysPath);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Device.Serial, "A1");
    EXPECT_TRUE(Known.empty());
}

// With no entry to answer from, the event still goes out, holding just the path and node name; the
// vendor stays 0 and the port empty. The table is left as it was.
TEST_F(HidrawEventTest, RemovalOfADeviceNeverSeenGivesItsNode)
{
    Apply(Add("hidraw1"));
    std::optional<TDeviceEvent> event = Apply(Remove("hidraw7", "0003:5131:2007.0009"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Kind, TDeviceEvent::TKind::Removed);
    EXPECT_EQ(event->Device.Path, "/dev/hidraw7");
    EXPECT_EQ(event->Device.Location.Node, "hidraw7");
    EXPECT_EQ(event->Device.VendorId, 0);
    EXPECT_EQ(event->Device.Location.Port, "");
    EXPECT_EQ(KnownPaths(), std::vector<std::string>{"/dev/hidraw1"});

    // Nothing at all to tell.
    THidrawEvent nothing = Remove("hidraw8");
    // With both keys gone there is no device to name, so no event comes out.
    nothing.SysPath.clear();
    nothing.Node.clear();
    EXPECT_FALSE(Apply(nothing));
}

// Actions are compared exactly: other case or a trailing space is enough to make "add" something
// else.
TEST_F(HidrawEventTest, OtherActionsAreNoEvent)
{
    Apply(Add("hidraw1", "0003:5131:2007.0001", "A1"));
    for (const char* action : {"change", "bind", "unbind", "move", "online", "offline", "", "ADD", "add "}) {
        // Of a device known and of one never seen, with all an arrival has.
        for (const char* node : {"hidraw1", "hidraw2"}) {
            // The serial differs from the stored A1, so an event wrongly taken as an arrival would
            // show in the table even for the node already known.
            THidrawEvent event = Add(node, "0003:5131:2007.0001", "B2");
            event.Action = action;
            EXPECT_FALSE(Apply(event)) << '"' << action << "\" " << node;
        }
    }
    ASSERT_EQ(KnownPaths(), std::vector<std::string>{"/dev/hidraw1"});
    EXPECT_EQ(Known[0].Device.Serial, "A1");
}

TEST_F(HidrawEventTest, ArrivalOfAKnownNodeReplacesItsEntryInPlace)
{
    Apply(Add("hidraw1", "0003:5131:2007.0001"));
    Apply(Add("hidraw2", "0003:5131:2007.0002", "OLD"));
    Apply(Add("hidraw3", "0003:5131:2007.0003"));
    // Announced again (listed at the start and then announced): one
    // entry, one event for the announcement, the entry updated.
    std::optional<TDeviceEvent> event = Apply(Add("hidraw2", "0003:5131:2007.0002", "NEW"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Kind, TDeviceEvent::TKind::Added);
    EXPECT_EQ(KnownPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}));
    EXPECT_EQ(Known[1].Device.Serial, "NEW");

    // The node taken over by another device whose removal was never
    // heard: the stale entry goes.
    event = Apply(Add("hidraw1", "0003:5131:2007.0009", "OTHER"));
    ASSERT_TRUE(event);
    EXPECT_EQ(KnownPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}));
    EXPECT_EQ(Known[0].SysPath, SysPath("0003:5131:2007.0009", "hidraw1"));
    EXPECT_EQ(Known[0].Device.Serial, "OTHER");

    // One arrival matching two entries (one by sysfs path, one by node)
    // leaves one.
    THidrawEvent both = Add("hidraw3", "0003:5131:2007.0002", "BOTH");
    // Add gave a path ending in hidraw3. Taking the path stored for hidraw2 makes this event match
    // the entry at index 1 by path and the one at index 2 by node; the result takes index 1 and
    // the other is erased.
    both.SysPath = Known[1].SysPath;
    event = Apply(both);
    ASSERT_TRUE(event);
    EXPECT_EQ(KnownPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw3"}));
    EXPECT_EQ(Known[1].Device.Serial, "BOTH");
}

TEST_F(HidrawEventTest, ArrivalThatCannotBeToldIsNoEvent)
{
    // Both arrivals use the default hid, yet they make two entries, since the sysfs path ends in
    // the node name and so differs.
    Apply(Add("hidraw1"));
    Apply(Add("hidraw2"));
    // HID_ID malformed or missing (no HID parent found).
    for (const char* hidId : {"", "0003:5131:2007", "0003:00015131:00002007"})
        EXPECT_FALSE(Apply(Add("hidraw4", "0003:5131:2007.0004", {}, "1-1", hidId))) << hidId;
    // No node to open.
    THidrawEvent noNode = Add("hidraw4", "0003:5131:2007.0004");
    noNode.Node.clear();
    EXPECT_FALSE(Apply(noNode));
    EXPECT_EQ(KnownPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2"}));

    // What was known at that node is no longer there.
    EXPECT_FALSE(Apply(Add("hidraw2", "0003:5131:2007.0007", {}, "1-1", "garbage")));
    // The arrival has a new sysfs path and unreadable IDs, so it matches the old entry by node
    // only. The entry goes although no event is returned: a table change does not imply an event.
    EXPECT_EQ(KnownPaths(), std::vector<std::string>{"/dev/hidraw1"});
}

// The bytes FF and FE cannot occur in UTF-8, so such a uniq string is kept raw in the location and
// left out of the serial. Text beyond ASCII is valid and becomes the serial unchanged.
TEST_F(HidrawEventTest, UniqThatIsNoTextIsNoSerialNumber)
{
    const std::string bytes = "A\xff\xfe";
    const std::optional<TDeviceEvent> event = Apply(Add("hidraw1", "0003:5131:2007.0001", bytes, ""));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Device.Serial, "");
    // Where it sits still tells it apart.
    EXPECT_EQ(event->Device.Location.Uniq, bytes);
    const std::optional<TDeviceEvent> text = Apply(Add("hidraw2", "0003:5131:2007.0002", "板-7", ""));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Device.Serial, "板-7");
}

// Devices are compared by more than their node: hidraw3 is in both lists, but its sysfs path went
// from 0003 to 0008, so it yields a removal and an arrival. With hidraw1 gone and hidraw4 new that
// makes four events, removals first, so that a reused node is given up before it is announced
// again.
TEST_F(HidrawEventTest, ResyncReportsWhatChangedWhileEventsWereLost)
{
    Apply(Add("hidraw1", "0003:5131:2007.0001", "A"));
    Apply(Add("hidraw2", "0003:5131:2007.0002", "B"));
    Apply(Add("hidraw3", "0003:5131:2007.0003", "C"));
    // hidraw1 unplugged, hidraw3 replugged (same node, a new HID device),
    // hidraw4 plugged in; hidraw2 stayed. The list is made afresh: its
    // entries have no action of their own.
    THidrawEvent replugged = Add("hidraw3", "0003:5131:2007.0008", "C");
    replugged.Action.clear();
    const std::vector<THidrawEvent> present = {Add("hidraw2", "0003:5131:2007.0002", "B"), replugged,
                                               Add("hidraw4", "0003:5131:2007.0009", "D")};
    const std::vector<TDeviceEvent> events = ResyncKnownDevices(Known, present);
    // Stops the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].Kind, TDeviceEvent::TKind::Removed);
    EXPECT_EQ(events[0].Device.Serial, "A");
    EXPECT_EQ(events[1].Kind, TDeviceEvent::TKind::Removed);
    EXPECT_EQ(events[1].Device.Path, "/dev/hidraw3");
    EXPECT_EQ(events[2].Kind, TDeviceEvent::TKind::Added);
    EXPECT_EQ(events[2].Device.Path, "/dev/hidraw3");
    EXPECT_EQ(events[3].Kind, TDeviceEvent::TKind::Added);
    EXPECT_EQ(events[3].Device.Serial, "D");
    EXPECT_EQ(KnownPaths(), (std::vector<std::string>{"/dev/hidraw2", "/dev/hidraw3", "/dev/hidraw4"}));
    EXPECT_EQ(Known[1].SysPath, SysPath("0003:5131:2007.0008", "hidraw3"));

    // Nothing changed since: no event.
    EXPECT_TRUE(ResyncKnownDevices(Known, present).empty());
    // The same list a second time must also leave the table alone, without doubled entries.
    EXPECT_EQ(Known.size(), 3u);
}

// The monitor of this machine. Without a udev daemon (a container, a
// build machine) it hears the kernel; with one, udev. Where netlink
// sockets are refused it is null, with the reason.
TEST(SystemDeviceMonitor, ListensToWhatThisMachineHas)
{
    std::string error;
    const std::unique_ptr<TDeviceMonitor> monitor = MakeSystemDeviceMonitor(error);
    if (!monitor) {
        EXPECT_FALSE(error.empty());
        GTEST_SKIP() << "no device monitor here: " << error;
    }
    // Only the existence of the udev daemon's control socket is asked, which needs no right to
    // open it. The expected source follows from that.
    const bool udevRuns = ::access("/run/udev/control", F_OK) == 0;
    EXPECT_EQ(monitor->Source(), udevRuns ? "udev" : "kernel");

    const int fd = monitor->Fd();
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "a read must never wait for an event";
    // Nothing need be waiting; the call returns either way.
    monitor->ReadEvents();

    // What it lists at the start is what sysfs has.
    std::set<std::string> nodes;
    // Where the directory does not exist, the error code keeps the iterator's constructor from
    // throwing and the set stays empty; the monitor must then list nothing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", ignored))
        nodes.insert("/dev/" + entry.path().filename().string());
    // Checked one way only: each listed device must have its node in sysfs, but a node the monitor
    // leaves out is no failure.
    for (const TDeviceIdentity& device : monitor->Present())
        EXPECT_EQ(nodes.count(device.Path), 1u) << device.Path;

    // Every monitor has its own socket.
    std::string otherError;
    // The first monitor is still open here. Had it been closed, the system could hand out the same
    // descriptor number again and the comparison would prove nothing.
    const std::unique_ptr<TDeviceMonitor> other = MakeSystemDeviceMonitor(otherError);
    ASSERT_TRUE(other) << otherError;
    EXPECT_NE(other->Fd(), fd);
}

} // namespace
