/*
 * Writes JSON text into an attached string, or only counts its bytes, and works out the least
 * sizes of arrays and objects. Every write ends in append, which keeps the running size and throws
 * PastLimit once that size passes the limit. Plain strings and integers are written directly.
 * Escaping and key sorting are left to nlohmann::json.
 */
#include "JsonText.h"

#include "Helpers.h"

#include <algorithm>
#include <charconv>

JsonText JsonText::countingUpTo(uint64_t limit)
{
    JsonText counter;
    counter.m_limit = limit;
    return counter;
}

void JsonText::append(const char* bytes, size_t count)
{
    if (m_text)
        m_text->append(bytes, count);
    // The size grows before the check, so after PastLimit it includes the bytes that crossed the
    // limit, and an attached string has received them too.
    m_size += count;
    if (m_size > m_limit)
        throw PastLimit();
}

uint64_t JsonText::leastArray(uint64_t count, uint64_t valueBytes)
{
    // 3 values of 2 bytes give 2 + 6 + 2 = 10 bytes, and no values give the 2 bytes of [].
    return 2 + count * valueBytes + (count > 0 ? count - 1 : 0);
}

uint64_t JsonText::leastObject(const std::vector<std::pair<std::string, uint64_t>>& members)
{
    // Braces, and a comma between two members.
    uint64_t least = 2 + (members.empty() ? 0 : members.size() - 1);
    for (const auto& member : members)
    {
        JsonText key;
        // Writing the key into a counter measures it with any escaping included; the extra byte is
        // the colon.
        key.appendString(member.first);
        least += key.size() + 1 + member.second;
    }
    return least;
}

void JsonText::append(const nlohmann::ordered_json& value, bool sortedKeys)
{
    // Converting to nlohmann::json sorts the keys, because its objects are kept in a std::map.
    append(sortedKeys ? Helpers::compact(nlohmann::json(value)) : Helpers::compact(value));
}

void JsonText::appendString(const std::string& text)
{
    // Plain printable ASCII is written as it is; anything to escape or check as UTF-8 goes through
    // the library's own writer, so that the text stays the one it has always been.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c)
                                   {
                                       const auto byte = static_cast<unsigned char>(c);
                                       return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
                                   });
    if (!plain)
    {
        append(Helpers::compact(nlohmann::json(text)));
        return;
    }
    append("\"");
    append(text);
    append("\"");
}

template <class Integer>
void JsonText::appendInteger(Integer value)
{
    // 24 bytes hold any 64-bit integer, which is at most 20 digits, or 19 digits and a minus sign,
    // so to_chars always has room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append(digits, static_cast<size_t>(end - digits));
}

void JsonText::appendNumber(uint64_t value)
{
    appendInteger(value);
}

void JsonText::appendNumber(int64_t value)
{
    appendInteger(value);
}

void JsonText::appendBool(bool value)
{
    if (value)
        append("true");
    else
        append("false");
}

void JsonText::appendObject(const nlohmann::ordered_json& members, const std::vector<Written>& written,
                            bool sortedKeys)
{
    std::vector<const Written*> order;
    for (const Written& member : written)
        order.push_back(&member);
    if (sortedKeys)
    {
        // The sort is stable, so written members with equal keys keep their given order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Written* a, const Written* b) { return a->key < b->key; });
        appendMembers(nlohmann::json(members), order, true);
    }
    else
        appendMembers(members, order, false);
}

template <class Json>
void JsonText::appendMembers(const Json& members, std::vector<const Written*> written, bool sortedKeys)
{
    bool first = true;
    auto separate = [&]
    {
        append(first ? "{" : ",");
        first = false;
    };
    auto next = written.begin();
    auto writeKeyed = [&]
    {
        separate();
        appendString((*next)->key);
        append(":");
        (*next)->write(*this, sortedKeys);
        ++next;
    };
    for (const auto& member : members.items())
    {
        // When sorted, written members go in before the first member whose key is not smaller, so
        // members a and c with written b give a, b, c. When not sorted, every written member
        // follows all the others.
        while (sortedKeys && next != written.end() && (*next)->key < member.key())
            writeKeyed();
        separate();
        append(Helpers::compact(Json(member.key())));
        append(":");
        append(Helpers::compact(member.value()));
    }
    while (next != written.end())
        writeKeyed();
    // With no member nothing opened the object, so {} is written here.
    if (first)
        append("{");
    append("}");
}
