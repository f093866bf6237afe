#pragma once

#include <optional>
#include <string>

// Tasmota's HTTP command, GET /cm?cmnd=Power<N> <value>, as Tasmota takes
// it: the command word in any case, the relay number after it (none: 1),
// and a value with the words of Tasmota's MQTT commands (PowerAskOf: On,
// Off, Toggle, 1, 0, 2, True, False, in any case); no value, or "?", reads
// the state.
struct TTasmotaPower {
    int Relay = 1;
    enum class TValue { Read, On, Off, Toggle } Value = TValue::Read;
    // The key of the answer, "POWER1".
    std::string Key;
};

// Empty when cmnd is no Power command (Tasmota answers {"Command":"Unknown"}).
std::optional<TTasmotaPower> ParseTasmotaPower(const std::string& cmnd);
