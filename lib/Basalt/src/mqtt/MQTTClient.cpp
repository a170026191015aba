#include "MQTTClient.h"

#include "AddressRace.h"
#include "DescriptorHold.h"
#include "String.h"

#include <MQTTReasonCodes.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace
{
const char* yesNo(bool flag)
{
    return flag ? "yes" : "no";
}

// The descriptor numbers held after a failed attempt or a lost session (see DescriptorHold). One
// for the process: the library's network thread, whose second look-up they guard, serves every
// client, and the next attempt may be another client's, made once the failed one has gone. Never
// destroyed, as that thread may report an attempt while the process ends.
DescriptorHold& closedSocketNumbers()
{
    static DescriptorHold* const hold = new DescriptorHold;
    return *hold;
}

} // namespace

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : m_listener(listener), m_connectListener(listener), m_disconnectListener(listener),
      m_subscribeListener(listener), m_unsubscribeListener(listener), m_publishListener(listener)
{
    m_connectListener.failed = [this](int returnCode, std::string& reason)
    { return attemptFailed(returnCode, reason); };
    m_connectListener.accepted = [this](const mqtt::token& token) { attemptAccepted(token); };
    // A subscription that fails because this client ended its session is no failure of its own.
    m_subscribeListener.silenced = [this](const mqtt::token& token)
    { return token.get_client() == m_endedClient.load(); };
    // A publication's place in what the library holds is carried as its user context.
    m_publishListener.ended = [this](const mqtt::token& token, bool written)
    { m_delivery.ended(token, written); };
    m_connectOptions.set_keep_alive_interval(20);
    m_connectOptions.set_clean_session(true);
    m_connectOptions.set_connect_timeout(ConnectTimeoutSec);
    m_watch = std::thread([this] { watchAttempts(); });
}

MQTTClient::~MQTTClient()
{
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    m_watch.join();
    // Destroying the asynchronous client closes its connection without a disconnect, and
    // it must go before the listeners and the persistence that it uses.
    std::lock_guard<Mutex> guard(m_lock);
    m_delivery.letGoWaker();
    m_client.reset();
}

void MQTTClient::setClientId(const std::string& clientId)
{
    m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    // Another broker: what this one learned of the version does not hold for it.
    if (url != m_url)
        m_version = Version::Mqtt5;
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

void MQTTClient::setPayloadMask(std::function<std::string(const std::string&)> mask)
{
    m_payloadMask = std::move(mask);
}

std::string MQTTClient::shown(const std::string& payload) const
{
    if (m_payloadMask)
        return m_payloadMask(payload);
    return "(" + std::to_string(payload.size()) + " bytes)";
}

void MQTTClient::setNoLocal(bool noLocal)
{
    m_noLocal = noLocal;
}

bool MQTTClient::attemptFailed(int returnCode, std::string& reason)
{
    // Reported after the library's look-up of the socket that the attempt before this one closed;
    // this attempt's socket is closed now, and its look-up is still to come.
    closedSocketNumbers().holdClosedSocket(kClosedSocketNumbersPast);
    m_delivery.connecting(false);
    // The attempt that the client's own time-out ended has been reported then.
    if (!m_attempt.end())
        return false;
    // Without a race the library's failure may be the TCP connect's: no broker was reached.
    if (returnCode == MQTTASYNC_FAILURE && !m_attempt.raced() && !takesConnection(reason, connectMsecLeft()))
        return true;
    const MQTTAttempt::Gave gave =
        m_attempt.failed(returnCode == MQTTASYNC_FAILURE, ConnectTimeoutSec * 1000);
    // A 3.1.1 attempt tells nothing of MQTT 5: the broker may only have been away; an address
    // that said nothing tells nothing either.
    if (!m_sessionMqtt5 || gave == MQTTAttempt::Gave::Silent)
        return true;
    if (MQTTConnectListener::refusesProtocol(returnCode))
    {
        refuseMqtt5(MQTTConnectListener::reason(returnCode).c_str());
        m_attempt.leadTo(m_attempt.address());
    }
    // No CONNACK (refused, unreachable, timed out, or closed by the broker after the CONNECT), or
    // code 1, which the library gives both for a 3.1.1 CONNACK refusing the version and for an
    // MQTT 5 one with reason 0x01, which refuses nothing of the version: the broker is asked.
    else if (returnCode < 0 || returnCode == 1)
        m_version = Version::Unanswered;
    return true;
}

void MQTTClient::watchAttempts()
{
    std::unique_lock<std::mutex> guard(m_watchLock);
    while (!m_watchStop)
    {
        const auto deadline = m_attempt.deadline(ConnectTimeoutSec * 1000);
        if (deadline == std::chrono::steady_clock::time_point::max())
            m_watchWake.wait(guard);
        else if (m_watchWake.wait_until(guard, deadline) == std::cv_status::timeout)
        {
            guard.unlock();
            attemptTimedOut();
            guard.lock();
        }
    }
}

void MQTTClient::wakeWatch()
{
    // Taken and let go before the wake, so that the watch either reads the new deadline or waits.
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
    }
    m_watchWake.notify_all();
}

