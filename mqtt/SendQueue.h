#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

// The QoS-1 messages of one connection: those on their way (published, not
// yet acknowledged), at most a bound, and those held back beyond it, by
// topic, the latest payload of each, in the order their topics came. Every
// QoS-1 message of the bridge says what a topic holds now (a state, an
// availability, the board list), so when the broker takes them more slowly
// than commands come, only the latest of a topic is sent: what the broker
// holds is right as soon as it catches up, and the memory stays bounded
// however long that takes. No I/O: the connection publishes what it is told
// to and reports the message ids and acknowledgements.
class TSendQueue final {
public:
    struct TMessage {
        std::string Topic;
        std::string Payload;
        bool Retain = false;
    };

    explicit TSendQueue(std::size_t maxOnTheirWay = 256);

    // A QoS-1 message to publish: true when it goes out now (the caller
    // publishes it and reports its id to Sent), false when it is held back.
    bool Offer(const std::string& topic, const std::string& payload, bool retain);
    // The message published on topic has the id mid.
    void Sent(int mid, const std::string& topic);
    // The broker acknowledged mid: the topic it was on, when it was ours.
    std::optional<std::string> Acknowledged(int mid);
    // The next message held back that may go out now (the caller publishes
    // it and reports its id to Sent); none while the bound is reached.
    std::optional<TMessage> Next();
    // What is held back on topic is not sent.
    void Forget(const std::string& topic);
    // A new connection: nothing is on its way, nothing held back.
    void Clear();
    // Closing: nothing held back goes out any more; what is on its way
    // may still be acknowledged.
    void DropHeldBack();

    bool AllAcknowledged() const { return FOnTheirWay.empty() && FWaiting.empty(); }
    std::size_t OnTheirWay() const { return FOnTheirWay.size(); }
    std::size_t HeldBack() const { return FWaitingOrder.size(); }

private:
    std::size_t FMax;
    // By message id: their topics, for the log when the broker refuses one.
    std::map<int, std::string> FOnTheirWay;
    struct TWaiting {
        std::string Payload;
        bool Retain = false;
    };
    std::map<std::string, TWaiting> FWaiting;
    std::deque<std::string> FWaitingOrder;
};
