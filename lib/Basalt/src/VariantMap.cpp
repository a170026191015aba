#include "VariantMap.h"

#include <algorithm>
#include <stdexcept>

#include "String.h"

namespace
{
// The largest array index a path segment may name; larger or negative numbers are member names.
constexpr long long maxIndex = 65535;

// A segment that names an array element: decimal digits with an optional sign, read as
// decimal (a leading zero does not mean octal), within 0..maxIndex.
bool arrayIndex(const std::string& segment, size_t& index)
{
    if (!String::isNumeric(segment))
    {
        return false;
    }
    const bool negative = segment[0] == '-';
    const size_t digits = segment[0] == '+' || negative ? 1 : 0;
    long long value = 0;
    for (size_t i = digits; i < segment.size(); ++i)
    {
        value = value * 10 + (segment[i] - '0');
        if (value > maxIndex)
        {
            return false;
        }
    }
    if (negative && value != 0)
    {
        return false;
    }
    index = static_cast<size_t>(value);
    return true;
}

Variant scalar(const nlohmann::json& value)
{
    switch (value.type())
    {
    case nlohmann::json::value_t::string:
        return Variant(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
        return Variant(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
        return Variant(value.get<unsigned long long>());
    case nlohmann::json::value_t::number_integer:
    {
        // Sorted by sign, as the parser does: no minus sign means unsigned.
        const long long number = value.get<long long>();
        return number < 0 ? Variant(number) : Variant(static_cast<unsigned long long>(number));
    }
    case nlohmann::json::value_t::number_float:
        return Variant(value.get<double>());
    default:
        return Variant();
    }
}

void flattenAt(const nlohmann::json& value, const std::string& path, VariantMap::Entries& entries,
               bool withSizes);

// Flattens the members or elements of an object or array under paths that begin with the
// prefix: "" at the root, "<path>/" below it.
void flattenBelow(const nlohmann::json& value, const std::string& prefix, VariantMap::Entries& entries,
                  bool withSizes)
{
    if (value.is_object())
    {
        for (auto member = value.begin(); member != value.end(); ++member)
        {
            flattenAt(member.value(), prefix + member.key(), entries, withSizes);
        }
        return;
    }
    if (withSizes)
    {
        entries[prefix + "_size"] = Variant(static_cast<unsigned long long>(value.size()));
    }
    for (size_t i = 0; i < value.size(); ++i)
    {
        flattenAt(value[i], prefix + String::fromInteger(static_cast<long long>(i)), entries, withSizes);
    }
}

void flattenAt(const nlohmann::json& value, const std::string& path, VariantMap::Entries& entries,
               bool withSizes)
{
    if (value.is_structured())
    {
        flattenBelow(value, path + "/", entries, withSizes);
    }
    else
    {
        entries[path] = scalar(value);
    }
}

nlohmann::json jsonOf(const Variant& value)
{
    switch (value.type())
    {
    case Variant::Null:
        return nullptr;
    case Variant::String:
        return value.toString();
    case Variant::Int:
        return value.toInt();
    case Variant::UInt:
        return value.toUInt();
    case Variant::Double:
        return value.toDouble();
    case Variant::Bool:
        return value.toBool();
    case Variant::Map:
        return nlohmann::json::parse(value.toString());
    default:
        return nullptr;
    }
}

// Walks the key's segments down from the root, creating objects and arrays on the way; null
// when the key names no node ("_size" entries and keys without segments).
nlohmann::json* nodeFor(nlohmann::json& root, const std::string& key)
{
    const std::list<std::string> segments = String::tokenize(key, "/");
    if (segments.empty())
    {
        return nullptr;
    }
    nlohmann::json* node = &root;
    for (const std::string& segment : segments)
    {
        if (segment == "_size")
        {
            return nullptr;
        }
        size_t index = 0;
        // The JSON library throws its type error 305 when the node is of the other kind.
        node = arrayIndex(segment, index) ? &(*node)[index] : &(*node)[segment];
    }
    return node;
}

// Puts the entry into the document when it fits beside what is there: its path passes only
// through objects and arrays of the kind its segments name, and ends on a free node. False,
// with the document unchanged, when it clashes.
bool place(nlohmann::json& root, const std::string& key, const Variant& value)
{
    const std::list<std::string> segments = String::tokenize(key, "/");
    nlohmann::json* node = &root;
    for (const std::string& segment : segments)
    {
        if (segment == "_size")
        {
            return true;
        }
        size_t index = 0;
        const bool element = arrayIndex(segment, index);
        if (!node->is_null() && (element ? !node->is_array() : !node->is_object()))
        {
            return false;
        }
        node = element ? &(*node)[index] : &(*node)[segment];
    }
    if (segments.empty())
    {
        return true;
    }
    if (!node->is_null())
    {
        return false;
    }
    try
    {
        *node = jsonOf(value);
        return true;
    }
    catch (const nlohmann::json::exception&)
    {
        return false;
    }
}

// The range of entries whose paths begin with key + "/".
std::pair<VariantMap::Entries::const_iterator, VariantMap::Entries::const_iterator>
below(const VariantMap::Entries& entries, const std::string& key)
{
    const std::string prefix = key + "/";
    auto first = entries.lower_bound(prefix);
    auto last = first;
    while (last != entries.end() && last->first.compare(0, prefix.size(), prefix) == 0)
    {
        ++last;
    }
    return {first, last};
}
} // namespace

VariantMap::VariantMap() {}

VariantMap::VariantMap(const Entries& entries) : m_entries(entries) {}

VariantMap::~VariantMap() {}

bool VariantMap::exists(const std::string& key) const
{
    return m_entries.count(key) != 0;
}

std::vector<std::string> VariantMap::keys() const
{
    return keysOf(m_entries);
}

const Variant& VariantMap::operator[](const std::string& key) const
{
    const auto entry = m_entries.find(key);
    if (entry == m_entries.end())
    {
        throw std::out_of_range("Key not found: " + key);
    }
    return entry->second;
}

Variant& VariantMap::operator[](const std::string& key)
{
    return m_entries[key];
}

void VariantMap::set(const std::string& key, const Variant& value)
{
    spread(m_entries, key, value);
}

Variant VariantMap::get(const std::string& key) const
{
    return gather(m_entries, key);
}

void VariantMap::erase(const std::string& key)
{
    m_entries.erase(key);
    eraseBelow(m_entries, key);
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    m_entries.insert(other.m_entries.begin(), other.m_entries.end());
    return *this;
}

bool VariantMap::operator==(const VariantMap& other) const
{
    return m_entries == other.m_entries;
}

bool VariantMap::operator!=(const VariantMap& other) const
{
    return !(*this == other);
}

std::string VariantMap::toString() const
{
    std::string text;
    for (const std::string& line : tableLines(m_entries, "KEY"))
    {
        text += line + "\n";
    }
    return text;
}

VariantMap& VariantMap::fromJson(const nlohmann::json& json)
{
    m_entries.clear();
    flatten(json, m_entries, true);
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    return compose(m_entries);
}

void VariantMap::flatten(const nlohmann::json& json, Entries& entries, bool withSizes)
{
    if (json.is_structured())
    {
        flattenBelow(json, "", entries, withSizes);
    }
    else if (!json.is_null())
    {
        entries[""] = scalar(json);
    }
}

nlohmann::json VariantMap::compose(const Entries& entries)
{
    nlohmann::json root;
    for (const auto& entry : entries)
    {
        if (nlohmann::json* node = nodeFor(root, entry.first))
        {
            *node = jsonOf(entry.second);
        }
    }
    return root;
}

std::vector<std::string> VariantMap::pruneClashes(Entries& entries, const std::vector<std::string>& first)
{
    nlohmann::json root;
    std::vector<std::string> dropped;
    auto admit = [&](const std::string& key)
    {
        const auto entry = entries.find(key);
        if (entry != entries.end() && !place(root, key, entry->second))
        {
            dropped.push_back(key);
            entries.erase(entry);
        }
    };
    for (const std::string& key : first)
    {
        admit(key);
    }
    for (const std::string& key : keysOf(entries))
    {
        if (std::find(first.begin(), first.end(), key) == first.end())
        {
            admit(key);
        }
    }
    return dropped;
}

Variant VariantMap::gather(const Entries& entries, const std::string& key)
{
    const auto exact = entries.find(key);
    if (exact != entries.end())
    {
        return exact->second;
    }
    VariantMap sub;
    const auto range = below(entries, key);
    for (auto entry = range.first; entry != range.second; ++entry)
    {
        sub.set(entry->first.substr(key.size() + 1), entry->second);
    }
    return sub.empty() ? Variant() : Variant(sub);
}

void VariantMap::spread(Entries& entries, const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Map)
    {
        entries[key] = value;
        return;
    }
    // Parsed first, so that invalid text stores nothing.
    const VariantMap map = value.toMap();
    for (const auto& entry : map.m_entries)
    {
        entries[key + "/" + entry.first] = entry.second;
    }
}

std::vector<std::string> VariantMap::keysOf(const Entries& entries)
{
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const auto& entry : entries)
    {
        result.push_back(entry.first);
    }
    return result;
}

void VariantMap::eraseBelow(Entries& entries, const std::string& key)
{
    const auto range = below(entries, key);
    entries.erase(range.first, range.second);
}

// The cells are cut like any logged value: one long value would otherwise widen every line of
// the table to its size.
std::vector<std::string> VariantMap::tableLines(const Entries& entries, const char* keyHeading)
{
    std::vector<std::pair<std::string, std::string>> cells;
    size_t keyWidth = 10;
    size_t valueWidth = 10;
    for (const auto& entry : entries)
    {
        cells.emplace_back(String::clip(entry.first), String::clip(entry.second.toString()));
        keyWidth = std::max(keyWidth, cells.back().first.size());
        valueWidth = std::max(valueWidth, cells.back().second.size());
    }
    const std::string separator =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    const int keys = static_cast<int>(keyWidth);
    const int values = static_cast<int>(valueWidth);
    std::vector<std::string> lines{
        separator, String::format("| %-*s | %-*s |", keys, keyHeading, values, "VALUE"), separator};
    for (const auto& cell : cells)
    {
        lines.push_back(
            String::format("| %-*s : %-*s |", keys, cell.first.c_str(), values, cell.second.c_str()));
    }
    lines.push_back(separator);
    return lines;
}
