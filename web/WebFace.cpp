/*
 * Routes each HTTP request and joins the server to the event hub. Handle checks the Host header,
 * the body's size and the login, in that order, then passes the request by its path to Tasmota,
 * Api or Page. Commands go to the boards through FBoards, which also supplies the states that
 * answers show. Event streams take another way: Api only marks the response, and the server then
 * hands the stream to FEvents through StreamOpened and StreamClosed. The server calls back into
 * this object, so it is created last and destroyed first.
 */
#include "WebFace.h"

#include "AsciiCase.h"
#include "JsonText.h"
#include "JsonValue.h"
#include "PageFiles.h"
#include "TasmotaHttp.h"
#include "Topics.h"

#include <algorithm>
#include <ostream>

namespace {

THttpResponse Json(int status, std::string body)
{
    THttpResponse response;
    response.Status = status;
    response.Body = std::move(body);
    // Answers carry live relay states and errors, so no cache may keep one.
    response.Headers.emplace_back("Cache-Control", "no-store");
    return response;
}

THttpResponse Error(int status, const std::string& error)
{
    // JsonString supplies the quotes too, and error texts can hold pieces of the request's path,
    // so they must not be pasted in raw.
    return Json(status, "{\"error\": " + JsonString(error) + "}");
}

THttpResponse NoBoard(const std::string& id)
{
    return Error(404, "no board '" + id + "'");
}

THttpResponse NotAllowed(const char* allow)
{
    THttpResponse response = Error(405, std::string("the method is not allowed here: use ") + allow);
    response.Headers.emplace_back("Allow", allow);
    return response;
}

// The levels of a path from its root; none when it does not start at the
// root ("*", or a target that is no path).
std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/')
        return parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        // Empty levels are kept: "/" gives one empty part, and "/api/boards/" gives "api",
        // "boards" and "", which Api reads as a board with an empty id.
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The word of a command's body as the MQTT side reads a payload
// (PayloadWord: "ON", "OFF", "TOGGLE"), or the state of {"state": "on"} in
// upper case; empty when it is neither.
std::string BodyWord(const std::string& body)
{
    std::string word = PayloadWord(body);
    // The word only tells that the body looks like an object; the JSON is read from the body
    // itself. {"state": "off"} gives "OFF"; broken JSON, or a state that is no string, gives an
    // empty word, which Api answers with 400.
    if (!word.empty() && word.front() == '{') {
        const std::optional<TJsonValue> json = ParseJson(body);
        const TJsonValue* state = json ? json->Member("state", TJsonValue::TKind::String) : nullptr;
        return state ? AsciiUpper(state->String) : std::string();
    }
    return word;
}

// The pointer leads into the query map and lasts no longer than the request; null means absent,
// which differs from a key with an empty value.
const std::string* Find(const std::map<std::string, std::string>& query, const char* key)
{
    const auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
}

} // namespace

TWebFace::TWebFace(TWebFaceOptions options, TBoardFace& boards, std::ostream& log)
    : FOptions(std::move(options))
    , FBoards(boards)
    , FEvents(boards, FOptions.MaxEventClients)
{
    // The parameter options has been moved from by now, so everything here reads FOptions. Without
    // Users, FLogins stays empty and Authorised lets every request pass.
    if (FOptions.Users)
        FLogins.emplace(*FOptions.Users);
    FEvents.Sync();
    // Comes last because the server listens at once and has this object as its handler: logins and
    // hub are ready before a request can be served. An exception from it leaves this constructor
    // too.
    FServer = std::make_unique<THttpServer>(FOptions.Server, *this, log);
}

// reset clears the pointer before it deletes the server, so StreamClosed, called meanwhile, must
// not use FServer; it needs only FEvents, which is still whole here.
TWebFace::~TWebFace()
{
    // The streams tell the hub they close while the server stops.
    FServer.reset();
}

std::optional<std::chrono::steady_clock::time_point> TWebFace::NextDeadline() const
{
    std::optional<std::chrono::steady_clock::time_point> next = FServer->NextDeadline();
    // The earlier of the two wins: with the server due in 10 s and the hub in 4 s, the loop must
    // wake in 4 s. The result is empty only when neither has a deadline.
    if (const auto keepAlive = FEvents.NextDeadline(); keepAlive && (!next || *keepAlive < *next))
        next = keepAlive;
    return next;
}

void TWebFace::Run()
{
    // The hub goes first, so that what it queues on the streams can go out in the server's run
    // that follows.
    FEvents.RunDue(std::chrono::steady_clock::now());
    FServer->Run();
}

void TWebFace::Sync()
{
    FEvents.Sync();
    // Sending may have resumed suspended streams; without a run now their events would wait until
    // the loop next ran the server.
    if (FServer->Resumed())
        FServer->Run();
}

