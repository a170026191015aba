#include "MQTTActionListener.h"

#include "Log.h"

#include "String.h"

#include <MQTTReasonCodes.h>
#include <mqtt/exception.h>
#include <mqtt/token.h>

#include <map>

namespace
{
// The topic filter of a subscribe or unsubscribe token: the client always passes exactly one.
std::string firstTopic(const mqtt::token& token)
{
    const mqtt::const_string_collection_ptr topics = token.get_topics();
    return topics && !topics->empty() ? (*topics)[0] : std::string();
}

// The MQTT 5 CONNACK reason of a server that does not support the protocol version asked for.
constexpr int kUnsupportedProtocolVersion = 0x84;

// An MQTT 5 connect reason code as the MQTT 3.1.1 return code of the same refusal.
int asMqtt311(int returnCode)
{
    static const std::map<int, int> refusals = {
        {0x84, 1}, {0x85, 2}, {0x88, 3}, {0x89, 3}, {0x86, 4}, {0x87, 5}, {0x8C, 5},
    };
    const auto found = refusals.find(returnCode);
    return found != refusals.end() ? found->second : returnCode;
}
} // namespace

const std::string& MQTTConnectListener::reason(int returnCode)
{
    static const std::map<int, std::string> errorCodes = {
        {0, "Connection accepted"}, {1, "Unacceptable protocol version"}, {2, "Identifier rejected"},
        {3, "Service unavailable"}, {4, "Bad user name or password"},     {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    static const std::string unknown = "Unknown reason";
    const auto found = errorCodes.find(asMqtt311(returnCode));
    return found != errorCodes.end() ? found->second : unknown;
}

const std::string& MQTTConnectListener::reason(const mqtt::token& token)
{
    static const std::string closed = "Connection closed before the broker answered";
    if (token.get_return_code() != MQTTASYNC_FAILURE)
        return reason(token.get_return_code());
    // The library's text of the failure reaches the caller only with its exception; the token is
    // complete by now, so this does not wait. It names a connection that ended while the
    // CONNACK was awaited "TCP connect completion failure" or "socket error".
    std::string text;
    try
    {
        const_cast<mqtt::token&>(token).try_wait();
    }
    catch (const mqtt::exception& e)
    {
        text = e.get_message();
    }
    if (text == "TCP connect completion failure" || text == "socket error")
        return closed;
    return reason(token.get_return_code());
}

std::string MQTTConnectListener::mqtt5Reason(const mqtt::token& token)
{
    const int code = token.get_return_code();
    // The library gives an MQTT 5 reason code as the return code of the failed connect.
    if (code <= 0 || code > 0xFF || asMqtt311(code) != code)
        return reason(token);
    // The library gives this code for a CONNACK of the 3.1.1 form refusing the version too.
    if (code == 1)
        return "Code 1: MQTT 5 reason 0x01 (no refusal of the version) or a CONNACK of the older form "
               "refusing the version; the broker is asked which";
    const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code));
    return String::format("Refused with MQTT 5 reason 0x%02X (%s)", static_cast<unsigned>(code),
                          name ? name : "not an MQTT 5 reason code");
}

bool MQTTConnectListener::refusesProtocol(int returnCode)
{
    return returnCode == kUnsupportedProtocolVersion;
}

void MQTTConnectListener::on_failure(const mqtt::token& token)
{
    std::string text = mqtt5 ? mqtt5Reason(token) : reason(token);
    if (failed && !failed(token.get_return_code(), text))
        return;
    if (listener)
        listener->onConnectFailed(text);
}

// A successful connection is reported through MQTTClient::connected.
void MQTTConnectListener::on_success(const mqtt::token& token)
{
    if (accepted)
        accepted(token);
}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    if (listener)
        listener->onDisconnected();
}

void MQTTSubscribeListener::on_failure(const mqtt::token& token)
{
    if (listener && !(silenced && silenced(token)))
        listener->onSubscribeFailed(firstTopic(token));
}

void MQTTSubscribeListener::on_success(const mqtt::token& token)
{
    if (listener)
        listener->onSubscribed(firstTopic(token));
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& token)
{
    if (listener)
        listener->onUnsubscribeFailed(firstTopic(token));
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& token)
{
    if (listener)
        listener->onUnsubscribed(firstTopic(token));
}

void MQTTPublishListener::on_failure(const mqtt::token& token)
{
    if (ended)
        ended(token, false);
    if (listener)
        listener->onMessageSendFailed(token.get_message_id());
}

void MQTTPublishListener::on_success(const mqtt::token& token)
{
    if (ended)
        ended(token, true);
    if (listener)
        listener->onMessageSent(token.get_message_id());
}
