/*
 * Turns the library's completion of each asynchronous operation into a call on the client's
 * listener, with nothing reported when the listener is null. Connect results pass through extra
 * hooks first. Return codes of either MQTT version become one reason text. Subscribe and
 * unsubscribe reports name the first topic of the token, and publish reports name its message id.
 */
#include "MQTTActionListener.h"

#include "Log.h"

#include <mqtt/token.h>

#include <map>

namespace
{
// The topic filter of a subscribe or unsubscribe token: the client always passes exactly one.
std::string firstTopic(const mqtt::token& token)
{
    const mqtt::const_string_collection_ptr topics = token.get_topics();
    // A null or empty topic collection yields an empty string rather than an out-of-range read.
    return topics && !topics->empty() ? (*topics)[0] : std::string();
}

// An MQTT 5 connect reason code as the MQTT 3.1.1 return code of the same refusal.
int asMqtt311(int returnCode)
{
    // Keys missing from this map pass through unchanged, so 0, -1 and every 3.1.1 code keep their
    // value while a mapped MQTT 5 code takes its 3.1.1 value.
    static const std::map<int, int> refusals = {
        {0x84, 1}, {0x85, 2}, {0x88, 3}, {0x89, 3}, {0x86, 4}, {0x87, 5}, {0x8C, 5},
    };
    const auto found = refusals.find(returnCode);
    return found != refusals.end() ? found->second : returnCode;
}
} // namespace

// Codes are normalised first, so 0x86 and 4 both give "Bad user name or password"; an unmapped
// code such as 0x80 stays 0x80 and gives "Unknown reason".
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

bool MQTTConnectListener::refusesProtocol(int returnCode)
{
    // 0x84 becomes 1 and so is true, exactly like a literal 1.
    return asMqtt311(returnCode) == 1;
}

void MQTTConnectListener::on_failure(const mqtt::token& token)
{
    // The hook runs before the listener's report, so it can act on the code before the failure is
    // announced.
    if (failed)
        failed(token.get_return_code());
    if (listener)
        listener->onConnectFailed(reason(token.get_return_code()));
}

// A successful connection is reported through MQTTClient::connected.
void MQTTConnectListener::on_success(const mqtt::token& token)
{
    if (accepted)
        accepted(token);
}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    // Only logged: the listener is not told, so it sees no change of state.
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    if (listener)
        listener->onDisconnected();
}

void MQTTSubscribeListener::on_failure(const mqtt::token& token)
{
    if (listener)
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
    // The id lets the listener match this result to the message it published.
    if (listener)
        listener->onMessageSendFailed(token.get_message_id());
}

void MQTTPublishListener::on_success(const mqtt::token& token)
{
    if (listener)
        listener->onMessageSent(token.get_message_id());
}
