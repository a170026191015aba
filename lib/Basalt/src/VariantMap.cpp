/*
 * Stores a JSON tree as a flat, key-ordered set of entries: each leaf sits under its slash-joined
 * path, and arrays may add a "_size" entry. flatten walks the JSON through flattenBelow and
 * flattenAt and turns leaves into Variants with scalar. compose rebuilds the JSON by placing each
 * key with nodeFor and converting its value with jsonOf. get and set treat a key as a subtree,
 * gathering or spreading the entries in the ordered range that below finds under key + "/".
 * Footprint decides key by key whether entries compose without clashing kinds and fit a byte
 * budget; prune applies it and erases what it refuses.
 */
#include "VariantMap.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "String.h"

namespace
{
// The largest array index a path segment may name; larger or negative numbers are member names.
// What an index may cost is bounded where entries come from outside (Footprint), not here.
constexpr long long maxIndex = 2147483647;

// A segment that names an array element: decimal digits with an optional sign, read as
// decimal (a leading zero does not mean octal), within 0..maxIndex.
bool arrayIndex(const std::string& segment, size_t& index)
{
    if (!String::isNumeric(segment))
    {
        return false;
    }
    const bool negative = segment[0] == '-';
    // digits is the offset of the first digit: 1 past a sign, else 0.
    const size_t digits = segment[0] == '+' || negative ? 1 : 0;
    long long value = 0;
    for (size_t i = digits; i < segment.size(); ++i)
    {
        // The check runs after each digit, so value never exceeds maxIndex before the multiply and
        // cannot overflow. "2147483648" fails on its last digit.
        value = value * 10 + (segment[i] - '0');
        if (value > maxIndex)
        {
            return false;
        }
    }
    // Only "-0" survives the sign check, as index 0; "-3" stays a member name, "+5" is 5 and "007"
    // is 7.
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
        // Example: integer 5 becomes UInt 5 and -5 stays Int, so a map flattened from JSON holds
        // no non-negative Int.
        return number < 0 ? Variant(number) : Variant(static_cast<unsigned long long>(number));
    }
    case nlohmann::json::value_t::number_float:
        return Variant(value.get<double>());
    default:
        // A JSON null and any other kind become a Null variant; flattenAt still stores it as an
        // entry.
        return Variant();
    }
}

// Where flattened entries go: every one, or only those whose keys another map holds.
struct Sink
{
    VariantMap::Entries& entries;
    bool withSizes;
    const VariantMap::Entries* only;

    void put(const std::string& path, const Variant& value) const
    {
        // A null filter takes every path. Otherwise a path the filter lacks is dropped, and a path
        // it has overwrites any existing entry.
        if (!only || only->count(path) != 0)
        {
            entries[path] = value;
        }
    }
};

void flattenAt(const nlohmann::json& value, const std::string& path, const Sink& sink);

// Flattens the members or elements of an object or array under paths that begin with the
// prefix: "" at the root, "<path>/" below it.
void flattenBelow(const nlohmann::json& value, const std::string& prefix, const Sink& sink)
{
    if (value.is_object())
    {
        for (auto member = value.begin(); member != value.end(); ++member)
        {
            flattenAt(member.value(), prefix + member.key(), sink);
        }
        return;
    }
    // Only arrays get a size entry, because objects return above. Example: {"a":[1,2]} gives
    // "a/_size"=2, "a/0"=1 and "a/1"=2. An empty array leaves only its size, and an empty object
    // leaves nothing.
    if (sink.withSizes)
    {
        sink.put(prefix + "_size", Variant(static_cast<unsigned long long>(value.size())));
    }
    for (size_t i = 0; i < value.size(); ++i)
    {
        flattenAt(value[i], prefix + String::fromInteger(static_cast<long long>(i)), sink);
    }
}

