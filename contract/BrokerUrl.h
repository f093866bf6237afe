#pragma once

#include <optional>
#include <string>
#include <string_view>

// What relaydesk-mqtt and relayctl --broker take alike to reach a broker: its
// URL, the password file, the topic root and the topic levels of bridge and
// board ids. Plain C++, no Qt and no MQTT library, so that relayctl links it
// without the daemon's configuration reader.

// "mqtt://host[:port]" (1883 by default) or "mqtts://host[:port]" (TLS,
// 8883 by default); an IPv6 address in brackets, "mqtt://[::1]:1883".
struct TBrokerUrl {
    std::string Text; // as given
    std::string Host;
    int Port = 1883;
    bool Tls = false;
};
// Empty with the reason in error when the text is no broker URL.
std::optional<TBrokerUrl> ParseBrokerUrl(const std::string& text, std::string& error);

// The bytes of the file at path (a configuration or a password file); empty
// with the reason in error when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::string& path, std::string& error);

// The password in the bytes of a password file: its first line, without the
// line end. Empty when that line is empty.
std::optional<std::string> PasswordFromFile(const std::string& bytes);

// A topic root: levels separated by '/', none empty, no wildcard ('+', '#'),
// no leading '$' (the broker's own topics) and no control character.
bool IsTopicRoot(const std::string& root);

// A byte a topic segment of ours may hold (a bridge or board id): A-Z, a-z,
// 0-9, '_' and '-', so a segment holds no level separator, no wildcard and
// nothing a broker or a shell could read as anything else.
bool IsTopicSegmentByte(char c);
// A non-empty segment of those bytes only.
bool IsTopicSegment(std::string_view text);
// A topic segment made of text from elsewhere (a serial number, a port, a
// host name): every byte that IsTopicSegmentByte refuses becomes '_'. The
// empty text stays empty.
std::string TopicSegment(std::string_view text);
