#pragma once

#include "BrokerUrl.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// How a client of ours logs in to its broker and which TLS files it uses:
// the same settings for relaydesk-mqtt and relayctl --broker, checked once.

struct TBrokerCredentials {
    std::string Username;     // empty: none
    std::string PasswordFile; // the password is its first line; empty: none
    std::string CaFile;       // TLS; empty: the system's certificates
    std::string CertFile;     // TLS: this client's certificate and key, both or neither
    std::string KeyFile;
};

// What CheckCredentials finds wrong.
struct TCredentialFault {
    enum class TKind {
        PasswordWithoutUser, // a password file without a user name
        CertKeyApart,        // a client certificate without its key, or a key without one
        TlsFileWithoutTls,   // a TLS file (Field), and no broker is an mqtts:// one (the first: Broker)
    };
    enum class TField { CaFile, CertFile, KeyFile };
    TKind Kind = TKind::PasswordWithoutUser;
    TField Field = TField::CaFile;
    std::string Broker; // the URL as given
};

// The one check of the credentials of a client that connects to these
// brokers (any of them, in turn): empty when they are fine. TLS files with
// no mqtts:// broker would be passed over without a word.
std::optional<TCredentialFault> CheckCredentials(const TBrokerCredentials& credentials,
                                                 const std::vector<TBrokerUrl>& brokers);

// What a front end calls each setting in its messages: its options or keys.
struct TCredentialNames {
    std::string Username;
    std::string PasswordFile;
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;
    // Where the broker is given, as the advice says it: "--broker".
    std::string Broker;
};

// The fault as one line in the front end's names, e.g. "--ca-file is for a
// TLS broker: give --broker mqtts://...".
std::string CredentialFaultText(const TCredentialFault& fault, const TCredentialNames& names);

// The bytes of a file; empty with the reason in error.
using TReadFile = std::function<std::optional<std::string>(const std::string& path, std::string& error)>;

// The password: the first line of the password file (read with readFile;
// unset: the file system), without its line end; "" without a password
// file. Empty, with the reason in error (naming the file, never its
// content), when the file cannot be read or its first line is empty.
std::optional<std::string> PasswordOf(const TBrokerCredentials& credentials, const TReadFile& readFile,
                                      std::string& error);

// What a client's file is to it, for the check of who else may read or
// change it.
enum class TFileUse {
    Secret,   // a password file or a client key: no one else may change it, and others should not read it
    Public,   // a CA file or a client certificate: readable, no more
    Settings, // a configuration file: others should not change it
};

// What fstat(2) says of an open file (links followed).
struct TFileFacts {
    unsigned Mode = 0; // st_mode
    unsigned Owner = 0;
    unsigned Group = 0;
};

// The facts of a file that could be opened for reading; empty with the
// reason in error (strerror's words) when it cannot be.
using TProbeFile = std::function<std::optional<TFileFacts>(const std::string& path, std::string& error)>;

// The file system's: open for reading, then fstat.
std::optional<TFileFacts> ProbeFile(const std::string& path, std::string& error);

// What the check of one file finds.
struct TFileFinding {
    bool Refused = false; // false: a warning
    // One line naming the file and the fix, e.g. "/etc/x/pw is readable by
    // other users: chmod o-r".
    std::string Text;
};

// Who may do what with a file of this use, by its mode and owner, to the
// program of user self. A secret readable by others is warned of (its group
// may read it: the daemon's shipped layout is 0640 root:relaydesk); one
// others may change (group- or other-writable, or owned by a user neither
// root nor self) is refused. Settings others may change are warned of. A
// file that is not a regular one is refused.
std::optional<TFileFinding> JudgeFile(TFileUse use, const std::string& path, const TFileFacts& facts,
                                      unsigned self);

// The check of every file the credentials name, and of the settings file
// (empty: none), before a client starts: each warning one line for the front
// end to prefix ("relaydesk-mqtt: warning: "), and the first refusal
// ("--key-file: /x/k can be changed by other users: chmod go-w", "--ca-file:
// cannot read /x/ca.pem: No such file or directory"), empty when there is
// none. probe unset: the file system.
struct TFileReport {
    std::vector<std::string> Warnings;
    std::string Refusal;
};
TFileReport CheckCredentialFiles(const TBrokerCredentials& credentials, const TCredentialNames& names,
                                 const std::string& settingsFile, const TProbeFile& probe, unsigned self);
