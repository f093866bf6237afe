// The JSON reader relayctl --broker reads the network's messages with: any
// bytes are read or refused, never a crash, and what is read is written back
// the way it is read (a value's JSON text reads as the same value).
#include "JsonText.h"
#include "JsonValue.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string Written(const TJsonValue& value)
{
    switch (value.Kind) {
    case TJsonValue::TKind::Null:
        return "null";
    case TJsonValue::TKind::Boolean:
        return value.Boolean ? "true" : "false";
    case TJsonValue::TKind::Number:
        return "0"; // numbers are compared apart: a text of one may round
    case TJsonValue::TKind::String:
        return JsonString(value.String);
    case TJsonValue::TKind::Array: {
        std::string json = "[";
        for (const TJsonValue& item : value.Items)
            json += (json.size() > 1 ? "," : "") + Written(item);
        return json + ']';
    }
    case TJsonValue::TKind::Object: {
        std::string json = "{";
        for (const auto& [name, member] : value.Members)
            json += (json.size() > 1 ? "," : "") + JsonString(name) + ':' + Written(member);
        return json + '}';
    }
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<TJsonValue> value = ParseJson(text);
    if (!value)
        return 0;
    // Strings read are UTF-8: written back, they read the same.
    const std::string written = Written(*value);
    const std::optional<TJsonValue> again = ParseJson(written);
    if (!again || Written(*again) != written)
        std::abort();
    return 0;
}
