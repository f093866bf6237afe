#pragma once

#include <string>
#include <vector>

struct mosquitto;

// Why a connection attempt of libmosquitto failed, as a user can act on it:
// "certificate not trusted (unknown CA)" rather than libmosquitto's "A TLS
// error occurred.". libmosquitto tells what OpenSSL found only through its
// log callback ("OpenSSL Error[0]: error:0A000086:SSL routines::certificate
// verify failed", "Error: host name verification failed."); the TLS session
// is still there while it logs, so the verification's result and the
// broker's certificate are read then.

// What was seen of one attempt.
struct TConnectFacts {
    // The host asked for (the broker URL's).
    std::string Host;
    // libmosquitto's error lines of the attempt, in their order.
    std::vector<std::string> Lines;
    // OpenSSL's verification result (X509_V_OK: none or fine) and the
    // broker's certificate as it was at the first error line.
    long VerifyResult = 0;
    bool PeerSeen = false;
    std::vector<std::string> PeerNames; // its DNS and IP names, or its CN without them
    std::string PeerIssuer;             // its issuer, one line
    // The TCP connection under TLS failed (SocketFailed): its error, or 0
    // when only its closing is known; Established when it had been up (the
    // broker closed it in the handshake) rather than refused.
    bool SocketFailed = false;
    int SocketError = 0;
    bool Established = false;
};

// The reason: from the lines and the facts when they tell one, else
// libmosquitto's text for rc (errorNumber for MOSQ_ERR_ERRNO).
std::string ConnectFailureReason(const TConnectFacts& facts, int rc, int errorNumber);

// The facts of one attempt, gathered from libmosquitto's log callback: the
// owner of the client forwards its log lines to Log (libmosquitto hands the
// callback the owner's user data, not this).
class TConnectWatch {
public:
    // A new attempt to host.
    void Start(const std::string& host);
    void Log(mosquitto* client, int level, const char* line);
    // Whether the TCP connection of a TLS attempt failed before the
    // handshake. libmosquitto takes such a connection (refused, say) for a
    // handshake still under way, and tries it again at every turn without
    // end or word; the socket's state tells. errorNumber: errno after the
    // call that may have met the failure.
    bool SocketFailed(mosquitto* client, int errorNumber);
    std::string Reason(int rc, int errorNumber) const
    {
        return ConnectFailureReason(FFacts, rc, errorNumber);
    }
    const TConnectFacts& Facts() const { return FFacts; }

private:
    TConnectFacts FFacts;
};
