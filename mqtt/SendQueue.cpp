/*
 * Lets a message through or parks it under its topic. A slot counts as taken only once Sent
 * records the id, so the caller reports each publish before calling Offer or Next again.
 * Acknowledged frees the slot that lets Next hand out the oldest waiting topic. FWaiting and
 * FWaitingOrder hold the same topics and change together.
 */
#include "SendQueue.h"

#include <algorithm>

TSendQueue::TSendQueue(std::size_t maxOnTheirWay)
    : FMax(maxOnTheirWay)
{
}

bool TSendQueue::Offer(const std::string& topic, const std::string& payload, bool retain)
{
    // Behind what is held back already, so that one connection keeps the
    // order of its topics.
    if (FOnTheirWay.size() < FMax && FWaiting.empty())
        return true;
    // A topic already waiting keeps its place and only its content is replaced: A=1, B=2, A=3
    // leave as A=3, B=2.
    auto [it, added] = FWaiting.try_emplace(topic);
    it->second = {payload, retain};
    if (added)
        FWaitingOrder.push_back(topic);
    return false;
}

void TSendQueue::Sent(int mid, const std::string& topic)
{
    FOnTheirWay[mid] = topic;
}

std::optional<std::string> TSendQueue::Acknowledged(int mid)
{
    const auto it = FOnTheirWay.find(mid);
    if (it == FOnTheirWay.end())
        return std::nullopt;
    std::string topic = std::move(it->second);
    FOnTheirWay.erase(it);
    return topic;
}

std::optional<TSendQueue::TMessage> TSendQueue::Next()
{
    if (FWaitingOrder.empty() || FOnTheirWay.size() >= FMax)
        return std::nullopt;
    TMessage message;
    message.Topic = std::move(FWaitingOrder.front());
    FWaitingOrder.pop_front();
    const auto it = FWaiting.find(message.Topic);
    message.Payload = std::move(it->second.Payload);
    message.Retain = it->second.Retain;
    FWaiting.erase(it);
    return message;
}

void TSendQueue::Forget(const std::string& topic)
{
    // The search runs only when the map held the topic, so it finds an entry; erasing end() would
    // be undefined.
    if (FWaiting.erase(topic) > 0)
        FWaitingOrder.erase(std::find(FWaitingOrder.begin(), FWaitingOrder.end(), topic));
}

void TSendQueue::Clear()
{
    FOnTheirWay.clear();
    FWaiting.clear();
    FWaitingOrder.clear();
}

void TSendQueue::DropHeldBack()
{
    FWaiting.clear();
    FWaitingOrder.clear();
}
