#pragma once

#include <string>
#include <string_view>

// Texts the bridge shows or sends: what came from the configuration, a
// device or the network is never shown raw.

// The text as one line for the journal or a terminal: control characters,
// backslashes and bytes that are not UTF-8 become \xNN escapes.
std::string PlainText(std::string_view text);

// JSON strings: JsonString (common/JsonText.h), shared with relayctl.

// A topic segment made of text from elsewhere (a serial number, a port, a
// host name): every byte outside A-Z, a-z, 0-9, '_' and '-' becomes '_', so
// the segment holds no level separator, no wildcard and nothing a broker or
// a shell could read as anything else. The empty text stays empty.
std::string TopicSegment(std::string_view text);
// IsTopicSegment (BrokerUrl.h) tells whether a text is one already.
