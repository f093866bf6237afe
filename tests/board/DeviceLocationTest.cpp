#include "DeviceLocation.h"
#include "FakeSysfs.h"

#include <gtest/gtest.h>

namespace {

TEST(HidrawNodeName, OnlyHidrawNodesUnderDev)
{
    struct TCase {
        const char* Path;
        const char* Node;
    };
    const TCase cases[] = {
        {"/dev/hidraw0", "hidraw0"},
        {"/dev/hidraw12", "hidraw12"},
        {"/dev/hidraw", ""},
        {"/dev/hidrawx", ""},
        {"/dev/hidraw1a", ""},
        {"/dev/input/hidraw1", ""},
        {"/tmp/dev/hidraw1", ""},
        {"hidraw1", ""},
        {"", ""},
        {"/dev/hidraw1/../sda", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(HidrawNodeName(c.Path), c.Node) << c.Path;
}

class DeviceLocationTest : public testing::Test {
protected:
    TDeviceLocation Locate(const std::string& path) const { return LocateHidDevice(Sysfs.Root(), path); }

    TFakeSysfs Sysfs;
};

TEST_F(DeviceLocationTest, UsbBoardIsNamedByItsChainOfPorts)
{
    Sysfs.AddUsbBoard("hidraw3", "1-1.4");
    Sysfs.AddUsbBoard("hidraw4", "1-1.3");
    Sysfs.AddUsbBoard("hidraw0", "2-7");
    Sysfs.AddUsbBoard("hidraw9", "3-2.1.4", "A1B2");
    EXPECT_EQ(Locate("/dev/hidraw3").Port, "1-1.4");
    EXPECT_EQ(Locate("/dev/hidraw4").Port, "1-1.3");
    EXPECT_EQ(Locate("/dev/hidraw0").Port, "2-7");
    const TDeviceLocation deep = Locate("/dev/hidraw9");
    EXPECT_EQ(deep.Port, "3-2.1.4");
    EXPECT_EQ(deep.Uniq, "A1B2");
    EXPECT_EQ(deep.Node, "hidraw9");
}

TEST_F(DeviceLocationTest, VirtualBoardHasNoPortButItsUniqString)
{
    Sysfs.AddVirtualBoard("hidraw5", "E2E-A");
    const TDeviceLocation location = Locate("/dev/hidraw5");
    EXPECT_EQ(location.Port, "");
    EXPECT_EQ(location.Uniq, "E2E-A");
    EXPECT_EQ(location.Node, "hidraw5");
}

TEST_F(DeviceLocationTest, WhatCannotBeReadStaysEmpty)
{
    Sysfs.AddUsbBoard("hidraw1", "1-2");
    // A node sysfs does not know (gone since the list was made), a path that
    // is no hidraw node, and a node name that tries to leave class/hidraw.
    for (const char* path : {"/dev/hidraw7", "/dev/sda", "/dev/hidraw1/../../x"}) {
        const TDeviceLocation location = Locate(path);
        EXPECT_EQ(location.Port, "") << path;
        EXPECT_EQ(location.Uniq, "") << path;
    }
    EXPECT_EQ(Locate("/dev/hidraw7").Node, "hidraw7");
    EXPECT_EQ(LocateHidDevice(Sysfs.Root() + "/missing", "/dev/hidraw1").Port, "");
}

// The port goes into messages, command lines and topic names: a devpath
// that is not digits and dots is not taken.
TEST_F(DeviceLocationTest, MalformedDevpathGivesNoPort)
{
    Sysfs.AddUsbBoard("hidraw1", "1-1", {}, "1/../x");
    Sysfs.AddUsbBoard("hidraw2", "2-1", {}, "1 #");
    EXPECT_EQ(Locate("/dev/hidraw1").Port, "");
    EXPECT_EQ(Locate("/dev/hidraw2").Port, "");
}

} // namespace
