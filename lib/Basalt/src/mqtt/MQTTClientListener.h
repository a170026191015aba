#pragma once

#include <string>

// Receiver of every report of an MQTTClient. Each report is made synchronously on one of
// the MQTT library's threads: an implementation that needs time hands the work elsewhere.
class MQTTClientListener
{
public:
    virtual ~MQTTClientListener() = default;
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int messageId) = 0;
    virtual void onMessageDelivered(int messageId) = 0;
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                   bool retained) = 0;
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    virtual void onMessageSendFailed(int messageId) = 0;
};
