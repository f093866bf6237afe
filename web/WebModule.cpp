// relaydesk-mqtt-web.so: the web face (WebFace) behind its one entry.
#include "WebModule.h"

#include "WebFace.h"

#include <exception>

namespace {

// Face stays null on each failure and Error says why; BadSettings is set only for the password
// file.
TWebFaceMade Make(const TWebFaceSettings& settings, TBoardFace& boards, std::ostream& log)
{
    TWebFaceMade made;
    TWebFaceOptions options;
    options.Server = settings.Server;
    options.Names = settings.Names;
    options.MaxEventClients = settings.MaxEventClients;
    if (settings.HasUsers) {
        // Parse gets made.Error to put its reason in, so an empty result needs no message of its
        // own here.
        options.Users = THttpUsers::Parse(settings.UsersPath, settings.UsersText, made.Error);
        if (!options.Users) {
            made.BadSettings = true;
            return made;
        }
    }
    // The server's constructor throws when it cannot listen; caught here, that becomes an Error
    // text.
    try {
        made.Face = std::make_unique<TWebFace>(std::move(options), boards, log);
    } catch (const std::exception& error) {
        made.Error = error.what();
    }
    return made;
}

const TWebModuleApi kApi{RELAYDESK_WEB_ABI_VERSION, Make};

} // namespace

extern "C" __attribute__((visibility("default"))) const TWebModuleApi* RelaydeskMqttWebApi(int version)
{
    // kApi is static, so the pointer holds as long as the module is loaded.
    return version == RELAYDESK_WEB_ABI_VERSION ? &kApi : nullptr;
}
