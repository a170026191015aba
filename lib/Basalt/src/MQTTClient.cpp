/*
 * Wraps one asynchronous MQTT client and reports its events to a single listener. Setters fill the
 * connect, will and TLS options that each connect() applies to a fresh library client, replacing
 * any earlier one. The MQTT version fixed at connect shapes both the session and the subscription
 * options. Later operations go through start(), which holds m_lock, needs a client, and records
 * the token that wait() blocks on. Results arrive on library threads: the action listeners report
 * each operation, while this object, as the client callback, reports connection changes, arrivals
 * and deliveries.
 */
#include "MQTTClient.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace
{
const char* yesNo(bool flag)
{
    return flag ? "yes" : "no";
}
} // namespace

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : m_listener(listener), m_connectListener(listener), m_disconnectListener(listener),
      m_subscribeListener(listener), m_unsubscribeListener(listener), m_publishListener(listener)
{
    m_connectListener.protocolRefused = [this]
    {
        if (m_mqtt5.exchange(false))
            Log::warning("[MQTTClient] The broker refuses MQTT 5: the next connect uses 3.1.1, "
                         "where the client's own publications reach its subscriptions");
    };
    // Defaults of 20 s keep-alive, a clean session and a 5 s connect timeout; the setters can
    // replace them before connect().
    m_connectOptions.set_keep_alive_interval(20);
    m_connectOptions.set_clean_session(true);
    m_connectOptions.set_connect_timeout(5);
}

MQTTClient::~MQTTClient()
{
    // Destroying the asynchronous client closes its connection without a disconnect, and
    // it must go before the listeners and the persistence that it uses.
    std::lock_guard<Mutex> guard(m_lock);
    // Done under the lock so no start() can run on a client that is being destroyed.
    m_client.reset();
}

void MQTTClient::setClientId(const std::string& clientId)
{
    m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    m_url = url;
}

void MQTTClient::setKeepAlive(int seconds)
{
    m_connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool clean)
{
    m_connectOptions.set_clean_session(clean);
}

void MQTTClient::setUsername(const std::string& username)
{
    m_connectOptions.set_user_name(username);
}

void MQTTClient::setPassword(const std::string& password)
{
    m_connectOptions.set_password(password);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    m_willOptions.set_topic(topic);
    m_willOptions.set_payload(payload);
    m_willOptions.set_qos(qos);
    m_willOptions.set_retained(retained);
    m_connectOptions.set_will(m_willOptions);
}

void MQTTClient::setTrustStore(const std::string& path)
{
    m_tlsOptions.set_trust_store(path);
    // Each TLS setter reapplies the whole m_tlsOptions, keeping the connect options in step with
    // every field set so far.
    applyTls();
}

void MQTTClient::setKeyStore(const std::string& path)
{
    m_tlsOptions.set_key_store(path);
    applyTls();
}

void MQTTClient::setPrivateKey(const std::string& path)
{
    m_tlsOptions.set_private_key(path);
    applyTls();
}

void MQTTClient::setPrivateKeyPassword(const std::string& password)
{
    m_tlsOptions.set_private_key_password(password);
    applyTls();
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites)
{
    m_tlsOptions.set_enabled_cipher_suites(suites);
    applyTls();
}

void MQTTClient::setEnableServerCertAuth(bool enable)
{
    m_tlsOptions.set_enable_server_cert_auth(enable);
    applyTls();
}

void MQTTClient::applyTls()
{
    m_connectOptions.set_ssl(m_tlsOptions);
}

void MQTTClient::setLogEnabled(bool enable)
{
    m_logEnabled = enable;
}

void MQTTClient::setPayloadMask(std::function<std::string(const std::string&)> mask)
{
    m_payloadMask = std::move(mask);
}

std::string MQTTClient::shown(const std::string& payload) const
{
    if (m_payloadMask)
        return m_payloadMask(payload);
    // Without a mask, only the size is logged: a 1500-byte payload shows as "(1500 bytes)".
    return "(" + std::to_string(payload.size()) + " bytes)";
}

