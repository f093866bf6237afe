#include "MosquittoSetup.h"

#include <mosquitto.h>

namespace {

// Where the system keeps the certificates it trusts (Debian's ca-certificates).
const char* const kSystemCertificates = "/etc/ssl/certs";

const char* OrNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

int SetUpMosquittoClient(mosquitto* client, const TBrokerUrl& url, int protocolVersion,
                         const TBrokerCredentials& credentials, const std::string& password)
{
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, protocolVersion);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc == MOSQ_ERR_SUCCESS && !credentials.Username.empty())
        rc = mosquitto_username_pw_set(client, credentials.Username.c_str(), OrNull(password));
    if (rc != MOSQ_ERR_SUCCESS || !url.Tls)
        return rc;
    // Without a CA file the system's certificates are trusted: the option
    // alone turns TLS on. libmosquitto takes a client certificate only with
    // a CA file or folder, so the system's folder stands in for the file
    // then.
    if (credentials.CaFile.empty())
        rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc == MOSQ_ERR_SUCCESS && (!credentials.CaFile.empty() || !credentials.CertFile.empty()))
        rc = mosquitto_tls_set(client, OrNull(credentials.CaFile),
                               credentials.CaFile.empty() ? kSystemCertificates : nullptr,
                               OrNull(credentials.CertFile), OrNull(credentials.KeyFile), nullptr);
    return rc;
}
