/*
 * Follows a single TRelayBoard through opening, sending, failing and closing, and reads the
 * outcome from the fake library's call log and recorded writes. The session is never started here,
 * so the exact logs hold no init entry.
 */
#include "RelayBoard.h"
#include "FakeHidApi.h"

#include <gtest/gtest.h>

namespace {

using TSendResult = TRelayBoard::TSendResult;

class RelayBoardTest : public testing::Test {
protected:
    // Each member is built from the one above it, so this order must stay.
    TFakeHidApi Hid;
    THidSession Session{Hid};
    TRelayBoard Board{Session};
};

// The nodes are added out of numeric order and with different IDs, so sorting or filtering would
// show. The IDs 0000 0000 in the log ask hidapi for every device.
TEST_F(RelayBoardTest, DevicePathsAreEveryDeviceInLibraryOrder)
{
    Hid.AddDevice("/dev/hidraw3", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw0", 0x046d, 0xc52b);
    EXPECT_EQ(Session.DevicePaths(), (std::vector<std::string>{"/dev/hidraw3", "/dev/hidraw0"}));
    EXPECT_EQ(Hid.Calls.back(), "enumerate 0000 0000");
}

TEST_F(RelayBoardTest, OpenByIdsTakesTheFirstMatchingDevice)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007);
    ASSERT_TRUE(Board.OpenByIds(0x5131, 0x2007));
    EXPECT_EQ(Board.Path(), "/dev/hidraw1");
    EXPECT_EQ(Board.SendRelay(5, true), TSendResult::Sent);
    ASSERT_EQ(Hid.Writes.size(), 1u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw1");
    EXPECT_EQ(HexBytes(Hid.Writes[0].Bytes), "00 A0 05 01 A6");
}

TEST_F(RelayBoardTest, EveryOpenClosesTheOpenBoardFirst)
{
    // The close is logged before the next open_path, and that open fails. The old board is
    // therefore already gone when the attempt is made and does not come back.
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    ASSERT_TRUE(Board.OpenByIds(0x5131, 0x2007));
    EXPECT_FALSE(Board.OpenByPath("/dev/missing"));
    EXPECT_FALSE(Board.IsOpen());
    EXPECT_EQ(Board.Path(), "");
    EXPECT_EQ(Hid.Calls,
              (std::vector<std::string>{"open 5131 2007", "close /dev/hidraw1", "open_path /dev/missing"}));
    EXPECT_EQ(Hid.OpenCount(), 0u);
}

TEST_F(RelayBoardTest, SendWithoutBoardSendsNothing)
{
    EXPECT_EQ(Board.SendRelay(1, true), TSendResult::NoBoard);
    EXPECT_TRUE(Hid.Calls.empty());
}

TEST_F(RelayBoardTest, FailedWriteIsReported)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    ASSERT_TRUE(Board.OpenByPath("/dev/hidraw1"));
    Hid.FailWrites = true;
    EXPECT_EQ(Board.SendRelay(1, false), TSendResult::WriteFailed);
    // The handle stays open until the next open or the close.
    EXPECT_TRUE(Board.IsOpen());
}

TEST_F(RelayBoardTest, DestructionClosesAnOpenBoard)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    {
        // A local board is used so that its destructor has run before the closes are counted.
        TRelayBoard board(Session);
        ASSERT_TRUE(board.OpenByPath("/dev/hidraw1"));
    }
    EXPECT_EQ(Hid.Count("close /dev/hidraw1"), 1);
}

} // namespace
