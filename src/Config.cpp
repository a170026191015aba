#include "Config.h"

#include "Helpers.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace norva
{

namespace
{

// Why a value cannot be used for a setting, or nullptr when it can.
using Check = const char* (*)(const std::string& text);

const char* brokerAddressProblem(const std::string& url);
const char* baseTopicProblem(const std::string& base);

// One setting: its key; either its default text or, for an integer, its default value and its
// range; and for some texts a check of their own.
struct Setting
{
    const char* key;
    const char* text;
    int number;
    int64_t min;
    int64_t max;
    Check check;
};

constexpr int64_t kIntMax = 2147483647;

constexpr Setting kDefaults[] = {
    {"mqtt/url", "localhost:1883", 0, 0, 0, brokerAddressProblem},
    {"mqtt/username", "", 0, 0, 0, nullptr},
    {"mqtt/password", "", 0, 0, 0, nullptr},
    {"mqtt/base", "norva/veltamc", 0, 0, 0, baseTopicProblem},
    {"mqtt/keepAliveSec", nullptr, 60, 1, 65535, nullptr},
    {"backend/veltaUrl", "velta-mc.backoffice:10005", 0, 0, 0, nullptr},
    {"backend/drumoUrl", "drumo-mc.backoffice:10005", 0, 0, 0, nullptr},
    {"backend/smcUrl", "smc.backoffice:10021", 0, 0, 0, nullptr},
    {"backend/storagePath", "./storage", 0, 0, 0, nullptr},
    {"backend/stagePath", "./storage/stage", 0, 0, 0, nullptr},
    {"backend/numberOfRetries", nullptr, 3, -1, 100, nullptr},
    {"backend/recvTimeoutMsec", nullptr, 5000, 1, 600000, nullptr},
    {"backend/connTimeoutMsec", nullptr, 2000, 1, 600000, nullptr},
    {"backend/cleanupIntervalHours", nullptr, 12, 0, kIntMax, nullptr},
    {"backend/cleanupKeepFileCount", nullptr, 2, 0, kIntMax, nullptr},
    {"backend/operatorPassKey", "", 0, 0, 0, nullptr},
};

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

// The JSON kind of a value: integers of either sign are one kind; null takes any.
enum class Kind
{
    Any,
    Text,
    Integer,
    Number,
    Flag,
};

Kind kindOf(const Variant& value)
{
    switch (value.type())
    {
    case Variant::String:
        return Kind::Text;
    case Variant::Int:
    case Variant::UInt:
        return Kind::Integer;
    case Variant::Double:
        return Kind::Number;
    case Variant::Bool:
        return Kind::Flag;
    default:
        return Kind::Any;
    }
}

bool sameKind(const Variant& stored, const Variant& value)
{
    const Kind was = kindOf(stored);
    const Kind now = kindOf(value);
    if (was == Kind::Any || was == now)
        return true;
    // A number stays a number, with or without a fraction.
    return (was == Kind::Number || was == Kind::Integer) && (now == Kind::Number || now == Kind::Integer);
}

bool inRange(const Variant& value, int64_t min, int64_t max)
{
    if (value.type() == Variant::UInt)
        return value.toUInt() <= static_cast<uint64_t>(max) && static_cast<int64_t>(value.toUInt()) >= min;
    const int64_t number = value.toInt();
    return number >= min && number <= max;
}

// Why the value cannot be used for the key, or "" when it can. A key without rules of its own
// keeps the kind of its stored value.
std::string problemOf(const std::string& key, const Variant& value, const Variant& stored)
{
    const Setting* setting = settingOf(key);
    if (!setting)
        return sameKind(stored, value) ? "" : "wrong type";
    if (setting->text)
    {
        if (value.type() != Variant::String)
            return "text expected";
        const char* problem = setting->check ? setting->check(value.toString()) : nullptr;
        return problem ? problem : "";
    }
    if (kindOf(value) != Kind::Integer)
        return "integer expected";
    if (!inRange(value, setting->min, setting->max))
        return "out of range " + std::to_string(setting->min) +
               (setting->max == kIntMax ? " or more" : " to " + std::to_string(setting->max));
    return "";
}

// Integers are kept as signed values whatever sign the JSON parser gave them.
Variant normalised(const std::string& key, const Variant& value)
{
    const Setting* setting = settingOf(key);
    if (setting && !setting->text && kindOf(value) == Kind::Integer)
        return Variant(static_cast<int>(value.toInt()));
    return value;
}

// Whether the MQTT library would accept the address when a client is created with it.
const char* brokerAddressProblem(const std::string& url)
{
    try
    {
        mqtt::async_client probe(url, "veltamc");
        return nullptr;
    }
    catch (const mqtt::exception&)
    {
        return "unusable broker address";
    }
}

// A base of topic levels that a subscription can put its own levels under.
const char* baseTopicProblem(const std::string& base)
{
    if (base.empty() || base.front() == '/' || base.back() == '/' || base.find("//") != std::string::npos ||
        base.find_first_of("+#") != std::string::npos)
        return "not a valid base topic";
    return nullptr;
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

bool inGroup(const std::vector<std::string>& keys, const std::string& group)
{
    for (const std::string& key : keys)
    {
        if (key.compare(0, group.size(), group) == 0)
            return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& keys)
{
    std::string text;
    for (const std::string& key : keys)
        text += (text.empty() ? "" : ", ") + key;
    return text;
}

// A copy of the settings in which every secret value shows as its mask.
SettingStore masked(const SettingStore& store)
{
    SettingStore copy(store);
    for (const char* key : kSecretKeys)
    {
        if (copy.exists(key))
            copy.set(key, Variant(Helpers::mask(copy.get(key).toString())));
    }
    return copy;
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

Config::Config(const std::string& path) : m_path(path)
{
    defaults();
    if (!Utils::fileExists(m_path))
        writeDefaults(false);
    else if (!loadFile())
        writeDefaults(true);
    print();
    Helpers::setOperatorPassKey(operatorPassKey());
}

Config::~Config() = default;

bool Config::loadFile()
{
    const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        log(Log::Warning, "Could not read config file: %s", m_path.c_str());
        return false;
    }
    close(fd);
    const std::vector<unsigned char> bytes = Utils::readFile(m_path);
    const std::string text(bytes.begin(), bytes.end());
    const nlohmann::json json = Helpers::parseJson(text);
    if (json.is_discarded() || !json.is_object())
    {
        log(Log::Error, "ERROR: Invalid JSON format : %s", parseFailure(text).c_str());
        return false;
    }
    std::lock_guard<Mutex> guard(m_lock);
    SettingStore::fromJson(json);
    for (const std::string& key : SettingStore::pruneClashes(knownKeys()))
        log(Log::Warning, "Dropped config entry %s : it does not fit beside the others",
            String::clip(key).c_str());
    checkLoaded();
    return true;
}

void Config::checkLoaded()
{
    for (const Setting& setting : kDefaults)
    {
        const Variant value = valueOf(*this, setting.key);
        const std::string problem = problemOf(setting.key, value, value);
        if (problem.empty())
        {
            SettingStore::set(setting.key, normalised(setting.key, value));
            continue;
        }
        log(Log::Warning, "Invalid config item %s (%s) : default used", setting.key, problem.c_str());
        SettingStore::set(setting.key, defaultOf(setting));
    }
}

// The file is kept beside under another name first: it may hold the only copy of the
// operator's broker address and keys. When it cannot be kept, it is not overwritten.
void Config::writeDefaults(bool keepFile)
{
    log(Log::Warning, "Loading default configuration");
    std::lock_guard<Mutex> guard(m_lock);
    SettingStore::load(std::map<std::string, Variant>());
    applyDefaults();
    if (keepFile)
    {
        const std::string kept = m_path + ".invalid";
        if (!Utils::moveFile(m_path, kept))
        {
            log(Log::Error, "ERROR: Could not rename config file %s to %s : %s", m_path.c_str(), kept.c_str(),
                std::strerror(errno));
            return;
        }
        log(Log::Warning, "Renamed config file %s to %s", m_path.c_str(), kept.c_str());
    }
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
    VariantMap incoming;
    incoming.fromJson(changes);
    std::vector<std::string> changed;
    SettingStore previous;
    {
        std::lock_guard<Mutex> guard(m_lock);
        SettingStore candidate(*this);
        for (const std::string& key : incoming.keys())
        {
            const Variant& value = incoming[key];
            if (!SettingStore::exists(key) || isUnchanged(key, value))
                continue;
            checkChange(key, value);
            candidate.set(key, normalised(key, value));
            changed.push_back(key);
        }
        if (changed.empty())
            return;
        for (const std::string& key : changed)
        {
            const std::string text = incoming[key].toString();
            log(Log::Info, "Setting configuration item : %s = %s", key.c_str(),
                String::clip(isSecret(key) ? Helpers::mask(text) : text).c_str());
        }
        log(Log::Info, "Saving configuration.");
        saveCandidate(candidate, changed);
        previous = *this;
        SettingStore::operator=(candidate);
    }
    announce(changed, previous);
}

bool Config::isUnchanged(const std::string& key, const Variant& value) const
{
    const Variant stored = SettingStore::get(key);
    if (normalised(key, value) == stored)
        return true;
    // A secret sent back as it was published (masked) is not a new secret.
    return isSecret(key) && value.type() == Variant::String &&
           value.toString() == Helpers::mask(stored.toString());
}

void Config::checkChange(const std::string& key, const Variant& value) const
{
    const std::string problem = problemOf(key, value, SettingStore::get(key));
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

void Config::announce(const std::vector<std::string>& changed, const SettingStore& previous)
{
    for (const std::string& key : changed)
    {
        if (key == kOperatorPassKey)
            Helpers::setOperatorPassKey(operatorPassKey());
    }
    const bool backendChange = inGroup(changed, kBackendGroup);
    if (inGroup(changed, kMqttGroup))
    {
        try
        {
            mqttChanged.emit(mqtt());
        }
        catch (const std::exception& e)
        {
            // The new MQTT settings could not be used: the previous ones stay in force.
            const std::vector<std::string> refused = restore(previous, changed, kMqttGroup);
            if (backendChange)
                backendChanged.emit(backend());
            throw std::runtime_error("Invalid configuration item : " + joined(refused) + " (" + e.what() +
                                     ")");
        }
    }
    if (backendChange)
        backendChanged.emit(backend());
}

std::vector<std::string> Config::restore(const SettingStore& previous,
                                         const std::vector<std::string>& changed, const std::string& group)
{
    std::vector<std::string> restored;
    std::lock_guard<Mutex> guard(m_lock);
    for (const std::string& key : changed)
    {
        if (key.compare(0, group.size(), group) != 0)
            continue;
        SettingStore::set(key, previous.get(key));
        restored.push_back(key);
    }
    log(Log::Warning, "Restoring previous configuration : %s", joined(restored).c_str());
    SettingStore::save(m_path, FileTypeJSON);
    return restored;
}

template <typename Record, typename FieldTable>
void Config::setRecord(const Record& record, const FieldTable& fields, Signal<Record>& changed)
{
    {
        std::lock_guard<Mutex> guard(m_lock);
        if (record == readRecord(*this, fields))
            return;
        storeRecord(*this, fields, record);
        SettingStore::save(m_path, FileTypeJSON);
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

bool Config::save()
{
    std::lock_guard<Mutex> guard(m_lock);
    return SettingStore::save(m_path, FileTypeJSON);
}

nlohmann::json Config::toJson() const
{
    std::unique_lock<Mutex> guard(m_lock);
    const SettingStore copy = masked(*this);
    guard.unlock();
    return copy.toJson();
}

void Config::print() const
{
    std::unique_lock<Mutex> guard(m_lock);
    const SettingStore copy = masked(*this);
    guard.unlock();
    copy.print();
}

std::string Config::storagePathIn(const std::string& path)
{
    const char* const key = "backend/storagePath";
    SettingStore settings;
    try
    {
        if (settings.loadJSON(path) && settings.exists(key) && settings.get(key).type() == Variant::String)
            return settings.get(key).toString();
    }
    catch (const std::exception&)
    {
    }
    return settingOf(key)->text;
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
