/*
 * Turns a failed connection to a broker into one sentence a user can act on. TConnectWatch gathers
 * the facts while the attempt runs: Start clears them, Log takes libmosquitto's error lines and
 * what the TLS session knows of the certificate, and SocketFailed asks the kernel how the TCP
 * connection fares. ConnectFailureReason then reads those facts, from the most specific
 * explanation to the most general. The facts have to be gathered during the attempt, since session
 * and socket may be gone once it has failed.
 */
#include "ConnectFailure.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// These are compared with libmosquitto's log text byte for byte; with another wording the line is
// no longer recognised and a more general reason is given.
const char kOpenSslLine[] = "OpenSSL Error[";
const char kHostNameLine[] = "Error: host name verification failed.";
const char kClosedInHandshake[] =
    "the broker does not speak TLS (it closed the connection in the TLS handshake)";

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The packed OpenSSL error code of an "OpenSSL Error[N]: error:HEX:..." line.
std::optional<unsigned long> OpenSslCode(const std::string& line)
{
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed" gives 0x0A000086:
    // the 6 skips "error:", and the number has to end at a colon, so a line cut short or without
    // hex digits gives nothing.
    if (!StartsWith(line, kOpenSslLine))
        return std::nullopt;
    const std::size_t at = line.find("error:");
    if (at == std::string::npos)
        return std::nullopt;
    const char* hex = line.c_str() + at + 6;
    char* end = nullptr;
    const unsigned long code = std::strtoul(hex, &end, 16);
    if (end == hex || *end != ':')
        return std::nullopt;
    return code;
}

