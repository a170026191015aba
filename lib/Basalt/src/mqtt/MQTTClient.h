#pragma once

#include "Log.h"
#include "MQTTActionListener.h"
#include "MQTTAttempt.h"
#include "MQTTClientListener.h"
#include "MQTTDelivery.h"
#include "MQTTMemoryPersistence.h"
#include "MQTTVersionProbe.h"
#include "Mutex.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The MQTT connection over the library's asynchronous client. It keeps the settings of the
// next connection (server URL, client id, keep-alive, clean session, credentials, will,
// TLS), starts connect, disconnect, subscribe, unsubscribe and publish, and reports every
// outcome and connection event to one listener. Each connect creates a fresh asynchronous
// client with the current settings; reconnecting is the caller's business. After a failed attempt
// the descriptor numbers that its socket may have had are held until the next attempt, of this
// client or another, ends, so that the library cannot end that attempt for the one before
// (DescriptorHold): at most DescriptorHold::MostHeld of them, for at most its HoldTime, and none
// while the process is near its limit of open descriptors.
//
// Any thread may call it: one lock guards the asynchronous client and the last token, since
// connect replaces the client while other threads publish.
class MQTTClient : public mqtt::callback
{
public:
    explicit MQTTClient(MQTTClientListener* listener);
    ~MQTTClient() override;
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // Settings, taking effect at the next connect.
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setCleanSession(bool clean);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The TLS settings: each is copied, with the others, into the connect options.
    void setTrustStore(const std::string& path) { setTls(&mqtt::ssl_options::set_trust_store, path); }
    void setKeyStore(const std::string& path) { setTls(&mqtt::ssl_options::set_key_store, path); }
    void setPrivateKey(const std::string& path) { setTls(&mqtt::ssl_options::set_private_key, path); }
    void setPrivateKeyPassword(const std::string& password)
    {
        setTls(&mqtt::ssl_options::set_private_key_password, password);
    }
    void setEnabledCipherSuites(const std::string& suites)
    {
        setTls(&mqtt::ssl_options::set_enabled_cipher_suites, suites);
    }
    void setEnableServerCertAuth(bool enable)
    {
        setTls(&mqtt::ssl_options::set_enable_server_cert_auth, enable);
    }
    void setLogEnabled(bool enable) { m_logEnabled = enable; }
    // With it, the session speaks MQTT 5 and asks the broker never to deliver this client's own
    // publications to its subscriptions. Every attempt asks MQTT 5, unless the broker at the URL
    // answered an MQTT 5 CONNECT with a CONNACK that refuses the protocol version: then 3.1.1,
    // where the client's own publications reach its subscriptions, until the URL changes. After
    // an MQTT 5 attempt that the broker took and closed without answering, the next attempt alone
    // asks 3.1.1. Nothing else (a refused, reset, closed or timed-out connection) is remembered.
    // Never MQTT 3.1. Set before connect.
    void setNoLocal(bool noLocal);
    // Whether the next connect asks for MQTT 5.
    bool speaksMqtt5() const { return prefersMqtt5() && m_version != Version::FallBack; }
    // Whether the broker at the URL refused MQTT 5 in its answer. A client that takes over from
    // another on the same broker starts from what that one learned; set after setUrl.
    bool refusedMqtt5() const { return refused(m_version); }
    void setRefusedMqtt5(bool refused) { m_version = refused ? Version::Refused : Version::Mqtt5; }
    // After an MQTT 5 attempt that the broker closed without a CONNACK, asks the broker itself how
    // it answers an MQTT 5 CONNECT (MQTTVersionProbe), at that address alone, since the library
    // reports a connection that was refused and one that was closed after the CONNECT alike; after
    // a refusal of the version or a close the next connect goes there, with 3.1.1. True when the
    // next connect may go at once: the last attempt or answer showed where and how to connect, or
    // the round has addresses not tried yet. connect calls it first; may take up to the connect
    // time-out.
    bool settleVersion();
    // Whether every address of the round of connects has had its turn since the last session, and
    // what each gave ("3 of 3 addresses of broker.test tried: 2 silent, 1 refused").
    bool roundOver() const { return m_attempt.roundOver(); }
    std::string roundSummary() const { return m_attempt.summary(); }
    // Where the last attempt went, for the line of its failure: " (broker.test at
    // tcp://192.0.2.1:1883)"; empty text when it went nowhere (no address took TCP).
    std::string attemptWhere() const { return m_attempt.where(); }
    // Whether the session of the current client speaks 3.1.1 only because the broker closed an
    // MQTT 5 attempt without answering: the broker may take MQTT 5 now.
    bool onFallback() const { return m_sessionOnFallback; }
    // Asks the broker of the session now how it answers an MQTT 5 CONNECT, at the address that the
    // session is on; a refusal of the version in a CONNACK is remembered as by an attempt. May take
    // up to the connect time-out; ends sooner, unclear, once stopped holds.
    MQTTVersionProbe::Answer askVersion(const std::function<bool()>& stopped = {});
    // The seconds that a connect attempt may take before it counts as failed. An attempt at an
    // address that has no answer by then is left by the client itself, within a watch's turn of
    // that time, whatever the library's own timing (it looks at its time-outs every few seconds).
    static constexpr int ConnectTimeoutSec = 5;
    // From that moment on, no connect of this client races, asks or hands the library an address:
    // each fails at once, and a race or question under way ends. The largest time point (the
    // default) sets no such moment.
    void setAttemptsUntil(std::chrono::steady_clock::time_point until)
    {
        m_attemptsUntil = until.time_since_epoch().count();
    }
    // The largest packet that an MQTT 5 broker may send to this client: it drops larger ones for
    // it. The library keeps a buffer as large as the largest packet it received for as long as
    // the connection lasts, so this bounds that memory too. 0: no limit. Set before connect.
    void setReceiveLimit(uint32_t bytes) { m_receiveLimit = bytes; }
    // The largest packet that the broker of the session takes, as its MQTT 5 answer to the
    // connect named it; 0 when it named none.
    size_t maxPacketSize() const { return m_maxPacketSize; }
    // Why the broker may refuse this publication, or empty text (MQTTDelivery::unpublishable).
    std::string unpublishable(const std::string& topic, size_t payloadBytes) const
    {
        return m_delivery.unpublishable(topic, payloadBytes);
    }
    // How the wrapper's own lines show a payload, which may hold secrets: through this
    // function when one is set, otherwise by its size only. Set before the first connect.
    void setPayloadMask(std::function<std::string(const std::string&)> mask);

