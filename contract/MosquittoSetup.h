#pragma once

#include "Credentials.h"

#include <string>

struct mosquitto;

// The one set-up of a libmosquitto client for relaydesk-mqtt and relayctl
// --broker, as the broker and the credentials ask: the protocol version
// (libmosquitto's MQTT_PROTOCOL_V5 or MQTT_PROTOCOL_V311), Nagle's algorithm
// off, the user name and password, and for an mqtts:// broker TLS with the
// CA file (or the system's certificates) and the client certificate and key.
// The credentials are checked before (CheckCredentials). MOSQ_ERR_SUCCESS,
// or libmosquitto's error code for the first step that failed.
int SetUpMosquittoClient(mosquitto* client, const TBrokerUrl& url, int protocolVersion,
                         const TBrokerCredentials& credentials, const std::string& password);
