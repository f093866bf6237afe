#pragma once

// Texts the bridge shows or sends: what came from the configuration, a
// device or the network is never shown raw. The escaping where text reaches
// the journal or a terminal is PlainText (common/PlainText.h), shared with
// relayctl; a topic segment made of text from elsewhere is TopicSegment
// (contract/BrokerUrl.h); JSON strings are JsonString (common/JsonText.h).
#include "BrokerUrl.h"
#include "PlainText.h"