void MQTTClient::attemptTimedOut()
{
    if (!m_attempt.expire(ConnectTimeoutSec * 1000))
        return;
    // The library's connect goes on until the next connect replaces its client, and its report
    // is not taken: the address is left now, whatever the library's own timing.
    std::string reason = MQTTConnectListener::reason(MQTTASYNC_FAILURE);
    if (m_attempt.raced() || takesConnection(reason, AddressRace::StaggerMsec))
        m_attempt.failed(true, ConnectTimeoutSec * 1000);
    if (m_listener)
        m_listener->onConnectFailed(reason);
}

int MQTTClient::connectMsecLeft() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_attempt.deadline(ConnectTimeoutSec * 1000) - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(AddressRace::StaggerMsec, left.count()));
}

bool MQTTClient::takesConnection(std::string& failure, int withinMs)
{
    std::string host;
    std::string numeric;
    unsigned short port = 0;
    AddressRace::parse(m_url, host, port);
    AddressRace::parse(m_attempt.address(), numeric, port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    AddressRace::Result race =
        AddressRace::run({numeric}, host, port, ConnectTimeoutSec * 1000, AddressRace::StaggerMsec, {},
                         [until] { return std::chrono::steady_clock::now() >= until; });
    if (race.answered())
        return true;
    recordFailures(race);
    failure = race.failure;
    // The failure names the host and the address raced: no attempt reached a broker.
    m_attempt.nowhere();
    return false;
}

void MQTTClient::recordFailures(const AddressRace::Result& race)
{
    for (const AddressRace::Failure& failed : race.failed)
        m_attempt.gave(failed.address, failed.error == ECONNREFUSED ? MQTTAttempt::Gave::Refused
                                       : failed.error == ETIMEDOUT  ? MQTTAttempt::Gave::NoAnswer
                                                                    : MQTTAttempt::Gave::Failed);
}

bool MQTTClient::settleVersion()
{
    Version unanswered = Version::Unanswered;
    if (m_version.compare_exchange_strong(unanswered, Version::Mqtt5))
    {
        // Asked where the attempt went, alone: the question is that address's own, so it starts at
        // once and costs at most its own time-out, whatever the round's other addresses do, and no
        // other address is started by it.
        std::string from;
        std::vector<std::string> silent;
        const MQTTVersionProbe::Answer answer = MQTTVersionProbe::ask(
            addressesOf(false), ConnectTimeoutSec * 1000, [this] { return attemptsOver(); }, &from, &silent);
        // An address that left the question unanswered costs the round that time once.
        m_attempt.silentToQuestion(silent, ConnectTimeoutSec * 1000);
        Log::info(
            "[MQTTClient] An MQTT 5 connect ended without a clear answer; asked again, the broker: %s%s",
            MQTTVersionProbe::name(answer), from.empty() ? "" : (" (at " + from + ")").c_str());
        learn(answer, from);
    }
    const Version version = m_version;
    return version == Version::FallBack || version == Version::RefusedNow || m_attempt.hasLead() ||
           !m_attempt.roundOver();
}

MQTTVersionProbe::Answer MQTTClient::askVersion(const std::function<bool()>& stopped)
{
    const MQTTVersionProbe::Answer answer =
        MQTTVersionProbe::ask(addressesOf(true), ConnectTimeoutSec * 1000, stopped);
    rememberRefusal(answer);
    return answer;
}

std::vector<std::string> MQTTClient::addressesOf(bool session) const
{
    const std::string served = m_attempt.session();
    if (session && !served.empty())
        return {served};
    const std::string attempted = m_attempt.address();
    if (attempted.empty())
        return MQTTVersionProbe::addressUrls(m_url);
    return {attempted};
}

bool MQTTClient::rememberRefusal(MQTTVersionProbe::Answer answer)
{
    if (answer != MQTTVersionProbe::Answer::RefusesMqtt5)
        return false;
    refuseMqtt5("in its answer to an MQTT 5 connect");
    return true;
}

void MQTTClient::learn(MQTTVersionProbe::Answer answer, const std::string& from)
{
    // The next connect goes where the answer came from after a refusal of MQTT 5 or a close. An
    // address that closed the attempt and then takes MQTT 5 (a full or restarting broker) has had
    // its turn.
    if (rememberRefusal(answer))
    {
        m_attempt.leadTo(from);
        return;
    }
    if (answer == MQTTVersionProbe::Answer::ClosedUnanswered && prefersMqtt5())
    {
        m_attempt.leadTo(from);
        // A broker that is full or restarting, or a proxy before an absent one, does the same as
        // one that speaks only 3.1.1: one attempt serves the latter, none is remembered.
        m_version = Version::FallBack;
        Log::warning("[MQTTClient] The broker closed an MQTT 5 connect without answering: the next "
                     "connect alone uses 3.1.1");
    }
}

void MQTTClient::refuseMqtt5(const char* how)
{
    m_version = Version::RefusedNow;
    Log::warning("[MQTTClient] The broker refuses MQTT 5 (%s): the next connect uses 3.1.1, "
                 "where the client's own publications reach its subscriptions",
                 how);
}

void MQTTClient::attemptAccepted(const mqtt::token& token)
{
    closedSocketNumbers().release();
    m_delivery.connecting(false);
    m_attempt.end();
    // The client's own time-out left the attempt: the next connect replaces this library client.
    if (m_attempt.givenUp())
        return;
    size_t limit = 0;
    try
    {
        const mqtt::connect_response response = token.get_connect_response();
        const mqtt::properties& properties = response.get_properties();
        if (properties.contains(mqtt::property::MAXIMUM_PACKET_SIZE))
            limit = mqtt::get<uint32_t>(properties, mqtt::property::MAXIMUM_PACKET_SIZE);
    }
    catch (const std::exception& e)
    {
        Log::warning("[MQTTClient] The broker's answer to the connect cannot be read: %s", e.what());
    }
    m_maxPacketSize = limit;
    // The library reports the success of a connect twice, the second time when it calls the
    // connection's own handler: the session is named once.
    if (m_namedToken.exchange(&token) == &token)
        return;
    // The settings name a host; the line names the address of it that took the session.
    const std::string served = token.get_connect_response().get_server_uri();
    m_attempt.served(served);
    m_delivery.sessionAt(served, static_cast<int>(m_connectOptions.get_keep_alive_interval().count()));
    Log::info("[MQTTClient] Connected to %s, MQTT %s", served.empty() ? m_url.c_str() : served.c_str(),
              m_sessionMqtt5 ? "5" : "3.1.1");
}

mqtt::connect_options MQTTClient::sessionOptions() const
{
    mqtt::connect_options options = m_connectOptions;
    // Named, never the library's default, which follows a failed 3.1.1 attempt with an MQTT 3.1 one.
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    if (m_sessionMqtt5)
    {
        options.set_mqtt_version(MQTTVERSION_5);
        // MQTT 5 names the clean session "clean start"; the library refuses the old flag there.
        options.set_clean_start(m_connectOptions.is_clean_session());
        options.set_clean_session(false);
        if (m_receiveLimit != 0)
            options.set_properties(
                {mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, static_cast<int32_t>(m_receiveLimit))});
    }
    return options;
}

