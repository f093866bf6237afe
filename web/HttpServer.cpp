/*
 * Runs the HTTP side on libmicrohttpd without a thread of its own: the library works when Run is
 * called, and the caller learns from Fd and NextDeadline when that is due. OnAccess gathers a
 * request in a TPending over several calls, and Answer hands it to the handler and queues the
 * response. An event stream stays open as a TStream, filled by Send and emptied by Read, its
 * connection suspended while the queue is empty. FStreams holds the live ones for SweepStreams and
 * the destructor; nothing here locks, so all of it belongs on one thread.
 */
#include "HttpServer.h"

#include "Access.h"
#include "PlainText.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <ostream>
#include <stdexcept>

// What every answer carries: the page and the API are the daemon's own, in
// no other site's frame, and nothing is sniffed or referred.
namespace {

constexpr const char* kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// A missing header and an empty one both come back as "".
std::string Header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Called once for each argument. The first of a repeated key wins, "?a" without a value gives "",
// and after 32 keys the rest are dropped, which bounds the map.
MHD_Result CollectQuery(void* target, MHD_ValueKind, const char* key, const char* value)
{
    auto& query = *static_cast<std::map<std::string, std::string>*>(target);
    if (key && query.size() < 32)
        query.emplace(key, value ? value : "");
    return MHD_YES;
}

void LogFromLibrary(void* self, const char* format, va_list args)
{
    // A longer message is cut to 511 characters; line ends are taken off because Log adds its own.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    static_cast<THttpServer*>(self)->Log(text);
}

} // namespace

// One request on its way in: made in the first OnAccess call, held through the library's state
// pointer, deleted in OnCompleted.
struct THttpServer::TPending {
    THttpRequest Request;
    bool Started = false;
};

// An event stream: text queued until the client takes it. While there is
// nothing to send its connection is suspended, so that it costs the loop
// nothing; Send resumes it.
struct THttpServer::TStream final : THttpStream {
    THttpServer* Server = nullptr;
    MHD_Connection* Connection = nullptr;
    std::string Queue;
    std::size_t Sent = 0; // of Queue, already handed over
    // Goes together with the library's own suspension: set in Read, cleared in Resume, so that a
    // connection is never resumed without having been suspended.
    bool Suspended = false;
    // Once set, Send takes nothing more and the next Read ends the connection.
    bool Closed = false;
    // Set once the response is queued; without it Free does not report a stream the handler never
    // heard of.
    bool Opened = false;

    // False means that the text was not taken and the stream is ending; the object itself lives on
    // until the library calls Free.
    bool Send(const std::string& text) override
    {
        if (Closed)
            return false;
        // Only what is still unsent counts: with 1000 bytes queued, 400 of them sent, a text of
        // 100 is measured as 700.
        if (Queue.size() - Sent + text.size() > kMaxStreamBacklog) {
            Closed = true;
            // A suspended connection is not read, so it must be woken for Read to see Closed and
            // end it.
            Resume();
            return false;
        }
        // Bytes already sent stay at the front until all are gone; dropping them then avoids
        // moving the rest at each read.
        if (Sent > 0 && Sent == Queue.size()) {
            Queue.clear();
            Sent = 0;
        }
        Queue += text;
        Resume();
        return true;
    }

    void Resume()
    {
        if (Suspended) {
            Suspended = false;
            MHD_resume_connection(Connection);
            // Notes that a connection was woken outside the library's sight of its sockets and has
            // work waiting; Run clears it.
            Server->FResumed = true;
        }
    }

    // The library asks here for the next bytes of the body; the position it passes is not needed,
    // as Sent keeps the place.
    static ssize_t Read(void* self, std::uint64_t, char* buffer, std::size_t max)
    {
        TStream& stream = *static_cast<TStream*>(self);
        if (stream.Closed)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const std::size_t left = stream.Queue.size() - stream.Sent;
        if (left == 0) {
            stream.Queue.clear();
            stream.Sent = 0;
            // Returning 0 alone would make the library ask again at once; suspended, the
            // connection rests until Resume.
            stream.Suspended = true;
            MHD_suspend_connection(stream.Connection);
            return 0;
        }
        const std::size_t count = std::min(left, max);
        std::memcpy(buffer, stream.Queue.data() + stream.Sent, count);
        stream.Sent += count;
        return static_cast<ssize_t>(count);
    }

    // Called by the library when the last hold on the response is gone, and the only place where a
    // stream with a response is deleted. It leaves FStreams first, so that no sweep meets a dead
    // pointer.
    static void Free(void* self)
    {
        TStream* stream = static_cast<TStream*>(self);
        stream->Server->FStreams.erase(stream);
        if (stream->Opened)
            stream->Server->Handler().StreamClosed(*stream);
        delete stream;
    }
};

