#include "RemoteLinkLoader.h"

#include "RemoteLinkAbi.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The module's path relative to the folder relayctl's executable lies in,
// the same in the build tree as installed (cli/CMakeLists.txt).
#ifndef RELAYCTL_REMOTE_MODULE
#error "RELAYCTL_REMOTE_MODULE: the path of relayctl-remote.so relative to relayctl's folder"
#endif

namespace {

struct TLoadedModule {
    const TRemoteLinkApi* Api = nullptr; // null: Error says why
    std::string Error;
};

TLoadedModule Load()
{
    TLoadedModule module;
    std::error_code failure;
    // The kernel's name of the running executable, every symbolic link
    // resolved, so bin/relayctl finds the module of its own installation.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) {
        module.Error = "cannot find the MQTT module: /proc/self/exe: " + failure.message();
        return module;
    }
    const std::string path = (self.parent_path() / RELAYCTL_REMOTE_MODULE).lexically_normal().string();
    // Resolved at once, so a module that lacks a library fails here with
    // dlopen's reason rather than later in the middle of a command.
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        module.Error = "cannot load the MQTT module " + path + ": " + ::dlerror();
        return module;
    }
    // dlsym gives an object pointer for a function; POSIX guarantees the
    // conversion.
    const auto entry = reinterpret_cast<TRemoteLinkEntry>(::dlsym(handle, RELAYCTL_REMOTE_ENTRY));
    if (!entry) {
        module.Error = "the MQTT module " + path + " has no entry: " + ::dlerror();
        return module;
    }
    module.Api = entry(RELAYCTL_REMOTE_ABI_VERSION);
    if (!module.Api)
        module.Error = "the MQTT module " + path + " belongs to another version of relayctl";
    return module;
}

// Loaded once and never unloaded: the TLS library under libmosquitto
// leaves handlers with the C library that run as the program ends.
const TLoadedModule& Module()
{
    static const TLoadedModule kModule = Load();
    return kModule;
}

TRemoteLinkTime ToRemoteTime(TLinkClock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// TBrokerLink over the module's C operations. What relayctl's callbacks
// throw is held while the module runs and thrown again once it has
// returned; a held exception ends a wait as done does.
class TModuleLink final : public TBrokerLink {
public:
    explicit TModuleLink(const TLinkSettings& settings)
    {
        const TLoadedModule& module = Module();
        if (!module.Api) {
            FSetUpError = module.Error;
            return;
        }
        FApi = module.Api;
        const TRemoteLinkSettings c = ToRemoteLinkSettings(settings);
        const TRemoteLinkCallbacks callbacks{this, OnMessageCallback, OnError, OnDone, OnStop};
        FLink = FApi->Create(&c, &callbacks);
        if (!FLink)
            FSetUpError = FError;
    }

    ~TModuleLink() override
    {
        if (FLink)
            FApi->Destroy(FLink);
    }

    TModuleLink(const TModuleLink&) = delete;
    TModuleLink& operator=(const TModuleLink&) = delete;

    bool Connect(TLinkClock::time_point deadline, std::string& error) override
    {
        return Call([&] { return FApi->Connect(FLink, ToRemoteTime(deadline)); }, error);
    }

    bool Subscribe(const std::vector<std::string>& patterns, TLinkClock::time_point deadline,
                   std::string& error) override
    {
        std::vector<const char*> texts;
        texts.reserve(patterns.size());
        for (const std::string& pattern : patterns)
            texts.push_back(pattern.c_str());
        return Call(
            [&] { return FApi->Subscribe(FLink, texts.data(), texts.size(), ToRemoteTime(deadline)); },
            error);
    }

    bool Publish(const std::string& topic, const std::string& payload, std::string& error) override
    {
        return Call([&] { return FApi->Publish(FLink, topic.c_str(), payload.data(), payload.size()); },
                    error);
    }

    bool WaitUntil(TLinkClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::string& error) override
    {
        FDone = &done;
        FStop = &stop;
        const bool ok = Call([&] { return FApi->WaitUntil(FLink, ToRemoteTime(deadline)); }, error);
        FDone = nullptr;
        FStop = nullptr;
        return ok;
    }

    void Close() override
    {
        if (FLink)
            FApi->Close(FLink);
    }

    int ProtocolVersion() const override { return FLink ? FApi->ProtocolVersion(FLink) : 0; }

private:
    // Runs one operation of the module: its reason in error when it fails,
    // and what a callback threw meanwhile thrown here.
    template <typename TCall>
    bool Call(TCall&& call, std::string& error)
    {
        if (!FLink) {
            error = FSetUpError;
            return false;
        }
        FError.clear();
        const bool ok = call() != 0;
        if (FCaught) {
            const std::exception_ptr caught = FCaught;
            FCaught = nullptr;
            std::rethrow_exception(caught);
        }
        if (!ok)
            error = FError;
        return ok;
    }

    static TModuleLink& Self(void* context) { return *static_cast<TModuleLink*>(context); }

    // Asks condition (may be empty: false), holding what it throws.
    bool Ask(const std::function<bool()>* condition) noexcept
    {
        if (FCaught)
            return true;
        try {
            return condition && *condition && (*condition)();
        } catch (...) {
            FCaught = std::current_exception();
            return true;
        }
    }

    static void OnMessageCallback(void* context, const TRemoteLinkMessage* message) noexcept
    {
        TModuleLink& self = Self(context);
        if (self.FCaught || !self.OnMessage)
            return;
        try {
            TLinkMessage got;
            got.Topic = message->Topic;
            got.Payload.assign(message->Payload, message->PayloadSize);
            got.Retained = message->Retained != 0;
            self.OnMessage(got);
        } catch (...) {
            self.FCaught = std::current_exception();
        }
    }

    static void OnError(void* context, const char* text) noexcept
    {
        TModuleLink& self = Self(context);
        try {
            self.FError = text;
        } catch (...) {
            self.FCaught = std::current_exception();
        }
    }

    static int OnDone(void* context) noexcept { return Self(context).Ask(Self(context).FDone) ? 1 : 0; }
    static int OnStop(void* context) noexcept { return Self(context).Ask(Self(context).FStop) ? 1 : 0; }

    const TRemoteLinkApi* FApi = nullptr;
    TRemoteLink* FLink = nullptr;
    std::string FSetUpError; // why there is no FLink
    std::string FError;      // the reason of the last failed operation
    std::exception_ptr FCaught;
    const std::function<bool()>* FDone = nullptr;
    const std::function<bool()>* FStop = nullptr;
};

} // namespace

std::unique_ptr<TBrokerLink> MakeModuleLink(const TLinkSettings& settings)
{
    return std::make_unique<TModuleLink>(settings);
}
