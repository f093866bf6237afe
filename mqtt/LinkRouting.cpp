/*
 * Sends the bridge's traffic over the main connection and a board's availability over that board's
 * own connection while it is up. Opening a board's link enters it in a map that nothing here
 * erases from, so a board that returns finds its old connection.
 */
#include "LinkRouting.h"

TLinkRouting::TLinkRouting(TMqttLink& main, THooks hooks)
    : FMain(main)
    , FHooks(std::move(hooks))
{
}

void TLinkRouting::Changed(const std::string& board)
{
    if (FHooks.Changed)
        FHooks.Changed(board);
}

void TLinkRouting::Publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    FMain.Publish(topic, payload, qos, retain);
}

void TLinkRouting::Subscribe(const std::string& pattern, int qos, bool commands)
{
    FMain.Subscribe(pattern, qos, commands);
}

void TLinkRouting::OpenBoardLink(const std::string& board, const std::string& willTopic,
                                 const std::string& willPayload)
{
    // A known board's connection is resumed, not made again, so the will passed in this call goes
    // unused.
    if (const auto it = FLinks.find(board); it != FLinks.end()) {
        it->second->Resume();
        Changed(board);
        return;
    }
    FLinks[board] = &FHooks.Open(board, willTopic, willPayload);
    Changed(board);
}

bool TLinkRouting::CloseBoardLink(const std::string& board, const std::string& topic,
                                  const std::string& payload)
{
    const auto it = FLinks.find(board);
    if (it == FLinks.end())
        return false;
    TMqttLink& link = *it->second;
    // Read before Stop ends the connection; the result tells the caller whether payload was handed
    // to the board's own connection.
    const bool up = link.IsConnected();
    if (up) {
        FMain.Forget(topic);
        link.Publish(topic, payload, 1, true);
        if (FStopping) {
            Changed(board);
            return true;
        }
    }
    // Not up: the broker holds no online from this connection, or it sends
    // the connection's will once it finds it gone.
    link.Stop();
    Changed(board);
    return up;
}

void TLinkRouting::PublishAvailability(const std::string& board, const std::string& topic,
                                       const std::string& payload, bool online)
{
    const auto it = FLinks.find(board);
    if (it != FLinks.end() && it->second->IsConnected()) {
        // An offline the bridge's connection holds back would come after.
        FMain.Forget(topic);
        it->second->Publish(topic, payload, 1, true);
        Changed(board);
    } else if ((it == FLinks.end() || it->second->IsStopped()) && !online) {
        // Only an offline gets here, for a board with no link or a stopped one; while a link is
        // still trying to connect, nothing is published.
        FMain.Publish(topic, payload, 1, true);
    }
}