void MQTTClient::setNoLocal(bool noLocal)
{
    // Takes effect only at the next connect(), which reads the flag once to pick the protocol
    // version.
    m_mqtt5 = noLocal;
}

mqtt::connect_options MQTTClient::sessionOptions() const
{
    mqtt::connect_options options = m_connectOptions;
    // With clean session on under MQTT 5, the options end with clean start true and clean session
    // false; under 3.1.1 they are left unchanged.
    if (m_sessionMqtt5)
    {
        options.set_mqtt_version(MQTTVERSION_5);
        // MQTT 5 names the clean session "clean start"; the library refuses the old flag there.
        options.set_clean_start(m_connectOptions.is_clean_session());
        options.set_clean_session(false);
    }
    return options;
}

mqtt::subscribe_options MQTTClient::subscriptionOptions() const
{
    // The no-local option exists only in MQTT 5, so a 3.1.1 session subscribes with the defaults.
    return m_sessionMqtt5 ? mqtt::subscribe_options(true) : mqtt::subscribe_options();
}

std::string MQTTClient::username() const
{
    return m_connectOptions.get_user_name();
}

std::string MQTTClient::password() const
{
    return m_connectOptions.get_password_str();
}

bool MQTTClient::isConnected() const
{
    std::lock_guard<Mutex> guard(m_lock);
    // False before the first connect(), when no client exists.
    return m_client && m_client->is_connected();
}

