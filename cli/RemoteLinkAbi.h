#pragma once

// The boundary between relayctl and its MQTT module, relayctl-remote.so,
// which holds the libmosquitto connection (BrokerLink) and is loaded only
// for --broker, so that a command on a board of this machine loads no MQTT
// or TLS library.
//
// Only C crosses it: plain C types, pointers to them and callbacks, and no
// exception. relayctl links the C++ runtime statically, for a start as
// fast as a C program's, while the module uses the system's shared one
// with libmosquitto: two C++ runtimes in one process, each with its own
// heap functions, exception handling and standard types. A std::string, a
// std::function or an exception handed from one to the other would be
// freed, called or caught by the runtime that did not make it; a C
// boundary leaves each side's C++ to itself. Text is handed over as
// pointers that stay valid for the call; each side copies what it keeps.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever anything below changes; relayctl refuses a module of
// another version.
#define RELAYCTL_REMOTE_ABI_VERSION 1

// The module's only exported symbol, a function of type
// TRemoteLinkEntry.
#define RELAYCTL_REMOTE_ENTRY "RelayCtlRemoteLinkApi"

// TLinkSettings (BrokerLink.h) as C text: never null, "" for unset.
typedef struct TRemoteLinkSettings {
    const char* Url; // as given
    const char* Host;
    int Port;
    int Tls; // nonzero: mqtts://
    const char* ClientId;
    const char* Username;
    const char* Password;
    const char* CaFile;
    const char* CertFile;
    const char* KeyFile;
    int KeepAlive;
} TRemoteLinkSettings;

typedef struct TRemoteLinkMessage {
    const char* Topic;
    const char* Payload; // PayloadSize bytes, not terminated
    size_t PayloadSize;
    int Retained;
} TRemoteLinkMessage;

// What the module calls back, each with Context. None of them throws.
typedef struct TRemoteLinkCallbacks {
    void* Context;
    // Every message, from inside Subscribe and WaitUntil.
    void (*Message)(void* context, const TRemoteLinkMessage* message);
    // The reason of a call that fails, given before it returns 0.
    void (*Error)(void* context, const char* text);
    // WaitUntil's conditions, each asked after every message and at least
    // every 100 ms: nonzero when true.
    int (*Done)(void* context);
    int (*Stop)(void* context);
} TRemoteLinkCallbacks;

typedef struct TRemoteLink TRemoteLink;

// A time on the system's monotonic clock (CLOCK_MONOTONIC, which both C++
// runtimes' std::chrono::steady_clock read), in nanoseconds.
typedef int64_t TRemoteLinkTime;

// TBrokerLink's operations; those that return int give 1 on success and 0
// with the reason given to Callbacks.Error.
typedef struct TRemoteLinkApi {
    int AbiVersion;
    // Null, with the reason given to callbacks->Error, when there is none.
    // The callbacks are kept until Destroy.
    TRemoteLink* (*Create)(const TRemoteLinkSettings* settings, const TRemoteLinkCallbacks* callbacks);
    int (*Connect)(TRemoteLink* link, TRemoteLinkTime deadline);
    int (*Subscribe)(TRemoteLink* link, const char* const* patterns, size_t count, TRemoteLinkTime deadline);
    int (*Publish)(TRemoteLink* link, const char* topic, const char* payload, size_t payloadSize);
    // Until Callbacks.Done or Callbacks.Stop is true or deadline has passed.
    int (*WaitUntil)(TRemoteLink* link, TRemoteLinkTime deadline);
    void (*Close)(TRemoteLink* link);
    int (*ProtocolVersion)(const TRemoteLink* link);
    void (*Destroy)(TRemoteLink* link);
} TRemoteLinkApi;

// The operations, or null when the module does not speak abiVersion.
typedef const TRemoteLinkApi* (*TRemoteLinkEntry)(int abiVersion);

#ifdef __cplusplus
}

#include "BrokerLink.h"

// The settings as they cross, and back: the one place on either side that
// names TLinkSettings' fields. The text points into settings.
inline TRemoteLinkSettings ToRemoteLinkSettings(const TLinkSettings& settings)
{
    TRemoteLinkSettings c{};
    c.Url = settings.Url.Text.c_str();
    c.Host = settings.Url.Host.c_str();
    c.Port = settings.Url.Port;
    c.Tls = settings.Url.Tls ? 1 : 0;
    c.ClientId = settings.ClientId.c_str();
    c.Username = settings.Credentials.Username.c_str();
    c.Password = settings.Password.c_str();
    c.CaFile = settings.Credentials.CaFile.c_str();
    c.CertFile = settings.Credentials.CertFile.c_str();
    c.KeyFile = settings.Credentials.KeyFile.c_str();
    c.KeepAlive = settings.KeepAlive;
    return c;
}

inline TLinkSettings FromRemoteLinkSettings(const TRemoteLinkSettings& c)
{
    TLinkSettings settings;
    settings.Url.Text = c.Url;
    settings.Url.Host = c.Host;
    settings.Url.Port = c.Port;
    settings.Url.Tls = c.Tls != 0;
    settings.ClientId = c.ClientId;
    settings.Credentials.Username = c.Username;
    settings.Password = c.Password;
    settings.Credentials.CaFile = c.CaFile;
    settings.Credentials.CertFile = c.CertFile;
    settings.Credentials.KeyFile = c.KeyFile;
    settings.KeepAlive = c.KeepAlive;
    return settings;
}
#endif
