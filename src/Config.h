#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Log.h"
#include "Mutex.h"
#include "Settings.h"
#include "Signal.h"
#include "StorageLock.h"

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

    // Whether the configuration holds the storage folder in force for this process alone: the
    // service does, so that no two instances share a storage.
    enum class StorageUse
    {
        Shared,
        Exclusive,
    };

    // Loads the file over the defaults; a missing, unreadable or invalid file is replaced by
    // the defaults at once. Exclusive: the storage folder of the settings so read is locked
    // before any file is written (StorageLock::InUse when another process holds it), and each
    // change of the folder takes the new one's lock before it is stored.
    explicit Config(const std::string& path, StorageUse storage = StorageUse::Shared);
    ~Config() override;

    // Sets the sixteen keys to their defaults; other keys stay.
    void defaults();
    Mqtt mqtt() const;
    Backend backend() const;

    // Applies a document of changes (nested or with whole keys), saves and announces them, all
    // or nothing. Values are stored as they come. A change that cannot be composed, saved or
    // used (an integer setting that reads as no number, outside 32 bits or outside the range the
    // service works in; a base topic with wildcards or empty levels; a storage folder that
    // cannot be made or written, or that another process holds; settings that would grow past the
    // budget) is refused with std::runtime_error naming the key. Keys that the settings do not
    // hold are passed over. New MQTT settings are announced through mqttChanged before anything
    // is stored; a slot refuses them by throwing. A refusal leaves the settings, the file and the
    // storage lock as they were.
    void setJson(const nlohmann::json& changes);
    // Store a record that differs from the stored one; a storage folder that another process
    // holds is refused with std::runtime_error, as by setJson.
    void setMqtt(const Mqtt& mqtt);
    void setBackend(const Backend& backend);
    bool save();

    // Whether the lock of the storage folder in force is still held, taken again where it was
    // lost (StorageLock::check); nothing when the settings hold none. Any thread.
    StorageLock::Check checkStorageLock();

    // The settings with the secret values masked.
    nlohmann::json toJson() const;
    void print() const;

    // Whether the key's value is a secret, shown only masked.
    static bool isSecret(const std::string& key);
    // The port of a back-office address ("<address>:<port>"), from the text after its first ':':
    // read whole as a number (decimal, hex after "0x", octal after a leading 0), it is a port the
    // socket can carry, 1 to 65535. False for any other text: a port is never wrapped.
    static bool endpointPort(const std::string& text, unsigned short& port);
    // A back-office address as it is connected to: "<address>:<port>", the port being all the
    // text after the first ':', or "[<IPv6 address>]:<port>", whose colons inside the brackets
    // are the address's own. An address with fewer than two parts between its colons ("host",
    // "host:") has no port part: it has no problem, and no port either, so nothing connects there.
    struct Endpoint
    {
        std::string host;
        // 0 when the address is not connected to.
        unsigned short port = 0;
        // Why the address cannot be connected to, naming the part at fault; empty when it can,
        // or when it has no port part.
        std::string problem;
    };
    static Endpoint endpoint(const std::string& url);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // The store's own accessors hold no lock: they stay inside this class.
    using SettingStore::exists;
    using SettingStore::fromJson;
    using SettingStore::fromMap;
    using SettingStore::get;
    using SettingStore::heldOf;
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

    // How the file was read at construction.
    enum class Loaded
    {
        Missing,
        // It could not be opened, or holds no JSON object: the defaults replace it.
        Unusable,
        Whole,
        // Entries past the budget were dropped: the file is replaced by what was kept.
        Pruned,
    };

    // Take the lock themselves.
    Loaded loadFile();
    void loadDefaults();
    // Writes the settings over the file; keepFile first moves the file aside, and when that
    // fails writes nothing.
    void replaceFile(bool keepFile);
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
    // The lock of a new storage folder in the candidate, or null when there is none to take;
    // throws naming the key when the folder is held by another process or cannot be written.
    std::unique_ptr<StorageLock> claimStorage(const SettingStore& candidate,
                                              const std::vector<std::string>& changed) const;
    void saveCandidate(const SettingStore& candidate, const std::vector<std::string>& changed) const;
    // Refuses a change with std::runtime_error naming the key, when there is a problem.
    static void refuseIf(const std::string& key, const std::string& problem);

    std::string m_path;
    mutable Mutex m_lock;
    // What the settings may hold and save, in bytes: 16 times the loaded file plus 1 MiB, at
    // most 4 MiB.
    size_t m_budget;
    // The storage folder in force, when held (StorageUse::Exclusive). Replaced on the main thread
    // under the lock; checkStorageLock() takes it under the lock from the store's thread.
    std::shared_ptr<StorageLock> m_storageLock;
};

} // namespace norva
