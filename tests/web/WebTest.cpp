// The web face's parts on their own: who may use it (Access), Tasmota's
// command words, the event hub's order of events on boards that change
// under it, and the face's routing of a request handed to it directly.

#include "Access.h"
#include "Events.h"
#include "TasmotaHttp.h"
#include "WebFace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// openssl passwd -6 / -5 -salt abcdefgh, mkpasswd -m yescrypt.
const std::string kSha512 =
    "$6$abcdefgh$d3JU7opb2UkJZux2SwBmGX8Hkza1nQ9YCB6fmlRP0qoYXSC7r5OhNEIDazC8SzaMoIByP9GLcjGV8VBWXaMRW0";
// The prefixes tell the crypt(3) schemes apart: $6$ is SHA-512, $5$ is SHA-256 and $y$ is
// yescrypt. The hashes are fixed strings, so the tests below need no hashing step of their own;
// the passwords that match them are in the first test's passing cases.
const std::string kSha256 = "$5$abcdefgh$qwt.nbByKFr0Am5jZHICEuE9jnRpwZw.WG7rr9GzBq7";
const std::string kYescrypt = "$y$j9T$tq/tu2KgM9d.Z7BhHYgYD.$emGQ.374A3H4eCg9wvnIGxArXROIUYLsz55ZwUB4uS4";

TEST(HttpUsers, OnlyTheRightPasswordOfAKnownUserPasses)
{
    std::string error;
    // The text mixes a comment, a blank line and one line that ends in CRLF. A count of 3 shows
    // that comment and blank are skipped, and admin's right password passes only if the \r does
    // not end up as part of the hash.
    const std::optional<THttpUsers> users = THttpUsers::Parse(
        "/u", "# users\n\nadmin:" + kSha512 + "\r\nops:" + kSha256 + "\nlab:" + kYescrypt + "\n", error);
    ASSERT_TRUE(users) << error;
    EXPECT_EQ(users->Count(), 3u);
    const struct {
        const char* User;
        const char* Password;
        bool Passes;
    } cases[] = {
        {"admin", "right horse", true}, {"ops", "battery", true},         {"lab", "staple", true},
        {"admin", "right hors", false}, {"admin", "right horse ", false}, {"admin", "", false},
        {"ops", "right horse", false},  {"nobody", "battery", false},     {"ADMIN", "right horse", false},
    };
    // The refused pairs are near misses: one character short, a space too many, an empty password,
    // another user's password, an unknown user, and a known user's name in the wrong case.
    for (const auto& c : cases)
        EXPECT_EQ(users->Check(c.User, c.Password), c.Passes) << c.User << ' ' << c.Password;
}

