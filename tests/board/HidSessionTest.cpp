/*
 * Runs THidSession, and the TRelayBoard objects that open devices through it, against a fake HID
 * library and a fake sysfs tree. A test first registers devices with the fakes, then opens boards
 * by path, IDs or port, and finally compares the fake's ordered call log and recorded writes with
 * what it expects. The session outlives or stops its boards, so much of the checking is about the
 * order of close and exit. Later tests cover how a failed open or write becomes a reason, a code
 * and a text, and the plain relay sequences at the end need no fixture at all.
 */
#include "HidSession.h"
#include "CaseName.h"
#include "FakeHidApi.h"
#include "FakeSysfs.h"
#include "RelayBoard.h"
#include "RelaySequence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

using TSendResult = TRelayBoard::TSendResult;

class HidSessionTest : public testing::Test {
protected:
    // The order of these members matters: Session is built from Hid and Sysfs, so both must exist
    // first. Destruction runs in reverse, so the session ends while the fake library it calls is
    // still alive.
    TFakeHidApi Hid;
    TFakeSysfs Sysfs;
    THidSession Session{Hid, Sysfs.Root()};
};

// The whole log is compared, not just its last entry, so a second init or a second exit would fail
// the test.
TEST_F(HidSessionTest, StartAndStopPairUpOnce)
{
    EXPECT_FALSE(Session.Started());
    Session.Start();
    Session.Start();
    EXPECT_TRUE(Session.Started());
    Session.Stop();
    Session.Stop();
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "exit"}));
}

// Each session sits in its own inner scope so that its destructor has run before the log is read.
// The first one must leave the log empty, which is why the final comparison holds the calls of the
// second session alone.
TEST_F(HidSessionTest, DestructionStopsTheLibraryOnlyIfStarted)
{
    {
        THidSession unused(Hid);
    }
    EXPECT_TRUE(Hid.Calls.empty());
    {
        THidSession started(Hid);
        started.Start();
    }
    EXPECT_EQ(Hid.Calls, (std::vector<std::string>{"init", "exit"}));
}

// Two boards under one session: each has its own handle and report length,
// a frame goes to the board it was sent to, and Stop closes both before
// the library stops.
TEST_F(HidSessionTest, SeveralBoardsAreOpenAtOnce)
{
    // Both boards have the same IDs, so only the path can tell them apart when they are opened.
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007);
    // Only the second board gets a length. The first falls back to 5, the bare frame, so its
    // report has no padding, while 9 leaves four zeros after the checksum.
    Hid.OutputReportLengths["/dev/hidraw2"] = 9;
    Session.Start();
    TRelayBoard first(Session);
    TRelayBoard second(Session);
    ASSERT_TRUE(first.OpenByPath("/dev/hidraw1"));
    ASSERT_TRUE(second.OpenByPath("/dev/hidraw2"));
    EXPECT_EQ(Hid.OpenCount(), 2u);
    EXPECT_EQ(first.ReportLength(), 5u);
    EXPECT_EQ(second.ReportLength(), 9u);

    // The board opened last sends first, so the order of the writes differs from the order of the
    // opens and a mixed-up handle would show in Path. The checksums differ too: A0 + 10 + 01 = B1
    // and A0 + 01 + 01 = A2.
    EXPECT_EQ(second.SendRelay(16, true), TSendResult::Sent);
    EXPECT_EQ(first.SendRelay(1, true), TSendResult::Sent);
    ASSERT_EQ(Hid.Writes.size(), 2u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw2");
    EXPECT_EQ(HexBytes(Hid.Writes[0].Bytes), "00 A0 10 01 B1 00 00 00 00");
    EXPECT_EQ(Hid.Writes[1].Path, "/dev/hidraw1");
    EXPECT_EQ(HexBytes(Hid.Writes[1].Bytes), "00 A0 01 01 A2");

    // Closing one leaves the other open.
    first.Close();
    EXPECT_EQ(second.SendRelay(2, true), TSendResult::Sent);
    EXPECT_EQ(first.SendRelay(2, true), TSendResult::NoBoard);

    // An open by IDs takes the first match, which is hidraw1, the node released by the Close
    // above. That is why hidraw1 is closed twice in the counts below, once by Close and once by
    // Stop, and hidraw2 only once.
    ASSERT_TRUE(first.OpenByIds(0x5131, 0x2007));
    Session.Stop();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(Hid.OpenCount(), 0u);
    // With no handle open and "exit" as the last entry, both closes must have come before it.
    EXPECT_EQ(Hid.Calls.back(), "exit");
    EXPECT_EQ(Hid.Count("close /dev/hidraw1"), 2);
    EXPECT_EQ(Hid.Count("close /dev/hidraw2"), 1);
}

