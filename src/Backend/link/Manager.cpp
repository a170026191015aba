/*
 * Connects a request code's endpoint, exchanges the request and decodes the reply, and runs the
 * downloads that feed the store of operating files. The constructor starts the store, connects the
 * three clients from the settings and subscribes init so that a change of settings reconnects
 * them. tranceive goes through getClient, MessageBuilder, the client's exchange and MessageParser,
 * and logs both sides as a table through printMessage, which masks sensitive members.
 * downloadOperatingFiles lets downloadControl choose between operating files and blacklist rounds.
 * handOver queues the archives to the store and waits for the store's filesReady signal for that
 * batch.
 */
#include "Manager.h"

#include "Helpers.h"
#include "MessageBuilder.h"
#include "MessageParser.h"
#include "OperatingFile.h"
#include "String.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <map>
#include <mutex>
#include <set>

namespace Backend
{

namespace
{

const char* const kPrefix = "[Backend::Manager] ";
// A download result with this code does not end the call: the blacklist rounds still run, and that
// result is returned unless a round replaces it.
constexpr int kDownloadNotRequiredCode = 21;
// Bounds of a column width in printMessage, in characters.
constexpr size_t kMinWidth = 10;
constexpr size_t kMaxWidth = 100;

// Characters of a UTF-8 text: every byte but the continuation bytes.
size_t characters(const std::string& text)
{
    // UTF-8 continuation bytes have the form 10xxxxxx, so "é" (0xC3 0xA9) counts as one character,
    // because only 0xC3 is counted.
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text filled up with blanks to width characters.
std::string padded(const std::string& text, size_t width)
{
    const size_t length = characters(text);
    // A text already at or past width comes back unchanged and is never cut; "KEY" at width 10
    // gets 7 blanks.
    return length >= width ? text : text + std::string(width - length, ' ');
}

size_t clampWidth(size_t width)
{
    // Worked values: a widest entry of 3 characters gives 10, and one of 250 gives 100.
    return std::min(std::max(width, kMinWidth), kMaxWidth);
}

} // namespace

Manager::Manager(norva::Config& config)
    : config(config), velta("VELTA-MC"), drumo("DRUMO-MC"), smc("SMC"), fileManager(config),
      downloader(velta, config)
{
    fileManager.run(false);
    // The settings are read once, for the three first connects.
    const norva::Config::Backend settings = config.backend();
    connect(velta, settings.veltaUrl);
    connect(drumo, settings.drumoUrl);
    connect(smc, settings.smcUrl);
    // The slot is kept so that the destructor can disconnect it before the members that init uses
    // are destroyed.
    initSlot = config.backendChanged.connect_member(this, &Manager::init);
}

Manager::~Manager()
{
    // Disconnected first, so that a change of settings during teardown can no longer reconnect the
    // clients.
    config.backendChanged.disconnect(initSlot);
    // A stop request ends the worker at once; a plain stop would wait for its idle time-out.
    // The request is dropped when the queue is full, so the worker is told to stop as well.
    fileManager.sendMsg(FileManager::StopRequest{});
    fileManager.stop();
    fileManager.waitStop();
}

void Manager::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    // The variadic arguments are formatted here, so callers pass printf-style arguments that the
    // format attribute in Manager.h checks.
    const std::string text = String::vformat(format, args);
    va_end(args);
    Log::print(level, kPrefix + text);
}

// Every client is reconnected, including one whose address did not change.
void Manager::init(norva::Config::Backend settings)
{
    connect(velta, settings.veltaUrl);
    connect(drumo, settings.drumoUrl);
    connect(smc, settings.smcUrl);
}

void Manager::connect(Client& client, const std::string& url)
{
    // %-10s pads the client name to 10 characters, so the "Connecting" and "Connected" lines line
    // up.
    log(Log::Info, "Connecting to %-10s : %s", client.name().c_str(), url.c_str());
    // An address that would reach another peer than it names (a port the socket cannot carry, an
    // IPv6 address without brackets) is never connected to: the settings refuse it, and one that
    // comes another way leaves the client as a URL without a port does.
    const norva::Config::Endpoint endpoint = norva::Config::endpoint(url);
    // A port of 0 is the sign that the URL could not be split into a host and a port.
    if (endpoint.port == 0)
    {
        log(Log::Error, "ERROR: Url does not have correct format : <address>:<port>");
        return;
    }
    client.setAddress(endpoint.host);
    client.setPort(endpoint.port);
    // The time-out comes from the current configuration, not from the settings passed to init.
    client.setConnectTimeout(config.backend().connTimeoutMsec);
    try
    {
        client.connect();
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "ERROR: %s", e.what());
    }
    // Checked after the catch, so a thrown failure and a silent one both end in the same error
    // line.
    if (client.isConnected())
        log(Log::Info, "Connected  to %-10s : %s", client.name().c_str(), url.c_str());
    else
        log(Log::Error, "ERROR Could not connect to : %s", url.c_str());
}