bool MQTTClient::connect()
{
    log(Log::Debug, "Connecting to '%s'", m_url.c_str());
    std::lock_guard<Mutex> guard(m_lock);
    try
    {
        // Read once, so the create options and m_sessionMqtt5 cannot disagree even if setNoLocal
        // runs meanwhile.
        const bool mqtt5 = m_mqtt5;
        // QoS 0 messages are sent at most once, so the store keeps no copy of them: a copy of a
        // large payload would cost its whole size once more while it waits to be sent.
        mqtt::create_options options(mqtt5 ? MQTTVERSION_5 : MQTTVERSION_DEFAULT);
        options.set_persist_qos0(false);
        // The persistence is a member, and the destructor removes the client first so the client
        // never outlives it.
        auto client = std::make_unique<mqtt::async_client>(m_url, m_clientId, options, &m_persistence);
        // The previous client is destroyed without a disconnect, which closes its connection.
        m_client = std::move(client);
        // Set only after the new client exists: if construction throws, the old client and its
        // version stay as they were.
        m_sessionMqtt5 = mqtt5;
        // Registered before connect so that connected() and the other callbacks reach this object
        // from the first event.
        m_client->set_callback(*this);
        m_lastToken = m_client->connect(sessionOptions(), nullptr, m_connectListener);
        // True means the attempt has started; whether it succeeded arrives later through the
        // connect listener and connected().
        return true;
    }
    catch (const mqtt::exception& e)
    {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::start(const std::function<mqtt::token_ptr(mqtt::async_client&)>& operation, int* refusal)
{
    std::lock_guard<Mutex> guard(m_lock);
    // Without a client the refusal stays untouched, so publish's retry loop ends at once.
    if (!m_client)
    {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try
    {
        m_lastToken = operation(*m_client);
        return true;
    }
    catch (const mqtt::exception& e)
    {
        log(Log::Error, "[ERROR] %s", e.what());
        if (refusal)
            *refusal = e.get_return_code();
        return false;
    }
}

bool MQTTClient::disconnect(int timeoutMs)
{
    log(Log::Debug, "Disconnecting from '%s'", m_url.c_str());
    return start([&](mqtt::async_client& client)
                 { return client.disconnect(timeoutMs, nullptr, m_disconnectListener); });
}

bool MQTTClient::subscribe(const std::string& topicFilter, int qos)
{
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topicFilter.c_str(), qos);
    return start(
        [&](mqtt::async_client& client)
        { return client.subscribe(topicFilter, qos, nullptr, m_subscribeListener, subscriptionOptions()); });
}

bool MQTTClient::unsubscribe(const std::string& topicFilter)
{
    log(Log::Debug, "Unsubscribing from '%s'", topicFilter.c_str());
    return start([&](mqtt::async_client& client)
                 { return client.unsubscribe(topicFilter, nullptr, m_unsubscribeListener); });
}

bool MQTTClient::publish(const std::string& topic, std::string payload, int qos, bool retained)
{
    log(Log::Debug, "Publishing message.");
    log(Log::Debug, "Topic     = %s", topic.c_str());
    log(Log::Debug, "QoS       = %d", qos);
    log(Log::Debug, "Retained  = %s", yesNo(retained));
    // Masking may parse the payload: only for a line that is written.
    if (m_logEnabled)
        log(Log::Debug, "Data      = '%s'", shown(payload).c_str());
    // The payload was taken by value and is moved into the message, so the caller's copy is not
    // duplicated here.
    const mqtt::const_message_ptr message = mqtt::make_message(topic, std::move(payload), qos, retained);
    auto operation = [&](mqtt::async_client& client)
    {
        mqtt::delivery_token_ptr token = client.publish(message, nullptr, m_publishListener);
        log(Log::Debug, "ID        = '%d'", token->get_message_id());
        return token;
    };
    // The library refuses a message while its buffer is full; the buffer drains as it sends,
    // so the message is offered again until there is room or the wait ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PublishRoomWaitMsec);
    for (;;)
    {
        int refusal = 0;
        if (start(operation, &refusal))
            return true;
        // A full buffer is retried every 2 ms until the deadline; any other refusal, including a
        // missing client, fails at once.
        if (refusal != MQTTASYNC_MAX_BUFFERED_MESSAGES || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool MQTTClient::wait(int ms)
{
    mqtt::token_ptr token;
    {
        std::lock_guard<Mutex> guard(m_lock);
        // The token is copied under the lock and waited on outside it, so the wait does not block
        // other operations. It is the token of the most recently started operation of any kind.
        token = m_lastToken;
    }
    if (!token)
        return false;
    if (ms == -1)
    {
        token->wait();
        return true;
    }
    // Negative values other than -1 count as 0: wait(-5) only checks whether the token is already
    // done.
    return token->wait_for(std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

void MQTTClient::log(Log::Level level, const char* format, ...)
{
    // When logging is disabled, the call returns before any formatting work is done.
    if (!m_logEnabled)
        return;
    // The prefix joins the format string itself, so the caller's arguments still line up with its
    // specifiers.
    const std::string prefixed = std::string("[MQTTClient] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void MQTTClient::connected(const std::string& cause)
{
    log(Log::Debug, "Connected (cause=%s).", cause.c_str());
    if (m_listener)
        m_listener->onConnected();
}

void MQTTClient::connection_lost(const std::string& cause)
{
    log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    // The listener receives the same onDisconnected call that a requested disconnect reports, so
    // both endings look alike to it.
    if (m_listener)
        m_listener->onDisconnected();
}

void MQTTClient::message_arrived(mqtt::const_message_ptr message)
{
    const std::string topic = message->get_topic();
    // The payload is converted once and the same string serves both the log line and the listener.
    const std::string payload = message->to_string();
    log(Log::Debug, "New message received.");
    log(Log::Debug, "Topic     = %s", topic.c_str());
    log(Log::Debug, "QoS       = %d", message->get_qos());
    log(Log::Debug, "Retained  = %s", yesNo(message->is_retained()));
    log(Log::Debug, "Duplicate = %s", yesNo(message->is_duplicate()));
    // Masking may parse the payload: only for a line that is written.
    if (m_logEnabled)
        log(Log::Debug, "Data      = '%s'", shown(payload).c_str());
    if (m_listener)
        m_listener->onMessageReceived(topic, payload, message->get_qos(), message->is_retained());
}

void MQTTClient::delivery_complete(mqtt::delivery_token_ptr token)
{
    // A null token is reported with id 0.
    const int id = token ? token->get_message_id() : 0;
    log(Log::Debug, "Message delivered (id=%d)", id);
    if (m_listener)
        m_listener->onMessageDelivered(id);
}
