// relayctl-remote.so: relayctl's connection to an MQTT broker
// (MakeMosquittoLink) behind the C boundary of RemoteLinkAbi.h. relayctl
// loads it for --broker only. Every entry catches what the C++ below it
// throws and hands the reason over as text.

#include "BrokerLink.h"
#include "RemoteLinkAbi.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

// What the opaque handle of the C boundary points to. Callbacks is a copy, so the struct given to
// Create may go once Create returns, but the object behind its Context must live until Destroy.
// The text given to Error is good only for that call; the receiver copies it.
struct TRemoteLink {
    std::unique_ptr<TBrokerLink> Link;
    TRemoteLinkCallbacks Callbacks{};

    void Fail(const std::string& reason) const { Callbacks.Error(Callbacks.Context, reason.c_str()); }
};

namespace {

// The reverse of the loader's ToRemoteTime: the count is nanoseconds since the steady clock's
// epoch, so it names the same instant on both sides.
TLinkClock::time_point FromRemoteTime(TRemoteLinkTime time)
{
    return TLinkClock::time_point(
        std::chrono::duration_cast<TLinkClock::duration>(std::chrono::nanoseconds(time)));
}

// Runs step, which gives true or false with its reason in error, as an int
// of the boundary; an exception is a failure with its text.
template <typename TStep>
int Guarded(const TRemoteLink& link, TStep&& step) noexcept
{
    try {
        std::string error;
        if (step(error))
            return 1;
        link.Fail(error);
    } catch (const std::exception& failure) {
        link.Fail(failure.what());
    } catch (...) {
        // Something thrown that is no std::exception carries no text to pass on, so a fixed one
        // stands in; the caller gets a reason with each 0.
        link.Fail("unknown failure in the MQTT module");
    }
    return 0;
}

// Guarded needs a finished link to report through, so failures here go straight to the caller's
// callbacks. Until release, the unique_ptr frees a half-built link when MakeMosquittoLink throws.
TRemoteLink* Create(const TRemoteLinkSettings* settings, const TRemoteLinkCallbacks* callbacks) noexcept
{
    try {
        auto link = std::make_unique<TRemoteLink>();
        link->Callbacks = *callbacks;
        link->Link = MakeMosquittoLink(FromRemoteLinkSettings(*settings));
        // Captures the callbacks by value: the parameter of the same name points to a struct of
        // the caller's that may be gone when the first message comes. The C message only points
        // into message, so the receiver must copy what it keeps before it returns.
        link->Link->OnMessage = [callbacks = link->Callbacks](const TLinkMessage& message) {
            const TRemoteLinkMessage c{message.Topic.c_str(), message.Payload.data(), message.Payload.size(),
                                       message.Retained ? 1 : 0};
            callbacks.Message(callbacks.Context, &c);
        };
        // From here the caller owns the link and must give it back through Destroy.
        return link.release();
    } catch (const std::exception& failure) {
        callbacks->Error(callbacks->Context, failure.what());
    } catch (...) {
        callbacks->Error(callbacks->Context, "unknown failure in the MQTT module");
    }
    return nullptr;
}

int Connect(TRemoteLink* link, TRemoteLinkTime deadline) noexcept
{
    return Guarded(*link,
                   [&](std::string& error) { return link->Link->Connect(FromRemoteTime(deadline), error); });
}

int Subscribe(TRemoteLink* link, const char* const* patterns, size_t count, TRemoteLinkTime deadline) noexcept
{
    return Guarded(*link, [&](std::string& error) {
        // Copied into strings of this runtime, since TBrokerLink takes no C arrays; the caller's
        // texts need to last only for the call.
        const std::vector<std::string> all(patterns, patterns + count);
        return link->Link->Subscribe(all, FromRemoteTime(deadline), error);
    });
}

int Publish(TRemoteLink* link, const char* topic, const char* payload, size_t payloadSize) noexcept
{
    return Guarded(*link, [&](std::string& error) {
        // Built with its size, as the payload has no terminator and may hold zero bytes.
        return link->Link->Publish(topic, std::string(payload, payloadSize), error);
    });
}

int WaitUntil(TRemoteLink* link, TRemoteLinkTime deadline) noexcept
{
    return Guarded(*link, [&](std::string& error) {
        const TRemoteLinkCallbacks& callbacks = link->Callbacks;
        // The std::functions are made and destroyed on this side; only the int answers cross. On
        // relayctl's side, Done and Stop also answer 1 while an exception is held, which ends the
        // wait early so that it can be thrown again there.
        const std::function<bool()> done = [&callbacks] { return callbacks.Done(callbacks.Context) != 0; };
        const std::function<bool()> stop = [&callbacks] { return callbacks.Stop(callbacks.Context) != 0; };
        return link->Link->WaitUntil(FromRemoteTime(deadline), done, stop, error);
    });
}

void Close(TRemoteLink* link) noexcept
{
    try {
        link->Link->Close();
    } catch (...) {
        // Nothing to tell: the connection is given up either way.
    }
}

int ProtocolVersion(const TRemoteLink* link) noexcept
{
    return link->Link->ProtocolVersion();
}

// The delete has to happen in the module, whose runtime allocated the link; relayctl's heap
// functions are not the same ones.
void Destroy(TRemoteLink* link) noexcept
{
    delete link;
}

// The order must follow the fields of TRemoteLinkApi. The compiler does not catch every swap:
// Connect and WaitUntil have the same type, and so do Close and Destroy.
const TRemoteLinkApi kApi{RELAYCTL_REMOTE_ABI_VERSION,
                          Create,
                          Connect,
                          Subscribe,
                          Publish,
                          WaitUntil,
                          Close,
                          ProtocolVersion,
                          Destroy};

} // namespace

// The name must equal the text of RELAYCTL_REMOTE_ENTRY, which dlsym looks up; extern "C" keeps it
// unmangled. Versions must match exactly, and the table returned is static, so it is never freed.
extern "C" __attribute__((visibility("default"))) const TRemoteLinkApi* RelayCtlRemoteLinkApi(int abiVersion)
{
    return abiVersion == RELAYCTL_REMOTE_ABI_VERSION ? &kApi : nullptr;
}
// The loader casts dlsym's pointer without any check of its type, so a changed signature has to be
// stopped here, at compile time.
static_assert(std::is_same_v<decltype(&RelayCtlRemoteLinkApi), TRemoteLinkEntry>);