Manager::Status Manager::status()
{
    Status result;
    // The probes run one after another, so the call lasts as long as the three together.
    result.velta = velta.ping();
    result.drumo = drumo.ping();
    result.smc = smc.ping();
    return result;
}

Client* Manager::getClient(const std::string& messageId)
{
    // Codes name a member, not a client object, so every instance routes to its own clients.
    static const std::map<std::string, Client Manager::*> Table = []
    {
        std::map<std::string, Client Manager::*> table;
        for (const char* code : {"R0035", "R0038", "R0321", "R0322", "R0323"})
            table[code] = &Manager::drumo;
        for (const char* code : {"MM604", "MM685"})
            table[code] = &Manager::smc;
        for (const char* code :
             {"R0005", "R3005", "R0010", "R3010", "R0016", "R0036", "R3036", "R0040", "R0100",
              "R0110", "R0112", "R0120", "R0140", "R3140", "R0141", "R3141", "R0142", "R3142",
              "R0143", "R3143", "R0153", "R3153", "R0324", "R0327", "R0331", "R3331", "R0507",
              "R0508", "R3508", "R0515", "R3515", "R0517", "R3517", "R0519", "R3519"})
            table[code] = &Manager::velta;
        return table;
    }();
    const auto found = Table.find(messageId);
    if (found != Table.end())
    {
        // For example, "R0035" resolves to this instance's drumo, while an unknown "R9999" falls
        // through to velta with two warnings.
        Client* client = &(this->*(found->second));
        log(Log::Debug, "Using client '%s' for messageId : %s", client->name().c_str(),
            String::clip(messageId).c_str());
        return client;
    }
    log(Log::Warning, "WARN: Client not set for messageId : %s", String::clip(messageId).c_str());
    log(Log::Warning, "WARN: Defaulting to %s", velta.name().c_str());
    return &velta;
}

Error Manager::tranceive(const std::string& messageId, const nlohmann::ordered_json& params,
                         nlohmann::ordered_json& reply)
{
    // The settings are copied once, so the logged retries and time-out are the ones the exchange
    // uses.
    const norva::Config::Backend settings = config.backend();
    Client* client = getClient(messageId);
    log(Log::Info, "Sending message to '%s' (retries=%d, timeout=%d): %s", client->name().c_str(),
        settings.numberOfRetries, settings.recvTimeoutMsec, String::clip(messageId).c_str());
    // The parameters are logged before the build, so even an unsupported code shows its
    // parameters.
    printMessage(messageId, params);

    // The parameters are converted to nlohmann::json, whose objects are sorted by key, so the
    // builder does not see the caller's member order.
    const std::shared_ptr<Message> request = MessageBuilder::build(messageId, nlohmann::json(params));
    // A null message means that the builder has no layout for the code.
    if (!request)
    {
        log(Log::Error, "Requested messageId is not supported : %s", String::clip(messageId).c_str());
        return Error::RequestNotSupported;
    }
    std::shared_ptr<Message> answer;
    const Error error = client->tranceive(std::shared_ptr<const Message>(request), answer,
                                          settings.recvTimeoutMsec, settings.numberOfRetries);
    // On an error, reply is left as the caller passed it.
    if (error)
    {
        log(Log::Error, "ERROR: %s", error.toString());
        return error;
    }
    log(Log::Info, "Received : %s", answer->id().c_str());
    // The parser gives {"messageId", "params"}, or only "messageId" for a reply code it has no
    // handler for.
    reply = MessageParser::parse(answer);
    printMessage(answer->id(), reply["params"]);
    return Error::None;
}

Error Manager::downloadOperatingFiles(std::vector<std::shared_ptr<OperatingFile>>& files,
                                      std::string serviceAccountId, const std::string& samId,
                                      std::string& downloadControl)
{
    log(Log::Info, "Downloading Operating fils : serviceAccountId=%s samId=%s",
        String::clip(serviceAccountId).c_str(), String::clip(samId).c_str());
    Error result = Error::None;
    Downloader::Files archives;

    // The operating files are skipped only when downloadControl has a 7th character and it is '0'.
    // For example, "2000000" skips them and goes straight to a fixed-blacklist round, while "20"
    // still downloads them.
    const bool operatingFilesWanted = !(downloadControl.size() >= 7 && downloadControl[6] == '0');
    if (operatingFilesWanted)
    {
        result = downloader.downloadOperatingFiles(archives, serviceAccountId, samId);
        // The downloader's answer replaces downloadControl, and that answer drives the blacklist
        // rounds below.
        downloadControl = downloader.downloadControl();
        if (result && result.code() != kDownloadNotRequiredCode)
        {
            // What arrived before the failure is complete and checked: the store keeps it.
            if (!archives.empty())
                queue(archives, fileManager.newBatchNumber());
            return result;
        }
    }

    // The first character picks the round: '2' fixed, '3' variable, anything else stops. Each
    // round's result replaces the previous one, so at most MaxBlacklistRounds rounds run. For
    // example, "3…", then "2…", then "0…" gives two rounds.
    for (int round = 0; round < MaxBlacklistRounds && !downloadControl.empty(); ++round)
    {
        if (downloadControl[0] == '2')
            result = downloader.downloadFixedBlacklist(archives, serviceAccountId, samId);
        else if (downloadControl[0] == '3')
            result = downloader.downloadVariableBlacklist(archives, serviceAccountId, samId);
        else
            break;
        downloadControl = downloader.downloadControl();
    }

    // With no archives, files is not touched.
    if (!archives.empty())
        handOver(archives, files);
    return result;
}

