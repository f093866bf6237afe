/*
 * Checks and takes apart the texts needed to reach a broker. A refused input gives an empty
 * optional or false, and ParseBrokerUrl's error is a phrase without a subject ("has no host
 * name"), so the caller puts the name of the setting before it. The functions share no state:
 * PasswordFromFile works on bytes such as ReadFileBytes returns, and IsTopicSegment and
 * TopicSegment both rest on IsTopicSegmentByte, so what one makes from a non-empty text the other
 * accepts.
 */
#include "BrokerUrl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

std::optional<TBrokerUrl> ParseBrokerUrl(const std::string& text, std::string& error)
{
    TBrokerUrl url;
    url.Text = text;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        url.Tls = true;
        url.Port = 8883;
    } else {
        error = "is no broker URL: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return std::nullopt;
    }
    // One trailing slash is dropped; a second one, or a path, stays in rest and is refused further
    // down.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "has an IPv6 address without its closing ']'";
            return std::nullopt;
        }
        url.Host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "has something after the address that is no port";
            return std::nullopt;
        }
        port = after.empty() ? "" : after.substr(1);
        if (after == ":")
            port = ":";
    } else {
        // A colon with nothing after it is kept as ":" so that the digit check refuses it;
        // otherwise it would pass for a missing port and take the default. An IPv6 address without
        // brackets fails too: "::1" is cut at its first colon and leaves no host.
        const std::size_t colon = rest.find(':');
        url.Host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1).empty() ? ":" : rest.substr(colon + 1);
    }
    if (url.Host.empty() || url.Host.find_first_of("/@?# \t") != std::string::npos) {
        error = "has no host name (a user name, path or query is not taken)";
        return std::nullopt;
    }
    if (!port.empty()) {
        // The length is tested first, so std::stoi sees at most 99999 and cannot throw. Leading
        // zeros pass: "00080" is port 80.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos
            || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "has a port that is not a number from 1 to 65535";
            return std::nullopt;
        }
        url.Port = std::stoi(port);
    }
    return url;
}

std::optional<std::string> PasswordFromFile(const std::string& bytes)
{
    // Without a line feed the whole text is the line. "abc\r\n" gives "abc"; blanks stay part of
    // the password.
    std::string password = bytes.substr(0, bytes.find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return std::nullopt;
    return password;
}

bool IsTopicRoot(const std::string& root)
{
    bool ok = !root.empty() && root.front() != '$' && root.front() != '/' && root.back() != '/'
              && root.find("//") == std::string::npos && root.find_first_of("+#") == std::string::npos;
    // The cast keeps bytes of UTF-8 text from 0x80 up, which a signed char would make negative and
    // so refuse.
    for (char c : root)
        ok = ok && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    return ok;
}

bool IsTopicSegmentByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsTopicSegment(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTopicSegmentByte);
}

std::string TopicSegment(std::string_view text)
{
    // The length stays the same, but different texts can meet: "a.b" and "a:b" both give "a_b".
    std::string segment(text);
    for (char& c : segment) {
        if (!IsTopicSegmentByte(c))
            c = '_';
    }
    return segment;
}

std::optional<std::string> ReadFileBytes(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return bytes.str();
}