// A fault in one line is reported with that line's number, counted from 1; a file with no users at
// all is reported without a number, since no single line is to blame.
TEST(HttpUsers, AFileThatIsNotOfHashesIsRefusedAtItsLine)
{
    const struct {
        std::string Bytes;
        std::string Error;
    } cases[] = {
        {"admin:secret\n", "/u:1: the password is no crypt(3) hash"},
        {"admin:" + kSha512 + "\nguest\n", "/u:2: not a USER:HASH line"},
        {":" + kSha512 + "\n", "/u:1: not a USER:HASH line"},
        {"admin:abJnggxhB/yWI\n", "/u:1: the password is no crypt(3) hash"}, // DES
        {"# nobody\n\n", "/u: names no user"},
        {"", "/u: names no user"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(THttpUsers::Parse("/u", c.Bytes, error));
        // Only the start of the message is compared, so Parse may add an explanation after the
        // expected text without failing the case.
        EXPECT_EQ(error.substr(0, c.Error.size()), c.Error) << c.Bytes;
        // The line is a secret: it is never in the message.
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
}

// Time is passed to Check as an argument, so the test uses up one second's checks and moves on to
// the next second without sleeping.
TEST(Logins, APassedLoginIsKeptAndGuessesAreBounded)
{
    std::string error;
    std::optional<THttpUsers> users = THttpUsers::Parse("/u", "ops:" + kSha256 + "\n", error);
    ASSERT_TRUE(users) << error;
    TLogins logins(*users);
    using TResult = TLogins::TResult;
    const TLogins::TClock::time_point start{std::chrono::seconds(100)};
    EXPECT_EQ(logins.Check("ops", "battery", start), TResult::Passed);
    // Counting starts at 1 because the login that passed above has already used one check of this
    // second. With the loop's guesses that makes kChecksPerSecond checks, so the next unknown pair
    // must be turned away.
    for (int i = 1; i < TLogins::kChecksPerSecond; ++i)
        EXPECT_EQ(logins.Check("ops", "guess" + std::to_string(i), start), TResult::Failed) << i;
    // The checks of this second are spent: a guess is refused unchecked,
    // the login kept still passes, and the right password not kept waits.
    EXPECT_EQ(logins.Check("ops", "battery!", start), TResult::TooMany);
    EXPECT_EQ(logins.Check("ops", "battery", start), TResult::Passed);
    // Run together, "op" and "sbattery" spell the same as "ops" and "battery". A kept login looked
    // up by the bare joined text would pass here; TooMany shows that the pair is not mistaken for
    // the kept one.
    EXPECT_EQ(logins.Check("op", "sbattery", start), TResult::TooMany);
    const auto later = start + std::chrono::seconds(1);
    // A second later there are checks to spend again, so the same pair is now really checked and
    // fails, as the file has no user op.
    EXPECT_EQ(logins.Check("op", "sbattery", later), TResult::Failed);
    EXPECT_EQ(logins.Check("ops", "battery", later), TResult::Passed);
}

TEST(Access, HostsThatNameTheDaemonAreTakenAndNoOther)
{
    const std::vector<std::string> names = {"relayhost", "relayhost.lab"};
    // Case and port do not matter for a name that is taken, and loopback is the whole 127 range,
    // not just 127.0.0.1. The refused hosts include names that merely begin with a good one, such
    // as "127.0.0.1.evil.example", so matching by prefix would not do.
    const struct {
        const char* Host;
        bool Taken;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"127.0.0.1", true},
        {"127.4.5.6:80", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"localhost:8080", true},
        {"LocalHost", true},
        {"localhost.:8080", true},
        {"relayhost:8080", true},
        {"RELAYHOST.lab", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"relayhost.evil", false},
        {"[::1", false},
        {"[not-an-address]:80", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80x", false},
        // What follows an IPv6 address is a port, as after any other name.
        {"[::1]:", false},
        {"[::1]x", false},
        {"[::1]:80x", false},
        {"[::1]:\xff\xff_0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostAllowed(c.Host, names), c.Taken) << c.Host;
}

TEST(Access, ATargetInAbsoluteFormIsItsAuthorityAndPath)
{
    const struct {
        const char* Target;
        bool Absolute;
        const char* Authority;
        const char* Path;
    } cases[] = {
        {"http://127.0.0.1:8080/api/boards", true, "127.0.0.1:8080", "/api/boards"},
        {"HTTPS://[::1]:8443/", true, "[::1]:8443", "/"},
        {"http://relayhost", true, "relayhost", "/"},
        {"http://relayhost?x=1", true, "relayhost", "/"},
        {"http://relayhost/a/b?c", true, "relayhost", "/a/b?c"},
        {"/api/boards", false, "", ""},
        {"/http://relayhost/", false, "", ""},
        {"*", false, "", ""},
        {"ftp://relayhost/", false, "", ""},
        {"http:///api/boards", false, "", ""},
        {"http://user@127.0.0.1/api/boards", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // Fresh strings for each case: a target that is refused must leave both empty, and
        // leftovers from the case before would hide or fake that.
        std::string authority, path;
        EXPECT_EQ(SplitAbsoluteTarget(c.Target, authority, path), c.Absolute) << c.Target;
        EXPECT_EQ(authority, c.Authority) << c.Target;
        EXPECT_EQ(path, c.Path) << c.Target;
    }
}

TEST(Access, ChangesFromAnotherSiteAreRefused)
{
    // Tls decides which scheme the origin must have: the https origin passes with it and is
    // refused without it. The port counts as well, so 8081 is another site than 8080. A request
    // with neither header passes, while a Sec-Fetch-Site of "cross-site" is refused even when the
    // origin matches the host.
    const struct {
        const char* Origin;
        const char* SecFetchSite;
        const char* Host;
        bool Tls;
        bool Refused;
    } cases[] = {
        {"", "", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false, false},
        {"HTTP://LOCALHOST:8080", "", "localhost:8080", false, false},
        {"", "none", "127.0.0.1:8080", false, false},
        {"https://relayhost:8443", "", "relayhost:8443", true, false},
        {"http://relayhost:8443", "", "relayhost:8443", true, true},
        {"https://relayhost:8443", "", "relayhost:8443", false, true},
        {"http://evil.example", "", "127.0.0.1:8080", false, true},
        {"null", "", "127.0.0.1:8080", false, true},
        {"http://127.0.0.1:8081", "", "127.0.0.1:8080", false, true},
        {"", "cross-site", "127.0.0.1:8080", false, true},
        {"", "same-site", "127.0.0.1:8080", false, true},
        {"http://127.0.0.1:8080", "cross-site", "127.0.0.1:8080", false, true},
    };
    // CrossSiteRefusal returns the reason for a refusal, and an empty text means that the change
    // may go on; hence the negation.
    for (const auto& c : cases)
        EXPECT_EQ(!CrossSiteRefusal(c.Origin, c.SecFetchSite, c.Host, c.Tls).empty(), c.Refused)
            << c.Origin << " / " << c.SecFetchSite << " / " << c.Host;
}

TEST(TasmotaPower, TheCommandWordsAreTakenAsTasmotaTakesThem)
{
    using TValue = TTasmotaPower::TValue;
    // A missing number means relay 1, and the key then still carries the number: "Power" gives
    // POWER1. A missing value, like "?", means Read, so it must not switch anything.
    const struct {
        const char* Cmnd;
        int Relay;
        TValue Value;
        const char* Key;
    } cases[] = {
        {"Power1 On", 1, TValue::On, "POWER1"},
        {"POWER2 off", 2, TValue::Off, "POWER2"},
        {"power3 toggle", 3, TValue::Toggle, "POWER3"},
        {"Power4 1", 4, TValue::On, "POWER4"},
        {"Power4 0", 4, TValue::Off, "POWER4"},
        {"Power4 2", 4, TValue::Toggle, "POWER4"},
        {"Power On", 1, TValue::On, "POWER1"},
        {"Power", 1, TValue::Read, "POWER1"},
        {"Power16", 16, TValue::Read, "POWER16"},
        {" Power5\tON ", 5, TValue::On, "POWER5"},
        // The words of the MQTT side too.
        {"Power2 true", 2, TValue::On, "POWER2"},
        {"Power2 FALSE", 2, TValue::Off, "POWER2"},
        {"Power3 ?", 3, TValue::Read, "POWER3"},
    };
    for (const auto& c : cases) {
        const std::optional<TTasmotaPower> power = ParseTasmotaPower(c.Cmnd);
        // ASSERT rather than EXPECT, since the lines below read through the optional and it must
        // hold a value.
        ASSERT_TRUE(power) << c.Cmnd;
        EXPECT_EQ(power->Relay, c.Relay) << c.Cmnd;
        EXPECT_EQ(power->Value, c.Value) << c.Cmnd;
        EXPECT_EQ(power->Key, c.Key) << c.Cmnd;
    }
    // Refused are relay 0, numbers of three digits, a negative number, a value with no space
    // before it, an unknown value and a second word after the value.
    for (const char* other : {"", "Status", "Power0 On", "Power123 on", "Power007 on", "Powerx",
                              "Power1 maybe", "Power1On", "Power1 on off", "Power-1 on"})
        EXPECT_FALSE(ParseTasmotaPower(other)) << other;
}

// Boards a test changes, and streams that keep what is sent.
class TFakeBoards final : public TBoardFace {
public:
    std::vector<TWebBoard> List;
    // Returns a copy, so a test's later change to List reaches the hub only when the hub asks for
    // the boards again.
    std::vector<TWebBoard> Boards() const override { return List; }
    int Commands = 0;
    // Only counts the call and leaves List as it is; a test that wants a relay's state to change
    // sets it in List itself.
    TWebOutcome Command(const std::string&, int, TWebAction, long) override
    {
        ++Commands;
        return {};
    }
};

class TFakeStream final : public THttpStream {
public:
    std::string Text;
    // Keeps the raw text, so a test can also look for parts that are not events, such as
    // keep-alives. It reports success each time, so the hub never sees a failed client here.
    bool Send(const std::string& text) override
    {
        Text += text;
        return true;
    }
    // The data: lines, without their prefix.
    std::vector<std::string> Events() const
    {
        std::vector<std::string> events;
        // The prefix is 6 characters long, and an event runs from there to the end of its line.
        // For "data: {}\n", at is 0 and the newline is at 8, so 8 - 0 - 6 = 2 characters are
        // taken: "{}".
        for (std::size_t at = Text.find("data: "); at != std::string::npos; at = Text.find("data: ", at + 1))
            events.push_back(Text.substr(at + 6, Text.find('\n', at) - at - 6));
        return events;
    }
};

TWebBoard Board(const std::string& id, bool present, std::vector<std::optional<bool>> states)
{
    // One flag fills both Present and Available; tests that need them to differ set them
    // afterwards. Braces evaluate their items from left to right, so size() is read before states
    // is moved away.
    return {id, "16c0:05df", "", "1-3", static_cast<int>(states.size()), present, present, std::move(states)};
}

std::chrono::system_clock::time_point FixedTime()
{
    // A fixed clock makes the time in command events a constant that can be compared as text. The
    // value is in milliseconds: its last three digits, 123, are the fraction in "38.123Z".
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1799004998123));
}

TEST(EventHub, TheSnapshotComesFirstThenEveryChangeInOrder)
{
    TFakeBoards boards;
    boards.List = {Board("a", true, {false, false})};
    TEventHub hub(boards, 4, FixedTime);
    TFakeStream stream;
    hub.Open(stream);
    boards.List[0].States = {true, false};
    // Command looks at the boards before it tells of itself: the state change made just above
    // arrives as its own event first, then the command.
    hub.Command({"a", 1, TWebAction::On, ""});
    boards.List.push_back(Board("b", true, {std::nullopt}));
    hub.Sync();
    // The board stays in List with its flags cleared, and clients still get "removed": Present
    // decides, not whether the board is listed. Both flags change, yet only one event is sent.
    boards.List[1].Present = boards.List[1].Available = false;
    hub.Sync();
    // Still present but no longer available, so this is told as a change of availability and not
    // as a removal.
    boards.List[0].Available = false;
    hub.Sync();
    hub.Sync(); // nothing changed: nothing told
    boards.List[1].Present = boards.List[1].Available = true;
    // Board b is back and is told as a new arrival, ahead of the command. Relay 0 stands for the
    // whole board and shows as a null relay with "all-off"; the error text, being non-empty, makes
    // ok false.
    hub.Command({"a", 0, TWebAction::Off, "board a is not there"});
    const std::vector<std::string> expected = {
        R"({"type": "snapshot", "boards": [{"id": "a", "kind": "16c0:05df", "relays": 2, "available": true, "present": true, "states": [false, false], "serial": "", "port": "1-3"}], "commands": []})",
        R"({"type": "board", "change": "state", "board": {"id": "a", "kind": "16c0:05df", "relays": 2, "available": true, "present": true, "states": [true, false], "serial": "", "port": "1-3"}})",
        R"({"type": "command", "id": "a", "relay": 1, "action": "on", "ok": true, "error": null, "time": "2027-01-03T19:36:38.123Z"})",
        R"({"type": "board", "change": "arrival", "board": {"id": "b", "kind": "16c0:05df", "relays": 1, "available": true, "present": true, "states": [null], "serial": "", "port": "1-3"}})",
        R"({"type": "removed", "id": "b"})",
        R"({"type": "board", "change": "availability", "board": {"id": "a", "kind": "16c0:05df", "relays": 2, "available": false, "present": true, "states": [true, false], "serial": "", "port": "1-3"}})",
        R"({"type": "board", "change": "arrival", "board": {"id": "b", "kind": "16c0:05df", "relays": 1, "available": true, "present": true, "states": [null], "serial": "", "port": "1-3"}})",
        R"({"type": "command", "id": "a", "relay": null, "action": "all-off", "ok": false, "error": "board a is not there", "time": "2027-01-03T19:36:38.123Z"})",
    };
    // The events are compared as exact text, so a change in the order or spacing of the JSON keys
    // fails this test too.
    EXPECT_EQ(stream.Events(), expected);
}

TEST(EventHub, AClientOpenedLaterStartsFromTheBoardsAsTheyAre)
{
    TFakeBoards boards;
    boards.List = {Board("a", true, {false})};
    TEventHub hub(boards, 2, FixedTime);
    TFakeStream first;
    hub.Open(first);
    // There is no Sync after this change: Open has to read the boards itself for the second
    // client's snapshot to be current.
    boards.List[0].States = {true};
    TFakeStream second;
    hub.Open(second);
    ASSERT_EQ(second.Events().size(), 1u);
    EXPECT_NE(second.Events()[0].find("\"states\": [true]"), std::string::npos);
    // The first was told the change before the second opened.
    EXPECT_EQ(first.Events().size(), 2u);
    EXPECT_TRUE(hub.Full());
    // The hub was made for 2 clients, so closing one frees a place, and the third client fills it
    // again.
    hub.Close(first);
    EXPECT_FALSE(hub.Full());
    TFakeStream third;
    hub.Open(third);
    EXPECT_TRUE(hub.Full());
}

// A client that opens late, or again after a cut, gets the last commands in
// its snapshot, oldest first, the oldest dropped beyond the kept number;
// commands made while nobody listened count too.
TEST(EventHub, TheSnapshotCarriesTheLastCommands)
{
    TFakeBoards boards;
    boards.List = {Board("a", true, {false})};
    TEventHub hub(boards, 2, FixedTime);
    // Each snapshot comes from a client that opens and closes again, so nobody is listening while
    // the loop below sends its commands. The stream must be closed before it goes out of scope,
    // because the hub goes on writing to open streams.
    const auto snapshotOf = [&hub] {
        TFakeStream stream;
        hub.Open(stream);
        const std::vector<std::string> events = stream.Events();
        hub.Close(stream);
        return events.empty() ? std::string() : events[0];
    };
    EXPECT_NE(snapshotOf().find(R"("commands": []})"), std::string::npos);
    // Even rounds are on and odd ones off. With two more than are kept, rounds 0 and 1 fall out
    // and round 2, an on, is the oldest left; were only one dropped, the oldest would be an off.
    for (std::size_t i = 0; i < TEventHub::kKeptCommands + 2; ++i)
        hub.Command({"a", 1, i % 2 == 0 ? TWebAction::On : TWebAction::Off, ""});
    const std::string snapshot = snapshotOf();
    std::size_t count = 0;
    for (std::size_t at = snapshot.find(R"("type": "command")"); at != std::string::npos;
         at = snapshot.find(R"("type": "command")", at + 1))
        ++count;
    EXPECT_EQ(count, TEventHub::kKeptCommands);
    // The first two (on, off) were dropped: the oldest kept is an on.
    const std::size_t first = snapshot.find(R"("type": "command")");
    ASSERT_NE(first, std::string::npos);
    // 14 is the length of "action": "on" with its quotes. The search starts at the first command,
    // so it is the oldest command's action that is compared.
    EXPECT_EQ(snapshot.compare(snapshot.find("\"action\": ", first), 14, R"("action": "on")"), 0) << snapshot;
}

TEST(EventHub, KeepAlivesAreDueWhileClientsAreOpen)
{
    TFakeBoards boards;
    TEventHub hub(boards, 2, FixedTime);
    // With no client open there is no deadline, so the hub gives its caller nothing to wake up
    // for.
    EXPECT_FALSE(hub.NextDeadline());
    TFakeStream stream;
    hub.Open(stream);
    const std::optional<TEventHub::TClock::time_point> due = hub.NextDeadline();
    ASSERT_TRUE(due);
    // The time is handed in, so both sides of the deadline can be tried without waiting: nothing
    // is sent a millisecond early, and the keep-alive goes out at the very time it is due.
    hub.RunDue(*due - std::chrono::milliseconds(1));
    EXPECT_EQ(stream.Text.find(": keep-alive"), std::string::npos);
    hub.RunDue(*due);
    // In an event stream a line that starts with a colon is a comment, which clients ignore; it
    // keeps the connection busy without being taken for an event.
    EXPECT_NE(stream.Text.find(": keep-alive\n\n"), std::string::npos);
    EXPECT_GT(*hub.NextDeadline(), *due);
    hub.Close(stream);
    EXPECT_FALSE(hub.NextDeadline());
}

// The face routes a request by the levels of its path from the root: a
// target that does not start there is no page and reaches no board. The
// face listens on loopback only because it has a server; the requests are
// handed to it directly.
TEST(WebFace, ATargetThatIsNoPathFromTheRootReachesNoBoard)
{
    TFakeBoards boards;
    boards.List = {Board("lab", true, {false, false})};
    TWebFaceOptions options;
    options.Server.Address = "127.0.0.1";
    std::ostringstream log;
    TWebFace face(options, boards, log);
    // The second and third paths differ from a real one only in their first character. A router
    // that skipped that character without looking at it would take them for /api paths and switch
    // relays.
    const struct {
        const char* Path;
        int Status;
        int Commands;
    } cases[] = {
        {"/api/boards/lab/all", 200, 1},
        {"xapi/boards/lab/all", 404, 0},
        {"?api/boards/lab/relays/1", 404, 0},
        {"", 404, 0},
        {"*", 404, 0},
    };
    for (const auto& c : cases) {
        // The boards are shared by the cases, so the count starts again at 0 for each one.
        boards.Commands = 0;
        THttpRequest request;
        request.Method = "POST";
        request.Path = c.Path;
        // The method, host and body are the same in each case, and the first case succeeds with
        // them, so the 404s come from the path alone.
        request.Host = "127.0.0.1:8080";
        request.Body = "on";
        EXPECT_EQ(face.Handle(request).Status, c.Status) << c.Path;
        // The status alone would not show that a board was left untouched, so the calls are
        // counted too. Switching the whole board is one Command call, although it has two relays.
        EXPECT_EQ(boards.Commands, c.Commands) << c.Path;
    }
}

} // namespace
