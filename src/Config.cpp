#include "Config.h"

#include "Helpers.h"
#include "String.h"
#include "Utils.h"

#include <cstdarg>
#include <mqtt/async_client.h>
#include <stdexcept>
#include <vector>

namespace norva
{

namespace
{

// One setting: its key, and either its default text or, for a number, its default value.
struct Setting
{
    const char* key;
    const char* text;
    int number;
};

constexpr Setting kDefaults[] = {
    {"mqtt/url", "localhost:1883", 0},
    {"mqtt/username", "", 0},
    {"mqtt/password", "", 0},
    {"mqtt/base", "norva/veltamc", 0},
    {"mqtt/keepAliveSec", nullptr, 60},
    {"backend/veltaUrl", "velta-mc.backoffice:10005", 0},
    {"backend/drumoUrl", "drumo-mc.backoffice:10005", 0},
    {"backend/smcUrl", "smc.backoffice:10021", 0},
    {"backend/storagePath", "./storage", 0},
    {"backend/stagePath", "./storage/stage", 0},
    {"backend/numberOfRetries", nullptr, 3},
    {"backend/recvTimeoutMsec", nullptr, 5000},
    {"backend/connTimeoutMsec", nullptr, 2000},
    {"backend/cleanupIntervalHours", nullptr, 12},
    {"backend/cleanupKeepFileCount", nullptr, 2},
    {"backend/operatorPassKey", "", 0},
};

const char* const kSecretKeys[] = {"mqtt/password", "backend/operatorPassKey"};
const char* const kOperatorPassKey = "backend/operatorPassKey";
const char* const kMqttUrl = "mqtt/url";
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

// Whether the MQTT library would accept the address when a client is created with it.
bool isUsableBrokerUrl(const std::string& url)
{
    try
    {
        mqtt::async_client probe(url, "veltamc");
        return true;
    }
    catch (const mqtt::exception&)
    {
        return false;
    }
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
    if (!loadFile())
    {
        log(Log::Warning, "Loading default configuration");
        std::lock_guard<Mutex> guard(m_lock);
        SettingStore::load(std::map<std::string, Variant>());
        applyDefaults();
        SettingStore::save(m_path, FileTypeJSON);
    }
    print();
    Helpers::setOperatorPassKey(operatorPassKey());
}

Config::~Config() = default;

bool Config::loadFile()
{
    if (!Utils::fileExists(m_path))
        return false;
    std::lock_guard<Mutex> guard(m_lock);
    try
    {
        if (!SettingStore::load(m_path, FileTypeJSON))
        {
            log(Log::Warning, "Could not read config file: %s", m_path.c_str());
            return false;
        }
        // Settings that cannot be composed again could be neither published nor saved.
        SettingStore::toJson();
        return true;
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "ERROR: Invalid JSON format : %s", e.what());
        return false;
    }
}

void Config::defaults()
{
    std::lock_guard<Mutex> guard(m_lock);
    applyDefaults();
}

void Config::applyDefaults()
{
    for (const Setting& setting : kDefaults)
        SettingStore::set(setting.key,
                          setting.text ? Variant(std::string(setting.text)) : Variant(setting.number));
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
    {
        std::lock_guard<Mutex> guard(m_lock);
        SettingStore candidate(*this);
        for (const std::string& key : incoming.keys())
        {
            const Variant& value = incoming[key];
            if (!SettingStore::exists(key) || isUnchanged(key, value))
                continue;
            checkChange(key, value);
            candidate.set(key, value);
            changed.push_back(key);
        }
        if (changed.empty())
            return;
        for (const std::string& key : changed)
        {
            const std::string text = incoming[key].toString();
            log(Log::Info, "Setting configuration item : %s = %s", key.c_str(),
                (isSecret(key) ? Helpers::mask(text) : text).c_str());
        }
        log(Log::Info, "Saving configuration.");
        saveCandidate(candidate, changed);
        SettingStore::operator=(candidate);
    }
    announce(changed);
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

void Config::checkChange(const std::string& key, const Variant& value) const
{
    if (key == kMqttUrl && !isUsableBrokerUrl(value.toString()))
    {
        log(Log::Error, "ERROR: Refused configuration item : %s (unusable broker address)", key.c_str());
        throw std::runtime_error("Invalid configuration item : " + key + " (unusable broker address)");
    }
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

void Config::announce(const std::vector<std::string>& changed)
{
    for (const std::string& key : changed)
    {
        if (key == kOperatorPassKey)
            Helpers::setOperatorPassKey(operatorPassKey());
    }
    if (inGroup(changed, kMqttGroup))
        mqttChanged.emit(mqtt());
    if (inGroup(changed, kBackendGroup))
        backendChanged.emit(backend());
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

void Config::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace norva