// OpenSSL's own words at the end of its line: "certificate verify failed".
std::string OpenSslWords(const std::string& line)
{
    const std::size_t colon = line.rfind(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

// A path libmosquitto quotes in its line: Unable to load ... "PATH".
std::string Quoted(const std::string& line)
{
    // Taken from the first quote to the last, so a quote inside the path survives; with fewer than
    // two quotes the result is empty.
    const std::size_t first = line.find('"');
    const std::size_t last = line.rfind('"');
    return first == std::string::npos || last <= first ? std::string()
                                                       : line.substr(first + 1, last - first - 1);
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string VerifyReason(const TConnectFacts& facts)
{
    // The first group are the ways a chain can fail to end at a trusted CA; naming the issuer
    // tells the user which CA to install. X509_V_OK has its own case because verification can fail
    // without a result having been recorded, and the default would then print OpenSSL's text for
    // success.
    switch (facts.VerifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "certificate not trusted (unknown CA)"
               + (facts.PeerIssuer.empty() ? std::string()
                                           : ": the broker's certificate is issued by " + facts.PeerIssuer);
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate expired: the broker's certificate is out of date";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate not yet valid: the broker's certificate is dated in the future (or this clock is "
               "behind)";
    case X509_V_ERR_CERT_REVOKED:
        return "certificate revoked";
    case X509_V_OK:
        return "certificate not trusted";
    default:
        return std::string("certificate not trusted (") + X509_verify_cert_error_string(facts.VerifyResult)
               + ')';
    }
}

// What one OpenSSL error says, where it is known.
std::optional<std::string> OpenSslReason(unsigned long code, const TConnectFacts& facts)
{
    // Reason numbers are counted per OpenSSL library, so the same number from another library
    // would mean something else. In 0x0A000086 the library is 20 (ERR_LIB_SSL) and the reason 134
    // (certificate verify failed).
    if (ERR_GET_LIB(code) != ERR_LIB_SSL)
        return std::nullopt;
    switch (ERR_GET_REASON(code)) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return VerifyReason(facts);
    // A peer that answers in plain text has its bytes read as a TLS record header, which shows up
    // as a wrong version or an impossible length.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
        return std::string("the broker does not speak TLS");
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return std::string(kClosedInHandshake);
    // Alerts are sent by the other side: from here on it is the broker that objects to this
    // client, while SSL_R_CERTIFICATE_VERIFY_FAILED above is this client objecting to the broker.
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return std::string("the broker does not trust this client's certificate (unknown CA)");
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        return std::string("the broker refused this client's certificate");
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return std::string("the broker refused this client's certificate: it is out of date");
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        return std::string("the broker refused this client's certificate: it is revoked");
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return std::string("the broker asks for a client certificate");
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return std::string("the broker ended the TLS handshake (handshake failure: it may ask for a client "
                           "certificate, or share no cipher with this client)");
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
        return std::string("the broker and this client share no TLS version");
    default:
        return std::nullopt;
    }
}

// What one of libmosquitto's own lines says, where it is known.
std::optional<std::string> LibraryReason(const std::string& line)
{
    if (line.find("Unable to load CA certificates") != std::string::npos)
        return "cannot load the CA certificates of " + Quoted(line);
    if (line.find("Unable to load client certificate") != std::string::npos)
        return "cannot load the client certificate " + Quoted(line);
    if (line.find("Unable to load client key file") != std::string::npos)
        return "cannot load the client key " + Quoted(line);
    if (line.find("Client certificate/key are inconsistent") != std::string::npos)
        return std::string("the client certificate and key do not belong together");
    return std::nullopt;
}

} // namespace

std::string ConnectFailureReason(const TConnectFacts& facts, int rc, int errorNumber)
{
    // The host name goes first, in a pass of its own: the same failure can also leave a
    // "certificate verify failed" line, which would otherwise be reported as a certificate that is
    // not trusted.
    for (const std::string& line : facts.Lines) {
        if (line == kHostNameLine) {
            if (!facts.PeerNames.empty())
                return "certificate is for " + Joined(facts.PeerNames) + ", not " + facts.Host;
            return "the certificate's names do not include " + facts.Host;
        }
    }
    // The earliest line with a known meaning wins; lines that neither function knows are passed
    // over and may still serve below.
    for (const std::string& line : facts.Lines) {
        if (const std::optional<std::string> reason = LibraryReason(line))
            return *reason;
        if (const std::optional<unsigned long> code = OpenSslCode(line)) {
            if (const std::optional<std::string> reason = OpenSslReason(*code, facts))
                return *reason;
        }
    }
    // Both socket cases come after the log lines, which say more. An established connection that
    // then failed was closed by the broker in the handshake; one that never came up is told by its
    // socket error, such as "Connection refused".
    if (facts.SocketFailed && facts.Established)
        return kClosedInHandshake;
    if (facts.SocketFailed)
        return facts.SocketError != 0 ? std::strerror(facts.SocketError)
                                      : "the connection was closed before the TLS handshake";
    // An error OpenSSL names that has no words of ours: its own.
    for (const std::string& line : facts.Lines) {
        if (OpenSslCode(line))
            return "TLS: " + OpenSslWords(line);
    }
    // For MOSQ_ERR_ERRNO the cause is in errno, so errorNumber must have been saved right after
    // the failing call, before anything else could change it.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errorNumber);
    return mosquitto_strerror(rc);
}

namespace {

std::string NameText(const X509_NAME* name)
{
    if (!name)
        return {};
    // X509_NAME_oneline cuts a longer name to fit the buffer and ends it with a null.
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    std::string text = buffer;
    // "/CN=relaydesk test CA" reads better without its leading slash.
    return text.empty() || text[0] != '/' ? text : text.substr(1);
}

// The DNS and IP names of a certificate, or its CN when it has none.
std::vector<std::string> CertificateNames(X509* certificate)
{
    std::vector<std::string> names;
    // The decoded list belongs to this function and is freed below; it is null when the
    // certificate has no such extension, which the loop condition covers and GENERAL_NAMES_free
    // accepts.
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // The length is passed along because an ASN.1 string may hold a null byte, at which a
            // plain C string would end early.
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            char* text = i2s_ASN1_OCTET_STRING(nullptr, name->d.iPAddress);
            if (text)
                names.emplace_back(text);
            OPENSSL_free(text);
        }
    }
    GENERAL_NAMES_free(alternatives);
    if (!names.empty())
        return names;
    // The CN counts only when there are no alternative names. The call returns -1 when there is
    // none, so the test for more than 0 leaves out a missing and an empty CN alike.
    char common[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common, sizeof common)
        > 0)
        names.emplace_back(common);
    return names;
}

} // namespace

