#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    // A member whose value is written as text by the writer rather than held as a JSON value: the
    // records of a file. The writer is told whether keys are sorted.
    struct Written
    {
        std::string key;
        std::function<void(JsonText&, bool sortedKeys)> write;
        // The least bytes the value can take, known without reading the records.
        uint64_t leastBytes = 0;
    };

    // Thrown by a counting JsonText as soon as it has counted past its limit: what is left of the
    // text is neither read nor counted.
    struct PastLimit
    {
    };

    // Counts only.
    JsonText() = default;
    // Counts only, and stops past the limit (PastLimit).
    static JsonText countingUpTo(uint64_t limit);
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

    // A JSON string, a number and a boolean, each as nlohmann::json dumps it.
    void appendString(const std::string& text);
    void appendNumber(uint64_t value);
    void appendNumber(int64_t value);
    void appendBool(bool value);

    // The object's members and then the written ones: the written after the others in insertion
    // order, each at its place among them when sorted.
    void appendObject(const nlohmann::ordered_json& members, const std::vector<Written>& written,
                      bool sortedKeys);

    // The bytes written or counted so far.
    size_t size() const { return m_size; }

    // The least bytes of an array of that many values of at least valueBytes each.
    static uint64_t leastArray(uint64_t count, uint64_t valueBytes);
    // The least bytes of an object of these members: each key with the least bytes of its value.
    static uint64_t leastObject(const std::vector<std::pair<std::string, uint64_t>>& members);

private:
    template <class Integer>
    void appendInteger(Integer value);
    template <class Json>
    void appendMembers(const Json& members, std::vector<const Written*> written, bool sortedKeys);

    std::string* m_text = nullptr;
    size_t m_size = 0;
    uint64_t m_limit = UINT64_MAX;
};
