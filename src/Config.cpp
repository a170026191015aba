#include "Config.h"

#include "AddressRace.h"
#include "Helpers.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace norva
{

namespace
{

// Why a value cannot be used for a setting, or "" when it can.
using Check = std::string (*)(const std::string& text);

std::string brokerAddressProblem(const std::string& url);
std::string endpointProblem(const std::string& url);
std::string baseTopicProblem(const std::string& base);
std::string folderProblem(const std::string& path);

// One setting: its key; either its default text or, for an integer, its default value and the
// range in which the service can work with it; for some texts a check of their own; and for
// some a step that a change must take before it is stored.
struct Setting
{
    const char* key;
    const char* text;
    int number;
    int64_t min;
    int64_t max;
    Check check;
    Check prepare;
};

constexpr int64_t kIntMin = -2147483648LL;
constexpr int64_t kIntMax = 2147483647;

constexpr Setting kDefaults[] = {
    {"mqtt/url", "localhost:1883", 0, 0, 0, brokerAddressProblem, nullptr},
    {"mqtt/username", "", 0, 0, 0, nullptr, nullptr},
    {"mqtt/password", "", 0, 0, 0, nullptr, nullptr},
    {"mqtt/base", "norva/veltamc", 0, 0, 0, baseTopicProblem, nullptr},
    // 0 is MQTT's "no keep-alive"; its CONNECT carries the interval in two bytes, so a larger
    // value would go out cut (65,536 as 0: no keep-alive at all).
    {"mqtt/keepAliveSec", nullptr, 60, 0, 65535, nullptr, nullptr},
    {"backend/veltaUrl", "velta-mc.backoffice:10005", 0, 0, 0, endpointProblem, nullptr},
    {"backend/drumoUrl", "drumo-mc.backoffice:10005", 0, 0, 0, endpointProblem, nullptr},
    {"backend/smcUrl", "smc.backoffice:10021", 0, 0, 0, endpointProblem, nullptr},
    {"backend/storagePath", "./storage", 0, 0, 0, nullptr, folderProblem},
    {"backend/stagePath", "./storage/stage", 0, 0, 0, nullptr, nullptr},
    // Below 0 means one attempt; each retry of a failing endpoint holds the main thread.
    {"backend/numberOfRetries", nullptr, 3, kIntMin, 100, nullptr, nullptr},
    // A time-out of 0 would end every exchange at once.
    {"backend/recvTimeoutMsec", nullptr, 5000, 1, kIntMax, nullptr, nullptr},
    {"backend/connTimeoutMsec", nullptr, 2000, 1, kIntMax, nullptr, nullptr},
    {"backend/cleanupIntervalHours", nullptr, 12, kIntMin, kIntMax, nullptr, nullptr},
    {"backend/cleanupKeepFileCount", nullptr, 2, kIntMin, kIntMax, nullptr, nullptr},
    {"backend/operatorPassKey", "", 0, 0, 0, nullptr, nullptr},
};

// What the settings may hold and save: a multiple of the file they were loaded from, so that a
// few bytes of file can never make the service large, and never more than a fixed bound, so that
// settings grown by changes cannot raise it at the next start.
constexpr size_t kBudgetFactor = 16;
constexpr size_t kBudgetBase = 1024 * 1024;
constexpr size_t kBudgetMax = 4 * 1024 * 1024;
const char* const kStoragePath = "backend/storagePath";

const Setting* settingOf(const std::string& key)
{
    for (const Setting& setting : kDefaults)
    {
        if (key == setting.key)
            return &setting;
    }
    return nullptr;
}

Variant defaultOf(const Setting& setting)
{
    return setting.text ? Variant(std::string(setting.text)) : Variant(setting.number);
}

std::vector<std::string> knownKeys()
{
    std::vector<std::string> keys;
    for (const Setting& setting : kDefaults)
        keys.push_back(setting.key);
    return keys;
}

// Whether the text reads as a number at all (Variant::toInt reads 0 from text without one):
// blanks, a sign, then a digit.
bool givesNumber(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

// Whether the integer that the value stands for fits in 32 bits. A number that came as a
// floating-point one, or an unsigned one beyond 63 bits, is judged by its own size: Variant::toInt
// of its text would give a small number (1 of 1e+300, -1 of 18446744073709551615).
bool within32Bits(const Variant& value)
{
    if (value.type() == Variant::Double)
    {
        const double number = value.toDouble();
        return number >= static_cast<double>(kIntMin) && number <= static_cast<double>(kIntMax);
    }
    if (value.type() == Variant::UInt)
        return value.toUInt() <= static_cast<uint64_t>(kIntMax);
    const int64_t number = value.toInt();
    return number >= kIntMin && number <= kIntMax;
}

std::string rangeText(const Setting& setting, int64_t number)
{
    if (number > setting.max)
        return "above " + std::to_string(setting.max);
    return "below " + std::to_string(setting.min);
}

// Why the value cannot be used for the key, or "" when it can. Values are kept as they come:
// what is checked is what a reader of the setting gets from them.
std::string problemOf(const std::string& key, const Variant& value)
{
    const Setting* setting = settingOf(key);
    if (!setting)
        return "";
    if (setting->text)
        return setting->check ? setting->check(value.toString()) : "";
    // A boolean or null reads as the 0 that Variant::toInt gives of it, and is judged as that 0.
    const bool readsAsZero = value.type() == Variant::Bool || value.type() == Variant::Null;
    if (!readsAsZero && !givesNumber(value.toString()))
        return "no number";
    if (!within32Bits(value))
        return "outside 32 bits";
    const int64_t number = value.toInt();
    if (number < setting->min || number > setting->max)
        return rangeText(*setting, number);
    return "";
}

// The settings of the document whose value is an array or an object, with why that cannot be
// used: flattened, such a value would reach no setting, or leave it empty.
std::vector<std::pair<std::string, std::string>> structuredOf(const nlohmann::json& document)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const Setting& setting : kDefaults)
    {
        const std::string key = setting.key;
        const size_t slash = key.find('/');
        const nlohmann::json* node = nullptr;
        if (document.contains(key))
            node = &document[key];
        else if (document.contains(key.substr(0, slash)) && document[key.substr(0, slash)].is_object() &&
                 document[key.substr(0, slash)].contains(key.substr(slash + 1)))
            node = &document[key.substr(0, slash)][key.substr(slash + 1)];
        if (node && node->is_structured())
            found.emplace_back(key, setting.text ? "not text" : "no number");
    }
    return found;
}

// Whether the MQTT library would accept the address when a client is created with it.
std::string brokerAddressProblem(const std::string& url)
{
    // The session reaches the broker over plain TCP only: another scheme or a port that no
    // connect can use would keep the service from every broker for good.
    // The MQTT library takes the address as a C string, cut at a NUL, and no host name holds a
    // control character.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }))
        return "the address holds a control character";
    std::string host;
    unsigned short port = 0;
    const std::string problem = AddressRace::parse(url, host, port);
    if (!problem.empty())
        return problem;
    try
    {
        mqtt::async_client probe(url, "veltamc");
        return "";
    }
    catch (const mqtt::exception&)
    {
        return "unusable broker address";
    }
}

// A back-office address that would reach another peer than it names, or none: a port the socket
// cannot carry, a second colon outside brackets, brackets around what is no IPv6 address. One
// without a port part is connected to by no one, and said so at each connect.
std::string endpointProblem(const std::string& url)
{
    return Config::endpoint(url).problem;
}

// A base of topic levels that a subscription can put its own levels under; an empty base puts
// the topics at the top.
std::string baseTopicProblem(const std::string& base)
{
    if (base.empty())
        return "";
    if (base.front() == '/' || base.back() == '/' || base.find("//") != std::string::npos ||
        base.find_first_of("+#") != std::string::npos)
        return "not a valid base topic";
    return "";
}

// The storage folder is made as the start makes it; one that cannot be made, or where no file
// can be written (a read-only or virtual file system, no permission), is refused: downloads
// would fail there one by one.
std::string folderProblem(const std::string& path)
{
    struct stat info;
    if (!Utils::pathExists(path))
        Utils::makePath(path);
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "folder cannot be made";
    std::string probe = Utils::combinePath(path, ".veltamc.probe.XXXXXX");
    const int fd = mkostemp(&probe[0], O_CLOEXEC);
    if (fd < 0)
        return std::string("folder cannot be written : ") + std::strerror(errno);
    close(fd);
    unlink(probe.c_str());
    return "";
}

const char* const kSecretKeys[] = {"mqtt/password", "backend/operatorPassKey"};
const char* const kOperatorPassKey = "backend/operatorPassKey";
const std::string kMqttGroup = "mqtt/";
const std::string kBackendGroup = "backend/";

// How each record field maps to its key; reading and storing a record walk the same tables.
template <typename Record>
struct Fields
{
    std::vector<std::pair<const char*, std::string Record::*>> texts;
    std::vector<std::pair<const char*, int32_t Record::*>> numbers;
};

const Fields<Config::Mqtt>& mqttFields()
{
    static const Fields<Config::Mqtt> fields{{{"mqtt/url", &Config::Mqtt::url},
                                              {"mqtt/username", &Config::Mqtt::username},
                                              {"mqtt/password", &Config::Mqtt::password},
                                              {"mqtt/base", &Config::Mqtt::base}},
                                             {{"mqtt/keepAliveSec", &Config::Mqtt::keepAliveSec}}};
    return fields;
}

const Fields<Config::Backend>& backendFields()
{
    static const Fields<Config::Backend> fields{
        {{"backend/veltaUrl", &Config::Backend::veltaUrl},
         {"backend/drumoUrl", &Config::Backend::drumoUrl},
         {"backend/smcUrl", &Config::Backend::smcUrl},
         {"backend/storagePath", &Config::Backend::storagePath},
         {"backend/stagePath", &Config::Backend::stagePath}},
        {{"backend/numberOfRetries", &Config::Backend::numberOfRetries},
         {"backend/recvTimeoutMsec", &Config::Backend::recvTimeoutMsec},
         {"backend/connTimeoutMsec", &Config::Backend::connTimeoutMsec},
         {"backend/cleanupIntervalHours", &Config::Backend::cleanupIntervalHours},
         {"backend/cleanupKeepFileCount", &Config::Backend::cleanupKeepFileCount}}};
    return fields;
}

// Exactly the key's value; a missing key reads as null (empty text, 0).
Variant valueOf(const SettingStore& store, const std::string& key)
{
    return store.exists(key) ? store.get(key) : Variant();
}

template <typename Record>
Record readRecord(const SettingStore& store, const Fields<Record>& fields)
{
    Record record;
    for (const auto& field : fields.texts)
        record.*field.second = valueOf(store, field.first).toString();
    for (const auto& field : fields.numbers)
        record.*field.second = static_cast<int32_t>(valueOf(store, field.first).toInt());
    return record;
}

template <typename Record>
void storeRecord(SettingStore& store, const Fields<Record>& fields, const Record& record)
{
    for (const auto& field : fields.texts)
        store.set(field.first, Variant(record.*field.second));
    for (const auto& field : fields.numbers)
        store.set(field.first, Variant(static_cast<int>(record.*field.second)));
}

// The keys of the group ("mqtt/"), in their order.
std::vector<std::string> keysIn(const std::vector<std::string>& keys, const std::string& group)
{
    std::vector<std::string> inside;
    for (const std::string& key : keys)
    {
        if (key.compare(0, group.size(), group) == 0)
            inside.push_back(key);
    }
    return inside;
}

bool inGroup(const std::vector<std::string>& keys, const std::string& group)
{
    return !keysIn(keys, group).empty();
}

std::string joined(const std::vector<std::string>& keys)
{
    std::string text;
    for (const std::string& key : keys)
        text += (text.empty() ? "" : ", ") + key;
    return text;
}

// A copy of the settings in which every secret value shows as the mask made of it.
SettingStore masked(const SettingStore& store, std::string (*mask)(const std::string&))
{
    SettingStore copy(store);
    for (const char* key : kSecretKeys)
    {
        if (copy.exists(key))
            copy.set(key, Variant(mask(copy.get(key).toString())));
    }
    return copy;
}

// The log shows one mask for every secret; the published settings keep Helpers::mask, which a
// caller may send back to leave a secret as it is.
std::string loggedMask(const std::string&)
{
    return Helpers::LoggedMask;
}

// The parser's account of why the text is no settings document.
std::string parseFailure(const std::string& text)
{
    try
    {
        if (!nlohmann::json::parse(text).is_object())
            return "the settings are not a JSON object";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "nested too deeply";
}

} // namespace

bool Config::Mqtt::operator==(const Mqtt& other) const
{
    return url == other.url && username == other.username && password == other.password &&
           base == other.base && keepAliveSec == other.keepAliveSec;
}

bool Config::Backend::operator==(const Backend& other) const
{
    return veltaUrl == other.veltaUrl && drumoUrl == other.drumoUrl && smcUrl == other.smcUrl &&
           storagePath == other.storagePath && stagePath == other.stagePath &&
           numberOfRetries == other.numberOfRetries && recvTimeoutMsec == other.recvTimeoutMsec &&
           connTimeoutMsec == other.connTimeoutMsec && cleanupIntervalHours == other.cleanupIntervalHours &&
           cleanupKeepFileCount == other.cleanupKeepFileCount;
}

bool Config::isSecret(const std::string& key)
{
    for (const char* secret : kSecretKeys)
    {
        if (key == secret)
            return true;
    }
    return false;
}

bool Config::endpointPort(const std::string& text, unsigned short& port)
{
    int base = 10;
    size_t at = 0;
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0)
    {
        base = 16;
        at = 2;
    }
    else if (text.size() > 1 && text[0] == '0')
    {
        base = 8;
        at = 1;
    }
    if (at >= text.size())
        return false;
    unsigned long value = 0;
    for (; at < text.size(); ++at)
    {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                      : base;
        if (digit >= base)
            return false;
        value = value * base + digit;
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

Config::Endpoint Config::endpoint(const std::string& url)
{
    Endpoint read;
    if (String::split(url, ":").size() < 2)
        return read;
    std::string port;
    if (url.front() == '[')
    {
        const size_t bracket = url.find(']');
        if (bracket == std::string::npos)
        {
            read.problem = "the host " + String::clip(url) + " has no closing bracket";
            return read;
        }
        const std::string host = url.substr(1, bracket - 1);
        const std::string rest = url.substr(bracket + 1);
        if (!AddressRace::isIpv6(host))
            read.problem = "the host [" + String::clip(host) + "] is not an IPv6 address";
        else if (rest.size() < 2 || rest.front() != ':')
            read.problem = "the host [" + host + "] is not followed by :<port>";
        else
            port = rest.substr(1);
        read.host = host;
    }
    else
    {
        const size_t colon = url.find(':');
        read.host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    if (read.problem.empty() && !endpointPort(port, read.port))
    {
        read.problem = "the port " + String::clip(port) + " is no whole number from 1 to 65535";
        // Read as the rule reads it, an IPv6 address without brackets has its port in the middle.
        if (port.find(':') != std::string::npos)
            read.problem += " (an IPv6 address goes in brackets)";
    }
    if (!read.problem.empty())
        read = Endpoint{"", 0, read.problem};
    return read;
}

Config::Config(const std::string& path, StorageUse storage) : m_path(path), m_budget(kBudgetBase)
{
    defaults();
    const Loaded loaded = Utils::fileExists(m_path) ? loadFile() : Loaded::Missing;
    if (loaded == Loaded::Missing || loaded == Loaded::Unusable)
        loadDefaults();
    // From the settings just read, and before any file is written: a second instance on the same
    // storage stops here.
    if (storage == StorageUse::Exclusive)
        m_storageLock = std::make_unique<StorageLock>(backend().storagePath);
    if (loaded != Loaded::Whole)
        replaceFile(loaded != Loaded::Missing);
    print();
    Helpers::setOperatorPassKey(operatorPassKey());
}

Config::~Config() = default;

Config::Loaded Config::loadFile()
{
    const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        log(Log::Warning, "Could not read config file: %s", m_path.c_str());
        return Loaded::Unusable;
    }
    close(fd);
    const std::vector<unsigned char> bytes = Utils::readFile(m_path);
    const std::string text(bytes.begin(), bytes.end());
    const nlohmann::json json = Helpers::parseJson(text);
    if (json.is_discarded() || !json.is_object())
    {
        log(Log::Error, "ERROR: Invalid JSON format : %s", parseFailure(text).c_str());
        return Loaded::Unusable;
    }
    std::lock_guard<Mutex> guard(m_lock);
    m_budget = std::min(kBudgetBase + kBudgetFactor * bytes.size(), kBudgetMax);
    SettingStore::fromJson(json);
    const VariantMap::Pruned pruned = SettingStore::prune(knownKeys(), m_budget);
    for (const auto& structured : structuredOf(json))
    {
        log(Log::Error, "Invalid config item %s (%s) : default used", structured.first.c_str(),
            structured.second.c_str());
        SettingStore::set(structured.first, defaultOf(*settingOf(structured.first)));
    }
    for (const std::string& key : pruned.clashes)
        log(Log::Warning, "Dropped config entry %s : it does not fit beside the others",
            String::clip(key).c_str());
    for (const std::string& key : pruned.overBudget)
        log(Log::Warning, "Dropped config entry %s : the settings would grow past %zu bytes",
            String::clip(key).c_str(), m_budget);
    checkLoaded();
    return pruned.overBudget.empty() ? Loaded::Whole : Loaded::Pruned;
}

void Config::checkLoaded()
{
    for (const Setting& setting : kDefaults)
    {
        const std::string problem = problemOf(setting.key, valueOf(*this, setting.key));
        if (problem.empty())
            continue;
        log(Log::Error, "Invalid config item %s (%s) : default used", setting.key, problem.c_str());
        SettingStore::set(setting.key, defaultOf(setting));
    }
}

// The file is kept beside under another name first: it may hold the only copy of the
// operator's broker address and keys. When it cannot be kept, it is not overwritten.
bool Config::keepAside()
{
    const std::string kept = m_path + ".invalid";
    if (!Utils::moveFile(m_path, kept))
    {
        log(Log::Error, "ERROR: Could not rename config file %s to %s : %s", m_path.c_str(), kept.c_str(),
            std::strerror(errno));
        return false;
    }
    log(Log::Warning, "Renamed config file %s to %s", m_path.c_str(), kept.c_str());
    return true;
}

void Config::loadDefaults()
{
    log(Log::Warning, "Loading default configuration");
    std::lock_guard<Mutex> guard(m_lock);
    SettingStore::load(std::map<std::string, Variant>());
    applyDefaults();
}

void Config::replaceFile(bool keepFile)
{
    std::lock_guard<Mutex> guard(m_lock);
    if (keepFile && !keepAside())
        return;
    SettingStore::save(m_path, FileTypeJSON);
}

void Config::defaults()
{
    std::lock_guard<Mutex> guard(m_lock);
    applyDefaults();
}

void Config::applyDefaults()
{
    for (const Setting& setting : kDefaults)
        SettingStore::set(setting.key, defaultOf(setting));
}

std::string Config::operatorPassKey() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return valueOf(*this, kOperatorPassKey).toString();
}

Config::Mqtt Config::mqtt() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return readRecord(*this, mqttFields());
}

