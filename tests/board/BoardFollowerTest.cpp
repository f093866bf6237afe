// How a board is followed as it comes and goes (board/BoardFollower), on
// times handed in: event sequences and the decisions they come to.

#include "BoardFollower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Builds a board identity for the cases below. The node is cut from the path after its last slash,
// so "/dev/hidraw3" gives "hidraw3"; with no slash, rfind's npos plus one wraps to 0 and the whole
// path is the node. The default IDs make two boards alike unless a case sets others.
TDeviceIdentity Board(const std::string& path, const std::string& port, const std::string& serial = "",
                      std::uint16_t vendorId = 0x5131, std::uint16_t productId = 0x2007)
{
    TDeviceIdentity device;
    device.Path = path;
    device.VendorId = vendorId;
    device.ProductId = productId;
    device.Serial = serial;
    device.Location.Port = port;
    device.Location.Node = path.substr(path.rfind('/') + 1);
    return device;
}

// The clock's zero point. The times used here are counted from it rather than read from the clock,
// so the sequences run without waiting and give the same deadlines on each run.
const TFollowClock::time_point kStart{};

TFollowClock::time_point At(int ms)
{
    return kStart + milliseconds(ms);
}

// One step of a sequence, at a time in milliseconds after the start.
struct TStep {
    enum class TKind {
        Follow, // the board is open (panel) or there (daemon)
        Remove,
        Arrive, // opened as the board followed when it is awaited
        Open,   // an attempt, with its failure (None: it opened)
    };
    int Ms;
    TKind Kind;
    // Read by every kind but Open, which concerns the board that arrived last; Open steps
    // therefore pass {} here just to reach Failure.
    TDeviceIdentity Device{};
    // Read only by Open steps, so the other kinds leave it out.
    TFailureReason Failure = TFailureReason::None;
};

// What each step came to, and when the next attempt is due after it.
std::string Decision(const TOpenDecision& d)
{
    // Without a default label a compiler can warn when a new kind is added; GiveUp breaks out to
    // the return after the switch, so each path returns a string.
    switch (d.Kind) {
    case TOpenDecision::TKind::Opened:
        return "opened";
    case TOpenDecision::TKind::RetryAt:
        // Dividing one duration by another gives a plain count, here whole milliseconds after the
        // start, with any finer clock ticks cut off.
        return "retry at " + std::to_string((d.At - kStart) / milliseconds(1));
    case TOpenDecision::TKind::GiveUp:
        break;
    }
    return "give up";
}

std::string Removal(TFollowedBoard::TRemoval removal)
{
    switch (removal) {
    case TFollowedBoard::TRemoval::Unplugged:
        return "unplugged";
    case TFollowedBoard::TRemoval::OpenDropped:
        return "open dropped";
    case TFollowedBoard::TRemoval::Other:
        break;
    }
    return "other";
}

// Runs the steps in order on one follower and gives one line of text per step: what the step came
// to, then ", due N" if a deadline stands, then the state. Deadline and state are read after the
// step's call, so each line shows the result of that step and not what held before it.
std::vector<std::string> Follow(TFollowedBoard& followed, const std::vector<TStep>& steps)
{
    std::vector<std::string> seen;
    for (const TStep& step : steps) {
        std::string text;
        switch (step.Kind) {
        case TStep::TKind::Follow:
            followed.Follow(step.Device);
            text = "followed";
            break;
        case TStep::TKind::Remove:
            text = Removal(followed.Removed(step.Device));
            break;
        case TStep::TKind::Arrive:
            // Arrived is called only when Awaits agrees, as a caller is meant to pair them. A
            // refused arrival leaves the follower as it was, so a retry still pending keeps its
            // deadline: "not ours, due 50, present".
            if (followed.Awaits(step.Device)) {
                followed.Arrived(step.Device, At(step.Ms));
                text = "open " + step.Device.Path;
            } else {
                text = "not ours";
            }
            break;
        case TStep::TKind::Open:
            text = Decision(followed.OpenResult(step.Failure, At(step.Ms)));
            break;
        }
        if (const std::optional<TFollowClock::time_point> next = followed.NextDeadline())
            text += ", due " + std::to_string((*next - kStart) / milliseconds(1));
        // Present is asked first. When neither holds nothing is added, which is the state of a
        // follower with no board to follow.
        text += followed.Present() ? ", present" : followed.Gone() ? ", gone" : "";
        seen.push_back(text);
    }
    return seen;
}

