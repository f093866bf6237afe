#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// Who may use the web face, and from where.

// The users of a password file: one "USER:HASH" line each, HASH a crypt(3)
// hash (SHA-512 "$6$", SHA-256 "$5$", yescrypt "$y$", bcrypt "$2b$"), as
// `openssl passwd -6` and `mkpasswd` make them; empty lines and lines
// starting with '#' are skipped. Only the hashes are kept.
class THttpUsers {
public:
    // The users of the file's bytes; empty, with "FILE:LINE: what" in error,
    // when a line is none of those.
    static std::optional<THttpUsers> Parse(const std::string& path, const std::string& bytes,
                                           std::string& error);

    // The password is the user's (crypt_r, the result compared in constant
    // time).
    bool Check(const std::string& user, const std::string& password) const;
    std::size_t Count() const { return FUsers.size(); }

private:
    struct TUser {
        std::string Name;
        std::string Hash;
    };
    std::vector<TUser> FUsers;
};

// The logins of the web face. A crypt(3) hash takes milliseconds to check
// (on purpose) on the daemon's one thread: a login that passed is kept as
// the SHA-256 of its user and password (the last kKeptLogins), so that a
// page's many requests cost one check, and logins that are not kept are
// checked at most kChecksPerSecond a second (more are refused unchecked),
// so that guessing cannot stall the boards.
class TLogins {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::size_t kKeptLogins = 32;
    static constexpr int kChecksPerSecond = 20;

    explicit TLogins(THttpUsers users)
        : FUsers(std::move(users))
    {
    }
    enum class TResult { Passed, Failed, TooMany };
    TResult Check(const std::string& user, const std::string& password, TClock::time_point now);

private:
    THttpUsers FUsers;
    std::deque<std::string> FKept; // SHA-256 digests, 32 bytes each
    TClock::time_point FWindow{};
    int FChecks = 0;
};

// Whether a Host header names the daemon: an IP address (no rebinding goes
// through one), localhost, or one of names (the host's own and those
// configured), with any port. Empty Host (HTTP/1.0) is refused.
bool HostAllowed(const std::string& host, const std::vector<std::string>& names);

// A request target in absolute form ("http://host:8080/path?query"), which
// HTTP/1.1 servers take as proxies send it: its authority stands in place
// of the Host header, and what follows it is the path ("/" when nothing
// does). False, and nothing changed, for any other target.
bool SplitAbsoluteTarget(const std::string& target, std::string& authority, std::string& path);

// Why a request that changes something is refused as another site's, or
// empty: Sec-Fetch-Site other than same-origin or none, or an Origin that is
// not this daemon's own (scheme and Host of the request).
std::string CrossSiteRefusal(const std::string& origin, const std::string& secFetchSite,
                             const std::string& host, bool tls);
