#pragma once

#include "SentTime.h"

#include <map>
#include <string>
#include <utility>

// Which commands for a relay come too late to be carried out. A broker may
// hand a QoS-1 command over long after it was published, after commands
// published since: a clustered broker sends a command again only once its
// ack wait has passed (30 s as nats-server installs) when the node the
// bridge was on died with the command on its way. Carried out then, it
// would undo the newer ones. A command that says when it was sent
// (contract/SentTime.h) is therefore not carried out when a command for the
// same relay sent later has been, nor when it has itself been (the same
// sent time: the broker handed it over again). A command without a sent
// time is carried out when it comes and is not compared: nothing in it
// says when it was published.
class TCommandOrder {
public:
    // Why a command for the board's relay sent at sent is not to be
    // carried out; empty when it is to be.
    std::string Late(const std::string& board, int relay, TSentMicros sent) const;
    // A command sent at sent was carried out on the board's relay.
    void Carried(const std::string& board, int relay, TSentMicros sent);

private:
    // The latest sent time carried out, per board and relay.
    std::map<std::pair<std::string, int>, TSentMicros> FNewest;
};