Config::Backend Config::backend() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return readRecord(*this, backendFields());
}

void Config::setJson(const nlohmann::json& changes)
{
    if (!changes.is_object())
        return;
    for (const auto& structured : structuredOf(changes))
        refuseIf(structured.first, structured.second);
    VariantMap incoming;
    SettingStore candidate;
    std::vector<std::string> changed;
    {
        std::lock_guard<Mutex> guard(m_lock);
        // Only the keys that the settings hold are taken from the document: any number of
        // others costs nothing beyond the document itself.
        incoming = SettingStore::heldOf(changes);
        if (incoming.empty())
            return;
        candidate = *this;
        changed = applyTo(candidate, incoming);
    }
    if (changed.empty())
        return;
    // Released again, unused, when the change is refused from here on.
    std::unique_ptr<StorageLock> claimed = claimStorage(candidate, changed);
    for (const std::string& key : changed)
    {
        const std::string text = incoming[key].toString();
        log(Log::Info, "Setting configuration item : %s = %s", key.c_str(),
            isSecret(key) ? Helpers::LoggedMask : String::clip(text).c_str());
    }
    // New MQTT settings are tried before anything is stored: the file and the other changes of
    // the document wait until their session has connected.
    if (inGroup(changed, kMqttGroup))
        tryMqtt(readRecord(candidate, mqttFields()), changed);
    {
        std::lock_guard<Mutex> guard(m_lock);
        log(Log::Info, "Saving configuration.");
        saveCandidate(candidate, changed);
        SettingStore::operator=(candidate);
        // The previous folder is let go once the new one is in force.
        if (claimed)
            m_storageLock = std::move(claimed);
    }
    if (std::find(changed.begin(), changed.end(), kOperatorPassKey) != changed.end())
        Helpers::setOperatorPassKey(operatorPassKey());
    if (inGroup(changed, kBackendGroup))
        backendChanged.emit(backend());
}

