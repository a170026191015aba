#pragma once

// Two classes share the name Manager: the back-office facade is reached by its folder.
#include "Backend/link/Manager.h"
#include "Config.h"
#include "Mqtt.h"
#include "MsgService.h"
#include "Mutex.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class OperatingFile;

namespace norva
{

// The service's central object: it owns the settings, the back-office facade, the current MQTT
// client and the command table, and handles every MQTT command on the thread that runs it, one
// at a time, in arrival order.
//
// Threads: the main thread constructs it, runs onStart (which waits for the first MQTT
// connection) and the message loop with every handler; each MQTT client's event thread runs the
// connection slots; the file store's worker runs the files-ready slot. The current client is
// guarded by clientLock: readers copy the shared pointer and use the copy. A replaced client is
// kept in retired and released on the main thread, never on its own event thread.
class Manager : public MsgService<Manager>
{
public:
    using Command = std::function<void(const MQTT::Message&)>;
    using Files = std::vector<std::shared_ptr<OperatingFile>>;

    // Control messages of the loop; no part of the service sends them.
    enum Control
    {
        Quit,
    };

    static constexpr int ReconnectDelayMsec = 2000;
    // How long a change of the MQTT settings waits for the old session's disconnection.
    static constexpr int DisconnectWaitMsec = 3000;
    // How long new MQTT settings may take to connect before they are refused.
    static constexpr int TrialConnectMsec = 10000;

    explicit Manager(const std::string& settingsPath);
    ~Manager() override;

    void onMessage(const MQTT::Message& request);
    void onMessage(Control control);

    void initConfig();
    void initMqtt(const Config::Mqtt& settings);

    // Slots of the current client's signals; sender is the client that reported the event.
    void onMqttConnected(MQTT::Client* sender);
    void onMqttDisconnected(MQTT::Client* sender);
    void onMqttConnectFailed(MQTT::Client* sender, const std::string& reason);
    void onMqttSubscribed(const std::string& topic);
    void onMqttMessageReceived(const MQTT::Message& message);

    void handleError(const MQTT::Message& request, int code, const std::string& text);
    void handleInfoGetCommand(const MQTT::Message& request);
    void handleStatusGetCommand(const MQTT::Message& request);
    void handleConfigGetCommand(const MQTT::Message& request);
    void handleConfigSetCommand(const MQTT::Message& request);
    void handleLogLevelSetCommand(const MQTT::Message& request);
    void handleSendCommand(const MQTT::Message& request);
    void handleDownloadCommand(const MQTT::Message& request);
    void handleFilesGetCommand(const MQTT::Message& request);
    void handleFilesListGetCommand(const MQTT::Message& request);

    nlohmann::json makeInfoMessage();
    nlohmann::json makeStatusMessage();
    nlohmann::json makeFilesShortList();
    nlohmann::json makeFilesList(const Files& files);

    // The MQTT client id of this process: "veltamc_<pid>".
    static std::string clientId();

protected:
    void onStart() override;
    // Gives the memory of a large request back once every copy of it has been freed.
    void onIdle() override;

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

    // Runs one command; the memory of a large one is given back at the next idle time.
    void dispatch(const MQTT::Message& request);
    // Answers a call whose answer could not be published with an error naming why.
    void answerRefused(const MQTT::Message& request, const std::string& refusal);
    // Ends the current session cleanly and waits, up to DisconnectWaitMsec, until it has ended.
    void endSession();
    void onMqttSettingsChanged(const Config::Mqtt& settings);
    void onBackendSettingsChanged();
    void onFilesReady(const Files& files);

    std::shared_ptr<MQTT::Client> currentClient();
    bool isCurrent(const MQTT::Client* client);
    // Makes the client current; the one it replaces loses its slots and waits in retired.
    void makeCurrent(const std::shared_ptr<MQTT::Client>& fresh);
    // Releases the retired clients that nobody else holds any more.
    void pruneRetired();
    void connectSlots(const std::shared_ptr<MQTT::Client>& fresh);
    // Creates, configures and makes current a client with the settings; connecting is the caller's.
    std::shared_ptr<MQTT::Client> startClient(const Config::Mqtt& settings);
    // Connects a new client with the settings and waits up to TrialConnectMsec for its first
    // connection; the reason of a failure, or "" when it connected.
    std::string tryMqtt(const Config::Mqtt& settings);
    std::string awaitTrial(MQTT::Client& trial);
    // Connects the sender again after the delay, while it stays the current client.
    void reconnect(MQTT::Client* sender, int delayMsec);
    // Ends the session cleanly and connects again at once, so that the MQTT library lets go of a
    // message of that many bytes; waits for the new session up to the connect time-out.
    void renewSession(size_t bytes);
    // Answers with data: on the call's reply topic, or on the plain topic, where ordered JSON
    // keeps its members' order.
    template <typename Json>
    void answer(const MQTT::Message& request, const Json& data, const std::string& topic, bool retained);
    // Runs a slot's work; an exception is logged, never passed to the emitting thread.
    void guarded(const std::function<void()>& work);

    // Holds the storage in force: a second instance on the same storage stops here, before any
    // file is touched.
    Config config;
    std::shared_ptr<MQTT::Client> client;
    Mutex clientLock;
    // Written and read on the main thread only.
    std::vector<std::shared_ptr<MQTT::Client>> retired;
    ClientSlots clientSlots;
    Backend::Manager backend;
    std::map<std::string, Command> commands;
    int filesReadySlot = 0;
    int mqttChangedSlot = 0;
    int backendChangedSlot = 0;
    // Set while the manager itself ends the session, so the disconnection is not followed up.
    std::atomic<bool> disconnectAsked{false};
    // A large request was handled since the memory was last given back; main thread only.
    bool trimPending = false;
    // Set while a connection attempt of the current client is under way.
    std::atomic<bool> attempting{false};
    // Set while the manager renews the session: its end is followed by a connect without delay.
    std::atomic<bool> renewing{false};
    // Set while new MQTT settings are on trial: a failed attempt is recorded, not repeated.
    std::atomic<bool> onTrial{false};
    Mutex trialLock;
    std::string trialFailure;
    // The settings of the current client; when they are not the stored ones after a refused
    // change, the main thread brings the stored session back. Main thread only.
    Config::Mqtt sessionSettings;
};

} // namespace norva