namespace {

// The library calls this several times for one request: first with the headers alone, then with
// each piece of the body, last with a size of 0.
MHD_Result OnAccess(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char* uploadData, std::size_t* uploadSize, void** state)
{
    auto* server = static_cast<THttpServer*>(self);
    auto* pending = static_cast<THttpServer::TPending*>(*state);
    if (!pending) {
        pending = new THttpServer::TPending;
        *state = pending;
        THttpRequest& request = pending->Request;
        request.Method = method;
        request.Path = url;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectQuery, &request.Query);
        request.Host = Header(connection, MHD_HTTP_HEADER_HOST);
        // An absolute-form target names the host itself; the Host header
        // is then to be ignored.
        if (std::string authority, path; SplitAbsoluteTarget(request.Path, authority, path)) {
            request.Host = std::move(authority);
            request.Path = std::move(path);
        }
        request.Origin = Header(connection, "Origin");
        request.SecFetchSite = Header(connection, "Sec-Fetch-Site");
        request.ContentType = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        request.IfNoneMatch = Header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
        // At most nine digits reach stoul, so the value is at most 999999999 and cannot overflow.
        // A chunked body has no length here and is measured as it arrives.
        const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // The library has checked the header's form; a length is too large
        // by its digits alone.
        if (!length.empty()
            && (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos
                || std::stoul(length) > kMaxBody))
            request.BodyTooLarge = true;
        char* password = nullptr;
        // Both strings belong to the library's allocator, so they are copied and given back with
        // MHD_free; a login without a password gets an empty one.
        if (char* user = MHD_basic_auth_get_username_password(connection, &password)) {
            request.BasicAuth = std::make_pair(std::string(user), std::string(password ? password : ""));
            MHD_free(user);
        }
        if (password) {
            std::memset(password, 0, std::strlen(password));
            MHD_free(password);
        }
        // The library has protocol information only for a TLS connection, so null means plain
        // HTTP.
        const MHD_ConnectionInfo* tls = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
        request.Tls = tls != nullptr;
        // A body too large is not read: the answer goes at once, and the
        // library closes the connection after it.
        if (request.BodyTooLarge)
            return server->Answer(connection, *pending) ? MHD_YES : MHD_NO;
        // Returning without a response queued tells the library to go on and read the body.
        return MHD_YES;
    }
    // Setting the size to 0 reports the piece as used up. One that would pass kMaxBody is used up
    // too but not stored, and the handler finds BodyTooLarge set.
    if (*uploadSize > 0) {
        THttpRequest& request = pending->Request;
        if (request.Body.size() + *uploadSize > kMaxBody)
            request.BodyTooLarge = true;
        else
            request.Body.append(uploadData, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    return server->Answer(connection, *pending) ? MHD_YES : MHD_NO;
}

void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    // The state is still null when a request ended before OnAccess saw it; deleting null does
    // nothing.
    delete static_cast<THttpServer::TPending*>(*state);
    *state = nullptr;
}

} // namespace

