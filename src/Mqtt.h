#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace MQTT
{

// One MQTT message as the service sees it, with the topic grammar of its JSON calls:
// "<base>/<command>" is a plain command, "<base>/<command>/request/<id>" a call that is
// answered on "<base>/<command>/response/<id>".
class Message
{
public:
    Message();
    Message(std::string topic, const std::string& payload, int qos, bool retained, const std::string& base);

    const std::string& topic() const { return m_topic; }
    const std::string& payload() const { return m_payload; }
    const std::string& base() const { return m_base; }
    int qos() const { return m_qos; }
    bool retained() const { return m_retained; }
    // The payload parsed as JSON, or null when it is not valid JSON.
    const nlohmann::json& json() const { return m_json; }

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

    // The call id, or empty text for a plain message.
    std::string rpcId() const;
    bool isRpc() const { return !rpcId().empty(); }
    bool isRpcRequest() const;
    bool isRpcResponse() const;
    // The command key: the topic without the base and without the call suffix.
    std::string command() const;

    static std::string rpcRespTopic(const Message& message);
    // The error reply to a message: on the reply topic for a call, on "error" otherwise.
    static Message makeError(const Message& message, const std::string& text);

private:
    // The topic without the base and the character after it, when it begins with the base.
    std::string strippedTopic() const;

    std::string m_topic;
    std::string m_payload;
    int m_qos = 0;
    bool m_retained = false;
    nlohmann::json m_json;
    std::string m_base;
};

} // namespace MQTT
