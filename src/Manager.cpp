#include "Manager.h"

#include "CLI.h"
#include "Error.h"
#include "FilesAnswer.h"
#include "Helpers.h"
#include "OperatingFile.h"
#include "String.h"
#include "Utils.h"

#include <malloc.h>

#include <chrono>
#include <limits>
#include <set>
#include <type_traits>

namespace norva
{

namespace
{

const char* const kRequestWildcards[] = {"+/request/+", "+/+/request/+", "+/+/+/request/+"};
const char* const kMalformed = "Malformed JSON object";
const char* const kQueueFull = "Failed to store message in queue";
// After a request at least this large the freed memory is given back to the system: its parsed
// JSON can take many times its size, and the allocator would keep it otherwise.
constexpr size_t kTrimAfterBytes = 64 * 1024;
// How long after such a request the memory is given back at every idle moment: the MQTT threads
// and the ended client free their copies on their own time, which a loaded machine delays.
constexpr auto kTrimWindow = std::chrono::seconds(10);

// No usable request: null, or an object or array without members.
bool isEmptyRequest(const nlohmann::json& json)
{
    return json.is_null() || ((json.is_object() || json.is_array()) && json.empty());
}

int levelOf(const std::string& name)
{
    static const std::map<std::string, int> levels = {
        {"error", 0}, {"warning", 1}, {"info", 2}, {"debug", 3}};
    const auto found = levels.find(name);
    return found != levels.end() ? found->second : Log::Info;
}

// The number brought into the int range first: converting a number beyond it is undefined.
template <typename Number>
int clampedToInt(Number number)
{
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    if constexpr (std::is_signed<Number>::value)
    {
        if (number <= static_cast<Number>(lowest))
            return lowest;
    }
    if (number >= static_cast<Number>(highest))
        return highest;
    return static_cast<int>(number);
}

} // namespace

Manager::Manager(const std::string& settingsPath)
    : MsgService<Manager>("Manager", 100, 100), config(settingsPath, Config::StorageUse::Exclusive),
      backend(config),
      session(*this,
              {[this](MQTT::Client& client) { onMqttConnected(client); }, [this] { onMqttDisconnected(); },
               [this](const std::string& reason) { onMqttConnectFailed(reason); },
               [this](const std::string& topic) { onMqttSubscribed(topic); },
               [this](const MQTT::Message& message) { onMqttMessageReceived(message); }})
{
    commands = {
        {"info/get", [this](const MQTT::Message& m) { handleInfoGetCommand(m); }},
        {"status/get", [this](const MQTT::Message& m) { handleStatusGetCommand(m); }},
        {"config/get", [this](const MQTT::Message& m) { handleConfigGetCommand(m); }},
        {"config/set", [this](const MQTT::Message& m) { handleConfigSetCommand(m); }},
        {"log/level/set", [this](const MQTT::Message& m) { handleLogLevelSetCommand(m); }},
        {"send", [this](const MQTT::Message& m) { handleSendCommand(m); }},
        {"download", [this](const MQTT::Message& m) { handleDownloadCommand(m); }},
        {"files/get", [this](const MQTT::Message& m) { handleFilesGetCommand(m); }},
        {"files/list/get", [this](const MQTT::Message& m) { handleFilesListGetCommand(m); }},
    };
    // Last: the slot reaches the session, and a start-up batch that ended meanwhile is announced now.
    filesReadySlot = backend.fileStore().connectListener([this](Files files) { onFilesReady(files); });
}

Manager::~Manager()
{
    config.mqttChanged.disconnect(mqttChangedSlot);
    config.backendChanged.disconnect(backendChangedSlot);
    // After this no slot of the store holds a client; the session releases its clients next.
    backend.fileStore().filesReady.disconnect(filesReadySlot);
}

void Manager::onStart()
{
    initConfig();
    initMqtt(config.mqtt());
}

void Manager::initConfig()
{
    mqttChangedSlot =
        config.mqttChanged.connect([this](Config::Mqtt settings) { onMqttSettingsChanged(settings); });
    backendChangedSlot =
        config.backendChanged.connect([this](Config::Backend) { onBackendSettingsChanged(); });
}

void Manager::initMqtt(const Config::Mqtt& settings)
{
    session.start(settings);
}

void Manager::onMqttConnected(MQTT::Client& client)
{
    log(Log::Info, "MQTT Connected");
    for (const auto& command : commands)
        client.subscribe(command.first, 0);
    for (const char* wildcard : kRequestWildcards)
        client.subscribe(wildcard, 0);
    client.publish("info", makeInfoMessage(), 0, true);
    client.publish("status", makeStatusMessage(), 0, true);
    client.publish("config", config.toJson(), 0, true);
}

void Manager::onMqttDisconnected()
{
    log(Log::Info, "MQTT Disconnected");
}

void Manager::onMqttConnectFailed(const std::string& reason)
{
    log(Log::Info, "MQTT Connection failed : %s", reason.c_str());
}

void Manager::onMqttSubscribed(const std::string& topic)
{
    log(Log::Info, "Subsribed to topic : %s", topic.c_str());
}

void Manager::onMqttMessageReceived(const MQTT::Message& message)
{
    // A retained command was stored by the broker earlier: running it at every start would
    // repeat a change or a back-office request that nobody sends now.
    if (message.retained())
    {
        log(Log::Warning, "Retained command ignored : %s", String::clip(message.topic()).c_str());
        return;
    }
    // The sender waits for an answer: a command that cannot be queued gets an error.
    if (!sendMsg(message))
        handleError(message, Error::TransmitFailed, kQueueFull);
}

void Manager::onMqttSettingsChanged(const Config::Mqtt& settings)
{
    log(Log::Info, "MQTT configuration changed");
    session.change(settings);
}

void Manager::onBackendSettingsChanged()
{
    log(Log::Info, "Backend configuration changed");
}

void Manager::onFilesReady(const Files& files)
{
    session.guarded(
        [&]
        {
            log(Log::Warning, "Files changed : %d file(s)", static_cast<int>(files.size()));
            // Without a session the status waits for the next one, which publishes it anyway.
            const std::shared_ptr<MQTT::Client> current = session.current();
            if (current && current->isConnected())
                current->publish("status", makeStatusMessage(), 0, true);
        });
}

void Manager::onMessage(Control)
{
    session.close();
    stop();
}

void Manager::onMessage(const MQTT::Message& request)
{
    dispatch(request);
    // The MQTT library keeps a buffer as large as the largest message it received until the
    // connection ends: after one larger than any command, a new connection lets it go.
    if (request.oversized())
        session.renew(request.arrivedBytes());
    if (request.arrivedBytes() >= kTrimAfterBytes)
        giveBackForAWhile();
}

// The queue still holds the request while it is handled, and the MQTT threads free their own
// copies on their own time: for a while after it, the memory is given back whenever the service
// is idle a moment. The MQTT library frees its copy of an answer only once it has written it out,
// or, given up with its session, as it connects again, however long that takes: while it holds
// one, and for a while after, the memory is given back too. Otherwise the allocator keeps what an
// answer took, whenever a copy below its mapping threshold (which large answers before raise)
// landed in the heap.
void Manager::onIdle()
{
    const std::shared_ptr<MQTT::Client> current = session.current();
    if (current && current->heldBytes() >= kTrimAfterBytes)
        giveBackForAWhile();
    if (std::chrono::steady_clock::now() < trimUntil)
        malloc_trim(0);
}

void Manager::giveBackForAWhile()
{
    trimUntil = std::chrono::steady_clock::now() + kTrimWindow;
}

void Manager::dispatch(const MQTT::Message& request)
{
    int code = Error::None;
    std::string text;
    try
    {
        const auto found = commands.find(request.command());
        if (request.oversized())
        {
            code = Error::MalformedRequest;
            text = "Payload too large : " + std::to_string(request.arrivedBytes()) + " bytes (at most " +
                   std::to_string(MQTT::Message::MaxPayloadBytes) + ")";
        }
        else if (found != commands.end())
            found->second(request);
        else
        {
            code = Error::RequestNotSupported;
            text = "Unsupported command";
        }
    }
    catch (const std::exception& e)
    {
        code = Error::MalformedRequest;
        text = e.what();
    }
    if (code != Error::None)
        handleError(request, code, text);
}

void Manager::handleError(const MQTT::Message& request, int code, const std::string& text)
{
    log(Log::Error, "ERROR: (%d) %s", code, text.c_str());
    const nlohmann::json error = {{"code", code}, {"desc", text}};
    const std::shared_ptr<MQTT::Client> current = session.current();
    if (!current)
        return;
    if (request.isRpc())
        current->publishReply(request.command(), request.rpcId(),
                              Helpers::compact(nlohmann::json{{"completed", false}, {"error", error}}));
    else
        current->publish("error", error, 0, false);
}

template <typename Json>
void Manager::answer(const MQTT::Message& request, const Json& data, const std::string& topic, bool retained)
{
    const std::shared_ptr<MQTT::Client> current = session.current();
    if (!current)
        return;
    if (request.isRpc())
        answerRefused(request, current->publishResult(request.command(), request.rpcId(), data));
    else
        current->publish(topic, data, 0, retained);
}

void Manager::answerRefused(const MQTT::Message& request, const std::string& refusal)
{
    if (!refusal.empty())
        handleError(request, Error::MalformedRequest, "Answer not sent : " + refusal);
}

void Manager::handleInfoGetCommand(const MQTT::Message& request)
{
    answer(request, makeInfoMessage(), "info", true);
}

void Manager::handleStatusGetCommand(const MQTT::Message& request)
{
    answer(request, makeStatusMessage(), "status", true);
}

void Manager::handleConfigGetCommand(const MQTT::Message& request)
{
    answer(request, config.toJson(), "config", true);
}

void Manager::handleConfigSetCommand(const MQTT::Message& request)
{
    try
    {
        config.setJson(request.json());
    }
    catch (const std::exception&)
    {
        // A refused change leaves the stored settings as they were: so is the session.
        session.restore(config.mqtt());
        throw;
    }
    const nlohmann::json settings = config.toJson();
    answer(request, settings, "config", true);
    // A call is answered on its reply topic; the retained copy must follow the change too.
    if (request.isRpc())
    {
        const std::shared_ptr<MQTT::Client> current = session.current();
        if (current)
            current->publish("config", settings, 0, true);
    }
}

void Manager::handleLogLevelSetCommand(const MQTT::Message& request)
{
    const nlohmann::json& json = request.json();
    int level = Log::Info;
    if (json.is_string())
        level = levelOf(json.get<std::string>());
    else if (json.is_number_unsigned())
        level = clampedToInt(json.get<uint64_t>());
    else if (json.is_number_integer())
        level = clampedToInt(json.get<int64_t>());
    else if (json.is_number_float())
        level = clampedToInt(json.get<double>());
    else
        level = levelOf(request.payload());
    Log::setLevel(Log::Info);
    Log::info("Setting Log level to : %d", level);
    Log::setLevel(static_cast<Log::Level>(level));
}

void Manager::handleSendCommand(const MQTT::Message& request)
{
    const nlohmann::json& json = request.json();
    if (isEmptyRequest(json))
    {
        handleError(request, Error::MalformedRequest, kMalformed);
        return;
    }
    const std::string messageId = Helpers::findOrThrow(json, "messageId").get<std::string>();
    const nlohmann::ordered_json params = Helpers::findOrThrow(json, "params");
    nlohmann::ordered_json reply;
    const Error error = backend.tranceive(messageId, params, reply);
    if (error)
    {
        handleError(request, error.code(), error.toString());
        return;
    }
    answer(request, reply, "received", false);
}

void Manager::handleDownloadCommand(const MQTT::Message& request)
{
    const nlohmann::json& json = request.json();
    if (isEmptyRequest(json))
    {
        handleError(request, Error::MalformedRequest, kMalformed);
        return;
    }
    const std::string accountId = Helpers::findOrThrow(json, "servAccntId").get<std::string>();
    const std::string samId = Helpers::findOrThrow(json, "samId").get<std::string>();
    std::string downloadControl = Helpers::getStr(json, "downloadControl", "");
    Files files;
    const Error error = backend.downloadOperatingFiles(files, accountId, samId, downloadControl);
    if (error)
    {
        handleError(request, error.code(), error.toString());
        return;
    }
    nlohmann::ordered_json result;
    result["downloadControl"] = downloadControl;
    result["files"] = nlohmann::ordered_json(makeFilesList(files));
    answer(request, result, "downloaded", false);
}

void Manager::handleFilesGetCommand(const MQTT::Message& request)
{
    const nlohmann::json& json = request.json();
    Backend::FileManager& store = backend.fileStore();
    Files selected;
    if (isEmptyRequest(json))
        selected = store.files();
    else if (json.is_object())
    {
        const std::string fileId = json.value("fileId", nlohmann::json()).get<std::string>();
        const std::string versionId =
            json.contains("versionId") ? json.at("versionId").get<std::string>() : "";
        selected = store.find(fileId, versionId);
    }
    else if (json.is_string())
        selected = store.find(json.get<std::string>(), "");
    else if (json.is_array())
    {
        // A file that several selectors name is answered once, at its first place.
        std::set<const OperatingFile*> taken;
        for (const auto& element : json)
        {
            for (const auto& file : store.find(element.get<std::string>(), ""))
            {
                if (taken.insert(file.get()).second)
                    selected.push_back(file);
            }
        }
    }
    if (selected.empty())
    {
        handleError(request, Error::MalformedRequest, "No files found");
        return;
    }
    const std::shared_ptr<MQTT::Client> current = session.current();
    if (!current)
        return;
    // The answers are written as text, file by file: a blacklist of millions of cards must not
    // become a JSON value per card first.
    if (request.isRpc())
    {
        answerRefused(request, publishFiles(*current, current->replyTopic(request.command(), request.rpcId()),
                                            Backend::FilesAnswer::ofCall(selected)));
        return;
    }
    for (const auto& file : selected)
    {
        // The fileId comes from the back office: its topic may be one that no broker takes, or
        // one of the service's own commands. The topic is judged before the answer, which may be
        // large, is built; its size is judged when it is published.
        const std::string topic = Utils::combinePath("files", file->fileId());
        std::string refused = current->refusal(current->fullTopic(topic), 0);
        try
        {
            if (refused.empty())
                refused =
                    publishFiles(*current, current->fullTopic(topic), Backend::FilesAnswer::ofPlain(*file));
        }
        catch (const OperatingFile::CopyChanged& e)
        {
            // The other files of the request are still answered.
            handleError(request, Error::MalformedRequest, e.what());
            continue;
        }
        if (!refused.empty())
            handleError(request, Error::MalformedRequest,
                        "File " + String::printableName(file->fileId()) + " not published : " + refused);
    }
}

std::string Manager::publishFiles(MQTT::Client& client, const std::string& topic,
                                  const Backend::FilesAnswer& answer)
{
    const size_t largest = client.largestPayload(topic);
    if (answer.leastBytes() > largest)
        return client.tooLarge(answer.leastBytes(), largest, true);
    const uint64_t size = answer.measure(largest);
    if (size > largest)
        return client.tooLarge(size, largest, true);
    // The library lets the answer go once it has written it, on its own time.
    if (size >= kTrimAfterBytes)
        giveBackForAWhile();
    return client.publishWritten(
        topic, size, [&] { return answer.text(size); }, 0, false);
}

void Manager::handleFilesListGetCommand(const MQTT::Message& request)
{
    // A file is listed only when "files/get" serves it: a copy that is gone, or no longer the
    // file, leaves it out with the line that an answer would give.
    Files listed;
    for (const auto& file : backend.fileStore().files())
    {
        try
        {
            file->openCopy();
            listed.push_back(file);
        }
        catch (const OperatingFile::CopyChanged& e)
        {
            log(Log::Warning, "WARN: Not listed : %s", e.what());
        }
    }
    // Written as text, entry by entry, as a "files/get" answer: a store of 100,000 files must not
    // become a JSON value per entry first.
    const std::shared_ptr<MQTT::Client> current = session.current();
    if (current)
    {
        const std::string topic = request.isRpc() ? current->replyTopic(request.command(), request.rpcId())
                                                  : current->fullTopic("files/list");
        answerRefused(request,
                      publishFiles(*current, topic, Backend::FilesAnswer::ofList(listed, request.isRpc())));
    }
    // The copies of the store's list are large blocks too, let go by now: the allocator would keep
    // them.
    giveBackForAWhile();
}

nlohmann::json Manager::makeInfoMessage()
{
    return {{"service", {{"version", CLI::AppVersion}, {"type", "backend"}}}};
}

nlohmann::json Manager::makeStatusMessage()
{
    const Backend::Manager::Status status = backend.status();
    nlohmann::json message;
    message["velta-mc"] = status.velta;
    message["drumo-mc"] = status.drumo;
    message["smc"] = status.smc;
    message["files"] = makeFilesShortList();
    message["service"] = true;
    return message;
}

nlohmann::json Manager::makeFilesShortList()
{
    // One version per fileId: the newest of those served, as a fileId may have several.
    nlohmann::json list;
    for (const auto& [fileId, versionId] : backend.fileStore().newestServed())
        list[fileId] = versionId;
    return list;
}

nlohmann::json Manager::makeFilesList(const Files& files)
{
    nlohmann::json list;
    for (const auto& file : files)
        list.push_back(Backend::FilesAnswer::entry(*file));
    return list;
}

} // namespace norva