std::vector<std::string> Config::applyTo(SettingStore& candidate, const VariantMap& incoming) const
{
    std::vector<std::string> changed;
    for (const std::string& key : incoming.keys())
    {
        const Variant& value = incoming[key];
        if (!SettingStore::exists(key) || isUnchanged(key, value))
            continue;
        refuseIf(key, problemOf(key, value));
        candidate.set(key, value);
        changed.push_back(key);
    }
    if (changed.empty())
        return changed;
    checkFootprint(candidate, changed);
    for (const std::string& key : changed)
    {
        const Setting* setting = settingOf(key);
        if (setting && setting->prepare)
            refuseIf(key, setting->prepare(incoming[key].toString()));
    }
    return changed;
}

std::unique_ptr<StorageLock> Config::claimStorage(const SettingStore& candidate,
                                                  const std::vector<std::string>& changed) const
{
    if (!m_storageLock || std::find(changed.begin(), changed.end(), kStoragePath) == changed.end())
        return nullptr;
    const std::string path = valueOf(candidate, kStoragePath).toString();
    if (m_storageLock->holds(path))
        return nullptr;
    try
    {
        return std::make_unique<StorageLock>(path, StorageLock::Refuse);
    }
    catch (const StorageLock::InUse& e)
    {
        refuseIf(kStoragePath, "in use by process " + e.pid());
    }
    catch (const std::runtime_error& e)
    {
        refuseIf(kStoragePath, std::string("folder cannot be written : ") + e.what());
    }
    return nullptr;
}

