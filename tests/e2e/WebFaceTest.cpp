// relaydesk-mqtt's web face in the guest kernel: the daemon without a
// broker (--no-mqtt) on the real hidapi, hidraw and uhid against vboard,
// driven over HTTP on the guest's loopback. A command's frame is read where
// it reaches the board (vboard's output), and the event stream is read as
// a browser reads it.
//
//   e2e_web_driver [gtest options] VBOARD MQTT-DIR RELAYCTL
//
// (the arguments of e2e_driver, so that run-guest.sh runs either.)

#include "Guest.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr int kPort = 8080;

int Connect()
{
    const int fd = ConnectToLoopback(kPort);
    if (fd < 0)
        return -1;
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string RequestText(const std::string& method, const std::string& path, const std::string& body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort)
           + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own, closed by the server after the
// answer: the answer's status line and body ("" when it does not come).
struct TAnswer {
    std::string Status;
    std::string Body;
};

TAnswer Request(const std::string& method, const std::string& path, const std::string& body = {})
{
    Step(method + " " + path + (body.empty() ? "" : " " + body));
    const int fd = Connect();
    if (fd < 0)
        return {};
    SendAll(fd, RequestText(method, path, body));
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    const std::size_t lineEnd = text.find("\r\n");
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos)
        return {};
    TAnswer answer{text.substr(0, lineEnd), text.substr(headEnd + 4)};
    std::printf("[http] %s %s\n", answer.Status.c_str(), answer.Body.c_str());
    return answer;
}

// GET /api/events: its data: lines, one at a time.
class TEventStream {
public:
    TEventStream()
        : FFd(Connect())
    {
        if (FFd >= 0)
            SendAll(FFd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) + "\r\n\r\n");
    }
    ~TEventStream()
    {
        if (FFd >= 0)
            close(FFd);
    }
    TEventStream(const TEventStream&) = delete;
    TEventStream& operator=(const TEventStream&) = delete;

    // The next event's JSON that holds text; empty when none comes in time.
    std::string Next(const std::string& text, TClock::duration timeout = kLineTimeout)
    {
        const auto deadline = TClock::now() + timeout;
        while (TClock::now() < deadline) {
            for (std::size_t at; (at = FBuffer.find('\n')) != std::string::npos;) {
                const std::string line = FBuffer.substr(0, at);
                FBuffer.erase(0, at + 1);
                if (line.rfind("data: ", 0) == 0) {
                    std::printf("[events] %s\n", line.c_str() + 6);
                    if (line.find(text) != std::string::npos)
                        return line.substr(6);
                }
            }
            char chunk[4096];
            const ssize_t n = FFd < 0 ? -1 : recv(FFd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            FBuffer.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int FFd;
    std::string FBuffer;
};

// The web face alone serves the board: its list, a command's frame and new
// state, the events of the command, Tasmota's /cm, and the board pulled out
// and back; a clean stop switches nothing.
TEST(WebFace, TheBoardIsServedOverHttpAlone)
{
    TVboard vboard("E2E-WEB", {"--replug-after", "3", "--replug-delay", "500"});
    ASSERT_FALSE(WaitForPath(vboard.Serial()).empty());
    const std::string board = "s-E2E-WEB";
    const std::string config = "/tmp/e2e-web.conf";
    std::ofstream(config, std::ios::trunc).close();
    TGuestProcess daemon("relaydesk-mqtt",
                         {Program("relaydesk-mqtt"), "--config", config, "--http",
                          "127.0.0.1:" + std::to_string(kPort), "--no-mqtt"},
                         true);
    ASSERT_FALSE(daemon.WaitFor("relaydesk-mqtt: http: listening on", kDeviceTimeout).empty());
    ASSERT_FALSE(daemon.WaitFor("relaydesk-mqtt: board " + board, kDeviceTimeout).empty());

    const TAnswer list = Request("GET", "/api/boards");
    EXPECT_EQ(list.Status, "HTTP/1.1 200 OK");
    EXPECT_NE(list.Body.find("\"id\": \"" + board + "\", \"kind\": \"5131:2007\""), std::string::npos);
    EXPECT_NE(list.Body.find("\"available\": true"), std::string::npos);
    EXPECT_NE(list.Body.find("\"serial\": \"E2E-WEB\""), std::string::npos);

    TEventStream events;
    EXPECT_NE(events.Next("\"type\": \"snapshot\"").find(board), std::string::npos);

    const TAnswer on = Request("POST", "/api/boards/" + board + "/relays/5", "on");
    EXPECT_EQ(on.Status, "HTTP/1.1 200 OK");
    EXPECT_EQ(vboard.NextFrame(), Accepted(5, true));
    EXPECT_NE(on.Body.find("\"states\": [null, null, null, null, true,"), std::string::npos) << on.Body;
    EXPECT_NE(events.Next("\"type\": \"board\"").find("\"change\": \"state\""), std::string::npos);
    EXPECT_NE(events.Next("\"type\": \"command\"").find("\"relay\": 5, \"action\": \"on\", \"ok\": true"),
              std::string::npos);

    const TAnswer off = Request("GET", "/tasmota/" + board + "/cm?cmnd=Power5%20Off");
    EXPECT_EQ(off.Body, "{\"POWER5\":\"OFF\"}");
    EXPECT_EQ(vboard.NextFrame(), Accepted(5, false));

    const TAnswer refused = Request("POST", "/api/boards/" + board + "/relays/17", "on");
    EXPECT_EQ(refused.Status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(vboard.NextFrame(kQuietTime), "(no frame)");

    // The third frame unplugs the board (vboard --replug-after 3).
    EXPECT_EQ(Request("POST", "/api/boards/" + board + "/relays/1", "on").Status, "HTTP/1.1 200 OK");
    EXPECT_EQ(vboard.NextFrame(), Accepted(1, true));
    EXPECT_EQ(events.Next("\"type\": \"removed\"", kDeviceTimeout),
              "{\"type\": \"removed\", \"id\": \"" + board + "\"}");
    EXPECT_EQ(Request("POST", "/api/boards/" + board + "/relays/1", "off").Status,
              "HTTP/1.1 503 Service Unavailable");
    const std::string back = events.Next("\"change\": \"arrival\"", kDeviceTimeout);
    EXPECT_NE(back.find("\"available\": true"), std::string::npos) << back;
    EXPECT_EQ(Request("POST", "/api/boards/" + board + "/relays/2", "on").Status, "HTTP/1.1 200 OK");
    EXPECT_EQ(vboard.NextFrame(), Accepted(2, true));

    Step("SIGTERM: the daemon ends with 0 and switches nothing");
    EXPECT_EQ(daemon.Stop(SIGTERM, kDeviceTimeout), 0);
    EXPECT_EQ(vboard.NextFrame(kQuietTime), "(no frame)");
}

} // namespace

int main(int argc, char** argv)
{
    return e2e::RunDriver(argc, argv);
}