bool THttpServer::Answer(MHD_Connection* connection, TPending& pending)
{
    // The handler runs once for a request, even if the library calls again after the answer, so a
    // command is not carried out twice.
    if (pending.Started)
        return true;
    pending.Started = true;
    THttpResponse answer = FHandler.Handle(pending.Request);
    MHD_Response* response = nullptr;
    TStream* stream = nullptr;
    if (answer.EventStream) {
        // From here the response is to own the stream: the library gets Free as its destructor and
        // calls Read for blocks of up to 4096 bytes.
        stream = new TStream;
        stream->Server = this;
        stream->Connection = connection;
        response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &TStream::Read, stream, &TStream::Free);
        answer.ContentType = "text/event-stream";
        answer.Headers.emplace_back("Cache-Control", "no-store");
        // Asks a reverse proxy that knows this header not to hold events back in a buffer.
        answer.Headers.emplace_back("X-Accel-Buffering", "no");
    } else if (answer.Static) {
        // The library neither copies nor frees these bytes, so Static must point at data that
        // outlives the response.
        response = MHD_create_response_from_buffer(
            answer.StaticSize, const_cast<unsigned char*>(answer.Static), MHD_RESPMEM_PERSISTENT);
    } else {
        // Copied, because answer and its Body are gone when this method returns, before the
        // response is sent.
        response =
            MHD_create_response_from_buffer(answer.Body.size(), answer.Body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) {
        // With no response nobody would call Free, so the stream is deleted by hand; it is not in
        // FStreams yet.
        delete stream;
        return false;
    }
    if (stream)
        FStreams.insert(stream);
    if (!answer.ContentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
    for (const auto& header : kSecurityHeaders)
        MHD_add_response_header(response, header[0], header[1]);
    for (const auto& [name, value] : answer.Headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (pending.Request.BodyTooLarge)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued;
    // This call sets status 401 and the password challenge itself, so answer.Status plays no part.
    if (answer.AskPassword)
        queued = MHD_queue_basic_auth_fail_response(connection, "relaydesk", response);
    else
        queued = MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
    // Gives up this method's hold; a queued response is kept by the connection. If queueing failed
    // this was the last hold, Free has run and stream dangles, hence the return before it is used.
    MHD_destroy_response(response);
    if (queued != MHD_YES)
        return false;
    if (stream) {
        // Set before the handler is told, so that StreamClosed follows for every stream it was
        // given.
        stream->Opened = true;
        FHandler.StreamOpened(*stream, pending.Request);
    }
    return true;
}

THttpServer::THttpServer(const THttpServerOptions& options, THttpHandler& handler, std::ostream& log)
    : FOptions(options)
    , FHandler(handler)
    , FLog(log)
{
    sockaddr_storage address{};
    const bool v6 = options.Address.find(':') != std::string::npos;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(options.Port));
        if (::inet_pton(AF_INET6, options.Address.c_str(), &in6.sin6_addr) != 1)
            throw std::runtime_error("http: no IPv6 address: " + PlainText(options.Address));
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<std::uint16_t>(options.Port));
        if (::inet_pton(AF_INET, options.Address.c_str(), &in4.sin_addr) != 1)
            throw std::runtime_error("http: no IPv4 address: " + PlainText(options.Address));
    }
    const bool tls = !options.CertPem.empty();
    // No flag asks for a thread, so the library works only inside MHD_run; suspending must be
    // allowed here for TStream to use it.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (v6)
        flags |= MHD_USE_IPv6;
    if (tls)
        flags |= MHD_USE_TLS;
    // The order matters: the certificate and key stand at 5 and 6, and the lines below reach them
    // by index.
    MHD_OptionItem items[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_CONNECTION_LIMIT, options.MaxConnections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, options.ConnectionTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t{32} * 1024, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, tls ? const_cast<char*>(FOptions.CertPem.c_str()) : nullptr},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, tls ? const_cast<char*>(FOptions.KeyPem.c_str()) : nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // Without TLS the list ends at 5, so the library never sees the TLS options; a new option must
    // go before them, with the indexes moved along.
    if (!tls)
        items[5] = items[6] = {MHD_OPTION_END, 0, nullptr};
    // The logger first, so that the library logs nothing elsewhere.
    FDaemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER,
                               &LogFromLibrary, this, MHD_OPTION_ARRAY, items, MHD_OPTION_END);
    if (!FDaemon)
        throw std::runtime_error("http: cannot listen on " + PlainText(options.Address) + ':'
                                 + std::to_string(options.Port) + ": " + std::strerror(errno));
    // Asks for the port really bound, which with a configured port of 0 is one the system picked.
    const MHD_DaemonInfo* port = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT);
    FPort = port ? port->port : options.Port;
}

THttpServer::~THttpServer()
{
    if (!FDaemon)
        return;
    // Every event stream ends (a suspended one is resumed, and its next read
    // ends it), which the library does in a run; then it may stop.
    MHD_quiesce_daemon(FDaemon);
    // The inner loop only marks and wakes; streams leave FStreams through Free inside MHD_run,
    // never while the set is walked. Four passes bound the wait. Free calls the handler, which
    // must therefore outlive the server.
    for (int pass = 0; !FStreams.empty() && pass < 4; ++pass) {
        for (TStream* stream : FStreams) {
            stream->Closed = true;
            stream->Resume();
        }
        MHD_run(FDaemon);
    }
    MHD_stop_daemon(FDaemon);
}

// The library does not watch a suspended connection's socket, so a client that left would go
// unnoticed until the next Send; this looks for such clients.
void THttpServer::SweepStreams()
{
    for (TStream* stream : FStreams) {
        if (!stream->Suspended)
            continue;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(stream->Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            continue;
        pollfd socket{info->connect_fd, POLLIN | POLLRDHUP, 0};
        // A timeout of 0 only asks and never blocks the loop; no news means that the client is
        // still there.
        if (::poll(&socket, 1, 0) <= 0)
            continue;
        char byte = 0;
        // Reading 0 bytes means that the other side has closed. The peek leaves real bytes for the
        // library, and an error such as "would block" gives -1, which does not count as gone.
        const bool gone = (socket.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0
                          || ::recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        if (gone) {
            stream->Closed = true;
            stream->Resume();
        }
    }
}

void THttpServer::Log(const std::string& line)
{
    FLog << "relaydesk-mqtt: http: " << PlainText(line) << '\n' << std::flush;
}

// The one descriptor to wait on, standing for the listening socket and the connections; -1 if the
// library names none.
int THttpServer::Fd() const
{
    const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_EPOLL_FD);
    return info ? info->epoll_fd : -1;
}

std::optional<std::chrono::steady_clock::time_point> THttpServer::NextDeadline() const
{
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // The library gives a wait in milliseconds, or none when no connection has a timeout running;
    // the caller gets a point in time.
    if (MHD_get_timeout(FDaemon, &timeout) != MHD_YES)
        return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
}

void THttpServer::Run()
{
    // Cleared before the run and not after, so that a stream woken during it stays noted for the
    // caller.
    FResumed = false;
    MHD_run(FDaemon);
}