TLogins::TResult TWebFace::Authorised(const THttpRequest& request, bool tasmota)
{
    if (!FLogins)
        return TLogins::TResult::Passed;
    const auto now = std::chrono::steady_clock::now();
    // A Basic header settles the matter: when it is wrong, the user and password parameters of /cm
    // are not tried. A request with no credentials fails below without a call to Check.
    if (request.BasicAuth)
        return FLogins->Check(request.BasicAuth->first, request.BasicAuth->second, now);
    if (tasmota) {
        const std::string* user = Find(request.Query, "user");
        const std::string* password = Find(request.Query, "password");
        if (user && password)
            return FLogins->Check(*user, *password, now);
    }
    return TLogins::TResult::Failed;
}

THttpResponse TWebFace::Handle(const THttpRequest& request)
{
    // Checked before all else, so a request under an unlisted name does not even reach the
    // password check.
    if (!HostAllowed(request.Host, FOptions.Names))
        return Error(403, "refused: the Host header names no name of this daemon");
    if (request.BodyTooLarge)
        return Error(413, "the body is longer than " + std::to_string(kMaxBody) + " bytes");
    const std::vector<std::string> parts = Split(request.Path);
    // Worked out before the login because it decides both which credentials count and what the 401
    // looks like. "/tasmota/ID/cm" splits into exactly three parts, with the id in parts[1].
    const bool tasmota = parts.size() == 3 && parts[0] == "tasmota" && parts[2] == "cm";
    const TLogins::TResult login = Authorised(request, tasmota);
    // Kept apart from Failed: the password was not judged, so the client is told to wait instead
    // of being asked for another one.
    if (login == TLogins::TResult::TooMany) {
        THttpResponse response = Error(429, "too many logins to check: try again in a second");
        response.Headers.emplace_back("Retry-After", "1");
        return response;
    }
    if (login == TLogins::TResult::Failed) {
        // Tasmota's clients get a JSON warning and no Basic challenge, as AskPassword stays false.
        if (tasmota)
            return Json(401, "{\"WARNING\":\"Need user=<username>&password=<password>\"}");
        THttpResponse response = Error(401, "a user and password are needed");
        response.AskPassword = true;
        return response;
    }
    if (tasmota)
        return Tasmota(request, parts[1]);
    if (!parts.empty() && parts[0] == "api")
        return Api(request, parts);
    return Page(request);
}

THttpResponse TWebFace::Page(const THttpRequest& request)
{
    const TPageFile* file = FindPageFile(request.Path);
    if (!file)
        return Error(404, "no such page");
    if (request.Method != "GET" && request.Method != "HEAD")
        return NotAllowed("GET");
    THttpResponse response;
    response.Headers.emplace_back("ETag", file->ETag);
    // "no-cache" lets the browser keep its copy but makes it ask each time, which is what brings
    // the ETag back in If-None-Match.
    response.Headers.emplace_back("Cache-Control", "no-cache");
    response.ContentType = file->ContentType;
    // The whole header is compared, quotes included; a list of tags or a W/ prefix does not match
    // and the file is sent in full.
    if (request.IfNoneMatch == file->ETag) {
        response.Status = 304;
        response.ContentType.clear();
        return response;
    }
    response.Static = file->Data;
    response.StaticSize = file->Size;
    return response;
}

// Returns a copy, which does not follow later changes: after a command, call it again to see the
// new state.
std::optional<TWebBoard> TWebFace::Board(const std::string& id) const
{
    for (const TWebBoard& known : FBoards.Boards()) {
        if (known.Id == id)
            return known;
    }
    return std::nullopt;
}

