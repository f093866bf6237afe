#pragma once

#include "BoardFollower.h"
#include "BrokerUrl.h"
#include "Credentials.h"
#include "Topics.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What relaydesk-mqtt is told: its configuration file (an INI file read by
// ConfigFile, with the rules of the panel's settings document) and the
// command-line flags over it.

// A bad command line or configuration; what() is the one-line message,
// naming the flag or key, never a secret.
class EConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A [board NAME] section: the board found by exactly one of port, serial or
// path (TBoardName, board/BoardFollower.h, where the ids are chosen).

// The web face: off while Listen is empty. Beyond loopback it needs a
// password file (users and their crypt(3) hashes); TLS with both files.
struct THttpConfig {
    // As given, "127.0.0.1:8080"; empty: no web face.
    std::string Listen;
    // Taken apart: an IP address (IPv6 without its brackets) and a port (0:
    // any free one, logged).
    std::string Address;
    int Port = 0;
    bool Loopback = true;
    std::string PasswordFile;
    // A password even on loopback.
    bool RequirePassword = false;
    std::string CertFile;
    std::string KeyFile;
    // Further names the daemon answers to in Host (besides IP addresses,
    // localhost and the host's name).
    std::vector<std::string> Names;
    // Where each setting came from, for the messages about the files.
    std::string PasswordFileOrigin = "password_file";
    std::string KeyFileOrigin = "key_file";
    std::string CertFileOrigin = "cert_file";
};

struct TBridgeConfig {
    bool Help = false;
    bool Version = false;
    // The file read; empty when none was.
    std::string ConfigFile;

    std::vector<TBrokerUrl> Brokers;
    std::string BridgeId;
    std::string TopicRoot = kDefaultTopicRoot;
    TTopicStyle Style = TTopicStyle::Relaydesk; // contract/Topics.h
    bool Discovery = true;
    std::string DiscoveryPrefix = kDefaultDiscoveryPrefix;
    int KeepAlive = 30;
    std::string ClientId;
    // Checked with every broker (CheckCredentials): TLS files only with
    // mqtts:// brokers.
    TBrokerCredentials Credentials;
    bool Restore = false;
    // The IDs of the boards served: every pair in BoardIds, or the one pair
    // VendorId:ProductId when BoardIds is empty (ServedIds).
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> BoardIds;
    std::vector<TBoardName> BoardNames;
    // False: no broker (--no-mqtt, or the web face on with no broker given).
    bool Mqtt = true;
    THttpConfig Http;
};

// The vendor:product pairs whose boards the bridge serves.
std::vector<std::pair<std::uint16_t, std::uint16_t>> ServedIds(const TBridgeConfig& config);
// "5131:2007 16c0:05df"
std::string ServedIdsText(const TBridgeConfig& config);

// Where the bridge finds what it needs while it reads its configuration.
struct TConfigSources {
    // The file read when no --config is given, used only when it exists.
    std::string DefaultConfigFile = "/etc/relaydesk/mqtt.conf";
    // The machine's host name: the bridge id unless one is given.
    std::string HostName;
    // The bytes of a file; empty with the reason in error when it cannot be
    // read. Unset: the file system.
    std::function<std::optional<std::string>(const std::string& path, std::string& error)> ReadFile;
    // Whether a file exists. Unset: the file system.
    std::function<bool(const std::string& path)> Exists;
};

// The configuration from the command line (without the program name) over
// the file it names or the default file. Throws EConfigError.
TBridgeConfig ReadBridgeConfig(const std::vector<std::string>& args, const TConfigSources& sources);

// The password: the first line of the password file, without its line end.
// Throws EConfigError naming the file (never its content).
std::string ReadPassword(const TBridgeConfig& config, const TConfigSources& sources);

// The files the bridge reads at start, by who else may read or change them
// (CheckCredentialFiles): each warning logged once to log; throws
// EConfigError for a TLS file that cannot be read or a secret others may
// change.
void CheckBridgeFiles(const TBridgeConfig& config, std::ostream& log);

extern const char* const kBridgeUsage;
extern const char* const kBridgeHelp;
