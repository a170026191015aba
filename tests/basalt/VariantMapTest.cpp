/*
 * Tests VariantMap, which holds Variant values under slash-separated keys and converts to and from
 * nlohmann::json. fromJson flattens a document into one entry per leaf, with array elements under
 * their index and each array's length under "_size". toJson rebuilds nested objects and arrays
 * from the keys. Tables check each direction, then round trips, the get, set, erase and merge
 * operations that pass entries through JSON, equality and the text table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Variant.h"
#include "VariantMap.h"

using nlohmann::json;

// Failures show maps and values as text rather than as bytes.
static void PrintTo(const VariantMap& map, std::ostream* out)
{
    *out << "\n" << map.toString();
}

// Prints the type code with the text, so values that print alike but differ in type, such as 1 and
// 1u, can be told apart.
static void PrintTo(const Variant& value, std::ostream* out)
{
    *out << value.type() << " '" << value.toString() << "'";
}

namespace
{
struct Entry
{
    std::string key;
    Variant value;
};

// Entries are added through operator[], so a later entry with the same key replaces an earlier
// one.
VariantMap mapOf(const std::vector<Entry>& entries)
{
    VariantMap map;
    for (const Entry& entry : entries)
    {
        map[entry.key] = entry.value;
    }
    return map;
}

// json::parse throws on malformed text, so only valid documents reach fromJson.
VariantMap flattened(const char* text)
{
    VariantMap map;
    map.fromJson(json::parse(text));
    return map;
}
} // namespace

TEST(VariantMapTest, FlatteningTable)
{
    const struct
    {
        const char* json;
        std::vector<Entry> expected;
    } cases[] = {
        {R"({"m":{"u":"h","k":60}})", {{"m/k", Variant(60u)}, {"m/u", Variant("h")}}},
        {R"({"t":-5,"f":1.5,"b":true,"n":null})",
         {{"b", Variant(true)}, {"f", Variant(1.5)}, {"n", Variant()}, {"t", Variant(-5)}}},
        {R"({"a":[10,"x"]})", {{"a/0", Variant(10u)}, {"a/1", Variant("x")}, {"a/_size", Variant(2u)}}},
        {R"({"a":[]})", {{"a/_size", Variant(0u)}}},
        {R"({"a":{}})", {}},
        {R"([1,2])", {{"0", Variant(1u)}, {"1", Variant(2u)}, {"_size", Variant(2u)}}},
        {R"("x")", {{"", Variant("x")}}},
        {R"(7)", {{"", Variant(7u)}}},
        {R"(null)", {}},
        {R"({"l":[[1],{"k":false}]})",
         {{"l/0/0", Variant(1u)},
          {"l/0/_size", Variant(1u)},
          {"l/1/k", Variant(false)},
          {"l/_size", Variant(2u)}}},
        {R"({"a/b":1,"":2})", {{"", Variant(2u)}, {"a/b", Variant(1u)}}},
        {R"({"o":{"":2}})", {{"o/", Variant(2u)}}},
        {R"({"big":18446744073709551615,"huge":1e30,"tiny":2.5e-7})",
         {{"big", Variant(18446744073709551615UL)}, {"huge", Variant(1e30)}, {"tiny", Variant(2.5e-7)}}},
    };
    // Positive integers come back unsigned and negative ones signed, and null becomes an empty
    // Variant. An empty object leaves no entry, but an empty array still records _size 0. A scalar
    // document sits at the empty key. A slash inside a JSON key is kept as is, so "a/b" looks the
    // same as a nested path.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(mapOf(c.expected), flattened(c.json));
    }
}

TEST(VariantMapTest, FlatteningReplacesTheWholeContent)
{
    VariantMap map = mapOf({{"old", Variant(1)}});
    // fromJson clears the map first, and a null document leaves it empty.
    map.fromJson(json::parse(R"({"new":1})"));
    EXPECT_EQ(std::vector<std::string>{"new"}, map.keys());
    map.fromJson(nullptr);
    EXPECT_TRUE(map.empty());
}

TEST(VariantMapTest, ProgrammaticIntegersAreSortedBySign)
{
    VariantMap map;
    // Even when json built in code keeps the signed kind, a non-negative value comes back
    // unsigned, as it does from parsed text.
    map.fromJson(json{{"p", 60}, {"n", -60}, {"u", 60u}});
    EXPECT_EQ(Variant(60u), map["p"]);
    EXPECT_EQ(Variant(-60), map["n"]);
    EXPECT_EQ(Variant(60u), map["u"]);
}

TEST(VariantMapTest, CompositionTable)
{
    const struct
    {
        const char* name;
        std::vector<Entry> entries;
        const char* expected;
    } cases[] = {
        {"nested object", {{"m/k", Variant(60u)}, {"m/u", Variant("h")}}, R"({"m":{"k":60,"u":"h"}})"},
        {"types",
         {{"b", Variant(true)}, {"f", Variant(1.5)}, {"n", Variant()}, {"t", Variant(-5)}},
         R"({"b":true,"f":1.5,"n":null,"t":-5})"},
        {"array with size",
         {{"a/0", Variant(10u)}, {"a/1", Variant("x")}, {"a/_size", Variant(2u)}},
         R"({"a":[10,"x"]})"},
        {"empty array", {{"a/_size", Variant(0u)}}, R"({"a":null})"},
        {"empty map", {}, "null"},
        {"gap", {{"a/2", Variant(7)}}, R"({"a":[null,null,7]})"},
        {"twelve in index order",
         {{"a/0", Variant(0)},
          {"a/1", Variant(1)},
          {"a/10", Variant(10)},
          {"a/11", Variant(11)},
          {"a/2", Variant(2)},
          {"a/3", Variant(3)},
          {"a/4", Variant(4)},
          {"a/5", Variant(5)},
          {"a/6", Variant(6)},
          {"a/7", Variant(7)},
          {"a/8", Variant(8)},
          {"a/9", Variant(9)}},
         R"({"a":[0,1,2,3,4,5,6,7,8,9,10,11]})"},
        {"top-level array", {{"0", Variant(1u)}, {"1", Variant(2u)}, {"_size", Variant(2u)}}, "[1,2]"},
        {"scalar at the empty key", {{"", Variant("x")}}, "null"},
        {"empty segments ignored", {{"/a//b/", Variant(1)}}, R"({"a":{"b":1}})"},
        {"unknown type code", {{"k", Variant("x", static_cast<Variant::Type>(9))}}, R"({"k":null})"},
        {"map value", {{"k", Variant(R"({"x":[1]})", Variant::Map)}}, R"({"k":{"x":[1]}})"},
        {"max unsigned", {{"k", Variant(18446744073709551615UL)}}, R"({"k":18446744073709551615})"},
        {"text read as number", {{"k", Variant("0x10", Variant::Int)}}, R"({"k":16})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Keys split on "/", empty segments are ignored, and numeric segments build arrays padded
        // with null. Indexes go in numeric order, not key order, so "a/10" follows "a/9". A lone
        // _size yields null, and so do an empty map and a scalar at the empty key. A Map value is
        // parsed as JSON, an Int given as "0x10" is read as 16, and an unknown type code gives
        // null.
        EXPECT_EQ(c.expected, mapOf(c.entries).toJson().dump());
    }
}

TEST(VariantMapTest, StringsStayStringsWhateverTheirText)
{
    // A value sent as text, a password "{x" for one, must not be taken for JSON.
    const VariantMap map = mapOf(
        {{"mqtt/password", Variant("{x")}, {"object", Variant(R"({"k":1})")}, {"list", Variant("[1]")}});
    const json composed = map.toJson();
    EXPECT_EQ("{x", composed["mqtt"]["password"]);
    EXPECT_EQ(R"({"k":1})", composed["object"]);
    EXPECT_EQ("[1]", composed["list"]);

    // A map carried inside a Variant comes back equal through toMap.
    const Variant carried(map);
    EXPECT_EQ(map, carried.toMap());
}

TEST(VariantMapTest, MapValuesAreParsedStrictly)
{
    // Map-typed text must be one complete JSON document. Trailing text after a valid object also
    // throws parse_error.
    EXPECT_THROW(mapOf({{"k", Variant("{oops", Variant::Map)}}).toJson(), json::parse_error);
    EXPECT_THROW(mapOf({{"k", Variant(R"({"a":1} x)", Variant::Map)}}).toJson(), json::parse_error);
}

TEST(VariantMapTest, NumericSegmentsAreDecimalIndexesWithinRange)
{
    const struct
    {
        const char* key;
        const char* expected;
    } cases[] = {
        {"a/08", R"({"a":[null,null,null,null,null,null,null,null,1]})"},
        {"a/010", R"({"a":[null,null,null,null,null,null,null,null,null,null,1]})"},
        {"a/+2", R"({"a":[null,null,1]})"},
        {"a/-0", R"({"a":[1]})"},
        {"a/-1", R"({"a":{"-1":1}})"},
        {"a/2147483648", R"({"a":{"2147483648":1}})"},
        {"a/4294967296", R"({"a":{"4294967296":1}})"},
        {"a/99999999999999999999999", R"({"a":{"99999999999999999999999":1}})"},
        {"a/1.5", R"({"a":{"1.5":1}})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        // Leading zeros are read as decimal, so "08" is 8 and "010" is 10. "+2" and "-0" are
        // accepted as indexes. Negatives, fractions and 2147483648 or more stay object keys.
        EXPECT_EQ(c.expected, mapOf({{c.key, Variant(1)}}).toJson().dump());
    }
    // Index 65535 gives an array of 65536 elements, null except for the last.
    const json largest = mapOf({{"a/65535", Variant(1)}}).toJson();
    EXPECT_EQ(65536u, largest["a"].size());
    EXPECT_EQ(1, largest["a"][65535]);
}

TEST(VariantMapTest, ClashingPathsThrowTheTypeError)
{
    const std::vector<std::vector<Entry>> clashes = {
        {{"a", Variant(1)}, {"a/b", Variant(2)}},
        {{"a/0", Variant(1)}, {"a/x", Variant(2)}},
        {{"a/x", Variant(1)}, {"a/0", Variant(2)}},
    };
    // A key that is both a value and a parent, or a parent holding both an index and a name, makes
    // nlohmann::json throw type_error 305 whichever of the two entries is listed first.
    for (const auto& entries : clashes)
    {
        SCOPED_TRACE(entries[1].key);
        try
        {
            mapOf(entries).toJson();
            ADD_FAILURE() << "no error";
        }
        catch (const json::type_error& e)
        {
            EXPECT_EQ(305, e.id);
        }
    }
}

TEST(VariantMapTest, FlattenComposeRoundTrips)
{
    const char* documents[] = {
        R"({"mqtt":{"url":"tcp://h:1883","keepAliveSec":60,"password":"{x"},"backend":{"numberOfRetries":3}})",
        R"({"l":[1,-2,[true,null],{"k":"v"}],"d":0.5,"s":"caf\u00e9"})",
        R"([{"a":1},{"a":2}])",
        R"({"deep":{"er":{"than":{"that":[[[-1]]]}}}})",
    };
    for (const char* text : documents)
    {
        SCOPED_TRACE(text);
        const json document = json::parse(text);
        const VariantMap map = flattened(text);
        // Each document must come back identical from toJson, and flattening that result again
        // must give an equal map.
        EXPECT_EQ(document, map.toJson());
        VariantMap again;
        again.fromJson(map.toJson());
        EXPECT_EQ(map, again);
    }
}

TEST(VariantMapTest, AccessByExactKey)
{
    VariantMap map = mapOf({{"a/b", Variant(1)}});
    // exists and operator[] look at the exact key only, so "a" is absent although "a/b" exists.
    // The const operator[] throws out_of_range naming the key. The non-const one inserts a null
    // entry.
    EXPECT_TRUE(map.exists("a/b"));
    EXPECT_FALSE(map.exists("a"));
    EXPECT_FALSE(map.empty());
    EXPECT_EQ(1u, map.size());

    const VariantMap& constant = map;
    EXPECT_EQ(Variant(1), constant["a/b"]);
    try
    {
        constant["a"];
        ADD_FAILURE() << "no error";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ("Key not found: a", e.what());
    }
    EXPECT_TRUE(map["new"].isNull());
    EXPECT_EQ((std::vector<std::string>{"a/b", "new"}), map.keys());
}

TEST(VariantMapTest, GetGathersTheEntriesBelowAKey)
{
    const VariantMap map = mapOf({{"m/u", Variant("h")},
                                  {"m/b", Variant(1)},
                                  {"mx", Variant(2)},
                                  {"a/b/c", Variant(1)},
                                  {"l/0", Variant(5u)},
                                  {"l/_size", Variant(1u)}});
    // A key with entries below it returns them as Map-typed JSON text, keyed relative to it.
    // Arrays come back as JSON arrays, and "mx" is not included because the prefix must end at a
    // slash. A leaf returns its own value. A missing key or one with a trailing slash gives null.
    EXPECT_EQ(Variant(R"({"b":1,"u":"h"})", Variant::Map), map.get("m"));
    EXPECT_EQ(Variant("h"), map.get("m/u"));
    EXPECT_EQ(Variant(R"({"b":{"c":1}})", Variant::Map), map.get("a"));
    EXPECT_EQ(Variant(R"({"c":1})", Variant::Map), map.get("a/b"));
    EXPECT_EQ(Variant("[5]", Variant::Map), map.get("l"));
    EXPECT_TRUE(map.get("absent").isNull());
    EXPECT_TRUE(map.get("m/").isNull());
}

TEST(VariantMapTest, SetSpreadsMapValuesBelowTheKey)
{
    VariantMap map = mapOf({{"x", Variant(0)}, {"x/b", Variant(2)}});
    // A Map value is flattened below the key, and existing entries there, including "x" itself and
    // "x/b", stay. An empty map adds nothing. A plain value replaces just that key. Bad Map text
    // throws before any change, so the size stays 3.
    map.set("x", Variant(R"({"a":1})", Variant::Map));
    EXPECT_EQ(mapOf({{"x", Variant(0)}, {"x/a", Variant(1u)}, {"x/b", Variant(2)}}), map);

    map.set("y", Variant(VariantMap()));
    EXPECT_FALSE(map.exists("y"));
    map.set("x", Variant(5));
    EXPECT_EQ(Variant(5), map["x"]);

    EXPECT_THROW(map.set("z", Variant("{bad", Variant::Map)), json::parse_error);
    EXPECT_EQ(3u, map.size());
}

TEST(VariantMapTest, SetOfGetPassesTheEntriesThroughJson)
{
    VariantMap map = mapOf({{"k/n", Variant(60)},
                            {"k/s", Variant("{x")},
                            {"k/l/0", Variant(1u)},
                            {"k/l/_size", Variant(1u)},
                            {"k/e/_size", Variant(0u)}});
    // Passing through JSON loses the signed kind, so 60 returns unsigned, while "{x" stays a
    // string. The empty array comes back as a null "k/e", and the old "k/e/_size" stays because
    // set keeps existing entries.
    map.set("k", map.get("k"));
    EXPECT_EQ(mapOf({{"k/e", Variant()},
                     {"k/e/_size", Variant(0u)},
                     {"k/l/0", Variant(1u)},
                     {"k/l/_size", Variant(1u)},
                     {"k/n", Variant(60u)},
                     {"k/s", Variant("{x")}}),
              map);
}

TEST(VariantMapTest, EraseRemovesTheKeyAndEverythingBelow)
{
    VariantMap map = mapOf({{"a", Variant(1)},
                            {"a/b", Variant(1)},
                            {"a/b/c", Variant(1)},
                            {"ab", Variant(1)},
                            {"a0", Variant(1)}});
    // Removes the key and keys below it at a slash boundary, so "ab" and "a0" stay. Erasing a
    // missing key changes nothing.
    map.erase("a");
    EXPECT_EQ((std::vector<std::string>{"a0", "ab"}), map.keys());
    map.erase("missing");
    EXPECT_EQ(2u, map.size());
}

TEST(VariantMapTest, MergeKeepsPresentValues)
{
    VariantMap map = mapOf({{"k", Variant(9)}});
    // merge adds only keys not already present, so "k" keeps 9.
    map.merge(mapOf({{"k", Variant(1)}, {"n", Variant(2)}}));
    EXPECT_EQ(mapOf({{"k", Variant(9)}, {"n", Variant(2)}}), map);
}

TEST(VariantMapTest, EqualityComparesKeysTextsAndTypes)
{
    // Both maps need the same keys, and for each key the same text and type. So 1 and 1u differ,
    // and an extra null entry also makes the maps unequal.
    EXPECT_EQ(mapOf({{"k", Variant(1)}}), mapOf({{"k", Variant(1)}}));
    EXPECT_NE(mapOf({{"k", Variant(1)}}), mapOf({{"k", Variant(1u)}}));
    EXPECT_NE(mapOf({{"k", Variant(1)}}), mapOf({{"j", Variant(1)}}));
    EXPECT_NE(mapOf({{"k", Variant(1)}}), mapOf({{"k", Variant(1)}, {"l", Variant()}}));
    EXPECT_EQ(VariantMap(), VariantMap(std::map<std::string, Variant>()));
}

TEST(VariantMapTest, TextTableWidensToTheLongestEntry)
{
    // Each column holds at least 10 characters with a space on each side and widens to its longest
    // entry. The 14-character key gives 16 dashes. Key and value are separated by ':', and the
    // value text is printed as it is.
    EXPECT_EQ("+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "| k          : v          |\n"
              "+------------+------------+\n",
              mapOf({{"k", Variant("v")}}).toString());
    EXPECT_EQ("+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "+------------+------------+\n",
              VariantMap().toString());
    EXPECT_EQ("+----------------+------------+\n"
              "| KEY            | VALUE      |\n"
              "+----------------+------------+\n"
              "| a-fourteen-key : %s%d%n     |\n"
              "+----------------+------------+\n",
              mapOf({{"a-fourteen-key", Variant("%s%d%n")}}).toString());
}
