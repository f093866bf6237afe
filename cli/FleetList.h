#pragma once

#include "BrokerLink.h"
#include "RemoteCtl.h"

#include <iosfwd>

// relayctl --broker list: every bridge under the topic root and its boards,
// from the status, board list and availabilities retained on the broker,
// as lines or one JSON array.
int RunFleetList(const TRemoteRequest& request, TBrokerLink& link, const TRemoteEnvironment& env,
                 std::ostream& out, std::ostream& err);
