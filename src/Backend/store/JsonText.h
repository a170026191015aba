#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

// Compact JSON text written piece by piece, or only counted: an answer is measured once with a
// counting JsonText and then written into a string reserved to that size, so that writing it
// never holds more than the text itself.
//
// Values are dumped as the MQTT client dumps a payload (compact, UTF-8 kept, invalid bytes
// replaced). An object is written with its keys in insertion order, or sorted by key as
// nlohmann::json holds them.
class JsonText
{
public:
    // Counts only.
    JsonText() = default;
    // Appends to the text.
    explicit JsonText(std::string& text) : m_text(&text) {}

    void append(const char* bytes, size_t count);
    void append(const std::string& text) { append(text.data(), text.size()); }
    // A literal of N - 1 characters.
    template <size_t N>
    void append(const char (&literal)[N])
    {
        append(literal, N - 1);
    }
    void append(const nlohmann::ordered_json& value, bool sortedKeys);

    // The object's members, with one more member whose value the writer writes: after the others
    // in insertion order, at its place among them when sorted.
    void appendObject(const nlohmann::ordered_json& members, const std::string& key,
                      const std::function<void(JsonText&)>& writeValue, bool sortedKeys);

    // The bytes written or counted so far.
    size_t size() const { return m_size; }

private:
    template <class Json>
    void appendMembers(const Json& members, const std::string& key,
                       const std::function<void(JsonText&)>& writeValue, bool keyLast);

    std::string* m_text = nullptr;
    size_t m_size = 0;
};
