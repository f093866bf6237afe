#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

// The web face's HTTP server: libmicrohttpd, which parses HTTP and speaks
// TLS, without a thread of its own. Its sockets sit in one epoll set whose
// descriptor (Fd) the daemon's poll loop watches beside the brokers'; Run
// serves what is ready, and NextDeadline says when it must run at the
// latest (connection timeouts). Event streams are suspended connections,
// resumed when there is something to send.

// One request, whole: headers and a body of at most kMaxBody bytes.
struct THttpRequest {
    std::string Method;
    std::string Path; // decoded
    std::map<std::string, std::string> Query;
    std::string Body;
    bool BodyTooLarge = false;
    // Header values, empty when absent.
    std::string Host;
    std::string Origin;
    std::string SecFetchSite;
    std::string ContentType;
    std::string IfNoneMatch;
    // From an Authorization: Basic header.
    std::optional<std::pair<std::string, std::string>> BasicAuth;
    bool Tls = false;
};

struct THttpResponse {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    // Bytes that live as long as the program (the embedded page), in place
    // of Body.
    const unsigned char* Static = nullptr;
    std::size_t StaticSize = 0;
    std::vector<std::pair<std::string, std::string>> Headers;
    // 401 with a WWW-Authenticate: Basic challenge.
    bool AskPassword = false;
    // The answer opens an event stream (text/event-stream): the handler's
    // StreamOpened is called with it.
    bool EventStream = false;
};

// An open event stream: what is sent on it is queued and goes out as the
// client takes it.
class THttpStream {
public:
    virtual ~THttpStream() = default;
    // Queues text; false (and the stream is closed) when the client has
    // more than kMaxStreamBacklog bytes it has not taken.
    virtual bool Send(const std::string& text) = 0;
};

class THttpHandler {
public:
    virtual ~THttpHandler() = default;
    virtual THttpResponse Handle(const THttpRequest& request) = 0;
    virtual void StreamOpened(THttpStream& stream, const THttpRequest& request) = 0;
    virtual void StreamClosed(THttpStream& stream) = 0;
};

struct THttpServerOptions {
    std::string Address; // an IP address
    int Port = 0;        // 0: any free one
    // PEM; both empty: plain HTTP.
    std::string CertPem;
    std::string KeyPem;
    unsigned MaxConnections = 512;
    unsigned ConnectionTimeoutSeconds = 60;
};

inline constexpr std::size_t kMaxBody = 4096;
inline constexpr std::size_t kMaxStreamBacklog = 1 << 20;

class THttpServer final {
public:
    // Listens; throws std::runtime_error with the reason when it cannot.
    THttpServer(const THttpServerOptions& options, THttpHandler& handler, std::ostream& log);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // The port listened on (the one chosen for port 0).
    int Port() const { return FPort; }
    int Fd() const;
    std::optional<std::chrono::steady_clock::time_point> NextDeadline() const;
    void Run();
    // A stream was resumed outside Run: the library takes it up only in
    // a Run, which should come now.
    bool Resumed() const { return FResumed; }
    // Ends the waiting event streams whose clients have gone: a suspended
    // connection's socket is not watched, so a client that left is seen
    // only when the next event is written to it.
    void SweepStreams();

    // For libmicrohttpd's callbacks (HttpServer.cpp).
    struct TPending;
    struct TStream;
    bool Answer(MHD_Connection* connection, TPending& pending);
    void Log(const std::string& line);
    THttpHandler& Handler() { return FHandler; }

private:
    THttpServerOptions FOptions;
    THttpHandler& FHandler;
    std::ostream& FLog;
    MHD_Daemon* FDaemon = nullptr;
    int FPort = 0;
    bool FResumed = false;
    // The event streams open: the library refuses to stop while one is
    // suspended, so each is ended first.
    std::set<TStream*> FStreams;
};