    const std::string& clientId() const { return m_clientId; }
    const std::string& url() const { return m_url; }
    std::string username() const;
    std::string password() const;
    bool isConnected() const;

    // Each starts an asynchronous operation and returns whether the library accepted it;
    // the outcome goes to the listener. Without a client (no connect yet) they return false.
    bool connect();
    bool disconnect(int timeoutMs);
    // Called on the caller's thread once the library has taken a disconnect, before disconnect
    // returns: a test holds the caller there, so that the end's report and the connect that it
    // starts overtake it, as they may on a busy machine. Set before the first disconnect.
    void setDisconnectTakenHook(std::function<void()> hook) { m_disconnectTaken = std::move(hook); }
    bool subscribe(const std::string& topicFilter, int qos);
    bool unsubscribe(const std::string& topicFilter);
    // Waits up to timeoutMs until the broker has answered every subscription of the session (a
    // refusal counts); true when it has. A session ended while the broker still owes it answers
    // can be taken for a lost one: a broker that fails to write an answer to the closed
    // connection (mosquitto) drops the client before it reads the DISCONNECT, and publishes the
    // will.
    bool awaitSubscriptions(int timeoutMs);
    // Hands the message to the library through MQTTDelivery::publish; why it was not taken goes to
    // failure when given. The payload is taken over (moved in by callers that are done with it).
    bool publish(const std::string& topic, std::string payload, int qos, bool retained,
                 std::string* failure = nullptr)
    {
        return m_delivery.publish(topic, std::move(payload), qos, retained, failure);
    }
    // The same for a payload of that many bytes that `write` makes only once there is room for it.
    bool publish(const std::string& topic, size_t bytes, const std::function<std::string()>& write, int qos,
                 bool retained, std::string* failure = nullptr)
    {
        return m_delivery.publish(topic, bytes, write, qos, retained, failure);
    }
    // The bytes of the messages handed over that the library may still hold (MQTTDelivery::heldBytes).
    size_t heldBytes() const { return m_delivery.heldBytes(); }
    // The largest payload of a publication on the topic, and why a larger one cannot go (MQTTDelivery).
    size_t largestPayload(const std::string& topic) const { return m_delivery.largestPayload(topic); }
    std::string tooLarge(size_t payloadBytes, size_t largest, bool atLeast) const
    {
        return m_delivery.tooLarge(payloadBytes, largest, atLeast);
    }
    static constexpr int PublishRoomWaitMsec = 5000;
    // Waits for the last accepted operation: -1 without limit, 0 a single look, else up to
    // ms. False without an operation or on time-out; a failed operation throws the
    // library's mqtt::exception.
    bool wait(int ms);
    // A line of the wrapper's own, written only while logging is enabled.
    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Called by the library on its own threads.
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    // The broker ended the session with an MQTT 5 DISCONNECT: reported like a lost connection.
    void disconnected(const mqtt::properties& properties, mqtt::ReasonCode reason);
    void message_arrived(mqtt::const_message_ptr message) override;
    void delivery_complete(mqtt::delivery_token_ptr token) override;

private:
    friend class MQTTDelivery;

