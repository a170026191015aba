#pragma once

#include "Config.h"
#include "Mqtt.h"
#include "Mutex.h"
#include "Service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norva
{

// The service's MQTT session: the current client and the clients it replaced, the connection
// attempts, the reconnection after every end, the renewal that lets the MQTT library free a large
// message, and the trial of new settings. After an MQTT 5 attempt that the broker closed without
// answering, the next one (3.1.1) goes at once; a session that this brought up on 3.1.1 asks the
// broker at once and then at growing pauses for as long as it lasts, and is replaced by an MQTT 5
// one when the broker answers MQTT 5. Its owner learns
// only that a session is up and that a message arrived, and publishes through the current client.
//
// Threads: start, change, restore, renew and close run on the owner's thread; the slots run on
// the event thread of the client that reported the event; the question to the broker about a
// 3.1.1 session runs on a thread of its own, which the destructor joins. The current client is guarded by
// clientLock: readers copy the shared pointer and use the copy. A replaced client is kept in
// retired and released on the owner's thread, never on its own event thread.
class MqttSession
{
public:
    // The owner's hooks: the session calls each on the event thread of the client concerned, once
    // it has taken the event into account, and the owner writes its lines.
    struct Owner
    {
        // A session is up on the client: what every new session needs is subscribed and published.
        std::function<void(MQTT::Client&)> connected;
        std::function<void()> disconnected;
        std::function<void(const std::string&)> connectFailed;
        std::function<void(const std::string&)> subscribed;
        std::function<void(const MQTT::Message&)> received;
    };

    static constexpr int ReconnectDelayMsec = 2000;
    // How long a change of the MQTT settings waits for the old session's disconnection.
    static constexpr int DisconnectWaitMsec = 3000;
    // How long the replacement of a 3.1.1 session waits for the broker's answers to its
    // subscriptions before it ends it.
    static constexpr int SubscriptionWaitMsec = 5000;
    // How long new MQTT settings may take to connect before they are refused, counted from the
    // change: they are tried until a session comes or every address of the broker's host has had
    // its turn, up to this; a race or question under way then ends.
    static constexpr int TrialConnectMsec = 30000;
    // What the trial leaves of that time for bringing the previous session back, so that the
    // change is answered within TrialConnectMsec.
    static constexpr int RestoreReserveMsec = 1000;
    // The pauses between the questions of a 3.1.1 session about MQTT 5: the first, doubled after
    // each question up to the last.
    static constexpr int FirstCheckPauseMsec = 2000;
    static constexpr int LastCheckPauseMsec = 300000;

    // Every line goes through the logger, behind its name.
    MqttSession(const Basalt::Service& logger, Owner owner);
    // Releases every client on this thread.
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // The MQTT client id of this process: "veltamc_<pid>".
    static std::string clientId();

    // Makes a client with the settings current and waits until its first session is up, retrying
    // a connect that cannot start.
    void start(const Config::Mqtt& settings);
    // Ends the current session and tries the settings; throws with the reason, and what each
    // address tried gave, when every address of the broker's host had its turn without a session,
    // or none came within TrialConnectMsec; the owner then brings the stored settings back.
    void change(const Config::Mqtt& settings);
    // Starts a session with the settings unless the current client already has them.
    void restore(const Config::Mqtt& settings);
    // Ends the session cleanly and connects again at once, so that the MQTT library lets go of a
    // message of that many bytes; waits for the new session up to the connect time-out.
    void renew(size_t bytes);
    // Asks the current client to disconnect.
    void close();
    // The current client, which stays alive while the caller holds it; empty before start.
    std::shared_ptr<MQTT::Client> current();

    // Slots of the current client's signals; sender is the client that reported the event.
    void onConnected(MQTT::Client* sender);
    void onDisconnected(MQTT::Client* sender);
    void onConnectFailed(MQTT::Client* sender, const std::string& reason);
    void onSubscribed(const std::string& topic);
    void onMessageReceived(const MQTT::Message& message);

    // Runs a slot's work; an exception is logged, never passed to the emitting thread.
    void guarded(const std::function<void()>& work);

private:
    // Slot ids on the current client's signals.
    struct ClientSlots
    {
        int connected = 0;
        int connectFailed = 0;
        int disconnected = 0;
        int subscribed = 0;
        int messageReceived = 0;
    };

    bool isCurrent(const MQTT::Client* client);
    // Makes the client current; the one it replaces loses its slots and waits in retired.
    void makeCurrent(const std::shared_ptr<MQTT::Client>& fresh);
    // Releases the retired clients that nobody else holds any more.
    void pruneRetired();
    void connectSlots(const std::shared_ptr<MQTT::Client>& fresh);
    // Creates, configures and makes current a client with the settings; connecting is the caller's.
    std::shared_ptr<MQTT::Client> startClient(const Config::Mqtt& settings);
    // Ends the current session cleanly and waits, up to DisconnectWaitMsec, until it has ended.
    void endSession();
    // Connects a new client with the settings and waits for its first connection, through one
    // round of its broker's addresses and up to TrialConnectMsec; the reason of a failure, or ""
    // when it connected.
    std::string tryOut(const Config::Mqtt& settings, std::chrono::steady_clock::time_point until);
    std::string awaitTrial(MQTT::Client& trial, std::chrono::steady_clock::time_point until);
    // Connects the sender again after the delay, while it stays the current client.
    void reconnect(MQTT::Client* sender, int delayMsec);
    // A session on MQTT 3.1.1 that the broker's closed MQTT 5 attempt brought: the broker is asked
    // on a thread of its own, so that neither the start nor the commands wait for it.
    void checkVersionLater(MQTT::Client* sender);
    // Asks the broker of the session of that number about MQTT 5 until it answers, refuses, or the
    // session ends.
    void askUntilMqtt5(const std::shared_ptr<MQTT::Client>& checked, unsigned session);
    // Whether the session of that number is still up on the client and this object not closing:
    // a question about it goes on only while it holds.
    bool stands(MQTT::Client& checked, unsigned session);
    // Waits the pause; false once the session of that number has ended or the session closes.
    bool pauseCheck(unsigned session, int msec);
    static int nextCheckPause(int pauseMsec);
    // Replaces the session of the client by an MQTT 5 one while it is still the one of that number.
    void replaceIfMqtt5(const std::shared_ptr<MQTT::Client>& checked, unsigned session);
    // Ends the client's session cleanly, so that the broker keeps the will, and has the reconnection
    // follow at once; false when there was no session to end.
    bool endAndReconnect(MQTT::Client& ended);

    const Basalt::Service& logger;
    const Owner owner;
    std::shared_ptr<MQTT::Client> client;
    Mutex clientLock;
    // Written and read on the owner's thread only.
    std::vector<std::shared_ptr<MQTT::Client>> retired;
    ClientSlots clientSlots;
    // Set while the owner itself ends the session, so the disconnection is not followed up.
    std::atomic<bool> disconnectAsked{false};
    // Set while a connection attempt of the current client is under way.
    std::atomic<bool> attempting{false};
    // Set while the session is ended to be made again: its end is followed by a connect without
    // delay.
    std::atomic<bool> renewing{false};
    // Set while new MQTT settings are on trial: a failed attempt is recorded, not repeated.
    std::atomic<bool> onTrial{false};
    Mutex trialLock;
    std::string trialFailure;
    // The settings of the current client; owner's thread only.
    Config::Mqtt sessionSettings;
    // The number of sessions that came up so far.
    std::atomic<unsigned> sessions{0};
    // Guards versionCheck, which the event threads of successive clients start, and closing.
    Mutex checkLock;
    std::thread versionCheck;
    // Set by the destructor: no check starts after it, and a waiting one ends.
    bool closing = false;
    // Wakes a check that waits to ask again when its session ends or the session closes; guards
    // closing and the changes of sessions.
    std::mutex checkPauseLock;
    std::condition_variable checkPause;
};

} // namespace norva
