#include "Credentials.h"

#include <algorithm>

std::optional<TCredentialFault> CheckCredentials(const TBrokerCredentials& credentials,
                                                 const std::vector<TBrokerUrl>& brokers)
{
    using TKind = TCredentialFault::TKind;
    using TField = TCredentialFault::TField;
    if (!credentials.PasswordFile.empty() && credentials.Username.empty())
        return TCredentialFault{TKind::PasswordWithoutUser, TField::CaFile, {}};
    if (credentials.CertFile.empty() != credentials.KeyFile.empty())
        return TCredentialFault{TKind::CertKeyApart, TField::CertFile, {}};
    const std::pair<TField, const std::string*> files[] = {{TField::CaFile, &credentials.CaFile},
                                                           {TField::CertFile, &credentials.CertFile},
                                                           {TField::KeyFile, &credentials.KeyFile}};
    // Brokers may differ in TLS (a plain one on loopback, a TLS one far
    // away): the files are used with the mqtts:// ones.
    const auto tls =
        std::find_if(brokers.begin(), brokers.end(), [](const TBrokerUrl& url) { return url.Tls; });
    for (const auto& [field, file] : files) {
        if (!file->empty() && tls == brokers.end())
            return TCredentialFault{TKind::TlsFileWithoutTls, field,
                                    brokers.empty() ? "" : brokers.front().Text};
    }
    return std::nullopt;
}

std::string CredentialFaultText(const TCredentialFault& fault, const TCredentialNames& names)
{
    switch (fault.Kind) {
    case TCredentialFault::TKind::PasswordWithoutUser:
        return names.PasswordFile + ": a password needs a user name (" + names.Username + ")";
    case TCredentialFault::TKind::CertKeyApart:
        return names.CertFile + " and " + names.KeyFile + " go together: give both or neither";
    case TCredentialFault::TKind::TlsFileWithoutTls:
        break;
    }
    const std::string& field = fault.Field == TCredentialFault::TField::CaFile     ? names.CaFile
                               : fault.Field == TCredentialFault::TField::CertFile ? names.CertFile
                                                                                   : names.KeyFile;
    return field + " is for a TLS broker: give " + names.Broker + " mqtts://...";
}

std::optional<std::string> PasswordOf(const TBrokerCredentials& credentials, const TReadFile& readFile,
                                      std::string& error)
{
    const std::string& path = credentials.PasswordFile;
    if (path.empty())
        return std::string();
    std::string why;
    const std::optional<std::string> bytes = readFile ? readFile(path, why) : ReadFileBytes(path, why);
    if (!bytes) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    std::optional<std::string> password = PasswordFromFile(*bytes);
    if (!password)
        error = path + " holds no password on its first line";
    return password;
}
