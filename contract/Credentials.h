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
