#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Log.h"
#include "Mutex.h"
#include "Settings.h"
#include "Signal.h"

namespace norva
{

// The service's settings, kept in one JSON file: the "mqtt/" group for the broker connection
// and the "backend/" group for the back-office link and the file store. Every access goes
// through this class's own interface, which holds the lock; the store's own accessors are
// not reachable from outside.
class Config : public SettingStore
{
public:
    struct Mqtt
    {
        std::string url;
        std::string username;
        std::string password;
        std::string base;
        int32_t keepAliveSec = 0;

        bool operator==(const Mqtt& other) const;
        bool operator!=(const Mqtt& other) const { return !(*this == other); }
    };

    struct Backend
    {
        std::string veltaUrl;
        std::string drumoUrl;
        std::string smcUrl;
        std::string storagePath;
        std::string stagePath;
        int32_t numberOfRetries = 0;
        int32_t recvTimeoutMsec = 0;
        int32_t connTimeoutMsec = 0;
        int32_t cleanupIntervalHours = 0;
        int32_t cleanupKeepFileCount = 0;

        bool operator==(const Backend& other) const;
        bool operator!=(const Backend& other) const { return !(*this == other); }
    };

    Signal<Mqtt> mqttChanged;
    Signal<Backend> backendChanged;

    // Loads the file over the defaults; a missing, unreadable or invalid file is replaced by
    // the defaults at once.
    explicit Config(const std::string& path);
    ~Config() override;

    // Sets the sixteen keys to their defaults; other keys stay.
    void defaults();
    Mqtt mqtt() const;
    Backend backend() const;

    // Applies a document of changes (nested or with whole keys), saves and announces them.
    // A change that cannot be composed, saved or used, or a value of another type than the
    // setting's or out of its range, is refused with std::runtime_error naming the key; then
    // nothing is stored, saved or signalled. A slot of mqttChanged may refuse the new MQTT
    // settings by throwing: they are then restored and saved, and the refusal passed on.
    void setJson(const nlohmann::json& changes);
    void setMqtt(const Mqtt& mqtt);
    void setBackend(const Backend& backend);
    bool save();

    // The settings with the secret values masked.
    nlohmann::json toJson() const;
    void print() const;

    // Whether the key's value is a secret, shown only masked.
    static bool isSecret(const std::string& key);
    // The storage folder that a settings file names, read without writing or repairing the
    // file: the default when the file or its text value is missing.
    static std::string storagePathIn(const std::string& path);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // The store's own accessors hold no lock: they stay inside this class.
    using SettingStore::exists;
    using SettingStore::fromJson;
    using SettingStore::fromMap;
    using SettingStore::get;
    using SettingStore::keys;
    using SettingStore::load;
    using SettingStore::loadJSON;
    using SettingStore::loadSQLite;
    using SettingStore::merge;
    using SettingStore::saveJSON;
    using SettingStore::saveSQLite;
    using SettingStore::set;
    using SettingStore::toMap;
    using SettingStore::operator[];

    // Take the lock themselves.
    bool loadFile();
    void writeDefaults(bool keepFile);
    std::string operatorPassKey() const;
    // Emits the change signals. When a slot refuses the new MQTT settings (it throws), they are
    // put back to their previous values and saved, and std::runtime_error names the keys.
    void announce(const std::vector<std::string>& changed, const SettingStore& previous);
    std::vector<std::string> restore(const SettingStore& previous, const std::vector<std::string>& changed,
                                     const std::string& group);
    // Stores a whole record that differs from the stored one, saves the file and announces it.
    template <typename Record, typename FieldTable>
    void setRecord(const Record& record, const FieldTable& fields, Signal<Record>& changed);
    // Expect the caller to hold the lock.
    void applyDefaults();
    // Sets every entry of the sixteen keys whose type or range is wrong back to its default.
    void checkLoaded();
    bool isUnchanged(const std::string& key, const Variant& value) const;
    // Refuse a change with std::runtime_error naming the key.
    void checkChange(const std::string& key, const Variant& value) const;
    void saveCandidate(const SettingStore& candidate, const std::vector<std::string>& changed) const;

    std::string m_path;
    mutable Mutex m_lock;
};

} // namespace norva