mqtt::subscribe_options MQTTClient::subscriptionOptions() const
{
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
    return m_client && m_client->is_connected();
}

bool MQTTClient::connect()
{
    log(Log::Debug, "Connecting to '%s'", m_url.c_str());
    // A process near its limit of open descriptors needs every number for the connect itself.
    closedSocketNumbers().letGoIfShort();
    settleVersion();
    // A fall-back serves this connect alone, reached or not; a refusal holds from now on.
    const Version version = m_version;
    const bool fallback = version == Version::FallBack && prefersMqtt5();
    const bool mqtt5 = prefersMqtt5() && version != Version::FallBack;
    if (version == Version::FallBack || version == Version::RefusedNow)
        m_version = refused(version) ? Version::Refused : Version::Mqtt5;
    // One address for the library, which would walk a list of them in series.
    std::string failure;
    bool raced = true;
    const std::string address = nextAddress(failure, raced);
    if (!failure.empty())
    {
        // No attempt: the failure names the host and the addresses raced.
        m_attempt.begin("");
        m_attempt.end();
        // No broker was reached: that tells nothing of its version.
        if (m_listener)
            m_listener->onConnectFailed(failure);
        return true;
    }
    std::lock_guard<Mutex> guard(m_lock);
    try
    {
        m_maxPacketSize = 0;
        m_namedToken = nullptr;
        // QoS 0 messages are sent at most once, so the store keeps no copy of them: a copy of a
        // large payload would cost its whole size once more while it waits to be sent.
        mqtt::create_options options(mqtt5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1);
        options.set_persist_qos0(false);
        // The library reads every connection into one buffer, as large as the largest packet it
        // ever read, and frees it only when its last client is gone: after a session that this
        // client ended itself, the ended client goes first, so that the next session of the only
        // client starts without that buffer. (After a session that the broker ended or that was
        // lost, the ended client goes once the next one is made, or connects again: see below.)
        // The waker is a client of the library too, and goes first.
        const bool endedItself = m_endedItself.exchange(false);
        if (endedItself && m_client && !m_client->is_connected())
        {
            m_delivery.letGoWaker();
            m_client.reset();
        }
        // A client whose connect is still under way lost no session: it is replaced, as the
        // library takes no second connect from it.
        const bool lost =
            !endedItself && m_client && !m_client->is_connected() && !m_delivery.connectUnderWay();
        // Whatever ended the session (the library may report a failed write before it sees the
        // session end), what it gave up is let go as the waker is replaced.
        m_delivery.letGoLostWrites();
        // The library frees a message that it still queued when its session was lost only once it
        // writes it out: destroyed with its client, that copy would be lost for good (one answer
        // a session cut while it was handed over). Such a client, of the same version, connects
        // again and writes it out in its next session; the in-flight count goes on counting it
        // until then.
        if (lost && m_sessionMqtt5 == mqtt5 && m_delivery.holdsMessages())
            m_delivery.sameClientAgain();
        else
        {
            auto client = std::make_unique<mqtt::async_client>(m_url, m_clientId, options, &m_persistence);
            // The previous client is destroyed without a disconnect, which closes its connection;
            // the messages it held go with it.
            m_client = std::move(client);
            m_delivery.newSession();
        }
        m_subscriptions.clear();
        // Its operations can no longer fail: the one it replaced has gone.
        m_endedClient = nullptr;
        m_sessionMqtt5 = mqtt5;
        m_connectListener.mqtt5 = mqtt5;
        m_sessionOnFallback = fallback;
        m_client->set_callback(*this);
        m_client->set_disconnected_handler([this](const mqtt::properties& properties, mqtt::ReasonCode reason)
                                           { disconnected(properties, reason); });
        mqtt::connect_options connectOptions = sessionOptions();
        if (!address.empty())
            connectOptions.set_servers(std::make_shared<mqtt::string_collection>(address));
        // After the client it replaced has gone, so that nothing of that one's attempt is taken for it.
        m_attempt.begin(address, raced);
        wakeWatch();
        Log::debug("[MQTTClient] Connect attempt at %s, MQTT %s",
                   address.empty() ? m_url.c_str() : address.c_str(), mqtt5 ? "5" : "3.1.1");
        m_delivery.connecting(true);
        m_lastToken = m_client->connect(connectOptions, nullptr, m_connectListener);
        // One waker serves every session of this client.
        m_delivery.keepWaker();
        return true;
    }
    catch (const mqtt::exception& e)
    {
        log(Log::Error, "[ERROR] %s", e.what());
        m_attempt.end();
        // Written whatever the log switch: no attempt ends without a line.
        Log::error("[MQTTClient] No connect to %s could start: %s", m_url.c_str(), e.what());
        m_delivery.connecting(false);
        return false;
    }
}