// The changed entries are admitted after the others, so that the one that does not fit is
// named.
void Config::checkFootprint(const SettingStore& candidate, const std::vector<std::string>& changed) const
{
    VariantMap::Footprint footprint(m_budget);
    std::vector<std::string> order;
    for (const std::string& key : candidate.keys())
    {
        if (std::find(changed.begin(), changed.end(), key) == changed.end())
            order.push_back(key);
    }
    order.insert(order.end(), changed.begin(), changed.end());
    for (const std::string& key : order)
    {
        const VariantMap::Footprint::Admission admission = footprint.admit(key, candidate.get(key));
        const bool isChanged = std::find(changed.begin(), changed.end(), key) != changed.end();
        const std::string& named = isChanged ? key : changed.front();
        if (admission == VariantMap::Footprint::Clash)
            refuseIf(named, "it does not fit beside the others");
        if (admission == VariantMap::Footprint::OverBudget)
            refuseIf(named, "the settings would grow past " + std::to_string(m_budget) + " bytes");
    }
}

bool Config::isUnchanged(const std::string& key, const Variant& value) const
{
    const Variant stored = SettingStore::get(key);
    if (value == stored)
        return true;
    // A secret sent back as it was published (masked) is not a new secret.
    return isSecret(key) && value.type() == Variant::String &&
           value.toString() == Helpers::mask(stored.toString());
}

