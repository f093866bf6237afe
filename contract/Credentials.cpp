#include "Credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Returns the first fault met, so a password without a user hides a later TLS mistake. No file is
// opened here.
std::optional<TCredentialFault> CheckCredentials(const TBrokerCredentials& credentials,
                                                 const std::vector<TBrokerUrl>& brokers)
{
    using TKind = TCredentialFault::TKind;
    using TField = TCredentialFault::TField;
    // TField::CaFile only fills the slot: CredentialFaultText does not read Field for this kind,
    // nor for CertKeyApart.
    if (!credentials.PasswordFile.empty() && credentials.Username.empty())
        return TCredentialFault{TKind::PasswordWithoutUser, TField::CaFile, {}};
    // The two tests differ exactly when one of the pair is given and the other is not.
    if (credentials.CertFile.empty() != credentials.KeyFile.empty())
        return TCredentialFault{TKind::CertKeyApart, TField::CertFile, {}};
    // The order here decides which file is named when several are given without a TLS broker: the
    // CA file comes first.
    const std::pair<TField, const std::string*> files[] = {{TField::CaFile, &credentials.CaFile},
                                                           {TField::CertFile, &credentials.CertFile},
                                                           {TField::KeyFile, &credentials.KeyFile}};
    // Brokers may differ in TLS (a plain one on loopback, a TLS one far
    // away): the files are used with the mqtts:// ones.
    const auto tls =
        std::find_if(brokers.begin(), brokers.end(), [](const TBrokerUrl& url) { return url.Tls; });
    // With an empty broker list tls is end() too, so a TLS file is a fault there as well, with an
    // empty Broker.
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
    // An empty string here means "no password" and is a success; only nullopt is a failure.
    // SetUpMosquittoClient passes the empty string on as a null pointer.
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

std::optional<TFileFacts> ProbeFile(const std::string& path, std::string& error)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such paths then reach JudgeFile, which refuses
    // them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // Asking the descriptor, not the path, ties the facts to the very file that was opened.
    const int rc = ::fstat(fd, &status);
    // Saved before close, which may overwrite errno.
    const int fstatError = errno;
    ::close(fd);
    if (rc != 0) {
        error = std::strerror(fstatError);
        return std::nullopt;
    }
    return TFileFacts{status.st_mode, status.st_uid, status.st_gid};
}

std::optional<TFileFinding> JudgeFile(TFileUse use, const std::string& path, const TFileFacts& facts,
                                      unsigned self)
{
    // Comes before the use is looked at, so a directory, which opens for reading without error, is
    // refused even as a CA file.
    if (!S_ISREG(facts.Mode))
        return TFileFinding{true, path + " is not a file"};
    if (use == TFileUse::Public)
        return std::nullopt;
    // Also serves as Refused below: the same finding stops the program for a secret and is a
    // warning for settings.
    const bool secret = use == TFileUse::Secret;
    // Its owner may change its mode, and so the file: only root and the
    // user who runs the program are trusted with that.
    if (facts.Owner != 0 && facts.Owner != self)
        return TFileFinding{secret, path + " is owned by user " + std::to_string(facts.Owner)
                                        + ", who may change it: chown it to root or to user "
                                        + std::to_string(self)};
    // Mode 0660 has the group write bit and is caught, 0640 passes. Tested before readability, so
    // a secret of mode 0666 is refused rather than just warned of.
    if ((facts.Mode & (S_IWGRP | S_IWOTH)) != 0)
        return TFileFinding{secret, path + " can be changed by other users: chmod go-w"};
    if (secret && (facts.Mode & S_IROTH) != 0)
        return TFileFinding{false, path + " is readable by other users: chmod o-r"};
    return std::nullopt;
}

TFileReport CheckCredentialFiles(const TBrokerCredentials& credentials, const TCredentialNames& names,
                                 const std::string& settingsFile, const TProbeFile& probe, unsigned self)
{
    const struct {
        const std::string& Path;
        const std::string& Name;
        TFileUse Use;
    } files[] = {{credentials.PasswordFile, names.PasswordFile, TFileUse::Secret},
                 {credentials.CaFile, names.CaFile, TFileUse::Public},
                 {credentials.CertFile, names.CertFile, TFileUse::Public},
                 {credentials.KeyFile, names.KeyFile, TFileUse::Secret}};
    TFileReport report;
    // Warnings pile up over the files while only the first refusal is kept. A refusal gets the
    // setting's name in front; a warning does not, as its text begins with the path.
    const auto look = [&](const std::string& path, const std::string& name, TFileUse use) {
        std::string why;
        const std::optional<TFileFacts> facts = probe ? probe(path, why) : ProbeFile(path, why);
        if (!facts) {
            // A file that cannot be opened is a refusal for any use, settings included.
            if (report.Refusal.empty())
                report.Refusal = name + ": cannot read " + path + ": " + why;
            return;
        }
        const std::optional<TFileFinding> finding = JudgeFile(use, path, *facts, self);
        if (finding && finding->Refused && report.Refusal.empty())
            report.Refusal = name + ": " + finding->Text;
        else if (finding && !finding->Refused)
            report.Warnings.push_back(finding->Text);
    };
    // The null device is the documented way to run on the command line's
    // settings alone: it holds nothing, so it is no file to judge.
    if (!settingsFile.empty() && settingsFile != "/dev/null")
        look(settingsFile, settingsFile, TFileUse::Settings);
    for (const auto& file : files) {
        if (!file.Path.empty())
            look(file.Path, file.Name, file.Use);
    }
    return report;
}
