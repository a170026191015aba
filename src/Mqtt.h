#pragma once

#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "Signal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

namespace MQTT
{

// One MQTT message as the service sees it, with the topic grammar of its JSON calls:
// "<base>/<command>" is a plain command, "<base>/<command>/request/<id>" a call that is
// answered on "<base>/<command>/response/<id>".
class Message
{
public:
    // A received payload above this is neither kept nor parsed: the command is refused by its size.
    static constexpr size_t MaxPayloadBytes = 1 << 20;

    Message();
    Message(std::string topic, const std::string& payload, int qos, bool retained, const std::string& base);

    const std::string& topic() const { return m_topic; }
    const std::string& payload() const { return m_payload; }
    const std::string& base() const { return m_base; }
    int qos() const { return m_qos; }
    bool retained() const { return m_retained; }
    // The payload parsed as JSON, or null when it is not valid JSON.
    const nlohmann::json& json() const { return m_json; }
    // The size of the payload as it arrived; when it is over MaxPayloadBytes, payload() is empty.
    size_t arrivedBytes() const { return m_arrivedBytes; }
    bool oversized() const { return m_arrivedBytes > MaxPayloadBytes; }

    void setTopic(const std::string& topic) { m_topic = topic; }
    void setBase(const std::string& base) { m_base = base; }
    void setQos(int qos) { m_qos = qos; }
    void setRetained(bool retained) { m_retained = retained; }
    // Replaces the payload text and parses it again.
    void setPayload(const std::string& payload);
    void setPayload(const char* payload) { setPayload(std::string(payload)); }
    // The payload becomes the compact text of the value.
    void setPayload(const nlohmann::json& json);

    bool hasBaseTopic() const;
    // One capture group of a whole-text match of an ECMAScript pattern, or empty text.
    static std::string regexExtract(const std::string& text, const std::string& pattern, int group);
    // Whether an MQTT topic filter ('+' one level, '#' the rest) takes the topic.
    static bool matchesFilter(const std::string& filter, const std::string& topic);

    // The call id, or empty text for a plain message.
    std::string rpcId() const;
    bool isRpc() const { return !rpcId().empty(); }
    bool isRpcRequest() const;
    bool isRpcResponse() const;
    // The command key: the topic without the base and without the call suffix.
    std::string command() const;

    static std::string rpcRespTopic(const Message& message);
    // "<base>/<command>/response/<id>", the parts joined as they stand: an empty level of the
    // request stays in its reply, which so never lands on another call's reply topic.
    static std::string replyTopic(const std::string& base, const std::string& command, const std::string& id);
    // The error reply to a message: on the reply topic for a call, on "error" otherwise.
    static Message makeError(const Message& message, const std::string& text);

private:
    // The topic without the base and the '/' after it, when the base is its first levels.
    std::string strippedTopic() const;

    std::string m_topic;
    std::string m_payload;
    int m_qos = 0;
    bool m_retained = false;
    nlohmann::json m_json;
    std::string m_base;
    size_t m_arrivedBytes = 0;
};

// The service's MQTT endpoint for JSON commands and calls: a base topic in front of every topic,
// the reply forms of the calls, and every event of the connection re-emitted as a signal.
//
// Events are emitted on one event thread of this client, in the order the library reported
// them, so no slot runs on a thread of the MQTT library and commands reach their slot in
// arrival order. The destructor ends that thread, so a client must not be destroyed by a slot
// of its own signals. JSON leaves the client with invalid UTF-8 replaced, never with an
// exception.
class Client : public MQTTClientListener
{
public:
    using Handler = std::function<void(const Message&)>;

    // The largest packet that an MQTT 5 broker may send to this client. The MQTT library keeps a
    // buffer as large as the largest packet it received while its connection lasts.
    static constexpr uint32_t ReceiveLimitBytes = 16 << 20;

    // How many events may wait for the event thread; later ones are dropped and logged.
    static constexpr size_t MaxPendingEvents = 10000;

    Client();
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;

    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    Signal<const std::string&> subscribed;
    Signal<const std::string&> unsubscribed;
    Signal<int> messageSent;
    Signal<int> messageDelivered;
    Signal<const Message&> messageReceived;

    // Settings of the next connect.
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setKeepAlive(unsigned long seconds);
    void setBase(const std::string& base);
    // Retained will on the topic under the base, QoS 0.
    void setWill(const std::string& topic, const std::string& payload);

