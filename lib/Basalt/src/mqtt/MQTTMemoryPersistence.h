#pragma once

#include <mqtt/iclient_persistence.h>

#include <map>
#include <string>

// Keeps the MQTT library's in-flight messages in memory only, keyed by persistence key.
class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence
{
public:
    void open(const std::string& clientId, const std::string& serverUri) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    // Every stored key, in ascending byte order.
    mqtt::string_collection keys() const override;
    // The buffers' bytes, concatenated in order, become the value of the key.
    void put(const std::string& key, const std::vector<mqtt::string_view>& buffers) override;
    // Throws mqtt::persistence_exception for a missing key.
    std::string get(const std::string& key) const override;
    // Throws mqtt::persistence_exception for a missing key.
    void remove(const std::string& key) override;

private:
    std::map<std::string, std::string> store;
};
