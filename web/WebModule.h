#pragma once

// The boundary between relaydesk-mqtt and its web face, relaydesk-mqtt-web.so,
// which holds libmicrohttpd (and with it GnuTLS) and is loaded only when the
// web face is on, so that a daemon without it loads no HTTP or TLS library
// at start. Both sides use the system's one shared C++ runtime (the daemon
// links none statically), so C++ crosses it: the daemon hands the settings
// and its boards, and gets the face as an interface of virtual functions.
// No exception crosses it: Make says what failed in its answer.

#include "BoardFace.h"
#include "HttpServer.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Raised whenever anything below changes; the daemon refuses a module of
// another version.
#define RELAYDESK_WEB_ABI_VERSION 1
// The module's only exported symbol, a function of type TWebModuleEntry.
#define RELAYDESK_WEB_ENTRY "RelaydeskMqttWebApi"

struct TWebFaceSettings {
    THttpServerOptions Server;
    // A password file given: its name (for messages) and its bytes.
    bool HasUsers = false;
    std::string UsersPath;
    std::string UsersText;
    std::vector<std::string> Names;
    unsigned MaxEventClients = 256;
};

// The web face as the daemon's loop drives it (WebFace.h).
class TWebFaceLink {
public:
    virtual ~TWebFaceLink() = default;
    virtual int Port() const = 0;
    virtual int Fd() const = 0;
    virtual std::optional<std::chrono::steady_clock::time_point> NextDeadline() const = 0;
    virtual void Run() = 0;
    virtual void Sync() = 0;
    virtual void CommandDone(const TWebCommandReport& report) = 0;
};

// What Make did: the face, or why not. Bad settings (the password file)
// are the configuration's fault; anything else (the port is taken) a
// failure while starting.
struct TWebFaceMade {
    std::unique_ptr<TWebFaceLink> Face;
    bool BadSettings = false;
    std::string Error;
};

struct TWebModuleApi {
    int Version;
    TWebFaceMade (*Make)(const TWebFaceSettings& settings, TBoardFace& boards, std::ostream& log);
};

extern "C" {
typedef const TWebModuleApi* (*TWebModuleEntry)(int version);
}