void Manager::queue(const Downloader::Files& archives, uint64_t batch)
{
    FileManager::DownloadedFiles message;
    message.files = archives;
    message.batch = batch;
    fileManager.sendMsg(message);
}

void Manager::handOver(const Downloader::Files& archives, std::vector<std::shared_ptr<OperatingFile>>& files)
{
    // The batch number is taken before the slot is connected, so the callback can compare against
    // it.
    const uint64_t batch = fileManager.newBatchNumber();
    // answered and parsed are shared between this thread and the signal's callback, and this local
    // mutex guards both.
    std::mutex lock;
    bool answered = false;
    FileManager::Files parsed;
    // Only this batch's emission answers: the store may still be busy with an earlier one.
    const int slot = fileManager.filesReady.connect(
        [&](FileManager::Files ready)
        {
            if (fileManager.lastBatch() != batch)
                return;
            std::lock_guard<std::mutex> guard(lock);
            parsed = std::move(ready);
            answered = true;
        });
    // Try is called until it fails, which clears what the latch already holds, so an earlier
    // emission does not wake the first Wait.
    while (fileManager.filesReady.latch.Try())
    {
    }
    // The archives are queued only after the slot is connected, so an answer that comes quickly
    // cannot be missed.
    queue(archives, batch);

    // The monotonic clock, as the latch's own waits: setting the system clock changes nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StoreAnswerMsec);
    // A wake-up from another batch's emission loops back and waits for what is left of the 30000
    // ms.
    for (;;)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (answered)
                break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // Deadline passed: the loop ends with answered false, and files keeps its old content.
        if (left < 1)
            break;
        fileManager.filesReady.latch.Wait(static_cast<int>(left));
    }
    // The slot is disconnected before the locals that the lambda captures by reference go out of
    // scope.
    fileManager.filesReady.disconnect(slot);

    std::lock_guard<std::mutex> guard(lock);
    if (answered)
        files = parsed;
}

bool Manager::isSensitive(const std::string& path)
{
    // Only the last segment of a JSON pointer is compared: "/data/0/pwd" matches, but "/pwdHint"
    // and "/pwd/x" do not.
    static const std::set<std::string> SensitiveWords = {
        "amka",    "pin",        "changePasswd",  "pwd",     "internetReloadPasswd", "pwdHash",
        "pwdSalt", "hashedAmka", "hashedAmkaPin", "encAmka", "encKeySetData"};
    if (path.empty())
        return false;
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return SensitiveWords.count(last) > 0;
}

void Manager::printMessage(const std::string& title, const nlohmann::ordered_json& message)
{
    // flatten turns nesting into JSON-pointer keys such as "/data/0/samId", each with a primitive
    // value.
    const nlohmann::ordered_json flat = message.flatten();
    std::vector<std::pair<std::string, std::string>> rows;
    size_t keyWidth = 0;
    size_t valueWidth = 0;
    for (const auto& item : flat.items())
    {
        // The mask replaces the value before its width is measured, so the column fits the mask
        // and not the secret.
        const std::string value =
            isSensitive(item.key()) ? Helpers::LoggedMask : Helpers::compact(item.value());
        // The widths are measured on the unclipped key and value, with the key's leading '/'
        // included.
        keyWidth = std::max(keyWidth, characters(item.key()));
        valueWidth = std::max(valueWidth, characters(value));
        // Drops the leading '/' of the pointer, so "/data/0/pwd" is printed as "data/0/pwd".
        const std::string key = item.key().empty() ? item.key() : item.key().substr(1);
        rows.emplace_back(String::clip(key), String::clip(value));
    }
    keyWidth = clampWidth(keyWidth);
    valueWidth = clampWidth(valueWidth);

    // With both widths at 10, the rule is "+", then 12 dashes, then "+", then 12 dashes, then "+".
    const std::string rule =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    Log::info("%s", rule.c_str());
    // The title spans both columns plus the 3 characters " | " between them, so it matches the
    // rule's length.
    Log::info("| %s |", padded(String::clip(title), keyWidth + valueWidth + 3).c_str());
    Log::info("%s", rule.c_str());
    Log::info("| %s | %s |", padded("KEY", keyWidth).c_str(), padded("VALUE", valueWidth).c_str());
    Log::info("%s", rule.c_str());
    for (const auto& row : rows)
        Log::info("| %s : %s |", padded(row.first, keyWidth).c_str(), padded(row.second, valueWidth).c_str());
    Log::info("%s", rule.c_str());
}

} // namespace Backend