std::string MQTTClient::nextAddress(std::string& failure, bool& raced)
{
    std::string host;
    unsigned short port = 0;
    // TLS checks the host name: such a URL goes to the library as it is.
    if (!AddressRace::parse(m_url, host, port).empty())
        return "";
    const std::string lead = m_attempt.takeLead();
    if (!lead.empty())
        return lead;
    if (attemptsOver())
    {
        failure = "No connection within the time given to the attempts";
        return "";
    }
    // A new round follows a change of the name's addresses.
    if (m_attempt.roundOver())
    {
        std::string why;
        m_attempt.beginRound(host, port, AddressRace::resolve(host, &why));
        if (m_attempt.roundOver())
        {
            failure = "Host name cannot be resolved: " + host + " (" + why + ")";
            return "";
        }
    }
    // The address that takes TCP first of those not tried yet, so that one that drops costs a
    // quarter second, not the connect time-out; the connects that the last race gave up while
    // pending go on first, so that none costs that quarter second twice.
    MQTTAttempt::NextRace next = m_attempt.takeNextRace();
    // Where there is no choice, the broker is given one connection per session: the library's. Why
    // an attempt there failed is asked afterwards (takesConnection).
    if (m_attempt.addressCount() == 1 && next.unstarted.size() == 1)
    {
        raced = false;
        return AddressRace::addressUrl(next.unstarted.front(), port);
    }
    AddressRace::Result race =
        AddressRace::run(next.unstarted, host, port, ConnectTimeoutSec * 1000, AddressRace::StaggerMsec,
                         std::move(next.carried), [this] { return attemptsOver(); });
    m_attempt.carry(std::move(race.carried));
    recordFailures(race);
    if (!race.answered())
    {
        failure = race.failure;
        m_attempt.endRound();
        return "";
    }
    return AddressRace::addressUrl(race.address, port);
}

