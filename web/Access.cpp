/*
 * Decides who may use the web face and which requests count as coming from it. A login runs
 * through TLogins::Check, which first looks among the digests of logins that passed before, then
 * at its budget of checks, and only then asks THttpUsers for the slow hash. The remaining
 * functions keep no state: they work on the strings of a request, taking apart its target and
 * judging its Host, Origin and Sec-Fetch-Site.
 */
#include "Access.h"

#include "AsciiCase.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

// Only the prefix is looked at, so a hash broken further on still loads; it shows when crypt_r
// fails on it, and that user then cannot log in.
bool KnownHash(const std::string& hash)
{
    for (const char* prefix : {"$6$", "$5$", "$y$", "$gy$", "$7$", "$2b$", "$2y$"}) {
        if (hash.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// In a time that depends on the lengths alone, not on where they differ:
// for passwords' hashes and the logins kept.
bool SameBytes(const std::string& a, const std::string& b)
{
    // Differences are gathered with OR and the loop has no early exit. Unequal lengths start at 1,
    // so "abc" against "abcd" is unequal though the three shared bytes match.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

} // namespace

// The first bad line ends the parse and no users are returned, so a mistake never leaves half a
// file in force.
std::optional<THttpUsers> THttpUsers::Parse(const std::string& path, const std::string& bytes,
                                            std::string& error)
{
    THttpUsers users;
    std::istringstream in(bytes);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Skipped lines count too, so that the number in an error is the line's number in the
        // file.
        ++number;
        // getline takes off only the '\n'; a '\r' left by CRLF would become part of the hash and
        // no password would match it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = path + ':' + std::to_string(number) + ": ";
        // The first colon divides the line, so a name cannot hold one; a colon in first place
        // would mean an empty name.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = where + "not a USER:HASH line";
            return std::nullopt;
        }
        // Only the start of the hash is named: the line is a secret.
        const std::string hash = line.substr(colon + 1);
        if (!KnownHash(hash)) {
            error = where
                    + "the password is no crypt(3) hash ($6$, $5$, $y$ or $2b$): make one with "
                      "`openssl passwd -6` or `mkpasswd`";
            return std::nullopt;
        }
        users.FUsers.push_back({line.substr(0, colon), hash});
    }
    if (users.FUsers.empty()) {
        error = path + ": names no user: give USER:HASH lines";
        return std::nullopt;
    }
    return users;
}

bool THttpUsers::Check(const std::string& user, const std::string& password) const
{
    // The first entry of a name decides: a second line for the same user is never tried.
    for (const TUser& known : FUsers) {
        if (known.Name != user)
            continue;
        // Zeroed by make_unique, as crypt_r wants its data before the first call, and on the heap
        // because the struct is large for a stack.
        auto data = std::make_unique<crypt_data>();
        // The stored hash serves as the setting too: crypt_r reads method and salt from its start,
        // so the right password gives back the same string.
        const char* hashed = ::crypt_r(password.c_str(), known.Hash.c_str(), data.get());
        // A failed crypt_r gives null or a string that starts with '*', neither of which may count
        // as a match.
        const bool same = hashed && hashed[0] != '*' && SameBytes(hashed, known.Hash);
        std::fill(reinterpret_cast<char*>(data.get()),
                  reinterpret_cast<char*>(data.get()) + sizeof(crypt_data), 0);
        return same;
    }
    return false;
}

TLogins::TResult TLogins::Check(const std::string& user, const std::string& password, TClock::time_point now)
{
    // The user's name ends at its length, so "ab" + "c" is not "a" + "bc".
    const std::string login = std::to_string(user.size()) + ':' + user + password;
    std::string digest(32, '\0');
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, login.data(), login.size(), digest.data()) != 0)
        digest.assign(32, '\0');
    // A login found here costs neither a crypt_r call nor a place in the second's budget, so users
    // already let in get through while others use it up.
    for (const std::string& kept : FKept) {
        if (SameBytes(kept, digest))
            return TResult::Passed;
    }
    // A window starts with a login, not with the clock's second: after one from 10.0 s, a try at
    // 10.4 s counts in it, and one at 11.2 s opens the next.
    if (now - FWindow >= std::chrono::seconds(1)) {
        FWindow = now;
        FChecks = 0;
    }
    if (FChecks >= kChecksPerSecond)
        return TResult::TooMany;
    // Counted before the outcome is known, so right and wrong passwords use the budget alike; the
    // 21st in a window gets TooMany.
    ++FChecks;
    if (!FUsers.Check(user, password))
        return TResult::Failed;
    // Only passed logins are kept. The 33rd pushes out the one that passed first, however recently
    // it was used; that one merely costs a new check.
    FKept.push_back(std::move(digest));
    if (FKept.size() > kKeptLogins)
        FKept.pop_front();
    return TResult::Passed;
}

bool HostAllowed(const std::string& host, const std::vector<std::string>& names)
{
    if (host.empty())
        return false;
    // The name ends at its port, ":DIGITS", or at nothing.
    const bool bracketed = host.front() == '[';
    // For "[::1]:8080" end is 4 and the port starts at 5; for "desk:8080" both are 4. Without a
    // port end is npos, and the port check below is passed over.
    const std::size_t end = bracketed ? host.find(']') : host.find(':');
    if (bracketed && end == std::string::npos)
        return false;
    const std::size_t portAt = bracketed ? end + 1 : end;
    if (portAt < host.size()) {
        const std::string port = host.substr(portAt);
        if (port.size() < 2 || port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
    }
    if (bracketed) {
        unsigned char bytes[16];
        return ::inet_pton(AF_INET6, host.substr(1, end - 1).c_str(), bytes) == 1;
    }
    // Names compare in lower case and without one final dot, so "Desk.LOCAL." is looked up as
    // "desk.local"; the entries of names must already have that form.
    std::string name = AsciiLower(host.substr(0, end));
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    unsigned char bytes[4];
    if (::inet_pton(AF_INET, name.c_str(), bytes) == 1)
        return true;
    if (name == "localhost")
        return true;
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool SplitAbsoluteTarget(const std::string& target, std::string& authority, std::string& path)
{
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    const std::string scheme = AsciiLower(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
        return false;
    const std::size_t start = schemeEnd + 3;
    const std::size_t end = target.find_first_of("/?#", start);
    std::string name = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information in a target is refused by HTTP/1.1; a target whose
    // authority says nothing is none.
    if (name.empty() || name.find('@') != std::string::npos)
        return false;
    // The results are written only after the last check, which keeps the caller's strings as they
    // were on false.
    authority = std::move(name);
    path = end == std::string::npos || target[end] != '/' ? "/" : target.substr(end);
    return true;
}

std::string CrossSiteRefusal(const std::string& origin, const std::string& secFetchSite,
                             const std::string& host, bool tls)
{
    const std::string site = AsciiLower(secFetchSite);
    if (!site.empty() && site != "same-origin" && site != "none")
        return "refused: a request from another site (Sec-Fetch-Site: " + site + ")";
    // Clients that send neither header, as command-line tools do, are let through here.
    if (origin.empty())
        return {};
    const std::string own = std::string(tls ? "https://" : "http://") + AsciiLower(host);
    if (AsciiLower(origin) != own)
        return "refused: a request from another origin than this daemon's";
    return {};
}
