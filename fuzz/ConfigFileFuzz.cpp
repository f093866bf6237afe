// Arbitrary bytes as relaydesk-mqtt's configuration file, read as the daemon
// reads the file it is given with --config: the configuration comes back, or
// EConfigError says what is wrong; anything else (another exception, a
// crash, a sanitizer's report) is a fault.
#include "BridgeConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    TConfigSources sources;
    sources.DefaultConfigFile = "/nonexistent/mqtt.conf";
    sources.HostName = "fuzz";
    sources.Exists = [](const std::string&) { return false; };
    sources.ReadFile = [&bytes](const std::string&, std::string&) -> std::optional<std::string> {
        return bytes;
    };
    try {
        ReadBridgeConfig({"--config", "/fuzz/mqtt.conf"}, sources);
    } catch (const EConfigError&) {
    }
    return 0;
}
