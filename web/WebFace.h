#pragma once

#include "Access.h"
#include "BoardFace.h"
#include "Events.h"
#include "HttpServer.h"
#include "WebModule.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The daemon's web face: the page, the JSON API, the event stream and
// Tasmota's /cm, on one HTTP server (docs/HTTP.md). It does no I/O but its
// server's: the daemon's loop watches Fd, runs it when ready or at
// NextDeadline, and calls Sync after every pass so that the event stream
// tells what changed.
struct TWebFaceOptions {
    THttpServerOptions Server;
    // Set: every request needs one of these users (HTTP Basic; /cm also
    // takes Tasmota's user and password parameters).
    std::optional<THttpUsers> Users;
    // The names besides IP addresses and localhost that Host may give.
    std::vector<std::string> Names;
    unsigned MaxEventClients = 256;
};

class TWebFace final : public THttpHandler, public TWebFaceLink {
public:
    TWebFace(TWebFaceOptions options, TBoardFace& boards, std::ostream& log);
    ~TWebFace() override;

    int Port() const override { return FServer->Port(); }
    int Fd() const override { return FServer->Fd(); }
    std::optional<std::chrono::steady_clock::time_point> NextDeadline() const override;
    void Run() override;
    // Tells the event streams what changed, and sends it.
    void Sync() override;
    void CommandDone(const TWebCommandReport& report) override { FEvents.Command(report); }

    THttpResponse Handle(const THttpRequest& request) override;
    void StreamOpened(THttpStream& stream, const THttpRequest& request) override;
    void StreamClosed(THttpStream& stream) override;

private:
    THttpResponse Api(const THttpRequest& request, const std::vector<std::string>& parts);
    THttpResponse Tasmota(const THttpRequest& request, const std::string& board);
    THttpResponse Page(const THttpRequest& request);
    TLogins::TResult Authorised(const THttpRequest& request, bool tasmota);
    // The board of that id as it is now; empty when there is none.
    std::optional<TWebBoard> Board(const std::string& id) const;

    TWebFaceOptions FOptions;
    TBoardFace& FBoards;
    std::optional<TLogins> FLogins;
    TEventHub FEvents;
    std::unique_ptr<THttpServer> FServer;
};