    // On a refusal by the library, its return code goes to `refusal` when given; without a client
    // the code is MQTTASYNC_DISCONNECTED.
    bool start(const std::function<mqtt::token_ptr(mqtt::async_client&)>& operation, int* refusal = nullptr);
    std::string shown(const std::string& payload) const;
    // Sets a field of the TLS options, then copies them all into the connect options.
    template <typename Field, typename Value>
    void setTls(Field field, const Value& value)
    {
        (m_tlsOptions.*field)(value);
        m_connectOptions.set_ssl(m_tlsOptions);
    }
    // The connect options of the next session: MQTT 5 with clean start, or as set.
    mqtt::connect_options sessionOptions() const;
    // The subscription options: no-local in an MQTT 5 session, the defaults otherwise.
    mqtt::subscribe_options subscriptionOptions() const;
    // The outcome of a connect attempt, from the connect listener: what it tells of the broker's
    // version, and the broker's maximum packet size.
    // Whether the library's report of the failure is made, with the reason as given or replaced.
    bool attemptFailed(int returnCode, std::string& reason);
    // The client's own time-out of the attempt under way, on a thread of its own.
    void watchAttempts();
    void wakeWatch();
    void attemptTimedOut();
    // Whether the address of an attempt made without a race takes a TCP connection now, trying
    // for up to withinMs; why not goes to failure, and the address's turn is recorded.
    bool takesConnection(std::string& failure, int withinMs);
    // What is left of the attempt's time-out, at least a quarter second.
    int connectMsecLeft() const;
    void recordFailures(const AddressRace::Result& race);
    bool attemptsOver() const
    {
        return std::chrono::steady_clock::now().time_since_epoch().count() >= m_attemptsUntil.load();
    }
    void attemptAccepted(const mqtt::token& token);
    void refuseMqtt5(const char* how);
    // A refusal of MQTT 5 in the broker's answer to the question is remembered as one in an
    // attempt's; whether the answer was one.
    bool rememberRefusal(MQTTVersionProbe::Answer answer);
    // Applies what the broker, asked after an attempt, answered.
    void learn(MQTTVersionProbe::Answer answer, const std::string& from);
    // The one address URL that the next attempt hands the library: where the broker's last answer
    // led, else the first of the round's untried addresses to take TCP (a new round begins once the
    // last ended), or the one address of a round of one, without a race (raced is then cleared);
    // empty for a URL that is not plain TCP, or with what failed in failure.
    std::string nextAddress(std::string& failure, bool& raced);
    // Where a question goes: the address of the session when asked for and known, else the
    // address of the last attempt (every address of the URL's host when the library was given
    // the URL as it is).
    std::vector<std::string> addressesOf(bool session) const;
    // MQTT 5 with no-local, until the broker refuses it.
    bool prefersMqtt5() const { return m_noLocal && !refused(m_version); }

