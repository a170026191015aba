#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Variant.h"

class SettingStore;

// A flat map from "/"-joined key paths to values, ordered by key in byte order. Nested JSON is
// flattened into paths on the way in and composed back on the way out; an array becomes
// numbered segments plus an entry "<path>/_size" with its element count.
class VariantMap
{
public:
    using Entries = std::map<std::string, Variant>;

    VariantMap();
    VariantMap(const Entries& entries);
    VariantMap(const VariantMap& other) = default;
    VariantMap& operator=(const VariantMap& other) = default;
    virtual ~VariantMap();

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Exactly this key; entries below it do not count.
    bool exists(const std::string& key) const;
    std::vector<std::string> keys() const;

    // Throws std::out_of_range "Key not found: <key>" for a missing key.
    const Variant& operator[](const std::string& key) const;
    // Inserts a Null value for a missing key.
    Variant& operator[](const std::string& key);

    // Stores the value; a Map value is spread out below the key instead.
    void set(const std::string& key, const Variant& value);
    // The value of the key, else the entries below it gathered into a Map value, else Null.
    Variant get(const std::string& key) const;
    // Removes the key and every entry below it.
    void erase(const std::string& key);
    // Adds the other map's entries whose keys are not present here.
    VariantMap& merge(const VariantMap& other);

    bool operator==(const VariantMap& other) const;
    bool operator!=(const VariantMap& other) const;

    // The map as a text table of keys and values.
    std::string toString() const;

    // Replaces the whole content by the flattened value.
    VariantMap& fromJson(const nlohmann::json& json);
    // The nested value composed from the paths; throws the JSON library's errors for paths
    // that clash or Map texts that are not valid JSON.
    nlohmann::json toJson() const;

    // What entries cost once they are held, published and saved: the bytes of their keys and
    // value texts, and the bytes of the indented JSON text that saving them writes, which is
    // more than the compact text published. Entries are admitted one at a time, in the order
    // that composing would meet them; an array's unnamed elements count as the nulls that
    // composing writes for them, without being built.
    class Footprint
    {
    public:
        enum Admission
        {
            Admitted,
            // The entry does not compose beside the ones admitted before it.
            Clash,
            // Holding or saving it would pass the budget.
            OverBudget,
        };

        explicit Footprint(size_t budget);
        ~Footprint();
        Footprint(const Footprint&) = delete;
        Footprint& operator=(const Footprint&) = delete;

        // Admits the entry when it fits; otherwise nothing changes.
        Admission admit(const std::string& key, const Variant& value);
        size_t held() const { return m_held; }
        size_t text() const { return m_text; }

    private:
        struct Node;
        // The text bytes that the entry adds, or false when it clashes; builds its nodes only
        // when asked to.
        bool walk(const std::string& key, const Variant& value, bool build, size_t& added);

        size_t m_budget;
        size_t m_held = 0;
        size_t m_text;
        std::unique_ptr<Node> m_root;
    };

    // The keys that prune removed: those that do not compose beside the others, and those that
    // would take the entries past the budget.
    struct Pruned
    {
        std::vector<std::string> clashes;
        std::vector<std::string> overBudget;
    };

private:
    friend class SettingStore;

    // The path rules, shared with the settings store, which keeps its own entries. With `only`,
    // an entry is kept only when that map holds its key; the others are never stored.
    static void flatten(const nlohmann::json& json, Entries& entries, bool withSizes,
                        const Entries* only = nullptr);
    static nlohmann::json compose(const Entries& entries);
    // Removes the entries that cannot be composed beside the others and returns their keys.
    // The keys of `first` are placed first, so they win a clash; the rest go in key order.
    static std::vector<std::string> pruneClashes(Entries& entries, const std::vector<std::string>& first);
    // The same, and removes as well the entries that would take the footprint past the budget.
    static Pruned prune(Entries& entries, const std::vector<std::string>& first, size_t budget);
    static Variant gather(const Entries& entries, const std::string& key);
    static void spread(Entries& entries, const std::string& key, const Variant& value);
    static void eraseBelow(Entries& entries, const std::string& key);
    static std::vector<std::string> keysOf(const Entries& entries);
    static std::vector<std::string> tableLines(const Entries& entries, const char* keyHeading);

    Entries m_entries;
};