THttpResponse TWebFace::Api(const THttpRequest& request, const std::vector<std::string>& parts)
{
    const bool get = request.Method == "GET" || request.Method == "HEAD";
    const bool post = request.Method == "POST";
    // /api/events
    if (parts.size() == 2 && parts[1] == "events") {
        // HEAD is refused here, unlike on the board resources, since the answer to this path is an
        // open stream.
        if (request.Method != "GET")
            return NotAllowed("GET");
        if (FEvents.Full()) {
            // Those whose clients left make room for the next attempt.
            FServer->SweepStreams();
            return Error(503, "too many event streams are open");
        }
        THttpResponse response;
        response.EventStream = true;
        return response;
    }
    // /api/boards, /api/boards/ID
    if (parts.size() >= 2 && parts[1] == "boards") {
        if (parts.size() == 2) {
            if (!get)
                return NotAllowed("GET");
            std::string json = "[";
            // The opening bracket alone has size 1, so the first board gets no comma before it.
            for (const TWebBoard& known : FBoards.Boards())
                json += (json.size() > 1 ? ", " : "") + BoardJson(known);
            return Json(200, json + "]");
        }
        const std::string& id = parts[2];
        if (parts.size() == 3) {
            if (!get)
                return NotAllowed("GET");
            const std::optional<TWebBoard> known = Board(id);
            return known ? Json(200, BoardJson(*known)) : NoBoard(id);
        }
        // POST /api/boards/ID/all, /relays/N, /relays/N/pulse?ms=M
        const bool all = parts.size() == 4 && parts[3] == "all";
        // "/api/boards/ID/relays/2/pulse" has six parts, the relay number in parts[4]. From here
        // on the path, method, origin, board, relay and action are checked in turn, and Command is
        // called only once all have passed.
        const bool relayPath = (parts.size() == 5 || parts.size() == 6) && parts[3] == "relays"
                               && (parts.size() == 5 || parts[5] == "pulse");
        if (!all && !relayPath)
            return Error(404, "no such resource");
        if (!post)
            return NotAllowed("POST");
        if (const std::string refusal =
                CrossSiteRefusal(request.Origin, request.SecFetchSite, request.Host, request.Tls);
            !refusal.empty())
            return Error(403, refusal);
        if (!Board(id))
            return NoBoard(id);
        // 0 stays for "all", so a relay path must never carry it on: text that is no relay number
        // becomes 0 as well and is refused below.
        int relay = 0;
        if (relayPath) {
            relay = RelayNumber(parts[4], kMaxRelayNumber).value_or(0);
            if (relay < 1)
                return Error(400, "no relay '" + parts[4] + "': relays are numbered from 1");
        }
        TWebAction action = TWebAction::On;
        long ms = 0;
        // Only a pulse path has six parts here. It takes its length from the query and ignores the
        // body.
        if (parts.size() == 6) {
            const std::string* text = Find(request.Query, "ms");
            const std::optional<long> pulse = text ? PulseMs(*text) : std::nullopt;
            if (!pulse)
                return Error(400, "a pulse needs ?ms=M, a number of milliseconds from 1 to "
                                      + std::to_string(kMaxPulseMs));
            action = TWebAction::Pulse;
            ms = *pulse;
        } else {
            const std::string word = BodyWord(request.Body);
            if (word == kPayloadOn)
                action = TWebAction::On;
            else if (word == kPayloadOff)
                action = TWebAction::Off;
            else if (word == kPayloadToggle && !all)
                action = TWebAction::Toggle;
            else
                return Error(400, all ? "the body is on or off (or {\"state\": \"on\"})"
                                      : "the body is on, off or toggle (or {\"state\": \"on\"})");
        }
        const TWebOutcome outcome = FBoards.Command(id, relay, action, ms);
        if (outcome.Status != 200)
            return Error(outcome.Status, outcome.Error);
        return Json(200, BoardJson(*Board(id)));
    }
    return Error(404, "no such resource");
}

THttpResponse TWebFace::Tasmota(const THttpRequest& request, const std::string& id)
{
    if (request.Method != "GET" && request.Method != "HEAD" && request.Method != "POST")
        return NotAllowed("GET");
    const std::string* cmnd = Find(request.Query, "cmnd");
    const std::optional<TTasmotaPower> power = cmnd ? ParseTasmotaPower(*cmnd) : std::nullopt;
    if (!power)
        return Json(200, "{\"Command\":\"Unknown\"}");
    std::optional<TWebBoard> board = Board(id);
    if (!board)
        return NoBoard(id);
    // The relay number later indexes States, so one above the board's count must stop here.
    if (power->Relay > board->Relays)
        return Json(200, "{\"Command\":\"Unknown\"}");
    // A command can arrive by GET here, so the cross-site check hangs on what is asked, not on the
    // method; plain reads skip it.
    if (power->Value != TTasmotaPower::TValue::Read) {
        if (const std::string refusal =
                CrossSiteRefusal(request.Origin, request.SecFetchSite, request.Host, request.Tls);
            !refusal.empty())
            return Error(403, refusal);
        const TWebAction action = power->Value == TTasmotaPower::TValue::On    ? TWebAction::On
                                  : power->Value == TTasmotaPower::TValue::Off ? TWebAction::Off
                                                                               : TWebAction::Toggle;
        const TWebOutcome outcome = FBoards.Command(id, power->Relay, action, 0);
        if (outcome.Status != 200)
            return Error(outcome.Status, outcome.Error);
        // The state after the command; as before it when the board left.
        board = Board(id).value_or(*board);
    }
    // Relays count from 1 and States from 0: relay 2 is States[1].
    const std::optional<bool>& state = board->States[static_cast<std::size_t>(power->Relay - 1)];
    if (!state)
        return Error(409, "relay " + std::to_string(power->Relay) + "'s state is not known yet");
    return Json(200, "{" + JsonString(power->Key) + ":" + JsonString(StateWord(*state)) + "}");
}

void TWebFace::StreamOpened(THttpStream& stream, const THttpRequest&)
{
    FEvents.Open(stream);
}

void TWebFace::StreamClosed(THttpStream& stream)
{
    FEvents.Close(stream);
}