bool MQTTClient::start(const std::function<mqtt::token_ptr(mqtt::async_client&)>& operation, int* refusal)
{
    std::lock_guard<Mutex> guard(m_lock);
    if (!m_client)
    {
        log(Log::Error, "Client not connected.");
        if (refusal)
            *refusal = MQTTASYNC_DISCONNECTED;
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
    const bool started = start(
        [&](mqtt::async_client& client)
        {
            m_endedClient = &client;
            mqtt::token_ptr token = client.disconnect(timeoutMs, nullptr, m_disconnectListener);
            // Under the lock, before the next connect can take it: the end's report may start
            // that connect on the library's thread at once.
            m_endedItself = true;
            return token;
        });
    if (started && m_disconnectTaken)
        m_disconnectTaken();
    return started;
}

bool MQTTClient::subscribe(const std::string& topicFilter, int qos)
{
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topicFilter.c_str(), qos);
    return start(
        [&](mqtt::async_client& client)
        {
            mqtt::token_ptr token =
                client.subscribe(topicFilter, qos, nullptr, m_subscribeListener, subscriptionOptions());
            m_subscriptions.erase(std::remove_if(m_subscriptions.begin(), m_subscriptions.end(),
                                                 [](const mqtt::token_ptr& kept)
                                                 { return kept->is_complete(); }),
                                  m_subscriptions.end());
            m_subscriptions.push_back(token);
            return token;
        });
}

