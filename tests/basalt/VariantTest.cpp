/*
 * Tests a Variant that stores a type tag beside its value as text: construction and assignment set
 * both, and toString gives the text back. The numeric and boolean conversions read only the text,
 * so the tag never changes their result. Equality needs both tag and text to match. A VariantMap
 * becomes compact JSON with sorted keys, and toMap parses that JSON only when the tag is Map. Each
 * table-driven test loops over named cases, and SCOPED_TRACE tells apart failures that share a
 * line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Variant.h"
#include "VariantMap.h"

// Failures show values as text rather than as bytes.
static void PrintTo(const Variant& value, std::ostream* out)
{
    *out << value.type() << " '" << value.toString() << "'";
}

namespace
{
// What a Variant should hold after a step: its tag, and its text exactly as toString returns it.
struct Expected
{
    Variant::Type type;
    std::string text;
};

// Uses EXPECT rather than ASSERT, so a case that is wrong in both tag and text reports both.
void expectHolds(const Variant& value, const Expected& expected)
{
    EXPECT_EQ(expected.type, value.type());
    EXPECT_EQ(expected.text, value.toString());
}
} // namespace

// Construction keeps the signed or unsigned side of the argument: an unsigned char gives UInt
// here, while assigning one gives Int in the next test. Doubles are printed with six significant
// digits, so 1234567.0 reads "1.23457e+06".
TEST(VariantTest, ConstructionSetsTypeAndText)
{
    const struct
    {
        const char* name;
        Variant value;
        Expected expected;
    } cases[] = {
        {"default", Variant(), {Variant::Null, ""}},
        {"int", Variant(-5), {Variant::Int, "-5"}},
        {"short", Variant(short(-5)), {Variant::Int, "-5"}},
        {"char", Variant(char(-5)), {Variant::Int, "-5"}},
        {"long", Variant(-9223372036854775807L - 1), {Variant::Int, "-9223372036854775808"}},
        {"long long", Variant(42LL), {Variant::Int, "42"}},
        {"unsigned char", Variant(static_cast<unsigned char>(200)), {Variant::UInt, "200"}},
        {"unsigned short", Variant(static_cast<unsigned short>(65535)), {Variant::UInt, "65535"}},
        {"unsigned int", Variant(5u), {Variant::UInt, "5"}},
        {"largest signed as unsigned",
         Variant(9223372036854775807UL),
         {Variant::UInt, "9223372036854775807"}},
        {"unsigned long max", Variant(18446744073709551615UL), {Variant::UInt, "-1"}},
        {"third", Variant(1.0 / 3), {Variant::Double, "0.333333"}},
        {"1e20", Variant(1e20), {Variant::Double, "1e+20"}},
        {"two", Variant(2.0), {Variant::Double, "2"}},
        {"million", Variant(1234567.0), {Variant::Double, "1.23457e+06"}},
        {"true", Variant(true), {Variant::Bool, "true"}},
        {"false", Variant(false), {Variant::Bool, "false"}},
        {"literal", Variant("abc"), {Variant::String, "abc"}},
        {"std::string", Variant(std::string("a\0b", 3)), {Variant::String, std::string("a\0b", 3)}},
        {"text and type", Variant("x", Variant::Int), {Variant::Int, "x"}},
        {"unknown code", Variant("x", static_cast<Variant::Type>(9)), {static_cast<Variant::Type>(9), "x"}},
    };
    for (const auto& c : cases)
    {
        // Without the case name, every failure in this loop would show only the line of the check.
        SCOPED_TRACE(c.name);
        expectHolds(c.value, c.expected);
    }
}

// Each case starts from a value of another type, so a passing case shows that assignment leaves no
// trace of the old tag or text.
TEST(VariantTest, AssignmentReplacesTypeAndText)
{
    const struct
    {
        const char* name;
        // The lambdas capture nothing, so each one converts to this plain function pointer.
        Variant (*assign)();
        Expected expected;
    } cases[] = {
        {"unsigned char gives Int",
         []
         {
             Variant v("old");
             return v = static_cast<unsigned char>(200);
         },
         {Variant::Int, "200"}},
        {"unsigned short gives Int",
         []
         {
             Variant v(1.5);
             return v = static_cast<unsigned short>(7);
         },
         {Variant::Int, "7"}},
        {"char",
         []
         {
             Variant v;
             return v = char(-3);
         },
         {Variant::Int, "-3"}},
        {"short",
         []
         {
             Variant v;
             return v = short(-3);
         },
         {Variant::Int, "-3"}},
        {"long",
         []
         {
             Variant v;
             return v = -3L;
         },
         {Variant::Int, "-3"}},
        {"unsigned int",
         []
         {
             Variant v;
             return v = 3u;
         },
         {Variant::UInt, "3"}},
        {"unsigned long",
         []
         {
             Variant v(true);
             return v = 18446744073709551615UL;
         },
         {Variant::UInt, "-1"}},
        {"double",
         []
         {
             Variant v(1);
             return v = 0.1;
         },
         {Variant::Double, "0.1"}},
        {"bool",
         []
         {
             Variant v(1);
             return v = true;
         },
         {Variant::Bool, "true"}},
        {"literal",
         []
         {
             Variant v(1);
             return v = "t";
         },
         {Variant::String, "t"}},
        {"std::string",
         []
         {
             Variant v(1);
             return v = std::string("s");
         },
         {Variant::String, "s"}},
        {"variant",
         []
         {
             Variant v(1);
             return v = Variant("9", Variant::UInt);
         },
         {Variant::UInt, "9"}},
        {"empty map",
         []
         {
             Variant v(1);
             // An empty map is written as "null", the JSON of an empty object.
             return v = VariantMap();
         },
         {Variant::Map, "null"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectHolds(c.assign(), c.expected);
    }
}

// Each text is read under four tags with the same expected results, so the tag cannot affect a
// conversion. The integer reading takes a base prefix and stops at the first foreign character:
// "0x1f" gives 31, "010" gives octal 8, and "08" gives 0 because 8 is no octal digit. The double
// reading takes "010" as 10. A value past the int64 range becomes the int64 maximum, while the
// double reading gives 1e20.
TEST(VariantTest, ConversionsReadTheTextWhateverTheType)
{
    const struct
    {
        const char* text;
        int64_t integer;
        double real;
        bool flag;
    } cases[] = {
        {"0x1f", 31, 0, false},
        {"010", 8, 10, false},
        {"08", 0, 8, false},
        {" 12abc", 12, 12, false},
        {"abc", 0, 0, false},
        {"-42", -42, -42, false},
        {"1.5x", 1, 1.5, false},
        {"", 0, 0, false},
        {"Yes", 0, 0, true},
        {"ON", 0, 0, true},
        {"1", 1, 1, true},
        {"true", 0, 0, true},
        {"0", 0, 0, false},
        {"high", 0, 0, true},
        {" true", 0, 0, false},
        {"0X1A", 0, 0, false},
        {"99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        for (const Variant::Type type : {Variant::String, Variant::Int, Variant::Bool, Variant::Null})
        {
            const Variant value(c.text, type);
            EXPECT_EQ(c.integer, value.toInt());
            // The unsigned reading is the signed one cast to uint64, so "-42" gives 2^64 - 42.
            EXPECT_EQ(static_cast<uint64_t>(c.integer), value.toUInt());
            EXPECT_DOUBLE_EQ(c.real, value.toDouble());
            EXPECT_EQ(c.flag, value.toBool());
        }
    }
    // The text of Variant(true) is "true", which toInt reads as 0 even though toBool reads it as
    // true.
    EXPECT_EQ(0, Variant(true).toInt());
    EXPECT_TRUE(Variant(true).toBool());
    EXPECT_EQ(42, Variant("42").toInt());
    EXPECT_EQ(18446744073709551615ULL, Variant("-1").toUInt());
    EXPECT_EQ(-1, Variant(18446744073709551615UL).toInt());
}

// A narrowing conversion keeps the low bits: 300 - 256 = 44 for both char types, and 70000 - 65536
// = 4464 for unsigned short.
TEST(VariantTest, ImplicitConversionsKeepTheLowBits)
{
    const Variant big("300");
    EXPECT_EQ(44, static_cast<unsigned char>(big));
    EXPECT_EQ(44, static_cast<char>(big));
    EXPECT_EQ(300, static_cast<short>(big));
    EXPECT_EQ(4464, static_cast<unsigned short>(Variant("70000")));
    EXPECT_EQ(-1, static_cast<int>(Variant("0xffffffff")));
    EXPECT_EQ(4294967295u, static_cast<unsigned int>(Variant("0xffffffff")));
    EXPECT_EQ(-7L, static_cast<long>(Variant("-7")));
    EXPECT_EQ(18446744073709551615UL, static_cast<unsigned long>(Variant("-1")));

    // The implicit conversions also work in plain initialisations, without casts.
    const int port = Variant("1883");
    const std::string text = Variant(12);
    const double real = Variant("2.5");
    const bool flag = Variant("on");
    EXPECT_EQ(1883, port);
    EXPECT_EQ("12", text);
    EXPECT_DOUBLE_EQ(2.5, real);
    EXPECT_TRUE(flag);
}

TEST(VariantTest, DefaultIsNull)
{
    // A default Variant is Null. Empty text alone does not make a value null, but a Null tag does,
    // whatever the text.
    const Variant value;
    EXPECT_TRUE(value.isNull());
    EXPECT_EQ(0, value.toInt());
    EXPECT_FALSE(value.toBool());
    EXPECT_FALSE(Variant("").isNull());
    EXPECT_TRUE(Variant("text", Variant::Null).isNull());
}

TEST(VariantTest, EqualityNeedsTextAndType)
{
    // Equal text is not enough: a String or UInt 5 is unequal to an Int 5.
    EXPECT_TRUE(Variant(5) == Variant("5", Variant::Int));
    EXPECT_FALSE(Variant(5) != Variant("5", Variant::Int));
    EXPECT_TRUE(Variant(5) != Variant("5"));
    EXPECT_TRUE(Variant(5) != Variant(5u));
    EXPECT_TRUE(Variant(5) != Variant(6));
    EXPECT_TRUE(Variant() == Variant("", Variant::Null));
    EXPECT_FALSE(Variant() == Variant(""));
}

TEST(VariantTest, NullTextIsRefused)
{
    const char* none = nullptr;
    // The braces make this an expression. With parentheses, the statement would declare a new
    // variable named none.
    EXPECT_THROW(Variant{none}, std::logic_error);
    Variant value(7);
    // A refused assignment leaves the old value in place, as the next check shows.
    EXPECT_THROW(value = none, std::logic_error);
    EXPECT_EQ(Variant(7), value);
}

TEST(VariantTest, MapFormIsCompactSortedJson)
{
    VariantMap map;
    map["b"] = Variant(1);
    // A slash in a key nests one object in another, so "a/x" becomes {"a":{"x":"y"}}, and "a"
    // sorts before "b".
    map["a/x"] = Variant("y");
    const Variant value(map);
    EXPECT_EQ(Variant::Map, value.type());
    EXPECT_EQ(R"({"a":{"x":"y"},"b":1})", value.toString());

    VariantMap text;
    text["k"] = Variant(std::string("\xc3\xbc\"\\\n\x01"));
    EXPECT_EQ("{\"k\":\"\xc3\xbc\\\"\\\\\\n\\u0001\"}", Variant(text).toString());

    // Braces here too: Variant empty(VariantMap()) would declare a function.
    const Variant empty{VariantMap()};
    EXPECT_EQ("null", empty.toString());
    EXPECT_TRUE(empty.toMap().empty());
}

// A byte that is not valid UTF-8 makes the JSON writer throw type_error, both when constructing
// and when assigning. In both cases the old value stays.
TEST(VariantTest, MapFormRefusesInvalidUtf8AndKeepsTheOldValue)
{
    VariantMap bad;
    bad["k"] = Variant(std::string("\xff"));
    EXPECT_THROW(Variant{bad}, nlohmann::json::type_error);
    Variant value(3);
    EXPECT_THROW(value = bad, nlohmann::json::type_error);
    EXPECT_EQ(Variant(3), value);
}

TEST(VariantTest, ToMapOnlyForMapValues)
{
    // A String tag keeps toMap from parsing, even when the text is valid JSON.
    EXPECT_TRUE(Variant("{}").toMap().empty());
    EXPECT_TRUE(Variant(R"({"a":1})").toMap().empty());

    // An array becomes entries "0", "1" and so on, plus "_size" with the count. A non-negative
    // number is read back as UInt and a negative one as Int.
    const VariantMap list = Variant("[1,-2]", Variant::Map).toMap();
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(Variant(2u), list["_size"]);
    EXPECT_EQ(Variant(1u), list["0"]);
    EXPECT_EQ(Variant(-2), list["1"]);

    // Trailing text and comments are both parse errors, so the parse is strict JSON.
    EXPECT_THROW(Variant(R"({"a":1} x)", Variant::Map).toMap(), nlohmann::json::parse_error);
    EXPECT_THROW(Variant(R"({"a":1 /* c */})", Variant::Map).toMap(), nlohmann::json::parse_error);
}

// Both the map and its text survive a trip through Variant and back.
TEST(VariantTest, MapRoundTripsThroughItsText)
{
    VariantMap map;
    map.fromJson(nlohmann::json::parse(R"({"m":{"k":60,"u":"h","l":[true,-1.5,null]}})"));
    EXPECT_EQ(map, Variant(map).toMap());
    EXPECT_EQ(Variant(map).toString(), Variant(Variant(map).toMap()).toString());
}
