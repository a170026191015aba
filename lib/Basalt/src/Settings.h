#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Log.h"
#include "Variant.h"
#include "VariantMap.h"

// A program's settings: a flat map from "/"-joined key paths to values with the path rules of
// VariantMap, kept either as a JSON document or as the SQLite table "settings". Holds no lock:
// an owner that shares a store between threads serialises the calls itself.
class SettingStore
{
public:
    enum FileType
    {
        FileTypeAuto = 0,
        FileTypeSQLite = 1,
        FileTypeJSON = 2,
    };

    SettingStore();
    virtual ~SettingStore();

    bool exists(const std::string& key) const;
    Variant get(const std::string& key) const;
    void set(const std::string& key, const Variant& value);
    Variant& operator[](const std::string& key);
    std::vector<std::string> keys() const;

    VariantMap toMap() const;
    // Replaces every entry by the given ones.
    void load(const std::map<std::string, Variant>& entries);
    // Inserts or replaces every entry of the map; other keys stay.
    SettingStore& fromMap(const VariantMap& map);
    // Adds the entries whose keys are not present.
    SettingStore& merge(const VariantMap& map);
    // Adds the flattened value, replacing values of the same keys; writes no "_size" entries.
    SettingStore& fromJson(const nlohmann::json& json);
    // The value flattened as VariantMap::fromJson does it ("_size" entries included), cut to the
    // keys that the store holds: the others are passed over without being kept, so a document of
    // any number of them costs little more than the document.
    VariantMap heldOf(const nlohmann::json& json) const;
    nlohmann::json toJson() const;
    // Removes the entries that cannot be composed into one document beside the others, so
    // that toJson and save work again; the keys of `first` win a clash. Returns the removed keys.
    std::vector<std::string> pruneClashes(const std::vector<std::string>& first);
    // The same, and removes as well the entries that would take what the store holds or saves
    // past the budget (VariantMap::Footprint).
    VariantMap::Pruned prune(const std::vector<std::string>& first, size_t budget);

    // FileTypeAuto picks the form by the file name's extension ("sqlite"/"db", then "json").
    bool save(const std::string& path, FileType type = FileTypeAuto) const;
    bool load(const std::string& path, FileType type = FileTypeAuto);
    // Replaces the file atomically (temporary file, flush, rename) with mode 0600.
    bool saveJSON(const std::string& path) const;
    // Throws the JSON parse error when the file holds no valid JSON value.
    bool loadJSON(const std::string& path);
    bool saveSQLite(const std::string& path) const;
    bool loadSQLite(const std::string& path);

    // Logs the store as a table at Log::Info.
    void print() const;

    // One line "[Settings] <text>", the text taken literally.
    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static FileType resolve(const std::string& path, FileType type);

    std::map<std::string, Variant> m_settings;
};
