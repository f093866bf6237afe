#pragma once

#include <optional>
#include <string>

// relayctl's text conversions, for its other units. The escaping of what
// reaches a terminal is ListField (RelayCtl.h), over common/PlainText.h;
// WideToUtf8 is in common/WideText.h, shared with the MQTT bridge.

// A text from the command line as the HID library's wide string; none when
// it is not UTF-8.
std::optional<std::wstring> Utf8ToWide(const std::string& text);

// A text from the command line in a message, in quotes and with its
// control characters escaped, so it cannot garble the terminal.
std::string Quoted(const std::string& text);
