#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// When and where the broker connection tries next, on the time it is handed
// (no clock of its own, no I/O). The brokers are tried in order; after a
// round in which none answered, the next round starts 1 s after that one
// began, doubling to 60 s. A connection that was up is tried again 1 s after
// it broke; when it broke within 30 s of coming up, and the one before it on
// the same broker did too, after 2 s, doubling with each more such one to
// 60 s (two daemons with one client id take the connection from each
// other). An attempt the broker does not answer is given up after 10 s; with
// more brokers listed, after 2 s in the first three rounds, then doubling
// with each round to 10 s, so that a cluster node that holds connections
// while the cluster elects does not hold the bridge back from one that can
// take it.
class TReconnectSchedule final {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kFirstBackoff{1};
    static constexpr std::chrono::seconds kLastBackoff{60};
    // A connection that breaks sooner than this after it was accepted is
    // tried again after a wait that grows with each one.
    static constexpr std::chrono::seconds kShortLived{30};
    // How long a connection attempt may take to be accepted. With other
    // brokers in the list, an attempt of the first rounds after a loss is
    // given up sooner, then the time doubles with each round in which none
    // answered: a node of a cluster can take the connection and hold it
    // unanswered while the cluster elects new leaders for the sessions
    // (nats-server holds one 4 s, then closes it, for 4 to 9 s after a node
    // died), and an attempt made after the election is answered at once.
    static constexpr std::chrono::seconds kConnectTimeout{10};
    static constexpr std::chrono::seconds kShortConnectTimeout{2};
    static constexpr std::size_t kShortConnectRounds = 3;

    // The first attempt is due at now, on the first broker.
    TReconnectSchedule(std::size_t brokers, TClock::time_point now);

    // The broker tried now or next, by its place in the list.
    std::size_t Broker() const { return FBroker; }
    // A board's connection goes where the bridge's is: its next attempt is
    // on that broker.
    void UseBroker(std::size_t broker) { FBroker = broker; }
    TClock::time_point NextAttempt() const { return FNextAttempt; }

    // An attempt on Broker() was started at now: how long it may wait for
    // the broker's answer.
    std::chrono::seconds AttemptStarted(TClock::time_point now);
    // The broker accepted the connection.
    void Connected(TClock::time_point now);
    // The attempt (wasConnected false) or the connection (true) is over at
    // now: the next broker, or after a round with none the backoff. The
    // wait before the next attempt after a connection that was up: more
    // than kFirstBackoff only for one that broke soon after it came up.
    std::chrono::seconds Lost(bool wasConnected, TClock::time_point now);
    // The same broker again at once (it is spoken to in another protocol
    // version now): not a failure.
    void RetryNow(TClock::time_point now) { FNextAttempt = now; }
    // From the first broker at once, as at start (after a stop); what was
    // learnt of connections broken soon after stays.
    void Restart(TClock::time_point now);

private:
    std::size_t FBrokers;
    std::size_t FBroker = 0;
    std::size_t FFailedInRound = 0;
    std::chrono::seconds FBackoff = kFirstBackoff;
    // Rounds in which no broker answered since the last connection, and
    // when this round began.
    std::size_t FFailedRounds = 0;
    TClock::time_point FRoundStart;
    TClock::time_point FNextAttempt;
    // When the connection now up was accepted; and how long the next
    // attempt after a connection that broke soon after waits: it doubles
    // with each one, so that a connection the broker keeps closing (another
    // client with this client id takes it over, and this one takes it back)
    // is not tried, and logged, every second.
    TClock::time_point FUpSince;
    std::chrono::seconds FShortLivedBackoff = kFirstBackoff;
    // The broker the last such connection was on: only one broken soon
    // after on the same broker as the one before counts towards the wait.
    std::optional<std::size_t> FShortLivedOn;
};
