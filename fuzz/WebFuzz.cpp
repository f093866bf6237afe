// The web face's readers of outside input, without a socket: a request as
// the HTTP server hands it over (method, decoded path, query, the headers
// the face reads, a Basic login as the server decodes it, the body) through
// the face's routing onto a double of the boards; the Host, Origin and
// Sec-Fetch-Site judgement; the lines of a password file; Tasmota's cmnd.
//
// Checked: every JSON answer is JSON, and one of 4xx or 5xx carries an
// "error" (but Tasmota's own 401); a request refused by its Host, as another
// site's, for its login or its body's size, or one that is no POST to the
// API, commands nothing; an answer to a command shows the board as it is
// afterwards; a host taken names only digits as its port; a Power command
// taken apart is taken the same when built again, or spelled in upper case;
// a password file is read or refused with a message that names no secret.
//
// The input: a byte choosing the reader, then its input.
#include "Access.h"
#include "AsciiCase.h"
#include "JsonValue.h"
#include "TasmotaHttp.h"
#include "Topics.h"
#include "WebFace.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes one field off the front of the input: a length byte (below 64),
// then that many bytes.
std::string TakeBytes(const std::uint8_t*& data, std::size_t& size)
{
    if (size == 0)
        return {};
    std::size_t length = data[0] % 64;
    ++data;
    --size;
    length = std::min(length, size);
    std::string bytes(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return bytes;
}

std::uint8_t TakeByte(const std::uint8_t*& data, std::size_t& size)
{
    if (size == 0)
        return 0;
    --size;
    return *data++;
}

// The boards as the bridge keeps them, and the commands that reached them.
class TFuzzBoards final : public TBoardFace {
public:
    TFuzzBoards()
    {
        FBoards.push_back({"lab", "5131:2007", "T1", "1-1", 8, true, true, {}});
        FBoards.back().States.assign(8, false);
        // Opened, its states not read yet.
        FBoards.push_back({"p-1-2", "16c0:05df", "", "1-2", 2, true, true, {}});
        FBoards.back().States.assign(2, std::nullopt);
        FBoards.push_back({"away", "16c0:05df", "FB001", "", 4, false, false, {}});
        FBoards.back().States.assign(4, std::nullopt);
        // Takes no write.
        FBoards.push_back({"stuck", "5131:2007", "S1", "1-3", 1, true, true, {}});
        FBoards.back().States.assign(1, true);
    }

    std::vector<TWebBoard> Boards() const override { return FBoards; }

    TWebOutcome Command(const std::string& id, int relay, TWebAction action, long pulseMs) override
    {
        ++Commands;
        const auto board = std::find_if(FBoards.begin(), FBoards.end(),
                                        [&](const TWebBoard& known) { return known.Id == id; });
        if (board == FBoards.end())
            return {404, "no board '" + id + "'"};
        if (relay < 0 || relay > board->Relays)
            return {400, "no relay " + std::to_string(relay)};
        if (!board->Available)
            return {503, "the board is away"};
        if (relay == 0 && action != TWebAction::On && action != TWebAction::Off)
            std::abort();
        if ((action == TWebAction::Pulse) != (pulseMs > 0) || pulseMs > kMaxPulseMs)
            std::abort();
        if (board->Id == "stuck")
            return {502, "the board refused the write"};
        for (int i = relay == 0 ? 1 : relay; i <= (relay == 0 ? board->Relays : relay); ++i) {
            std::optional<bool>& state = board->States[static_cast<std::size_t>(i - 1)];
            if (action == TWebAction::Toggle && !state)
                return {409, "the state is not known"};
            // A pulse has ended by the time the answer is made.
            state = action == TWebAction::On || (action == TWebAction::Toggle && !*state);
        }
        return {};
    }

    int Commands = 0;

private:
    std::vector<TWebBoard> FBoards;
};

// A face with its boards; guarded: the user admin, password secret (the
// fewest rounds SHA-256 crypt takes, so that a check costs little).
struct TFuzzFace {
    explicit TFuzzFace(bool guarded)
    {
        TWebFaceOptions options;
        // The server listens on loopback only because the face has one; the
        // requests reach the face directly.
        options.Server.Address = "127.0.0.1";
        options.Names = {"relays.lab"};
        if (guarded) {
            std::string error;
            options.Users = THttpUsers::Parse(
                "users", "admin:$5$rounds=1000$fuzzsalt$qGCc4JvvMNwwgoU2eJ4FMcZ.jSqNaOPBoUN0Jv2w9O2\n",
                error);
            if (!options.Users)
                std::abort();
        }
        Face = std::make_unique<TWebFace>(std::move(options), Boards, Log);
    }

    TFuzzBoards Boards;
    std::ostringstream Log;
    std::unique_ptr<TWebFace> Face;
};

const TWebBoard* FindBoard(const std::vector<TWebBoard>& boards, const std::string& id)
{
    for (const TWebBoard& board : boards) {
        if (board.Id == id)
            return &board;
    }
    return nullptr;
}

void FuzzRequest(const std::uint8_t* data, std::size_t size)
{
    static TFuzzFace open(false);
    static TFuzzFace guarded(true);
    const std::uint8_t flags = TakeByte(data, size);
    TFuzzFace& fuzzFace = (flags & 1) ? guarded : open;

    static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
    static const char* const kHosts[] = {"127.0.0.1:8080", "localhost", "[::1]:80", "relays.lab",
                                         "evil.example"};
    static const char* const kSites[] = {"", "same-origin", "none", "cross-site", "same-site"};
    THttpRequest request;
    const std::uint8_t method = TakeByte(data, size);
    request.Method = method < 6 * 40 ? kMethods[method % 6] : TakeBytes(data, size);
    request.Path = TakeBytes(data, size);
    const std::uint8_t host = TakeByte(data, size);
    request.Host = host < 5 * 40 ? kHosts[host % 5] : TakeBytes(data, size);
    const std::uint8_t origin = TakeByte(data, size);
    request.Origin = origin % 4 == 0   ? std::string()
                     : origin % 4 == 1 ? "http://" + request.Host
                     : origin % 4 == 2 ? "https://" + request.Host
                                       : TakeBytes(data, size);
    const std::uint8_t site = TakeByte(data, size);
    request.SecFetchSite = site < 5 * 40 ? kSites[site % 5] : TakeBytes(data, size);
    request.Tls = (flags & 2) != 0;
    request.BodyTooLarge = (flags & 4) != 0;
    // A login of its own bytes, or the guarded face's (which the fuzzer
    // would not guess through crypt).
    if (flags & 128) {
        request.BasicAuth = std::make_pair(std::string("admin"), std::string("secret"));
    } else if (flags & 8) {
        std::string user = TakeBytes(data, size);
        std::string password = TakeBytes(data, size);
        request.BasicAuth = std::make_pair(std::move(user), std::move(password));
    }
    const int queryCount = (flags >> 4) & 3;
    for (int i = 0; i < queryCount; ++i) {
        std::string key = TakeBytes(data, size);
        request.Query[key] = TakeBytes(data, size);
    }
    if (flags & 64)
        request.IfNoneMatch = TakeBytes(data, size);
    request.Body.assign(reinterpret_cast<const char*>(data), size);

    const int commandsBefore = fuzzFace.Boards.Commands;
    const THttpResponse response = fuzzFace.Face->Handle(request);
    const bool commanded = fuzzFace.Boards.Commands != commandsBefore;
    const bool tasmota = request.Path.rfind("/tasmota/", 0) == 0;

    if (response.Status < 200 || response.Status > 599)
        std::abort();
    if (!response.Static && !response.EventStream && response.Status != 304) {
        if (response.ContentType != "application/json")
            std::abort();
        const std::optional<TJsonValue> json = ParseJson(response.Body);
        if (!json)
            std::abort();
        if (response.Status >= 400 && !(tasmota && response.Status == 401)
            && !json->Member("error", TJsonValue::TKind::String))
            std::abort();
        // A command's answer shows the board after it.
        const std::string prefix = "/api/boards/";
        const std::size_t idEnd = request.Path.find('/', prefix.size());
        if (commanded && response.Status == 200 && request.Path.rfind(prefix, 0) == 0
            && idEnd != std::string::npos) {
            const std::string id = request.Path.substr(prefix.size(), idEnd - prefix.size());
            const std::vector<TWebBoard> boards = fuzzFace.Boards.Boards();
            const TWebBoard* board = FindBoard(boards, id);
            if (!board || response.Body != BoardJson(*board))
                std::abort();
        }
    }
    if (commanded) {
        const bool refused =
            !HostAllowed(request.Host, {"relays.lab"}) || request.BodyTooLarge
            || !CrossSiteRefusal(request.Origin, request.SecFetchSite, request.Host, request.Tls).empty();
        const bool api = request.Path.rfind("/api/", 0) == 0;
        if (refused || (api && request.Method != "POST") || (!api && !tasmota)
            || (tasmota && request.Method != "GET" && request.Method != "HEAD" && request.Method != "POST"))
            std::abort();
        // The guarded face commands for its user only.
        if (&fuzzFace == &guarded) {
            const bool basic = request.BasicAuth && request.BasicAuth->first == "admin"
                               && request.BasicAuth->second == "secret";
            const auto user = request.Query.find("user");
            const auto password = request.Query.find("password");
            const bool query = tasmota && !request.BasicAuth && user != request.Query.end()
                               && password != request.Query.end() && user->second == "admin"
                               && password->second == "secret";
            if (!basic && !query)
                std::abort();
        }
    }
}

// A Power command taken apart is taken the same when built again, and in
// upper case.
void FuzzTasmota(const std::uint8_t* data, std::size_t size)
{
    const std::string cmnd(reinterpret_cast<const char*>(data), size);
    const std::optional<TTasmotaPower> power = ParseTasmotaPower(cmnd);
    const std::optional<TTasmotaPower> upper = ParseTasmotaPower(AsciiUpper(cmnd));
    if (power.has_value() != upper.has_value())
        std::abort();
    if (!power)
        return;
    if (power->Relay < 1 || power->Relay > 99 || power->Key != "POWER" + std::to_string(power->Relay))
        std::abort();
    static const char* const kValues[] = {"", " On", " Off", " Toggle"};
    const std::string built =
        "Power" + std::to_string(power->Relay) + kValues[static_cast<int>(power->Value)];
    const std::optional<TTasmotaPower> again = ParseTasmotaPower(built);
    for (const std::optional<TTasmotaPower>& other : {upper, again}) {
        if (!other || other->Relay != power->Relay || other->Value != power->Value
            || other->Key != power->Key)
            std::abort();
    }
}

// A host taken names only digits as its port, in any case; the daemon's own
// origin is never another site's, and Sec-Fetch-Site of another site always
// is.
void FuzzAccess(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t flags = TakeByte(data, size);
    const std::string site = TakeBytes(data, size);
    std::vector<std::string> names;
    for (int i = 0; i < (flags & 3); ++i)
        names.push_back(AsciiLower(TakeBytes(data, size)));
    const std::string host(reinterpret_cast<const char*>(data), size);
    const bool tls = (flags & 4) != 0;

    const bool allowed = HostAllowed(host, names);
    if (allowed != HostAllowed(AsciiUpper(host), names))
        std::abort();
    if (allowed) {
        const std::size_t end = host.front() == '[' ? host.find(']') + 1 : host.find(':');
        const std::string port = end >= host.size() ? std::string() : host.substr(end);
        if (!port.empty()
            && (port.size() < 2 || port[0] != ':'
                || port.find_first_not_of("0123456789", 1) != std::string::npos))
            std::abort();
    }
    const std::string own = (tls ? "https://" : "http://") + host;
    if (!CrossSiteRefusal(own, "", host, tls).empty()
        || !CrossSiteRefusal(AsciiUpper(own), "none", host, tls).empty())
        std::abort();
    const std::string lowerSite = AsciiLower(site);
    const bool otherSite = !lowerSite.empty() && lowerSite != "same-origin" && lowerSite != "none";
    if (otherSite && CrossSiteRefusal(own, site, host, tls).empty())
        std::abort();
    if (!otherSite && !CrossSiteRefusal(own, site, host, tls).empty())
        std::abort();
}

// A password file is read, with a user for each line that is no comment,
// or refused at a line it names, in words that name nothing of the line.
void FuzzPasswordFile(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<THttpUsers> users = THttpUsers::Parse("users", bytes, error);
    std::size_t lines = 0;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines += !line.empty() && line[0] != '#';
    }
    if (users) {
        if (users->Count() != lines || lines == 0)
            std::abort();
        return;
    }
    if (error == "users: names no user: give USER:HASH lines") {
        if (lines != 0)
            std::abort();
        return;
    }
    if (error.rfind("users:", 0) != 0)
        std::abort();
    const std::size_t numberEnd = error.find(": ", 6);
    if (numberEnd == std::string::npos || numberEnd == 6
        || error.find_first_not_of("0123456789", 6) != numberEnd)
        std::abort();
    const std::string what = error.substr(numberEnd + 2);
    if (what != "not a USER:HASH line"
        && what
               != "the password is no crypt(3) hash ($6$, $5$, $y$ or $2b$): make one with "
                  "`openssl passwd -6` or `mkpasswd`")
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 4) {
    case 0:
        FuzzRequest(data + 1, size - 1);
        break;
    case 1:
        FuzzTasmota(data + 1, size - 1);
        break;
    case 2:
        FuzzAccess(data + 1, size - 1);
        break;
    default:
        FuzzPasswordFile(data + 1, size - 1);
        break;
    }
    return 0;
}