// A board destroyed before the session is forgotten by it: stopping later
// must not touch it.
TEST_F(HidSessionTest, BoardDestroyedBeforeTheSessionStops)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    Session.Start();
    {
        auto board = std::make_unique<TRelayBoard>(Session);
        ASSERT_TRUE(board->OpenByPath("/dev/hidraw1"));
    }
    Session.Stop();
    // There is exactly one close, made by the board's destructor, and it comes before the exit.
    // Stop adds no second one.
    EXPECT_EQ(Hid.Calls,
              (std::vector<std::string>{"init", "open_path /dev/hidraw1", "close /dev/hidraw1", "exit"}));
}

TEST_F(HidSessionTest, DevicesCarryTheirLocation)
{
    // The virtual board has no USB port, so its Port stays empty and Uniq identifies it instead.
    // hidraw5 is given no sysfs entry and has other IDs: the search by IDs leaves it out, but the
    // list without arguments still counts it, which makes 3.
    Sysfs.AddUsbBoard("hidraw3", "1-1.4");
    Sysfs.AddVirtualBoard("hidraw4", "VB-1");
    Hid.AddDevice("/dev/hidraw3", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw4", 0x5131, 0x2007, L"VB-1");
    Hid.AddDevice("/dev/hidraw5", 0x046d, 0xc52b);
    const std::vector<THidDeviceEntry> boards = Session.Devices(0x5131, 0x2007);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].Info.Path, "/dev/hidraw3");
    EXPECT_EQ(boards[0].Location.Port, "1-1.4");
    EXPECT_EQ(boards[1].Location.Port, "");
    EXPECT_EQ(boards[1].Location.Uniq, "VB-1");
    EXPECT_EQ(boards[1].Location.Node, "hidraw4");
    EXPECT_EQ(Session.Devices().size(), 3u);
}

