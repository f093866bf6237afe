#pragma once

#include "Bridge.h"

#include <functional>
#include <map>
#include <string>

// What the routing needs of one broker connection (TMqttClient, or a
// test's double).
class TMqttLink {
public:
    virtual ~TMqttLink() = default;
    virtual bool IsConnected() const = 0;
    // After Stop, until Resume.
    virtual bool IsStopped() const = 0;
    virtual void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
    virtual void PublishResponse(const std::string& topic, const std::string& payload, int qos,
                                 const std::string& correlationData)
    {
        (void)correlationData;
        Publish(topic, payload, qos, false);
    }
    virtual void Subscribe(const std::string& pattern, int qos, bool commands) = 0;
    // What waits to be published on topic is not sent.
    virtual void Forget(const std::string& topic) = 0;
    // A clean disconnect after what was published, and no attempt after it.
    virtual void Stop() = 0;
    // Connects again, at once.
    virtual void Resume() = 0;
};

// Which connection the bridge's messages go through: everything on the
// bridge's own, a board's availability on the board's while that is up (see
// TMqttSink). The connections are the daemon's: it makes a board's when
// asked (Open) and is told when one was acted on (Changed), to watch its
// socket as it is now.
class TLinkRouting final : public TMqttSink {
public:
    struct THooks {
        // A new board's connection, whose will is willPayload on willTopic;
        // it lives as long as the routing.
        std::function<TMqttLink&(const std::string& board, const std::string& willTopic,
                                 const std::string& willPayload)>
            Open;
        std::function<void(const std::string& board)> Changed;
    };

    TLinkRouting(TMqttLink& main, THooks hooks);

    // From here on a board that goes keeps its connection, up, for the
    // clean stop (the daemon ends it).
    void BeginStop() { FStopping = true; }

    void Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
    void PublishResponse(const std::string& topic, const std::string& payload, int qos,
                         const std::string& correlationData) override
    {
        FMain.PublishResponse(topic, payload, qos, correlationData);
    }
    void Subscribe(const std::string& pattern, int qos, bool commands) override;
    void OpenBoardLink(const std::string& board, const std::string& willTopic,
                       const std::string& willPayload) override;
    bool CloseBoardLink(const std::string& board, const std::string& topic,
                        const std::string& payload) override;
    void PublishAvailability(const std::string& board, const std::string& topic, const std::string& payload,
                             bool online) override;

private:
    void Changed(const std::string& board);

    TMqttLink& FMain;
    THooks FHooks;
    std::map<std::string, TMqttLink*> FLinks;
    bool FStopping = false;
};
