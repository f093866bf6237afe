#include "Credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// relayctl's names; the daemon's are its keys (tests/mqtt/BridgeConfigTest.cpp).
const TCredentialNames kOptions{"--username",  "--password-file", "--ca-file",
                                "--cert-file", "--key-file",      "--broker"};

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
        EXPECT_EQ(fault ? CredentialFaultText(*fault, kOptions) : "", c.Fault);
    }
}

TEST(Credentials, ThePasswordIsTheFirstLineOfItsFileAndNeverInAMessage)
{
    const std::map<std::string, std::string> files = {
        {"/crlf", "s3cret\r\nsecond line\n"}, {"/lf", "s3cret\nsecond line"},     {"/bare", "s3cret"},
        {"/blanks", " s3 cret \n"},           {"/empty-line", "\nsecond line\n"}, {"/empty", ""},
        {"/cr", "\r\nsecond line"},
    };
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
        EXPECT_EQ(error.find("second"), std::string::npos);
    }
}

TEST(Credentials, ThePasswordFileIsReadFromTheFileSystemWithoutAReader)
{
    const std::string path = testing::TempDir() + "contract-password";
    {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("pw\nnext\n", file);
        std::fclose(file);
    }
    std::string error;
    EXPECT_EQ(PasswordOf({"u", path, "", "", ""}, nullptr, error), "pw");
    std::remove(path.c_str());
    EXPECT_EQ(PasswordOf({"u", path, "", "", ""}, nullptr, error), std::nullopt);
    EXPECT_EQ(error, "cannot read " + path + ": No such file or directory");
}