void Config::refuseIf(const std::string& key, const std::string& problem)
{
    if (problem.empty())
        return;
    log(Log::Error, "ERROR: Refused configuration item : %s (%s)", key.c_str(), problem.c_str());
    throw std::runtime_error("Invalid configuration item : " + key + " (" + problem + ")");
}

// Saving composes the settings first, so a change that breaks the document is refused here too.
void Config::saveCandidate(const SettingStore& candidate, const std::vector<std::string>& changed) const
{
    bool saved = false;
    try
    {
        saved = candidate.save(m_path, FileTypeJSON);
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "ERROR: Could not save configuration : %s", e.what());
    }
    if (!saved)
        throw std::runtime_error("Could not save configuration item : " + joined(changed));
}

// The owner of the MQTT session refuses settings that do not connect by throwing from its slot.
void Config::tryMqtt(const Mqtt& settings, const std::vector<std::string>& changed)
{
    try
    {
        mqttChanged.emit(settings);
    }
    catch (const std::exception& e)
    {
        const std::vector<std::string> refused = keysIn(changed, kMqttGroup);
        log(Log::Warning, "Keeping previous configuration : %s", joined(refused).c_str());
        throw std::runtime_error("Invalid configuration item : " + joined(refused) + " (" + e.what() + ")");
    }
}

