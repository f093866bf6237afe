/*
 * Turns the text of a Power command into a relay number, an asked value and the key of the answer.
 * The text is lowered and trimmed, then consumed from left to right: the command word, at most two
 * digits, a blank, the value. Whatever does not fit gives an empty result.
 */
#include "TasmotaHttp.h"

#include "AsciiCase.h"
#include "Topics.h"

std::optional<TTasmotaPower> ParseTasmotaPower(const std::string& cmnd)
{
    std::string text = AsciiLower(cmnd);
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text.rfind("power", 0) != 0)
        return std::nullopt;
    std::size_t pos = 5;
    const std::size_t digits = text.find_first_not_of("0123456789", pos);
    // "power12 on" gives digits 7, number "12" and, below, rest " on"; with no digits number is
    // empty and Relay keeps its default of 1.
    const std::string number = text.substr(pos, (digits == std::string::npos ? text.size() : digits) - pos);
    TTasmotaPower power;
    if (!number.empty()) {
        // Two digits at most, which also keeps std::stoi within range: "power01" is relay 1,
        // "power0" and "power100" are refused.
        if (number.size() > 2)
            return std::nullopt;
        power.Relay = std::stoi(number);
        if (power.Relay == 0)
            return std::nullopt;
    }
    pos += number.size();
    const std::string rest = pos < text.size() ? text.substr(pos) : std::string();
    const std::size_t valueAt = rest.find_first_not_of(" \t");
    if (!rest.empty() && (rest[0] != ' ' && rest[0] != '\t'))
        return std::nullopt; // "powerx"
    // The value's words are the MQTT side's (contract/Topics): one
    // vocabulary for both of Tasmota's faces.
    const std::string value = valueAt == std::string::npos ? std::string() : rest.substr(valueAt);
    switch (PowerAskOf(value)) {
    case TPowerAsk::Query:
        power.Value = TTasmotaPower::TValue::Read;
        break;
    case TPowerAsk::On:
        power.Value = TTasmotaPower::TValue::On;
        break;
    case TPowerAsk::Off:
        power.Value = TTasmotaPower::TValue::Off;
        break;
    case TPowerAsk::Toggle:
        power.Value = TTasmotaPower::TValue::Toggle;
        break;
    case TPowerAsk::Invalid:
        return std::nullopt;
    }
    power.Key = TTopics::PowerLevel(power.Relay);
    return power;
}
