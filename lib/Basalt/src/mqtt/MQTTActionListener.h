#pragma once

#include "MQTTClientListener.h"

#include <mqtt/iaction_listener.h>

#include <atomic>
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
    // The reason text of a failed connect token: a connection that the broker closed before it
    // answered is named so, not by the time-out that its return code shares.
    static const std::string& reason(const mqtt::token& token);
    // The reason text of a failed connect token of an MQTT 5 attempt: a refusal that MQTT 3.1.1
    // knows too by its text above, any other reason code by its MQTT 5 meaning.
    static std::string mqtt5Reason(const mqtt::token& token);
    // Whether the attempt under way asks MQTT 5; set before it starts.
    std::atomic<bool> mqtt5{false};
    // Called before the report with the return code of the failed attempt and the report's
    // reason, which it may replace; the report is made only when it returns true.
    std::function<bool(int, std::string&)> failed;
    // Called on success with the connect token, which holds the broker's answer.
    std::function<void(const mqtt::token&)> accepted;
    // The return code of an MQTT 5 CONNACK that refuses the protocol version (reason 0x84). The
    // library gives code 1 for a 3.1.1 CONNACK refusing the version and for an MQTT 5 one with
    // reason 0x01 alike, so that code alone refuses nothing.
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
    // When it holds for a failed subscription, the failure is not reported.
    std::function<bool(const mqtt::token&)> silenced;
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
    // Called before the report with the token of a publication that the library has written out
    // (written) or given up.
    std::function<void(const mqtt::token&, bool written)> ended;
};