template <typename Record, typename FieldTable>
void Config::setRecord(const Record& record, const FieldTable& fields, Signal<Record>& changed)
{
    SettingStore candidate;
    {
        std::lock_guard<Mutex> guard(m_lock);
        if (record == readRecord(*this, fields))
            return;
        candidate = *this;
    }
    storeRecord(candidate, fields, record);
    // A record that names another storage folder takes its lock first, as a document does.
    std::unique_ptr<StorageLock> claimed = claimStorage(candidate, {kStoragePath});
    {
        std::lock_guard<Mutex> guard(m_lock);
        candidate.save(m_path, FileTypeJSON);
        SettingStore::operator=(candidate);
        if (claimed)
            m_storageLock = std::move(claimed);
    }
    changed.emit(record);
}

void Config::setMqtt(const Mqtt& mqtt)
{
    setRecord(mqtt, mqttFields(), mqttChanged);
}

void Config::setBackend(const Backend& backend)
{
    setRecord(backend, backendFields(), backendChanged);
}

StorageLock::Check Config::checkStorageLock()
{
    std::shared_ptr<StorageLock> held;
    {
        std::lock_guard<Mutex> guard(m_lock);
        held = m_storageLock;
    }
    // Checked outside the settings' lock: taking the lock again may wait for another holder's id.
    return held ? held->check() : StorageLock::Check{};
}

bool Config::save()
{
    std::lock_guard<Mutex> guard(m_lock);
    return SettingStore::save(m_path, FileTypeJSON);
}

nlohmann::json Config::toJson() const
{
    std::unique_lock<Mutex> guard(m_lock);
    const SettingStore copy = masked(*this, Helpers::mask);
    guard.unlock();
    return copy.toJson();
}

void Config::print() const
{
    std::unique_lock<Mutex> guard(m_lock);
    const SettingStore copy = masked(*this, loggedMask);
    guard.unlock();
    copy.print();
}

void Config::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace norva
