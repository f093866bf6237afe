#pragma once

#include "BrokerLink.h"

#include <memory>

// relayctl's side of its MQTT module (RemoteLinkAbi.h): the connection to
// the broker from relayctl-remote.so, which is loaded on the first call
// from its one place relative to the folder of relayctl's own executable
// (never from an environment variable or the current folder) and kept
// until the program ends. When the module cannot be loaded or set up, the
// link's Connect fails with the module's path and the reason.
std::unique_ptr<TBrokerLink> MakeModuleLink(const TLinkSettings& settings);