void TConnectWatch::Start(const std::string& host)
{
    // Needed before each attempt: Log and SocketFailed only add to the facts, so an earlier
    // attempt's lines and socket failure would otherwise explain the next one.
    FFacts = TConnectFacts();
    FFacts.Host = host;
}

void TConnectWatch::Log(mosquitto* client, int level, const char* line)
{
    if (level != MOSQ_LOG_ERR || !line)
        return;
    // The line is kept before the session is looked for, since failures to load a certificate or
    // key can be logged while there is no session yet.
    FFacts.Lines.emplace_back(line);
    SSL* ssl = client ? static_cast<SSL*>(mosquitto_ssl_get(client)) : nullptr;
    if (!ssl)
        return;
    // The session is freed once libmosquitto has logged the failure: what
    // it knows is read now. The host-name check logs before OpenSSL has
    // its result, so the result is taken from a later line when need be.
    if (FFacts.VerifyResult == X509_V_OK)
        FFacts.VerifyResult = SSL_get_verify_result(ssl);
    // The chain belongs to the session and is not freed here; on the client side its first
    // certificate is the broker's own. Names and issuer are copied as strings, so they outlive the
    // session, and PeerSeen keeps later lines from reading them again.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (!FFacts.PeerSeen && chain && sk_X509_num(chain) > 0) {
        X509* leaf = sk_X509_value(chain, 0);
        FFacts.PeerSeen = true;
        FFacts.PeerNames = CertificateNames(leaf);
        FFacts.PeerIssuer = NameText(X509_get_issuer_name(leaf));
    }
}

bool TConnectWatch::SocketFailed(mosquitto* client, int errorNumber)
{
    // Once found, a failure stays until Start. Reading SO_ERROR clears it, so asking the socket
    // again could miss the error already stored.
    if (FFacts.SocketFailed)
        return true;
    // Without a socket or a TLS session there is nothing to judge, and the answer is no failure.
    const int fd = client ? mosquitto_socket(client) : -1;
    if (fd < 0 || !mosquitto_ssl_get(client))
        return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    // Up once (on loopback within the connect): a failure after is the
    // broker's closing it in the handshake, not a refusal.
    if (info.tcpi_state != TCP_SYN_SENT && info.tcpi_state != TCP_CLOSE)
        FFacts.Established = true;
    // A refused connection ends here: SO_ERROR holds ECONNREFUSED, Established stays false, and
    // ConnectFailureReason gives the system's text for it. With ECONNRESET Established becomes
    // true and the reason is the closed handshake.
    int pending = 0;
    size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
        FFacts.SocketFailed = true;
        FFacts.SocketError = pending;
        // A reset comes from a broker that took the connection.
        FFacts.Established = FFacts.Established || pending == ECONNRESET;
        return true;
    }
    if (info.tcpi_state != TCP_CLOSE)
        return false;
    // The handshake's write met the failure and took the socket's error:
    // errno after it tells, where it is one of a connection's.
    FFacts.SocketFailed = true;
    // An errno outside this list, such as EPIPE, says nothing about why the connection ended;
    // SocketError then stays as it was, and ConnectFailureReason falls back on its general
    // wording.
    for (const int connectError : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ECONNRESET}) {
        if (errorNumber == connectError)
            FFacts.SocketError = errorNumber;
    }
    FFacts.Established = FFacts.Established || errorNumber == ECONNRESET;
    return true;
}
