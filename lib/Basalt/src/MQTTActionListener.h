#pragma once

#include "MQTTClientListener.h"

#include <mqtt/iaction_listener.h>

#include <functional>
#include <string>

// The action listeners of the asynchronous MQTT operations: each turns the library's
// success or failure of one kind of operation into a report to the client's listener
// (none when the listener is null).
class MQTTActionListener : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTActionListener(MQTTClientListener* listener) : listener(listener) {}

protected:
    MQTTClientListener* listener;
};

class MQTTConnectListener : public MQTTActionListener
{
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;
    // The reason text of a connect return code: the MQTT 3.1.1 refusals, their MQTT 5
    // counterparts and -1.
    static const std::string& reason(int returnCode);
    // Called before the report with the return code of the failed attempt.
    std::function<void(int)> failed;
    // Called on success with the connect token, which holds the broker's answer.
    std::function<void(const mqtt::token&)> accepted;
    // The return code of a refusal of the protocol version, in either MQTT version's form.
    static bool refusesProtocol(int returnCode);
};

class MQTTDisconnectListener : public MQTTActionListener
{
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;
};

class MQTTSubscribeListener : public MQTTActionListener
{
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;
};

class MQTTUnSubscribeListener : public MQTTActionListener
{
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;
};

class MQTTPublishListener : public MQTTActionListener
{
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;
};
