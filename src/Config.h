#pragma once

#include <cstddef>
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

    // Applies a document of changes (nested or with whole keys), saves and announces them, all
    // or nothing. Values are stored as they come. A change that cannot be composed, saved or
    // used (an integer setting that reads as no number, outside 32 bits or outside the range the
    // service works in; a base topic with wildcards or empty levels; a storage folder that
    // cannot be made; settings that would grow past the budget) is refused with
    // std::runtime_error naming the key. New MQTT settings are announced through mqttChanged
    // before anything is stored; a slot refuses them by throwing. A refusal leaves the settings
    // and the file as they were.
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
    // Announces new MQTT settings before they are stored; a refusal of a slot is passed on as
    // std::runtime_error naming the keys.
    void tryMqtt(const Mqtt& settings, const std::vector<std::string>& changed);
    // Stores a whole record that differs from the stored one, saves the file and announces it.
    template <typename Record, typename FieldTable>
    void setRecord(const Record& record, const FieldTable& fields, Signal<Record>& changed);
    // Expect the caller to hold the lock.
    void applyDefaults();
    // Sets every entry of the sixteen keys whose value cannot be used back to its default.
    void checkLoaded();
    // Moves the settings file to "<name>.invalid"; false, logged, when it cannot.
    bool keepAside();
    bool isUnchanged(const std::string& key, const Variant& value) const;
    // Puts the changes into the candidate and returns the changed keys; throws naming the key of
    // a change that cannot be used.
    std::vector<std::string> applyTo(SettingStore& candidate, const VariantMap& incoming) const;
    void checkFootprint(const SettingStore& candidate, const std::vector<std::string>& changed) const;
    void saveCandidate(const SettingStore& candidate, const std::vector<std::string>& changed) const;
    // Refuses a change with std::runtime_error naming the key, when there is a problem.
    static void refuseIf(const std::string& key, const std::string& problem);

    std::string m_path;
    mutable Mutex m_lock;
    // What the settings may hold and save, in bytes: 16 times the loaded file plus 1 MiB.
    size_t m_budget;
};

} // namespace norva