    bool connect();
    // No connect of this client goes on past that moment (MQTTClient::setAttemptsUntil).
    void setAttemptsUntil(std::chrono::steady_clock::time_point until) { mqttClient.setAttemptsUntil(until); }
    bool disconnect();
    bool isConnected() const;
    // Whether the broker answered every subscription of the session within the time
    // (MQTTClient::awaitSubscriptions).
    bool awaitSubscriptions(int timeoutMs) { return mqttClient.awaitSubscriptions(timeoutMs); }
    // Whether the next connect may go at once: the last attempt showed where and how (3.1.1), or
    // the round of the broker's addresses goes on (MQTTClient::settleVersion); may take up to the
    // connect time-out.
    bool settleVersion() { return mqttClient.settleVersion(); }
    // What each address of the round of connects gave (MQTTClient::roundSummary).
    std::string roundSummary() const { return mqttClient.roundSummary(); }
    // Whether the session speaks 3.1.1 only because the broker closed an MQTT 5 attempt without
    // answering (MQTTClient::onFallback).
    bool onFallbackVersion() const { return mqttClient.onFallback(); }
    // How the broker of the session answers an MQTT 5 connect now (MQTTClient::askVersion).
    MQTTVersionProbe::Answer askVersion(const std::function<bool()>& stopped = {})
    {
        return mqttClient.askVersion(stopped);
    }
    // A client that replaces the previous one on the same broker keeps the MQTT version that the
    // broker takes; at another URL it starts from MQTT 5. Set after setUrl.
    void takeVersionFrom(const Client& previous);

    void subscribe(const std::string& topic, int qos);
    void subscribe(const std::string& topic, const Handler& handler, int qos);
    // Takes the full topic under which a handler was stored.
    void unsubscribe(const std::string& topic);

    int publish(const std::string& topic, std::string payload, int qos, bool retained);
    int publish(const std::string& topic, const nlohmann::json& payload, int qos, bool retained);
    int publish(const std::string& topic, const nlohmann::ordered_json& payload, int qos, bool retained);
    int publish(const Message& message);
    // Publishes like publish and tells why a message was not handed to the library: empty text
    // when it was.
    std::string tryPublish(const std::string& topic, std::string payload, int qos, bool retained);
    // Publishes a call's reply on Message::replyTopic under the base, QoS 0, not retained; why
    // not, as tryPublish.
    std::string publishReply(const std::string& command, const std::string& id, std::string payload);
    // {"completed":true,"data":...} on "<command>/response/<id>"; why not, as tryPublish.
    std::string publishResult(const std::string& command, const std::string& id, const nlohmann::json& data);
    int publishRPCOk(const std::string& command, const std::string& id, const nlohmann::json& data);
    int publishRPCError(const std::string& command, const std::string& id, int code, const std::string& text);

    // Publishes a payload of that many bytes on a topic under the base (the full topic), written
    // by `write` only once the MQTT library has room for it (MQTTClient::publish); why not, as
    // tryPublish.
    std::string publishWritten(const std::string& fullTopic, size_t bytes,
                               const std::function<std::string()>& write, int qos, bool retained);
    // The bytes of the messages handed to the MQTT library that it may still hold a copy of.
    size_t heldBytes() const { return mqttClient.heldBytes(); }
    // The full topic of a call's reply (Message::replyTopic under the base).
    std::string replyTopic(const std::string& command, const std::string& id) const;
    // The largest payload a publication on the full topic may carry, and why a larger one is not
    // sent (MQTTClient::largestPayload, MQTTClient::tooLarge).
    size_t largestPayload(const std::string& fullTopic) const { return mqttClient.largestPayload(fullTopic); }
    std::string tooLarge(size_t payloadBytes, size_t largest, bool atLeast) const
    {
        return mqttClient.tooLarge(payloadBytes, largest, atLeast);
    }

    // The topic under the base.
    std::string fullTopic(const std::string& topic) const;
    // Why a publication on the full topic must not go out, or empty text: what the broker would
    // refuse, and a topic that one of this client's own subscriptions takes, which would bring
    // the publication back to the service as a command wherever the broker returns a client's
    // own messages (MQTT 3.1.1).
    std::string refusal(const std::string& topic, size_t payloadBytes) const;
    // The payload as a log line shows it: secrets and personal identifiers masked.
    static std::string maskPayload(const std::string& payload);

private:
    // Publishes on a topic that already holds the base; why not, as tryPublish.
    std::string publishFull(const std::string& topic, std::string payload, int qos, bool retained);
    // Answers a message that could not be routed, on its reply topic or on "error".
    void publishError(const Message& message, const std::string& text);
    // Hands an event to the event thread.
    void post(std::function<void()> event);
    void runEvents();

    std::mutex eventLock;
    std::condition_variable eventReady;
    std::deque<std::function<void()>> events;
    bool stopping = false;
    std::string baseTopic;
    std::map<std::string, Handler> handlers;
    // The full topic filters subscribed so far.
    mutable std::mutex filterLock;
    std::set<std::string> filters;
    std::thread eventThread;
    // Last, so that it goes first: the library may call back until its client is gone.
    MQTTClient mqttClient;
};

} // namespace MQTT