constexpr auto kFollow = TStep::TKind::Follow;
constexpr auto kRemove = TStep::TKind::Remove;
constexpr auto kArrive = TStep::TKind::Arrive;
constexpr auto kOpen = TStep::TKind::Open;
constexpr auto kDenied = TFailureReason::PermissionDenied;
constexpr auto kOpened = TFailureReason::None;

// Retries are 50 ms apart and end 1000 ms after the arrival. Refused at 0, the next attempt is due
// at 50; refused at 990, it would fall at 1040 and is moved to 1000; refused at 1000, it is given
// up. The window counts from the arrival, not from the first step, so an arrival at 1200 is due at
// 1200 and starts a new second.
TEST(BoardFollower, EventSequencesComeToTheirDecisions)
{
    // These two differ only in the serial. With one, the serial decides: "A" on port 2-3 is the
    // same board and "B" on the old port 1-1 is not. Without one, the port decides, and the vendor
    // and product IDs must match too.
    const TDeviceIdentity serialA = Board("/dev/hidraw0", "1-1", "A");
    const TDeviceIdentity noSerial = Board("/dev/hidraw0", "1-1");
    const struct {
        const char* Name;
        // OpenBoard counts a board as present only while it is open or being opened, so giving up
        // makes it gone and awaited again, and a second arrival replaces the first. PresentBoard
        // keeps the board present after giving up, until its own node is removed, and a second
        // arrival meanwhile is refused.
        TFollowedBoard::TFollows Follows;
        // Removals are told apart by node: hidraw9 on the followed port 1-1 is "other", while
        // hidraw3 with an empty port still drops the open. The board awaited afterwards keeps its
        // known port, so hidraw4 on 1-1 is taken as its return.
        std::vector<TStep> Steps;
        std::vector<std::string> Seen;
    } cases[] = {
        {"refused for permission, granted within the second",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {10, kRemove, noSerial},
          {500, kArrive, Board("/dev/hidraw3", "1-1")},
          {500, kOpen, {}, kDenied},
          {550, kOpen, {}, kDenied},
          {600, kOpen, {}, kOpened}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 500, present",
          "retry at 550, due 550, present", "retry at 600, due 600, present", "opened, present"}},
        {"refused past the second: the last attempt at its end, then given up and awaited again",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw3", "1-1")},
          {0, kOpen, {}, kDenied},
          // The caller woke late: the next attempt is still at the end.
          {990, kOpen, {}, kDenied},
          {1000, kOpen, {}, kDenied},
          {1200, kArrive, Board("/dev/hidraw4", "1-1")}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 0, present",
          "retry at 50, due 50, present", "retry at 1000, due 1000, present", "give up, gone",
          "open /dev/hidraw4, due 1200, present"}},
        {"another failure is given up at once",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw3", "1-1")},
          {0, kOpen, {}, TFailureReason::Other}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 0, present", "give up, gone"}},
        {"replug of the same board by serial, on another port",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, serialA},
          {0, kRemove, serialA},
          {0, kArrive, Board("/dev/hidraw5", "2-3", "A")},
          {0, kOpen, {}, kOpened}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw5, due 0, present", "opened, present"}},
        {"another board on the same port, with another serial",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, serialA}, {0, kRemove, serialA}, {0, kArrive, Board("/dev/hidraw5", "1-1", "B")}},
         {"followed, present", "unplugged, gone", "not ours, gone"}},
        {"a board of other IDs on the same port",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw5", "1-1", "", 0x16c0, 0x05df)}},
         {"followed, present", "unplugged, gone", "not ours, gone"}},
        {"two identical boards without a serial on two ports: the one on the old port is it",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw1", "1-2")},
          {0, kArrive, Board("/dev/hidraw2", "1-1")}},
         {"followed, present", "unplugged, gone", "not ours, gone", "open /dev/hidraw2, due 0, present"}},
        {"removal during a pending retry: no more attempts, awaited again",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw3", "1-1")},
          {0, kOpen, {}, kDenied},
          {20, kRemove, Board("/dev/hidraw3", "")},
          {30, kArrive, Board("/dev/hidraw4", "1-1")}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 0, present",
          "retry at 50, due 50, present", "open dropped, gone", "open /dev/hidraw4, due 30, present"}},
        {"the removal of another node changes nothing",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial}, {0, kRemove, Board("/dev/hidraw9", "1-1")}},
         {"followed, present", "other, present"}},
        {"panel: a second arrival while the first is being opened is the one opened",
         TFollowedBoard::TFollows::OpenBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw3", "1-1")},
          {0, kOpen, {}, kDenied},
          {20, kArrive, Board("/dev/hidraw4", "1-1")}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 0, present",
          "retry at 50, due 50, present", "open /dev/hidraw4, due 20, present"}},
        {"daemon: one whose open is given up is still there; a second arrival is another board",
         TFollowedBoard::TFollows::PresentBoard,
         {{0, kFollow, noSerial},
          {0, kRemove, noSerial},
          {0, kArrive, Board("/dev/hidraw3", "1-1")},
          {0, kOpen, {}, kDenied},
          {20, kArrive, Board("/dev/hidraw4", "1-1")},
          {1000, kOpen, {}, kDenied},
          {1000, kArrive, Board("/dev/hidraw4", "1-1")},
          {1000, kRemove, Board("/dev/hidraw3", "1-1")}},
         {"followed, present", "unplugged, gone", "open /dev/hidraw3, due 0, present",
          "retry at 50, due 50, present", "not ours, due 50, present", "give up, present",
          "not ours, present", "unplugged, gone"}},
        {"daemon: a board there from the start is not retried",
         TFollowedBoard::TFollows::PresentBoard,
         {{0, kFollow, noSerial}, {0, kOpen, {}, kDenied}},
         {"followed, present", "give up, present"}},
    };
    for (const auto& c : cases) {
        // Each case needs its own follower, since state left by one sequence would change the
        // decisions of the next.
        TFollowedBoard followed(c.Follows);
        EXPECT_EQ(Follow(followed, c.Steps), c.Seen) << c.Name;
    }
}

