/*
 * Stores the MQTT library's persisted messages in a std::map in memory, so nothing outlives the
 * object: open and close do nothing, and values live until remove, clear or destruction.
 */
#include "MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear()
{
    store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    return store.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    mqtt::string_collection keys;
    for (const auto& entry : store)
        keys.push_back(entry.first);
    return keys;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& buffers)
{
    // Sized first: growing while appending would hold a large value twice.
    size_t size = 0;
    for (const mqtt::string_view& buffer : buffers)
        size += buffer.size();
    std::string value;
    value.reserve(size);
    for (const mqtt::string_view& buffer : buffers)
        value.append(buffer.data(), buffer.size());
    // A repeated key replaces its earlier value.
    store[key] = std::move(value);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    const auto found = store.find(key);
    if (found == store.end())
        throw mqtt::persistence_exception(MQTTCLIENT_PERSISTENCE_ERROR,
                                          "MQTTMemoryPersistance::get(): Key not found.");
    // Returns a copy of the stored bytes.
    return found->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    // erase returns how many entries it removed, and 0 for a missing key is reported as a
    // persistence error.
    if (store.erase(key) == 0)
        throw mqtt::persistence_exception(MQTTCLIENT_PERSISTENCE_ERROR);
}