bool MQTTClient::awaitSubscriptions(int timeoutMs)
{
    std::vector<mqtt::token_ptr> pending;
    {
        std::lock_guard<Mutex> guard(m_lock);
        pending = m_subscriptions;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const mqtt::token_ptr& token : pending)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        try
        {
            if (!token->wait_for(std::max(left, std::chrono::milliseconds(0))))
                return false;
        }
        catch (const mqtt::exception&)
        {
            // A refused subscription, or one that its session's end failed, is answered too.
        }
    }
    return true;
}

bool MQTTClient::unsubscribe(const std::string& topicFilter)
{
    log(Log::Debug, "Unsubscribing from '%s'", topicFilter.c_str());
    return start([&](mqtt::async_client& client)
                 { return client.unsubscribe(topicFilter, nullptr, m_unsubscribeListener); });
}

bool MQTTClient::wait(int ms)
{
    mqtt::token_ptr token;
    {
        std::lock_guard<Mutex> guard(m_lock);
        token = m_lastToken;
    }
    if (!token)
        return false;
    if (ms == -1)
    {
        token->wait();
        return true;
    }
    return token->wait_for(std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

void MQTTClient::log(Log::Level level, const char* format, ...)
{
    if (!m_logEnabled)
        return;
    const std::string prefixed = std::string("[MQTTClient] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void MQTTClient::connected(const std::string& cause)
{
    log(Log::Debug, "Connected (cause=%s).", cause.c_str());
    // A session that came after the client's own time-out left its attempt was reported failed.
    if (m_attempt.givenUp())
        return;
    if (m_listener)
        m_listener->onConnected();
}

void MQTTClient::connection_lost(const std::string& cause)
{
    log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    // Reported once the library has closed the session's socket, and before the connect that
    // follows the loss, which the network thread's look-up of that socket's number may still end.
    closedSocketNumbers().holdClosedSocket(kClosedSocketNumbersPast);
    Log::warning("[MQTTClient] Connection lost: %s",
                 cause.empty() ? "closed, or no answer within the keep-alive" : String::clip(cause).c_str());
    m_delivery.sessionLost();
    m_delivery.sessionAt("", 0);
    if (m_listener)
        m_listener->onDisconnected();
}

void MQTTClient::disconnected(const mqtt::properties& properties, mqtt::ReasonCode reason)
{
    std::string text = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(reason));
    if (properties.contains(mqtt::property::REASON_STRING))
        text += ": " + String::clip(mqtt::get<std::string>(properties, mqtt::property::REASON_STRING));
    Log::warning("[MQTTClient] The broker ended the session (reason 0x%02X, %s)",
                 static_cast<unsigned>(reason), text.c_str());
    if (m_listener)
        m_listener->onDisconnected();
}

void MQTTClient::message_arrived(mqtt::const_message_ptr message)
{
    const std::string topic = message->get_topic();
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
    const int id = token ? token->get_message_id() : 0;
    log(Log::Debug, "Message delivered (id=%d)", id);
    if (m_listener)
        m_listener->onMessageDelivered(id);
}