TEST(BoardFollower, NothingFollowedAwaitsNothing)
{
    TFollowedBoard followed;
    EXPECT_FALSE(followed.Awaits(Board("/dev/hidraw0", "1-1")));
    followed.Follow(Board("/dev/hidraw0", "1-1"));
    followed.Removed(Board("/dev/hidraw0", "1-1"));
    // After the removal the board is gone and would be awaited. Forget has to clear that as well,
    // so that the same board coming back is not taken up and neither state holds.
    followed.Forget();
    EXPECT_FALSE(followed.Awaits(Board("/dev/hidraw0", "1-1")));
    EXPECT_FALSE(followed.Present());
    EXPECT_FALSE(followed.Gone());
}

// The retries of one arrival on a caller's clock, within the caller's end
// (relayctl's wait), and the attempts as they fall due.
TEST(ArrivalOpen, RetriesEndAtTheArrivalsSecondOrTheCallersEnd)
{
    const struct {
        const char* Name;
        // The caller's end, or nothing for no limit of its own. The earlier of this and the
        // arrival's second counts: with 330, a refusal at 300 would be retried at 350 and is moved
        // to 330, while 5000 still gives up at 1000.
        std::optional<int> UntilMs;
        std::vector<int> Attempts; // when each refused attempt is made
        std::vector<std::string> Seen;
    } cases[] = {
        {"a second after the arrival",
         std::nullopt,
         {0, 50, 900, 950, 1000},
         {"retry at 50", "retry at 100", "retry at 950", "retry at 1000", "give up"}},
        {"the caller's end first", 330, {0, 300, 330}, {"retry at 50", "retry at 330", "give up"}},
        {"the caller's end past the second", 5000, {0, 1000}, {"retry at 50", "give up"}},
        {"no time left at all", 0, {0}, {"give up"}},
    };
    for (const auto& c : cases) {
        TArrivalOpen open;
        open.Start(At(0), c.UntilMs ? std::optional(At(*c.UntilMs)) : std::nullopt);
        // The first attempt is due at the arrival itself, even when the caller's end is 0 and no
        // retry can follow.
        EXPECT_TRUE(open.Due(At(0))) << c.Name;
        std::vector<std::string> seen;
        // The next time is counted from the attempt just made, not from the one that was planned:
        // planned for 50 but made at 900, it leads to 950.
        for (const int ms : c.Attempts)
            seen.push_back(Decision(open.Result(kDenied, At(ms))));
        EXPECT_EQ(seen, c.Seen) << c.Name;
        EXPECT_FALSE(open.Pending()) << c.Name;
    }

    TArrivalOpen open;
    open.Start(At(0));
    EXPECT_EQ(Decision(open.Result(kDenied, At(0))), "retry at 50");
    // Due includes the deadline itself: not yet at 49, but at 50.
    EXPECT_FALSE(open.Due(At(49)));
    EXPECT_TRUE(open.Due(At(50)));
    EXPECT_EQ(Decision(open.Result(kOpened, At(50))), "opened");
    // Success clears the deadline, so a caller waiting on it is not woken for an attempt that is
    // no longer needed.
    EXPECT_FALSE(open.NextDeadline());

    // No arrival: the first refusal stands.
    TArrivalOpen idle;
    EXPECT_EQ(Decision(idle.Result(kDenied, At(0))), "give up");
}