    // What this client knows of the broker's MQTT version.
    enum class Version
    {
        // Nothing: every attempt asks MQTT 5.
        Mqtt5,
        // An MQTT 5 attempt failed without a clear answer: the broker is asked before the next.
        Unanswered,
        // The broker closed an MQTT 5 attempt without answering: the next connect alone asks 3.1.1.
        FallBack,
        // The broker refused MQTT 5 in its answer to the last attempt or question: 3.1.1 from the
        // next connect on, which may go at once.
        RefusedNow,
        // The broker refused MQTT 5 before the last connect: 3.1.1 until the URL changes.
        Refused,
    };
    static bool refused(Version version)
    {
        return version == Version::RefusedNow || version == Version::Refused;
    }

    bool m_logEnabled = false;
    std::string m_clientId = "norva_mqtt_client";
    MQTTClientListener* m_listener;
    std::string m_url;
    std::function<std::string(const std::string&)> m_payloadMask;
    MQTTConnectListener m_connectListener;
    MQTTDisconnectListener m_disconnectListener;
    MQTTSubscribeListener m_subscribeListener;
    MQTTUnSubscribeListener m_unsubscribeListener;
    MQTTPublishListener m_publishListener;
    mqtt::connect_options m_connectOptions;
    mqtt::ssl_options m_tlsOptions;
    mqtt::will_options m_willOptions;
    MQTTMemoryPersistence m_persistence;
    // The hand-over of messages to the library, what it holds of them, and its waker.
    MQTTDelivery m_delivery{*this};
    // Set by setNoLocal.
    std::atomic<bool> m_noLocal{false};
    // What the broker at m_url showed of its version; back to Mqtt5 when the URL changes.
    std::atomic<Version> m_version{Version::Mqtt5};
    // Whether the current client speaks 3.1.1 because of a fall-back; written under m_lock.
    std::atomic<bool> m_sessionOnFallback{false};
    std::atomic<size_t> m_maxPacketSize{0};
    uint32_t m_receiveLimit = 0;
    std::function<void()> m_disconnectTaken;
    // Set by a disconnect that was started: the next connect lets the ended client go first.
    std::atomic<bool> m_endedItself{false};
    // The connect token whose session was last named in the log.
    std::atomic<const mqtt::token*> m_namedToken{nullptr};
    // The asynchronous client whose session this client ended itself, until it is replaced:
    // operations of it that fail for that end are not reported.
    std::atomic<const mqtt::iasync_client*> m_endedClient{nullptr};
    // Whether the current asynchronous client was created for MQTT 5; written under m_lock.
    std::atomic<bool> m_sessionMqtt5{false};
    // After a failed attempt or a lost session, the free descriptor numbers that its socket may
    // have had are held until the next attempt of any client ends (DescriptorHold::holdClosedSocket):
    // this many past the highest open, for the descriptors opened beside it (the waker's, other
    // sockets) that have closed since.
    static constexpr int kClosedSocketNumbersPast = 8;
    // The round of connects, the address handed to the library for the last attempt, and whether
    // it took the session.
    MQTTAttempt m_attempt;
    // Guards m_client, the delivery's waker, m_lastToken and m_subscriptions.
    mutable Mutex m_lock;
    mqtt::token_ptr m_lastToken;
    std::unique_ptr<mqtt::async_client> m_client;
    // The subscriptions of the current client that the broker may not have answered yet; guarded
    // by m_lock.
    std::vector<mqtt::token_ptr> m_subscriptions;
    std::atomic<std::chrono::steady_clock::rep> m_attemptsUntil{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    // The watch of the attempts' time-out; last, so that it starts once everything it reads is made.
    std::mutex m_watchLock;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::thread m_watch;
};