// Two identical boards without serial numbers: the port tells them apart,
// whatever their hidraw numbers are today.
TEST_F(HidSessionTest, OpenByPortFindsTheBoardOnThatPort)
{
    // The node numbers run against the order of the ports, so choosing the first listed or the
    // lowest numbered node would not give the right board in every case. The board wanted on 1-1.3
    // is the second one listed.
    Sysfs.AddUsbBoard("hidraw7", "1-1.4");
    Sysfs.AddUsbBoard("hidraw2", "1-1.3");
    Sysfs.AddUsbBoard("hidraw3", "1-1.2");
    Hid.AddDevice("/dev/hidraw7", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw2", 0x5131, 0x2007);
    Hid.AddDevice("/dev/hidraw3", 0x046d, 0xc52b); // another kind of device on 1-1.2
    TRelayBoard board(Session);

    ASSERT_TRUE(board.OpenByPort("1-1.3", 0x5131, 0x2007));
    // The frame is sent only to learn from the recorded write which node the handle belongs to.
    board.SendRelay(4, true);
    ASSERT_EQ(Hid.Writes.size(), 1u);
    EXPECT_EQ(Hid.Writes[0].Path, "/dev/hidraw2");

    // Four ways to find nothing: a port held by a device with other IDs, a text that is only the
    // beginning of real ports, a port with nothing on it, and an empty text. The port must
    // therefore match as a whole. The board opened above does not survive these attempts, as the
    // IsOpen check at the end shows.
    for (const char* port : {"1-1.2", "1-1", "1-1.5", ""}) {
        EXPECT_FALSE(board.OpenByPort(port, 0x5131, 0x2007)) << port;
        EXPECT_EQ(board.LastFailure().Reason, TFailureReason::NoDevice) << port;
    }
    EXPECT_EQ(board.LastFailure().ReasonText(), "no such device");
    EXPECT_FALSE(board.IsOpen());
}

// ---- Failure reasons ----

struct TOpenFailureCase {
    const char* Name;
    // "ids" or "path"
    const char* How;
    int RefusedWith; // the errno the listed board refuses to open with; 0: it opens
    bool Listed;     // the board is in the device list
    TFailureReason Reason;
    const char* Code;
    const char* Text;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// testing::Test, and TestWithParam would bring in a second copy of that base.
class OpenFailureReason : public HidSessionTest, public testing::WithParamInterface<TOpenFailureCase> {};

TEST_P(OpenFailureReason, SaysWhy)
{
    const TOpenFailureCase& c = GetParam();
    if (c.Listed)
        Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    if (c.RefusedWith != 0)
        Hid.OpenErrnos["/dev/hidraw1"] = c.RefusedWith;
    TRelayBoard board(Session);
    const bool opened =
        std::string(c.How) == "ids" ? board.OpenByIds(0x5131, 0x2007) : board.OpenByPath("/dev/hidraw1");
    // Rows that open and rows that fail go through the same checks: the open must succeed exactly
    // when the expected reason is None, and then code and text are empty.
    EXPECT_EQ(opened, c.Reason == TFailureReason::None);
    EXPECT_EQ(board.LastFailure().Reason, c.Reason);
    EXPECT_EQ(board.LastFailure().ReasonCode(), c.Code);
    EXPECT_EQ(board.LastFailure().ReasonText(), c.Text);
    // A failure converts to true when there is something to report, so a board that opened gives
    // false.
    EXPECT_EQ(static_cast<bool>(board.LastFailure()), c.Reason != TFailureReason::None);
    if (c.RefusedWith != 0) {
        EXPECT_EQ(board.LastFailure().Errno, c.RefusedWith);
    }
}

// EACCES and EPERM both become PermissionDenied with one fixed text. EBUSY has no reason of its
// own, so it becomes Other with the code "error" and the system's message for that errno.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureReason,
    testing::Values(TOpenFailureCase{"OpensByIds", "ids", 0, true, TFailureReason::None, "", ""},
                    TOpenFailureCase{"OpensByPath", "path", 0, true, TFailureReason::None, "", ""},
                    TOpenFailureCase{"NoBoardWithTheIds", "ids", 0, false, TFailureReason::NoDevice,
                                     "no_device", "no such device"},
                    TOpenFailureCase{"NothingAtThePath", "path", 0, false, TFailureReason::NoDevice,
                                     "no_device", "no such device"},
                    TOpenFailureCase{"NodeClosedToTheUserByIds", "ids", EACCES, true,
                                     TFailureReason::PermissionDenied, "permission_denied",
                                     "permission denied"},
                    TOpenFailureCase{"NodeClosedToTheUserByPath", "path", EPERM, true,
                                     TFailureReason::PermissionDenied, "permission_denied",
                                     "permission denied"},
                    TOpenFailureCase{"BusyNode", "path", EBUSY, true, TFailureReason::Other, "error",
                                     "Device or resource busy"}),
    TCaseName());

TEST_F(HidSessionTest, WriteFailureSaysWhyAndAnOpenClearsIt)
{
    Hid.AddDevice("/dev/hidraw1", 0x5131, 0x2007);
    TRelayBoard board(Session);
    ASSERT_TRUE(board.OpenByPath("/dev/hidraw1"));
    EXPECT_FALSE(board.LastFailure());

    struct TCase {
        int Errno;
        TFailureReason Reason;
        const char* Text;
    };
    // ENODEV and ESHUTDOWN share one reason and one text. The other two fall under Other and are
    // told apart only by the system's message and the stored Errno.
    const TCase cases[] = {
        {ENODEV, TFailureReason::DeviceGone, "device gone"},
        {ESHUTDOWN, TFailureReason::DeviceGone, "device gone"},
        {EIO, TFailureReason::Other, "Input/output error"},
        {EPIPE, TFailureReason::Other, "Broken pipe"},
    };
    Hid.FailWrites = true;
    // All four sends use the same open handle. Each returns WriteFailed and not NoBoard, so a
    // failed write does not close the board, and each failure replaces the one before it.
    for (const TCase& c : cases) {
        Hid.WriteErrno = c.Errno;
        EXPECT_EQ(board.SendRelay(1, true), TSendResult::WriteFailed);
        EXPECT_EQ(board.LastFailure().Reason, c.Reason) << c.Errno;
        EXPECT_EQ(board.LastFailure().ReasonText(), c.Text);
        EXPECT_EQ(board.LastFailure().Errno, c.Errno);
    }
    // A write that works again does not hide the last failure; an open that
    // works does.
    Hid.FailWrites = false;
    EXPECT_EQ(board.SendRelay(1, true), TSendResult::Sent);
    EXPECT_TRUE(board.LastFailure());
    ASSERT_TRUE(board.OpenByPath("/dev/hidraw1"));
    EXPECT_FALSE(board.LastFailure());
}

TEST(BoardFailure, FailureWithoutErrnoUsesTheLibraryText)
{
    // An Errno of 0 means the system has no message to give, so the library's own text is used,
    // and "unknown error" if that is empty as well.
    EXPECT_EQ(OpenFailure(THidError{0, "hid_init failed"}).ReasonText(), "hid_init failed");
    EXPECT_EQ(OpenFailure(THidError{0, ""}).ReasonText(), "unknown error");
    EXPECT_EQ(OpenFailure(THidError{0, ""}).ReasonCode(), "error");
    EXPECT_EQ(NoDeviceFailure("nothing at port 1-2").LibraryText, "nothing at port 1-2");
}

// ---- The relay sequences every front end follows ----

TEST(RelaySequence, AllRelaysGoOneToSixteen)
{
    for (bool on : {true, false}) {
        const std::vector<TRelaySwitch> all = AllRelays(on);
        ASSERT_EQ(all.size(), 16u);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(all[static_cast<std::size_t>(i)], (TRelaySwitch{i + 1, on}));
    }
}

TEST(RelaySequence, ChaseGoesUpOnAndDownOff)
{
    // Indexes 0 to 15 switch relays 1 to 16 on, and 16 to 31 switch 16 down to 1 off, so the last
    // relay on is the first one off.
    const std::vector<TRelaySwitch> cycle = ChaseCycle();
    ASSERT_EQ(cycle.size(), 32u);
    EXPECT_EQ(cycle.front(), (TRelaySwitch{1, true}));
    EXPECT_EQ(cycle[15], (TRelaySwitch{16, true}));
    EXPECT_EQ(cycle[16], (TRelaySwitch{16, false}));
    EXPECT_EQ(cycle.back(), (TRelaySwitch{1, false}));
    // The loops start at 1 and 17 to leave out the turning point: entries 15 and 16 both name
    // relay 16, so the number does not change by one there.
    for (std::size_t i = 1; i < 16; ++i)
        EXPECT_EQ(cycle[i].Relay, cycle[i - 1].Relay + 1);
    for (std::size_t i = 17; i < 32; ++i)
        EXPECT_EQ(cycle[i].Relay, cycle[i - 1].Relay - 1);
}

// Both ends of the range are checked together with the number just outside each. Zero is no relay,
// so numbers are not indexes.
TEST(RelaySequence, RelayNumbersAreOneToSixteen)
{
    EXPECT_FALSE(IsRelayNumber(0));
    EXPECT_TRUE(IsRelayNumber(1));
    EXPECT_TRUE(IsRelayNumber(16));
    EXPECT_FALSE(IsRelayNumber(17));
    EXPECT_FALSE(IsRelayNumber(-1));
}

} // namespace