// The rules are tried in order: a given name, then the serial (s-), the port (p-), the node (n-)
// and the path (d-). One that has no value, or whose id is taken, is passed over.
TEST(BoardId, TheFirstRuleThatGivesAnIdNoOtherBoardHolds)
{
    // Keeps ASCII letters, digits and '-', and turns the rest into '_': "1-1.4" becomes "1-1_4".
    // Different texts can come out alike, so the result alone does not make an id unique.
    const auto segment = [](std::string_view text) {
        std::string s(text);
        for (char& c : s)
            c = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ? c
                                                                                                       : '_';
        return s;
    };
    const TDeviceIdentity serial = Board("/dev/hidraw1", "1-1.4", "A1");
    const TDeviceIdentity plain = Board("/dev/hidraw2", "1-2");
    TDeviceIdentity virtualBoard = Board("/dev/hidraw3", "");
    TDeviceIdentity noNode = Board("/dev/hidraw4", "");
    // Board always takes a node from the path, so it is cleared by hand to reach the path rule.
    noNode.Location.Node.clear();
    // The names match on the port and path as written, before any character is replaced. No board
    // here has the serial "L", so "lamp" must never be chosen.
    const std::vector<TBoardName> names = {{"heater", TBoardName::TBy::Port, "1-1.4"},
                                           {"lamp", TBoardName::TBy::Serial, "L"},
                                           {"fan", TBoardName::TBy::Path, "/dev/hidraw2"}};
    const struct {
        const char* Name;
        TDeviceIdentity Device;
        // Includes the device itself, which must not count as another holder of its serial. Only
        // the second board with "A1", on hidraw9, makes the serial unusable and leads to the port.
        std::vector<TDeviceIdentity> Present;
        std::vector<TBoardName> Names;
        // Ids already in use. When the path's id is among them a number is added, starting at 2:
        // with "d-_dev_hidraw2" and "d-_dev_hidraw2-2" both taken, the result ends in "-3".
        std::vector<std::string> Taken;
        std::string Id;
    } cases[] = {
        {"by name, port", serial, {serial}, names, {}, "heater"},
        {"by name, path", plain, {plain}, names, {}, "fan"},
        {"a name taken: the serial", serial, {serial}, names, {"heater"}, "s-A1"},
        {"a unique serial", serial, {serial}, {}, {}, "s-A1"},
        {"a serial another board present has: the port",
         serial,
         {serial, Board("/dev/hidraw9", "1-3", "A1")},
         {},
         {},
         "p-1-1_4"},
        {"no serial: the port", plain, {plain}, {}, {}, "p-1-2"},
        {"no port: the node", virtualBoard, {virtualBoard}, {}, {}, "n-hidraw3"},
        {"no node: the path", noNode, {noNode}, {}, {}, "d-_dev_hidraw4"},
        {"the port taken: the node", plain, {plain}, {}, {"p-1-2"}, "n-hidraw2"},
        {"all taken: the last with a number",
         plain,
         {plain},
         {},
         {"p-1-2", "n-hidraw2", "d-_dev_hidraw2", "d-_dev_hidraw2-2"},
         "d-_dev_hidraw2-3"},
    };
    for (const auto& c : cases) {
        const auto taken = [&c](const std::string& id) {
            return std::find(c.Taken.begin(), c.Taken.end(), id) != c.Taken.end();
        };
        EXPECT_EQ(ChooseBoardId(c.Device, c.Present, c.Names, taken, segment), c.Id) << c.Name;
    }
}

} // namespace
