#include "Credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// relayctl's names; the daemon's are its keys (tests/mqtt/BridgeConfigTest.cpp).
const TCredentialNames kOptions{"--username",  "--password-file", "--ca-file",
                                "--cert-file", "--key-file",      "--broker"};

// Turns the tables' texts into the form CheckCredentials takes. value() relies on each text being
// a URL that parses; a mistyped one ends the test there, and its error text is not shown.
std::vector<TBrokerUrl> Brokers(const std::vector<std::string>& texts)
{
    std::vector<TBrokerUrl> brokers;
    for (const std::string& text : texts) {
        std::string error;
        brokers.push_back(ParseBrokerUrl(text, error).value());
    }
    return brokers;
}

} // namespace

TEST(Credentials, OneCheckForBothClients)
{
    // Each rule has rows on both sides of it: a user without a password is fine, a password
    // without a user is not. Port 8883 in one row shows that TLS goes by the scheme, mqtts, and
    // not by the port.
    const struct {
        const char* What;
        TBrokerCredentials Credentials; // user, password file, CA, certificate, key
        std::vector<std::string> Brokers;
        const char* Fault; // empty: fine
    } cases[] = {
        {"none", {}, {"mqtt://h"}, ""},
        {"a user alone", {"u", "", "", "", ""}, {"mqtt://h"}, ""},
        {"a user and password", {"u", "/p", "", "", ""}, {"mqtt://h"}, ""},
        {"a password without a user",
         {"", "/p", "", "", ""},
         {"mqtt://h"},
         "--password-file: a password needs a user name (--username)"},
        {"a certificate without its key",
         {"", "", "", "/c", ""},
         {"mqtts://h"},
         "--cert-file and --key-file go together: give both or neither"},
        {"a key without its certificate",
         {"", "", "", "", "/k"},
         {"mqtts://h"},
         "--cert-file and --key-file go together: give both or neither"},
        {"a CA file without TLS",
         {"", "", "/ca", "", ""},
         {"mqtt://h"},
         "--ca-file is for a TLS broker: give --broker mqtts://..."},
        {"a client certificate without TLS",
         {"", "", "", "/c", "/k"},
         {"mqtt://h:8883"},
         "--cert-file is for a TLS broker: give --broker mqtts://..."},
        {"a CA file with TLS", {"", "", "/ca", "", ""}, {"mqtts://h"}, ""},
        {"everything with TLS", {"u", "/p", "/ca", "/c", "/k"}, {"mqtts://h"}, ""},
        {"a client certificate and the system's CAs", {"", "", "", "/c", "/k"}, {"mqtts://h"}, ""},
        // The brokers of a daemon may differ in TLS: the files are for the
        // TLS ones.
        {"TLS files and one TLS broker of two", {"", "", "/ca", "", ""}, {"mqtt://a", "mqtts://b"}, ""},
        {"TLS files and no TLS broker of two",
         {"", "", "/ca", "", ""},
         {"mqtt://a", "mqtt://b"},
         "--ca-file is for a TLS broker: give --broker mqtts://..."},
        // The first fault is told, in this order.
        {"a password without a user and a CA without TLS",
         {"", "/p", "/ca", "", ""},
         {"mqtt://h"},
         "--password-file: a password needs a user name (--username)"},
        {"a lone key without TLS",
         {"", "", "", "", "/k"},
         {"mqtt://h"},
         "--cert-file and --key-file go together: give both or neither"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::optional<TCredentialFault> fault = CheckCredentials(c.Credentials, Brokers(c.Brokers));
        // The fault itself is free of option names; they come in with kOptions. No fault is shown
        // as an empty text, so one comparison covers both outcomes.
        EXPECT_EQ(fault ? CredentialFaultText(*fault, kOptions) : "", c.Fault);
    }
}

TEST(Credentials, ThePasswordIsTheFirstLineOfItsFileAndNeverInAMessage)
{
    // The first line ends at "\n", and a "\r" before it goes too: "s3cret\r\n" gives "s3cret".
    // Blanks are part of the password and stay. "/cr" is left with nothing once its "\r" is gone,
    // so it counts as empty.
    const std::map<std::string, std::string> files = {
        {"/crlf", "s3cret\r\nsecond line\n"}, {"/lf", "s3cret\nsecond line"},     {"/bare", "s3cret"},
        {"/blanks", " s3 cret \n"},           {"/empty-line", "\nsecond line\n"}, {"/empty", ""},
        {"/cr", "\r\nsecond line"},
    };
    // Stands in for the file system. It gives just the bare cause for a path it does not know; the
    // "cannot read /missing: " before it is PasswordOf's.
    const TReadFile read = [&files](const std::string& path,
                                    std::string& error) -> std::optional<std::string> {
        const auto it = files.find(path);
        if (it == files.end()) {
            error = "No such file or directory";
            return std::nullopt;
        }
        return it->second;
    };
    const struct {
        const char* File;
        // An empty text and none differ: no password file gives "" and no error, while a file that
        // cannot be read or has an empty first line gives none, with an error.
        std::optional<std::string> Password;
        const char* Error;
    } cases[] = {
        {"", "", ""}, // no password file: no password
        {"/crlf", "s3cret", ""},
        {"/lf", "s3cret", ""},
        {"/bare", "s3cret", ""},
        {"/blanks", " s3 cret ", ""},
        {"/empty-line", std::nullopt, "/empty-line holds no password on its first line"},
        {"/empty", std::nullopt, "/empty holds no password on its first line"},
        {"/cr", std::nullopt, "/cr holds no password on its first line"},
        {"/missing", std::nullopt, "cannot read /missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        TBrokerCredentials credentials{"u", c.File, "", "", ""};
        std::string error;
        EXPECT_EQ(PasswordOf(credentials, read, error), c.Password);
        EXPECT_EQ(error, c.Error);
        // The files refused for an empty first line have "second line" below it, or nothing at
        // all. That text would show up here if a message quoted the file.
        EXPECT_EQ(error.find("second"), std::string::npos);
    }
}

TEST(Credentials, ThePasswordFileIsReadFromTheFileSystemWithoutAReader)
{
    const std::string path = testing::TempDir() + "contract-password";
    {
        // The file has to be closed before PasswordOf opens it, as the text may sit in the
        // stream's buffer until then.
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("pw\nnext\n", file);
        std::fclose(file);
    }
    std::string error;
    EXPECT_EQ(PasswordOf({"u", path, "", "", ""}, nullptr, error), "pw");
    // The same call again, now without the file: it has to fail, so a password read earlier must
    // not be given out once more.
    std::remove(path.c_str());
    EXPECT_EQ(PasswordOf({"u", path, "", "", ""}, nullptr, error), std::nullopt);
    EXPECT_EQ(error, "cannot read " + path + ": No such file or directory");
}

// Who else may read or change a file, by its mode and owner: a secret (a
// password file, a client key) others may read is warned of and one others
// may change refused; its group may read it (the daemon's 0640
// root:relaydesk). A configuration file others may change is warned of.
TEST(Credentials, WhoElseMayReadOrChangeAFile)
{
    constexpr unsigned kSelf = 1000;
    // Neither root nor kSelf, the two owners that are accepted. Such an owner can change the file
    // whatever its mode, so even 0600 is refused for a secret.
    constexpr unsigned kOther = 1001;
    const char* const kFine = "";
    const char* const kReadable = "warn: /f is readable by other users: chmod o-r";
    const char* const kChangeable = "refuse: /f can be changed by other users: chmod go-w";
    const char* const kSettingsChangeable = "warn: /f can be changed by other users: chmod go-w";
    // 0666 is both readable and changeable by others, and the change is what is told, since it
    // refuses. Write access for the group alone (0620) or for others alone (0602) is enough for
    // that. Settings may be read by anyone, so 0644 is fine there.
    const struct {
        unsigned Mode;
        unsigned Owner;
        const char* Secret;
        const char* Settings;
    } cases[] = {
        {0600, kSelf, kFine, kFine},
        {0400, kSelf, kFine, kFine},
        {0640, 0, kFine, kFine}, // the shipped layout, root's
        {0640, kSelf, kFine, kFine},
        {0644, kSelf, kReadable, kFine},
        {0604, 0, kReadable, kFine},
        {0664, kSelf, kChangeable, kSettingsChangeable},
        {0660, 0, kChangeable, kSettingsChangeable},
        {0666, kSelf, kChangeable, kSettingsChangeable},
        {0602, kSelf, kChangeable, kSettingsChangeable},
        {0620, 0, kChangeable, kSettingsChangeable},
        {0600, kOther,
         "refuse: /f is owned by user 1001, who may change it: chown it to root or to user 1000",
         "warn: /f is owned by user 1001, who may change it: chown it to root or to user 1000"},
    };
    // Puts the severity in front of the text, so that a warning turned into a refusal fails the
    // comparison even with the same words.
    const auto shown = [](const std::optional<TFileFinding>& finding) {
        return finding ? (finding->Refused ? "refuse: " : "warn: ") + finding->Text : std::string();
    };
    for (const auto& c : cases) {
        // The mode is printed in decimal: a failure at 0644 is traced as 420.
        SCOPED_TRACE(std::to_string(c.Mode) + " owner " + std::to_string(c.Owner));
        // The table holds permission bits alone. The file type has to be added, as JudgeFile
        // refuses what is not a regular file.
        const TFileFacts facts{S_IFREG | c.Mode, c.Owner, 100};
        EXPECT_EQ(shown(JudgeFile(TFileUse::Secret, "/f", facts, kSelf)), c.Secret);
        EXPECT_EQ(shown(JudgeFile(TFileUse::Settings, "/f", facts, kSelf)), c.Settings);
        // A CA file or a certificate is for anyone to read.
        EXPECT_EQ(shown(JudgeFile(TFileUse::Public, "/f", facts, kSelf)), "");
    }
    // Root's folder with 0755 has nothing wrong in its owner or write bits, so the refusal comes
    // from its type alone, and holds even for the most lenient use.
    EXPECT_EQ(shown(JudgeFile(TFileUse::Public, "/d", {S_IFDIR | 0755, 0, 0}, kSelf)),
              "refuse: /d is not a file");
}

// The files as the file system has them: a link is judged by the file it
// leads to, a file that cannot be read is named, each finding in the
// front end's names.
TEST(Credentials, TheFilesAreCheckedOnTheFileSystem)
{
    // The process ID keeps runs at the same time out of each other's folder. mkdir fails if the
    // folder exists, so the test starts with an empty one.
    const std::string folder = testing::TempDir() + "contract-files-" + std::to_string(::getpid()) + "/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The mode is set by chmod after writing, because fopen's is cut by the umask: with 022, 0666
    // would become 0644 and "shared" would not be changeable by others.
    const auto make = [&folder](const std::string& name, unsigned mode) {
        std::string path = folder + name;
        if (FILE* file = std::fopen(path.c_str(), "w")) {
            std::fputs("x\n", file);
            std::fclose(file);
        }
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string tight = make("tight", 0600);
    const std::string open = make("open", 0644);
    const std::string shared = make("shared", 0666);
    const std::string toTight = folder + "to-tight";
    const std::string toShared = folder + "to-shared";
    ASSERT_EQ(::symlink(tight.c_str(), toTight.c_str()), 0);
    ASSERT_EQ(::symlink(shared.c_str(), toShared.c_str()), 0);
    const std::string missing = folder + "missing";
    // The files made above belong to this user, so their owner gives no finding and the modes
    // decide.
    const unsigned self = static_cast<unsigned>(::geteuid());
    // In "tight files" the CA file is 0666 and the certificate 0644, yet nothing is found: both
    // are judged as public. A file used twice is reported twice, as with the password and the key
    // in "secrets others may read".
    const struct {
        const char* What;
        TBrokerCredentials Credentials; // user, password file, CA, certificate, key
        std::string Settings;
        std::vector<std::string> Warnings;
        std::string Refusal;
    } cases[] = {
        {"none", {}, "", {}, ""},
        {"tight files", {"u", tight, shared, open, tight}, tight, {}, ""},
        // A link's own mode is 0777: what counts is its file's.
        {"a link to a tight file", {"u", toTight, "", "", ""}, "", {}, ""},
        {"a link to a file anyone may change",
         {"u", toShared, "", "", ""},
         "",
         {},
         "--password-file: " + toShared + " can be changed by other users: chmod go-w"},
        {"secrets others may read",
         {"u", open, "", shared, open},
         "",
         {open + " is readable by other users: chmod o-r", open + " is readable by other users: chmod o-r"},
         ""},
        {"settings others may change",
         {},
         shared,
         {shared + " can be changed by other users: chmod go-w"},
         ""},
        {"a key anyone may change",
         {"", "", "", open, shared},
         "",
         {},
         "--key-file: " + shared + " can be changed by other users: chmod go-w"},
        {"a missing CA file",
         {"", "", missing, "", ""},
         "",
         {},
         "--ca-file: cannot read " + missing + ": No such file or directory"},
        // The way to run without a configuration file; any other device is
        // refused.
        {"the null device as the settings", {}, "/dev/null", {}, ""},
        {"a device as the CA file",
         {"", "", "/dev/null", "", ""},
         "",
         {},
         "--ca-file: /dev/null is not a file"},
        {"a folder as the certificate",
         {"", "", "", folder, tight},
         "",
         {},
         "--cert-file: " + folder + " is not a file"},
        // The first refusal is told, the warnings of every file.
        {"a readable password, a missing CA and a changeable key",
         {"u", open, missing, tight, shared},
         "",
         {open + " is readable by other users: chmod o-r"},
         "--ca-file: cannot read " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // The files made above are what is judged here: with nullptr passed, the modes and links
        // are the file system's own.
        const TFileReport report = CheckCredentialFiles(c.Credentials, kOptions, c.Settings, nullptr, self);
        EXPECT_EQ(report.Warnings, c.Warnings);
        // A refusal starts with the option it is about, a warning with the path. In the last row
        // the missing CA hides the changeable key, as it comes first, but the password's warning
        // is still there.
        EXPECT_EQ(report.Refusal, c.Refusal);
    }
    // rmdir takes an empty folder only, so the files go first. remove deletes a link and not the
    // file it leads to, so each link is listed beside its file.
    for (const std::string& path : {toTight, toShared, tight, open, shared})
        std::remove(path.c_str());
    ::rmdir(folder.c_str());
}
