// MQTT::Client lives apart from MQTT::Message: it reaches into the back-office link for the
// masked keys, and the message type must stay usable without that layer.
#include "Mqtt.h"

#include "Backend/link/Manager.h"
#include "Config.h"
#include "Helpers.h"
#include "Log.h"
#include "String.h"
#include "Utils.h"

namespace MQTT
{

namespace
{

const char* trueFalse(bool flag)
{
    return flag ? "true" : "false";
}

constexpr size_t kMaskedPayloadBytes = 1 << 20;

// A secret setting, by its flat key or by its member name inside its group.
bool isSecretSetting(const std::string& group, const std::string& name)
{
    // Asks Config under both forms of the key: the bare member name and "group/name". For example,
    // "password" inside "mqtt" is checked as "password" and as "mqtt/password". At the top level
    // the group is empty, so the second form is "/password".
    return norva::Config::isSecret(name) || norva::Config::isSecret(group + "/" + name);
}

// Walks a parsed payload in place. Array elements keep the group of the array. An object member
// whose key is sensitive to the back office or a secret setting is replaced whole by the mask,
// without looking inside it. Any other member is searched further, with its own key as the group
// of what it holds.
void mask(nlohmann::json& value, const std::string& group)
{
    if (value.is_array())
    {
        for (auto& element : value)
            mask(element, group);
        return;
    }
    if (!value.is_object())
        return;
    for (auto& member : value.items())
    {
        if (Backend::Manager::isSensitive(member.key()) || isSecretSetting(group, member.key()))
            member.value() = Helpers::LoggedMask;
        else
            mask(member.value(), member.key());
    }
}

} // namespace

// The event thread starts last, in the body, so it only ever sees a constructed queue, lock and
// library client.
Client::Client() : mqttClient(this)
{
    mqttClient.setPayloadMask(&Client::maskPayload);
    // An answer on a topic that the service also serves, such as files/<fileId> with a fileId
    // that the back office chose, must never come back to it as a command.
    mqttClient.setNoLocal(true);
    // A command larger than this never reaches the service through an MQTT 5 broker; one up to
    // it is refused by its size, unread (Message::MaxPayloadBytes).
    mqttClient.setReceiveLimit(ReceiveLimitBytes);
    eventThread = std::thread(&Client::runEvents, this);
}

// Events still queued are discarded, because runEvents returns on stopping before it looks at the
// queue. When a slot destroys its own client, the event thread cannot join itself
// (std::thread::join would throw), so it is detached. mqttClient is destroyed after this body, so
// library callbacks that arrive after this point find stopping set, and post drops them.
Client::~Client()
{
    {
        std::lock_guard<std::mutex> guard(eventLock);
        stopping = true;
    }
    eventReady.notify_all();
    if (eventThread.joinable())
    {
        if (eventThread.get_id() == std::this_thread::get_id())
            eventThread.detach();
        else
            eventThread.join();
    }
}

// Events are dropped while stopping, and when 10000 are already waiting. The notify comes after
// the lock is released, so the woken thread does not block on it again.
void Client::post(std::function<void()> event)
{
    {
        std::lock_guard<std::mutex> guard(eventLock);
        if (stopping)
            return;
        if (events.size() >= MaxPendingEvents)
        {
            Log::error("[MQTT] ERROR: Event queue full, event dropped");
            return;
        }
        events.push_back(std::move(event));
    }
    eventReady.notify_one();
}

// Only one event runs at a time, and it runs outside the lock, so a slot may post further events
// without deadlocking. Exceptions are caught and logged so that one failing slot does not end the
// thread.
void Client::runEvents()
{
    for (;;)
    {
        std::function<void()> event;
        {
            std::unique_lock<std::mutex> guard(eventLock);
            eventReady.wait(guard, [this] { return stopping || !events.empty(); });
            if (stopping)
                return;
            event = std::move(events.front());
            events.pop_front();
        }
        try
        {
            event();
        }
        catch (const std::exception& e)
        {
            Log::error("[MQTT] ERROR: Event handler failed : %s", e.what());
        }
        catch (...)
        {
            Log::error("[MQTT] ERROR: Event handler failed");
        }
    }
}

void Client::onConnected()
{
    post([this] { connected.emit(); });
}

void Client::onDisconnected()
{
    post([this] { disconnected.emit(); });
}

void Client::onSubscribed(const std::string& topic)
{
    Log::debug("[MQTT] Subscribed to topic: %s", topic.c_str());
    // The topic is captured by value, so the event owns its copy when it runs later on the event
    // thread.
    post([this, topic] { subscribed.emit(topic); });
}

void Client::onUnsubscribed(const std::string& topic)
{
    post([this, topic] { unsubscribed.emit(topic); });
}

void Client::onMessageSent(int messageId)
{
    post([this, messageId] { messageSent.emit(messageId); });
}

void Client::onMessageDelivered(int messageId)
{
    post([this, messageId] { messageDelivered.emit(messageId); });
}

// The place of the attempt is read now, in the library's callback, and joined to the reason before
// it is queued.
void Client::onConnectFailed(const std::string& failure)
{
    // The wrapper's reason names no place: the host and the one address of the attempt are added.
    const std::string reason = failure + mqttClient.attemptWhere();
    Log::error("[MQTT] ERROR: Connection failed. Reason: %s", reason.c_str());
    post([this, reason] { connectFailed.emit(reason); });
}

// The three failure callbacks below only log; no signal carries them.
void Client::onSubscribeFailed(const std::string& topic)
{
    Log::error("[MQTT] ERROR: Failed to subscribe to topic: %s", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic)
{
    Log::error("[MQTT] ERROR: Failed to unsubscribe from topic: %s", topic.c_str());
}

void Client::onMessageSendFailed(int messageId)
{
    Log::error("[MQTT] ERROR: Message send failed. ID: %d", messageId);
}

// Runs on the library's thread. Both payload log lines share one masked copy, computed only when
// debug lines are shown. A topic that does not start with the base is ignored. The check is by
// prefix alone, so for base "a/b" a topic "a/bc/x" passes, and Message::strippedTopic then keeps
// its topic whole.
void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    Log::info("[MQTT] Received message (qos=%d, retained=%-5s) : %s", qos, trueFalse(retained),
              topic.c_str());
    // Masking parses the payload: done once for both lines that show it, and only when they do.
    const std::string masked = Log::shows(Log::Debug) ? maskPayload(payload) : std::string();
    Log::debug("[MQTT] Payload : %s", masked.c_str());
    if (!baseTopic.empty() && topic.compare(0, baseTopic.size(), baseTopic) != 0)
        return;
    // Built outside the try block, so the catch below can answer this message.
    const Message message(topic, payload, qos, retained, baseTopic);
    try
    {
        Log::debug("[MQTT] Message Parsed");
        Log::debug("[MQTT] Topic    : %s", topic.c_str());
        Log::debug("[MQTT] Command  : %s", message.command().c_str());
        Log::debug("[MQTT] RPC Id   : %s", message.rpcId().c_str());
        Log::debug("[MQTT] Is RPC   : %d", message.isRpc() ? 1 : 0);
        Log::debug("[MQTT] Payload  : %s", masked.c_str());
        // Handlers are found by exact full topic, so a handler stored under a wildcard filter is
        // reached only by a topic spelled like that filter. The handler is copied into the event,
        // so a later unsubscribe does not affect an event already queued.
        const auto found = handlers.find(topic);
        if (found != handlers.end())
        {
            const Handler handler = found->second;
            post(
                [handler, topic, message]
                {
                    Log::debug("[MQTT] Subscribed response  : %s", topic.c_str());
                    handler(message);
                });
        }
        else
        {
            post([this, message] { messageReceived.emit(message); });
        }
    }
    catch (const std::exception& e)
    {
        Log::error("[MQTT] ERROR: Invalid JSON received : %s", e.what());
        publishError(message, e.what());
    }
}

// A call's error topic already holds the base, since rpcRespTopic builds it from message.base(),
// so it bypasses fullTopic. The plain "error" topic gets the base in front. For example, with base
// "dev1", "dev1/x/request/7" is answered on "dev1/x/response/7", and a plain command on
// "dev1/error".
void Client::publishError(const Message& message, const std::string& text)
{
    const Message error = Message::makeError(message, text);
    if (message.isRpc())
        publishFull(error.topic(), error.payload(), 0, false);
    else
        publish(error.topic(), error.payload(), 0, false);
}

void Client::setClientId(const std::string& clientId)
{
    mqttClient.setClientId(clientId);
}

void Client::setUrl(const std::string& url)
{
    mqttClient.setUrl(url);
}

void Client::setUsername(const std::string& username)
{
    mqttClient.setUsername(username);
}

void Client::setPassword(const std::string& password)
{
    mqttClient.setPassword(password);
}

void Client::setKeepAlive(unsigned long seconds)
{
    mqttClient.setKeepAlive(static_cast<int>(seconds));
}

void Client::setBase(const std::string& base)
{
    baseTopic = base;
}

void Client::setWill(const std::string& topic, const std::string& payload)
{
    mqttClient.setWill(fullTopic(topic), payload, 0, true);
}

// Needs setUrl on this client first. At a different URL the client keeps its own MQTT 5 setting.
void Client::takeVersionFrom(const Client& previous)
{
    if (previous.mqttClient.url() == mqttClient.url())
        mqttClient.setRefusedMqtt5(previous.mqttClient.refusedMqtt5());
}

bool Client::connect()
{
    return mqttClient.connect();
}

bool Client::disconnect()
{
    return mqttClient.disconnect(0);
}

bool Client::isConnected() const
{
    return mqttClient.isConnected();
}

std::string Client::fullTopic(const std::string& topic) const
{
    // An empty base leaves the topic unchanged; otherwise Utils::combinePath joins the two.
    return baseTopic.empty() ? topic : Utils::combinePath(baseTopic, topic);
}

void Client::subscribe(const std::string& topic, int qos)
{
    // The filter is recorded before the subscribe goes out, so refusal takes it into account even
    // before the broker acknowledges.
    const std::string full = fullTopic(topic);
    {
        std::lock_guard<std::mutex> guard(filterLock);
        filters.insert(full);
    }
    Log::debug("[MQTT] Subscribing to (QoS=%d) : %s", qos, full.c_str());
    mqttClient.subscribe(full, qos);
}

void Client::subscribe(const std::string& topic, const Handler& handler, int qos)
{
    subscribe(topic, qos);
    handlers[fullTopic(topic)] = handler;
}

// Acts only on topics that have a handler. Filters subscribed without a handler stay in the filter
// set.
void Client::unsubscribe(const std::string& topic)
{
    const auto found = handlers.find(topic);
    if (found == handlers.end())
        return;
    Log::debug("[MQTT] Unsubscribing from : %s,", topic.c_str());
    handlers.erase(found);
    {
        std::lock_guard<std::mutex> guard(filterLock);
        filters.erase(topic);
    }
    mqttClient.unsubscribe(topic);
}

// The library's own refusal (limits of the broker or of the packet) comes first. Then a topic that
// any recorded filter takes is refused. For example, with filter "dev1/+/get", a publication on
// "dev1/info/get" is refused.
std::string Client::refusal(const std::string& topic, size_t payloadBytes) const
{
    std::string reason = mqttClient.unpublishable(topic, payloadBytes);
    if (!reason.empty())
        return reason;
    std::lock_guard<std::mutex> guard(filterLock);
    for (const std::string& filter : filters)
        if (Message::matchesFilter(filter, topic))
            return "the topic is one that the service subscribes to (" + filter + ")";
    return "";
}

// The writer moves the payload out of this frame when the library asks for it, so the text is
// handed over without a copy.
std::string Client::publishFull(const std::string& topic, std::string payload, int qos, bool retained)
{
    const size_t bytes = payload.size();
    return publishWritten(
        topic, bytes, [&payload] { return std::move(payload); }, qos, retained);
}

// The size is checked against the refusals before anything is written. The writer is wrapped so
// that the debug line shows the payload exactly as written, masked.
std::string Client::publishWritten(const std::string& topic, size_t bytes,
                                   const std::function<std::string()>& write, int qos, bool retained)
{
    std::string refused = refusal(topic, bytes);
    if (!refused.empty())
    {
        Log::error("[MQTT] ERROR: Message not sent : %s (%s)", String::clip(topic).c_str(),
                   String::clip(refused).c_str());
        return refused;
    }
    Log::info("[MQTT] Sending message  (qos=%d, retained=%-5s) : %s", qos, trueFalse(retained),
              topic.c_str());
    const auto shown = [&write]
    {
        std::string payload = write();
        if (Log::shows(Log::Debug))
            Log::debug("[MQTT] Payload : %s", maskPayload(payload).c_str());
        return payload;
    };
    std::string failure;
    if (!mqttClient.publish(topic, bytes, shown, qos, retained, &failure))
    {
        Log::error("[MQTT] ERROR: Message not sent : %s (%s)", String::clip(topic).c_str(),
                   String::clip(failure).c_str());
        return failure;
    }
    return "";
}

// Returns 0 whatever happened; tryPublish gives the reason a message did not go.
int Client::publish(const std::string& topic, std::string payload, int qos, bool retained)
{
    publishFull(fullTopic(topic), std::move(payload), qos, retained);
    return 0;
}

std::string Client::tryPublish(const std::string& topic, std::string payload, int qos, bool retained)
{
    return publishFull(fullTopic(topic), std::move(payload), qos, retained);
}

int Client::publish(const std::string& topic, const nlohmann::json& payload, int qos, bool retained)
{
    return publish(topic, Helpers::compact(payload), qos, retained);
}

int Client::publish(const std::string& topic, const nlohmann::ordered_json& payload, int qos, bool retained)
{
    return publish(topic, Helpers::compact(payload), qos, retained);
}

int Client::publish(const Message& message)
{
    return publish(message.topic(), message.payload(), message.qos(), message.retained());
}

std::string Client::publishReply(const std::string& command, const std::string& id, std::string payload)
{
    return publishFull(replyTopic(command, id), std::move(payload), 0, false);
}

std::string Client::replyTopic(const std::string& command, const std::string& id) const
{
    return Message::replyTopic(baseTopic, command, id);
}

std::string Client::publishResult(const std::string& command, const std::string& id,
                                  const nlohmann::json& data)
{
    const nlohmann::json payload = {{"completed", true}, {"data", data}};
    return publishReply(command, id, Helpers::compact(payload));
}

// Returns 0 even when the reply was refused; publishResult gives the reason.
int Client::publishRPCOk(const std::string& command, const std::string& id, const nlohmann::json& data)
{
    publishResult(command, id, data);
    return 0;
}

int Client::publishRPCError(const std::string& command, const std::string& id, int code,
                            const std::string& text)
{
    // For example, command "config/set", code 3 and text "bad" give
    // {"completed":false,"error":{"cmd":"config/set","code":3,"desc":"bad"}}.
    const nlohmann::json payload = {{"completed", false},
                                    {"error", {{"cmd", command}, {"code", code}, {"desc", text}}}};
    publishReply(command, id, Helpers::compact(payload));
    return 0;
}

std::string Client::maskPayload(const std::string& payload)
{
    // Masking parses the payload into a JSON value: a large answer (the cards of a blacklist) is
    // named by its size, so that logging it costs no copy of it.
    if (payload.size() > kMaskedPayloadBytes)
        return "(" + std::to_string(payload.size()) + " bytes)";
    nlohmann::json value = Helpers::parseJson(payload);
    // Text that is not JSON cannot be searched for secrets: broken JSON may still hold one.
    if (value.is_discarded())
        return "(not JSON, " + std::to_string(payload.size()) + " bytes)";
    // The search starts with an empty group, so top-level keys are also checked as "/name".
    mask(value, "");
    // Masking can change the length of the text, so the compacted result is clipped with the
    // payload's own size as the bound.
    return String::clip(Helpers::compact(value), payload.size());
}

} // namespace MQTT