void flattenAt(const nlohmann::json& value, const std::string& path, const Sink& sink)
{
    // Structured values continue under path + "/", so only leaves become entries, each under its
    // full path.
    if (value.is_structured())
    {
        flattenBelow(value, path + "/", sink);
    }
    else
    {
        sink.put(path, scalar(value));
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
        // Int and UInt become JSON signed and unsigned numbers, matching what scalar reads back.
        return value.toInt();
    case Variant::UInt:
        return value.toUInt();
    case Variant::Double:
        return value.toDouble();
    case Variant::Bool:
        return value.toBool();
    case Variant::Map:
        // A Map's text is parsed again, which throws the library's parse error when the text is
        // not JSON.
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
        // Sizes are not stored: compose gets each array's length from its highest index.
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

// The range of entries whose paths begin with key + "/".
std::pair<VariantMap::Entries::const_iterator, VariantMap::Entries::const_iterator>
below(const VariantMap::Entries& entries, const std::string& key)
{
    const std::string prefix = key + "/";
    auto first = entries.lower_bound(prefix);
    auto last = first;
    // Because the entries are ordered, the keys with the prefix follow lower_bound contiguously,
    // and the loop stops at the first that differs. Example: for "a" it takes "a/0" and "a/b" but
    // not "ab".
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
    // Only an exact key counts: "a" does not exist beside "a/b" unless it has its own entry.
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
    // Unlike the const form, a missing key is inserted as a Null variant.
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
    // Removes the exact entry and then the whole subtree under key + "/".
    eraseBelow(m_entries, key);
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    // insert does not overwrite, so on equal keys this map's entries win.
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

void VariantMap::flatten(const nlohmann::json& json, Entries& entries, bool withSizes, const Entries* only)
{
    const Sink sink{entries, withSizes, only};
    if (json.is_structured())
    {
        flattenBelow(json, "", sink);
    }
    else if (!json.is_null())
    {
        // A scalar root is stored under the empty key; a null root adds nothing.
        sink.put("", scalar(json));
    }
}

nlohmann::json VariantMap::compose(const Entries& entries)
{
    nlohmann::json root;
    for (const auto& entry : entries)
    {
        // Keys that nodeFor cannot place are skipped. A key that passes through another key's
        // scalar, such as "a/b" after "a", makes the library throw its type error.
        if (nlohmann::json* node = nodeFor(root, entry.first))
        {
            *node = jsonOf(entry.second);
        }
    }
    return root;
}

std::vector<std::string> VariantMap::pruneClashes(Entries& entries, const std::vector<std::string>& first)
{
    // With a budget that no size reaches, only kind clashes are removed.
    return prune(entries, first, std::numeric_limits<size_t>::max()).clashes;
}

VariantMap::Pruned VariantMap::prune(Entries& entries, const std::vector<std::string>& first, size_t budget)
{
    Footprint footprint(budget);
    Pruned pruned;
    auto admit = [&](const std::string& key)
    {
        const auto entry = entries.find(key);
        if (entry == entries.end())
        {
            return;
        }
        const Footprint::Admission admission = footprint.admit(key, entry->second);
        if (admission == Footprint::Admitted)
        {
            return;
        }
        (admission == Footprint::Clash ? pruned.clashes : pruned.overBudget).push_back(key);
        // A refused key is erased at once, so it shapes no later admission.
        entries.erase(entry);
    };
    for (const std::string& key : first)
    {
        // The keys in first are admitted before all others, so they win clashes. Example: with "a"
        // and "a/b", listing "a/b" first drops "a", while key order alone drops "a/b".
        admit(key);
    }
    // keysOf returns a copy, because admit erases entries during the loop.
    for (const std::string& key : keysOf(entries))
    {
        if (std::find(first.begin(), first.end(), key) == first.end())
        {
            admit(key);
        }
    }
    return pruned;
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
        // Relative keys go through set, so any Map value among them is spread again.
        sub.set(entry->first.substr(key.size() + 1), entry->second);
    }
    // Example: "a/x"=1 and "a/y"=2 make get("a") a Map with text {"x":1,"y":2}; with nothing under
    // the key the result is Null.
    return sub.empty() ? Variant() : Variant(sub);
}

void VariantMap::spread(Entries& entries, const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Map)
    {
        // Non-map values replace only the exact entry.
        entries[key] = value;
        return;
    }
    // Parsed first, so that invalid text stores nothing.
    const VariantMap map = value.toMap();
    for (const auto& entry : map.m_entries)
    {
        // Entries come from toMap's round trip through JSON, so an Int 5 in the map is stored as
        // UInt 5 and arrays add "_size" entries. Entries already at or under key that the map does
        // not name are kept.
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
    // Columns are at least 10 wide and grow to the longest clipped key or value.
    size_t keyWidth = 10;
    size_t valueWidth = 10;
    for (const auto& entry : entries)
    {
        cells.emplace_back(String::clip(entry.first), String::clip(entry.second.toString()));
        keyWidth = std::max(keyWidth, cells.back().first.size());
        valueWidth = std::max(valueWidth, cells.back().second.size());
    }
    // The extra 2 covers the blank on each side of a cell.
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

namespace
{
// Bytes of the indented text (4 blanks per level) around a value at a depth: a line's indent,
// the ",\n" after it, a container's brackets with its closing line, a null.
constexpr size_t indentWidth = 4;
constexpr size_t lineEnd = 2;
constexpr size_t nullText = 4;

size_t indent(size_t depth)
{
    return indentWidth * depth;
}

size_t shell(size_t depth)
{
    // Two bracket bytes plus the closing line: its indent and newline.
    return 2 + indent(depth) + 1;
}

size_t memberLabel(const std::string& name)
{
    // The name as a quoted JSON string plus ": "; "x" gives 5. dump throws for a name that is not
    // UTF-8.
    return nlohmann::json(name).dump().size() + 2;
}

// The indented text of a value that starts at the depth; walked without recursion, since a
// text that begins with '{' may nest deeply.
size_t indentedSize(const nlohmann::json& value, size_t depth)
{
    size_t total = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, depth}};
    while (!pending.empty())
    {
        const nlohmann::json& node = *pending.back().first;
        const size_t level = pending.back().second;
        pending.pop_back();
        // Scalars and empty containers count as their dump; "[]" and "{}" are 2 bytes.
        if (!node.is_structured() || node.empty())
        {
            total += node.dump().size();
            continue;
        }
        total += shell(level);
        for (auto item = node.begin(); item != node.end(); ++item)
        {
            // Each item adds its own line, and an object member adds its label too. Example:
            // {"x":1} at depth 0 counts 3 + (4 + 2 + 5) + 1 = 15.
            total += indent(level + 1) + lineEnd + (node.is_object() ? memberLabel(item.key()) : 0);
            pending.emplace_back(&item.value(), level + 1);
        }
    }
    return total;
}
} // namespace

struct VariantMap::Footprint::Node
{
    static Node* find(Node& parent, bool element, size_t index, const std::string& name)
    {
        if (element)
        {
            const auto found = parent.elements.find(index);
            return found == parent.elements.end() ? nullptr : found->second.get();
        }
        const auto found = parent.members.find(name);
        return found == parent.members.end() ? nullptr : found->second.get();
    }

    enum Kind
    {
        Free,
        Leaf,
        Object,
        Array,
    };

    // Free means no admitted key has placed the node yet. A key may end only at a Free node and
    // may pass only through one of the kind its segment asks for.
    Kind kind = Free;
    std::map<std::string, std::unique_ptr<Node>> members;
    std::map<size_t, std::unique_ptr<Node>> elements;
    // One past the highest element index built, which is the length compose would give the array.
    size_t length = 0;
};

// m_text starts with the "null" that compose gives for no entries.
VariantMap::Footprint::Footprint(size_t budget)
    : m_budget(budget), m_text(nullText), m_root(std::make_unique<Node>())
{
}

VariantMap::Footprint::~Footprint() = default;

VariantMap::Footprint::Admission VariantMap::Footprint::admit(const std::string& key, const Variant& value)
{
    size_t added = 0;
    try
    {
        // A dry walk comes first, so a refused key changes no node.
        if (!walk(key, value, false, added))
        {
            return Clash;
        }
    }
    catch (const nlohmann::json::exception&)
    {
        // A text that begins with '{' but is no JSON, or a name or text that is not UTF-8.
        return Clash;
    }
    const size_t held = key.size() + value.toString().size();
    // Two totals share one limit: the raw key and value bytes held, and the estimated indented
    // JSON text. The checks subtract rather than add, so they cannot overflow while each total
    // stays within the budget.
    if (held > m_budget - m_held || added > m_budget - m_text)
    {
        return OverBudget;
    }
    // The building walk reads each kind and child before changing it, so it sees what the dry walk
    // saw and adds the same count.
    walk(key, value, true, added);
    m_held += held;
    m_text += added;
    return Admitted;
}

// A node that is not built yet is walked as a free one, with no node behind it.
bool VariantMap::Footprint::walk(const std::string& key, const Variant& value, bool build, size_t& added)
{
    added = 0;
    const std::list<std::string> segments = String::tokenize(key, "/");
    if (segments.empty())
    {
        return true;
    }
    Node* node = m_root.get();
    size_t depth = 0;
    for (const std::string& segment : segments)
    {
        if (segment == "_size")
        {
            // A "_size" segment ends the walk as admitted, since compose writes nothing for it.
            // Earlier segments still count and, when building, still create their nodes.
            return true;
        }
        size_t index = 0;
        const bool element = arrayIndex(segment, index);
        const Node::Kind wanted = element ? Node::Array : Node::Object;
        const Node::Kind kind = node ? node->kind : Node::Free;
        if (kind == Node::Free)
        {
            // A node that turns into a container adds its brackets and closing line.
            added += shell(depth);
        }
        else if (kind != wanted)
        {
            // An object segment on an array node, an index on an object node, or any segment
            // through a leaf is a clash.
            return false;
        }
        Node* child = node ? Node::find(*node, element, index, segment) : nullptr;
        if (!child)
        {
            // Only an array node's length counts; any other node starts its elements from 0.
            const size_t length = node && kind == Node::Array ? node->length : 0;
            if (!element)
            {
                added += indent(depth + 1) + memberLabel(segment) + nullText + lineEnd;
            }
            else if (index >= length)
            {
                // A new index past the end adds a null line for itself and for each gap before it.
                // Example: length 2 and index 4 at depth 0 add 3 × (4 + 4 + 2) = 30. An index
                // below the length was already counted as a null line.
                added += (index + 1 - length) * (indent(depth + 1) + nullText + lineEnd);
            }
        }
        if (build)
        {
            // When building, each missing child is created before descending, so node is never
            // null here.
            node->kind = wanted;
            if (!child)
            {
                auto fresh = std::make_unique<Node>();
                child = fresh.get();
                if (element)
                {
                    node->elements[index] = std::move(fresh);
                }
                else
                {
                    node->members[segment] = std::move(fresh);
                }
            }
            if (element)
            {
                node->length = std::max(node->length, index + 1);
            }
        }
        node = child;
        ++depth;
    }
    // The key must end at a new node. Ending on a leaf, as a duplicate key does, or on a
    // container, as "a" after "a/b" does, is a clash.
    if (node && node->kind != Node::Free)
    {
        return false;
    }
    // jsonOf parses a Map's text here, which is where a non-JSON text throws for admit to catch.
    added += indentedSize(jsonOf(value), depth);
    if (build)
    {
        node->kind = Node::Leaf;
    }
    return true;
}
