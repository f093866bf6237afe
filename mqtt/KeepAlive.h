#pragma once

#include <chrono>

// When a connection's keep-alive work is due, on the time it is handed. It
// follows libmosquitto's own rule (mosquitto_loop_misc): a PINGREQ goes out
// once a whole keep-alive interval has passed since the last packet written
// or read, counted in whole seconds of the monotonic clock; before then the
// call does nothing, so the loop need not wake for it. A broker closes a
// connection that sent nothing for one and a half intervals: the work may
// be done late by a quarter of an interval (Latest()), so that the work of
// many connections is done in one wake-up. The wake-ups fall on whole
// multiples of the interval on the monotonic clock when they can: one that
// is due within a quarter of an interval before such a time is done then,
// one due earlier a quarter of an interval late, which brings its next one
// that much closer to such a time. Connections whose keep-alives came due
// at times of their own (boards plugged in one after the other) so fall
// into step within four intervals, and then wake the loop once an interval
// all together.
class TKeepAlive final {
public:
    using TClock = std::chrono::steady_clock;

    TKeepAlive(std::chrono::seconds interval, TClock::time_point now);

    // A packet was written (or queued to be written at once) at now.
    void Sent(TClock::time_point now) { FLastOut = now; }
    // A packet was read at now.
    void Received(TClock::time_point now) { FLastIn = now; }
    // When libmosquitto's keep-alive work next does something.
    TClock::time_point Due() const;
    // The keep-alive work was done at now: when it was due, a PINGREQ was
    // written, and libmosquitto counts the interval from now on both ways.
    void Served(TClock::time_point now);
    // When the work is done at the latest.
    TClock::time_point Latest() const;
    // How late after Due() it may be done.
    TClock::duration Slack() const;
    std::chrono::seconds Interval() const { return FInterval; }

private:
    std::chrono::seconds FInterval;
    TClock::time_point FLastOut;
    TClock::time_point FLastIn;
};
