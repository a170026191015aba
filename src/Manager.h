#pragma once

// Two classes share the name Manager: the back-office facade is reached by its folder.
#include "Backend/link/Manager.h"
#include "Config.h"
#include "Mqtt.h"
#include "MqttSession.h"
#include "MsgService.h"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class OperatingFile;
namespace Backend
{
class FilesAnswer;
}

namespace norva
{

// The service's central object: it owns the settings, the back-office facade, the MQTT session
// and the command table, and handles every MQTT command on the thread that runs it, one at a
// time, in arrival order.
//
// Threads: the main thread constructs it, runs onStart (which waits for the first MQTT
// connection) and the message loop with every handler; each MQTT client's event thread runs the
// connection slots; the file store's worker runs the files-ready slot. Answers go out through
// the session's current client.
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

    explicit Manager(const std::string& settingsPath);
    ~Manager() override;

    void onMessage(const MQTT::Message& request);
    void onMessage(Control control);

    void initConfig();
    void initMqtt(const Config::Mqtt& settings);

    // The session's hooks, on the event thread of the client concerned. A session is up on the
    // client: the commands and the call wildcards are subscribed, then "info", "status" and
    // "config" published, retained.
    void onMqttConnected(MQTT::Client& client);
    void onMqttDisconnected();
    void onMqttConnectFailed(const std::string& reason);
    void onMqttSubscribed(const std::string& topic);
    // Queues a command.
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

protected:
    void onStart() override;
    // Gives the memory of a large request or answer back as its copies are freed.
    void onIdle() override;

private:
    // Runs one command; the memory of a large one is given back at the next idle time.
    void dispatch(const MQTT::Message& request);
    // Publishes a "files/get" or "files/list/get" answer on the full topic: refused without
    // reading a record when even the least it can take is more than the session may send, counted
    // only up to that, and written only once the MQTT library has room for it. Why it did not go,
    // or empty text.
    std::string publishFiles(MQTT::Client& client, const std::string& topic,
                             const Backend::FilesAnswer& answer);
    // Answers a call whose answer could not be published with an error naming why.
    void answerRefused(const MQTT::Message& request, const std::string& refusal);
    void onMqttSettingsChanged(const Config::Mqtt& settings);
    void onBackendSettingsChanged();
    void onFilesReady(const Files& files);
    // Has freed memory given back at every idle moment of the next 10 s.
    void giveBackForAWhile();

    // Answers with data: on the call's reply topic, or on the plain topic, where ordered JSON
    // keeps its members' order.
    template <typename Json>
    void answer(const MQTT::Message& request, const Json& data, const std::string& topic, bool retained);
    // Holds the storage in force: a second instance on the same storage stops here, before any
    // file is touched.
    Config config;
    Backend::Manager backend;
    std::map<std::string, Command> commands;
    int filesReadySlot = 0;
    int mqttChangedSlot = 0;
    int backendChangedSlot = 0;
    // Until then, each idle moment gives freed memory back: a large request came, or a large
    // answer was made or let go; main thread only.
    std::chrono::steady_clock::time_point trimUntil;
    // Last, so that it goes first: its clients' slots reach the members above until it has
    // released them.
    MqttSession session;
};

} // namespace norva
