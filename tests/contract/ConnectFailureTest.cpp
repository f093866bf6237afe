/*
 * Checks the sentence a user is given when a connection to the broker fails. The first test fills
 * a TConnectFacts by hand for each row (log lines, verification result, the peer's names, the
 * socket's state) and passes it to ConnectFailureReason with a return code and an errno. The
 * second drives a TConnectWatch, which gathers such lines itself: Start names the host and drops
 * the lines of the attempt before, Log adds to them, and Facts and Reason read what has been kept.
 */
#include "ConnectFailure.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The same line serves every failed verification below, so it cannot tell the causes apart:
// VerifyResult does. 18, 19 and 20 all read as an unknown CA, 10 as expired, and 7 is given in
// OpenSSL's own words.
const char kVerifyFailed[] = "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed";
// This line decides the reason even when kVerifyFailed follows it: the rows that hold both speak
// of the certificate's names, not of its trust.
const char kHostName[] = "Error: host name verification failed.";

} // namespace

// What libmosquitto logs of a failed attempt and what the TLS session knew
// then, as the reason both programs give.
TEST(ConnectFailure, TheReasonFromTheLogLinesAndTheSession)
{
    // SocketError has a default, so a row that ends at Reason stands for a TCP connection that did
    // not fail. A 0 there is something else: the connection failed, but its error had already been
    // taken from the socket.
    const struct {
        const char* What;
        std::vector<std::string> Lines;
        long VerifyResult; // X509_V_ERR_*
        // The names are joined with commas in the reason when there are some. An empty list stands
        // for a certificate that was not seen, and the reason then has to do without them.
        std::vector<std::string> PeerNames;
        const char* PeerIssuer;
        int Rc;
        // Counts where Rc is MOSQ_ERR_ERRNO and the socket told nothing: with ECONNREFUSED the
        // reason is the system's text, "Connection refused".
        int Errno;
        const char* Reason;
        int SocketError = -1; // -1: the TCP connection did not fail
    } cases[] = {
        {"a CA the client does not have (the broker sends its chain)",
         {kVerifyFailed},
         19,
         {"127.0.0.1"},
         "CN=site CA",
         MOSQ_ERR_TLS,
         0,
         "certificate not trusted (unknown CA): the broker's certificate is issued by CN=site CA"},
        {"a CA the client does not have (the leaf alone)",
         {kVerifyFailed},
         20,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "certificate not trusted (unknown CA)"},
        {"a self-signed broker",
         {kVerifyFailed},
         18,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "certificate not trusted (unknown CA)"},
        {"out of date",
         {kVerifyFailed},
         10,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "certificate expired: the broker's certificate is out of date"},
        {"a verification error of no words of ours",
         {kVerifyFailed},
         7,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "certificate not trusted (certificate signature failure)"},
        // libmosquitto's own host-name check logs first, and leaves OpenSSL
        // an unspecified result.
        {"a certificate for another host",
         {kHostName, kVerifyFailed},
         1,
         {"other.example", "www.other.example"},
         "CN=site CA",
         MOSQ_ERR_TLS,
         0,
         "certificate is for other.example, www.other.example, not 127.0.0.1"},
        {"a certificate for another host, its names not seen",
         {kHostName, kVerifyFailed},
         1,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the certificate's names do not include 127.0.0.1"},
        {"a plain listener that closes",
         {"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the broker does not speak TLS (it closed the connection in the TLS handshake)"},
        {"a plain listener that answers",
         {"OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the broker does not speak TLS"},
        {"the broker does not trust the client's certificate",
         {"OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the broker does not trust this client's certificate (unknown CA)"},
        {"the broker wants a client certificate",
         {"OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13 alert certificate required"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the broker asks for a client certificate"},
        {"a CA file that holds no certificate",
         {"Error: Unable to load CA certificates, check cafile \"/etc/x/ca.pem\".",
          "OpenSSL Error[0]: error:05800088:x509 certificate routines::no certificate or crl found"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "cannot load the CA certificates of /etc/x/ca.pem"},
        {"a key of another certificate",
         {"Error: Client certificate/key are inconsistent."},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "the client certificate and key do not belong together"},
        {"an OpenSSL error of no words of ours",
         {"OpenSSL Error[0]: error:0A0000BF:SSL routines::no protocols available"},
         0,
         {},
         "",
         MOSQ_ERR_TLS,
         0,
         "TLS: no protocols available"},
        {"nothing logged", {}, 0, {}, "", MOSQ_ERR_TLS, 0, "A TLS error occurred."},
        // libmosquitto says nothing of a TCP connection that fails under
        // TLS: the socket told.
        {"a TLS port that refuses", {}, 0, {}, "", MOSQ_ERR_ERRNO, 0, "Connection refused", ECONNREFUSED},
        {"a TLS connection closed, its error taken",
         {},
         0,
         {},
         "",
         MOSQ_ERR_ERRNO,
         EPIPE,
         "the connection was closed before the TLS handshake",
         0},
        {"a plain listener that resets the connection it took",
         {},
         0,
         {},
         "",
         MOSQ_ERR_ERRNO,
         0,
         "the broker does not speak TLS (it closed the connection in the TLS handshake)",
         ECONNRESET},
        {"a system error", {}, 0, {}, "", MOSQ_ERR_ERRNO, ECONNREFUSED, "Connection refused"},
        {"a line that is no error of OpenSSL's",
         {"OpenSSL Error[0]: garbled"},
         0,
         {},
         "",
         MOSQ_ERR_CONN_LOST,
         0,
         "The connection was lost."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TConnectFacts facts;
        facts.Host = "127.0.0.1";
        facts.Lines = c.Lines;
        facts.VerifyResult = c.VerifyResult;
        // Derived from the names, so a row cannot have a certificate that was seen but bears no
        // name.
        facts.PeerSeen = !c.PeerNames.empty();
        facts.PeerNames = c.PeerNames;
        facts.PeerIssuer = c.PeerIssuer;
        // Splits the one column into two facts. -1 gives false and 0, 0 gives true and 0, and
        // ECONNREFUSED gives true and that error. Without the flag, a failure whose error was
        // taken would look like no failure.
        facts.SocketFailed = c.SocketError >= 0;
        facts.SocketError = c.SocketError >= 0 ? c.SocketError : 0;
        // A reset comes from a peer that had taken the connection, so that row reads as a broker
        // without TLS. A refused connection was never set up, and keeps the system's words.
        facts.Established = c.SocketError == ECONNRESET;
        EXPECT_EQ(ConnectFailureReason(facts, c.Rc, c.Errno), c.Reason);
    }
}

// Only error lines count, and each attempt starts with none.
TEST(ConnectFailure, TheWatchKeepsOneAttemptsErrorLines)
{
    TConnectWatch watch;
    watch.Start("broker.example");
    // A debug line goes in first, so that the comparison below fails if the level is not looked
    // at.
    watch.Log(nullptr, MOSQ_LOG_DEBUG, "Client x sending CONNECT");
    watch.Log(nullptr, MOSQ_LOG_ERR, kHostName);
    EXPECT_EQ(watch.Facts().Lines, std::vector<std::string>{kHostName});
    // The host given to Start ends up in the reason. The host-name line is enough for it, without
    // OpenSSL's line after it and without any names of the certificate.
    EXPECT_EQ(watch.Reason(MOSQ_ERR_TLS, 0), "the certificate's names do not include broker.example");
    // The same host again, so what changes the reason is that the lines are gone: with none left,
    // the same return code gives libmosquitto's general text.
    watch.Start("broker.example");
    EXPECT_TRUE(watch.Facts().Lines.empty());
    EXPECT_EQ(watch.Reason(MOSQ_ERR_TLS, 0), "A TLS error occurred.");
}
