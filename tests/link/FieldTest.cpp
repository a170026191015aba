/*
 * Checks that Backend::pushField, readField and popField agree on a byte layout for every field
 * Kind, with each field described by name, kind, width and optional flags. pushField turns a JSON
 * value into exactly the field's bytes in a Buffer. readField decodes at a given offset and leaves
 * the cursor alone. popField decodes at the cursor and moves it past the field. The tests also
 * cover reads past the end, wrong JSON types, the AcceptBool flag, and whether ordered and plain
 * JSON give the same bytes.
 */
#include "Field.h"

#include "String.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

using Backend::Field;
using Backend::Kind;
using nlohmann::json;
using nlohmann::ordered_json;

// A sample message layout whose last entry has no name and is of Kind::Zero, so it carries no
// member and only adds bytes.
constexpr Field kSample[] = {
    {"servAcctId", Kind::Text, 10}, {"samId", Kind::Hex, 8},  {"pwd", Kind::Hex, 8, Backend::Sensitive},
    {"validFrom", Kind::Date, 0},   {nullptr, Kind::Zero, 2},
};
// The sum is 10 + 8 + 8 + 8 + 2 = 36, because the Date field declared with width 0 still counts as
// 8 bytes.
static_assert(Backend::layoutSize(kSample) == 36, "Date fields take 8 bytes whatever their width");
static_assert(kSample[2].sensitive() && !kSample[1].sensitive(), "flags");

TEST(FieldTest, EveryKindWritesItsBytesAndReadsTheValueBack)
{
    // value is what gets written, bytes is the expected hex of the field alone, and read is what
    // both readers must give back, which may differ in form from value.
    struct Case
    {
        const char* name;
        Field field;
        json value;
        const char* bytes;
        ordered_json read;
    };
    // Worked rules: text pads with 0x20 and cuts at the width; hex pads an odd digit count on the
    // left ("ABC" becomes "0ABC"); -1 in two bytes is FFFF and reads back as 65535; 2.9 truncates
    // to 2; Dec writes "42" as ASCII padded with a blank; Date accepts "2024-01-31" or "20240131"
    // and always reads back dashed; a one-letter string fills a Char with its code; Bool writes
    // '1' or '0'.
    const Case cases[] = {
        {"text", {"t", Kind::Text, 5}, "AB", "4142202020", "AB"},
        {"text cut", {"t", Kind::Text, 2}, "ABC", "4142", "AB"},
        {"text UTF-8", {"t", Kind::TextUtf8, 3}, "\xC3\xA9", "C3A920", "\xC3\xA9"},
        {"hex", {"h", Kind::Hex, 2}, "0abc", "0ABC", "0ABC"},
        {"hex odd", {"h", Kind::Hex, 2}, "ABC", "0ABC", "0ABC"},
        {"int", {"i", Kind::Int, 2}, 0x1234, "1234", 0x1234},
        {"int float", {"i", Kind::Int, 1}, 2.9, "02", 2},
        {"int negative", {"i", Kind::Int, 2}, -1, "FFFF", 0xFFFF},
        {"int little-endian", {"i", Kind::IntLE, 3}, 0x123456, "563412", 0x123456},
        {"decimal", {"d", Kind::Dec, 3}, 42, "343220", 42},
        {"date", {"d", Kind::Date, 8}, "2024-01-31", "3230323430313331", "2024-01-31"},
        {"date digits", {"d", Kind::Date, 8}, "20240131", "3230323430313331", "2024-01-31"},
        {"date-time",
         {"d", Kind::DateTime, 14},
         "2024-01-31 10:20:30",
         "3230323430313331313032303330",
         "2024-01-31 10:20:30"},
        {"char", {"c", Kind::Char, 1}, 65, "41", 65},
        {"char from text", {"c", Kind::Char, 1}, "Z", "5A", 90},
        {"bool true", {"b", Kind::Bool, 1}, true, "31", true},
        {"bool false", {"b", Kind::Bool, 1}, false, "30", false},
        {"bytes", {"v", Kind::Bytes, 3}, json::binary({1, 2, 3}), "010203", ordered_json::binary({1, 2, 3})},
        {"bytes from array",
         {"v", Kind::Bytes, 2},
         json::array({255, 1}),
         "FF01",
         ordered_json::binary({255, 1})},
        {"zero", {nullptr, Kind::Zero, 2}, nullptr, "0000", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        // A one-byte prefix puts the field at offset 1, so readField must honour its offset and
        // popField must start from a cursor that is not zero.
        buffer.pushStr("X", 1);
        Backend::pushField(buffer, c.field, c.value);
        // substr(2) drops the two hex digits of the prefix byte.
        EXPECT_EQ(String::toHex(buffer.data()).substr(2), c.bytes);
        EXPECT_EQ(Backend::readField(buffer, 1, c.field), c.read);
        // readField did not move the cursor, so the prefix is skipped by hand before popField.
        buffer.popVec(1);
        EXPECT_EQ(Backend::popField(buffer, c.field), c.read);
        // Nothing left after the pop proves that popField consumed exactly the field's width.
        EXPECT_EQ(buffer.remaining(), 0u);
    }
}

// Reads that run past the end give the kind's empty value: "" for text and hex, 0 for numbers,
// "1970-01-01" for a date. readField gives that value even when part of the field exists, as with
// the two-byte int at offset 3.
TEST(FieldTest, ReadersStopAtTheEnd)
{
    // The buffer is const, yet the popField calls below still advance its cursor.
    const Buffer buffer(std::vector<unsigned char>{'A', 'B', 0x01, 0x02});
    EXPECT_EQ(Backend::readField(buffer, 2, {"t", Kind::Text, 4}), "");
    EXPECT_EQ(Backend::readField(buffer, 3, {"i", Kind::Int, 2}), 0);
    EXPECT_EQ(Backend::readField(buffer, 9, {"d", Kind::Date, 8}), "1970-01-01");
    EXPECT_EQ(Backend::readField(buffer, 0, {"b", Kind::Bool, 2}), false);

    EXPECT_EQ(Backend::popField(buffer, {"t", Kind::Text, 2}), "AB");
    // popField, by contrast, decodes the two bytes that remain of a four-byte int, so 0x01 0x02
    // gives 0x0102.
    EXPECT_EQ(Backend::popField(buffer, {"i", Kind::Int, 4}), 0x0102) << "what is left";
    EXPECT_EQ(Backend::popField(buffer, {"h", Kind::Hex, 4}), "");
    EXPECT_EQ(Backend::popField(buffer, {"c", Kind::Char, 1}), 0);
}

// Values of the wrong JSON type fail in nlohmann's own conversion with type_error 302, and the
// check on size() shows that no partial bytes were written first.
TEST(FieldTest, WritersRefuseValuesOfTheWrongType)
{
    struct Case
    {
        const char* name;
        Field field;
        json value;
        const char* error;
    };
    const Case cases[] = {
        {"text from number", {"t", Kind::Text, 2}, 5, "type must be string, but is number"},
        {"hex from null", {"h", Kind::Hex, 2}, nullptr, "type must be string, but is null"},
        {"int from text", {"i", Kind::Int, 2}, "12", "type must be number, but is string"},
        {"int from boolean", {"i", Kind::Int, 2}, true, "type must be number, but is boolean"},
        {"date from number", {"d", Kind::Date, 8}, 20240131, "type must be string, but is number"},
        {"bool from text", {"b", Kind::Bool, 1}, "true", "type must be boolean, but is string"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        try
        {
            Backend::pushField(buffer, c.field, c.value);
            ADD_FAILURE() << "no exception";
        }
        catch (const json::type_error& e)
        {
            EXPECT_EQ(e.id, 302);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(buffer.size(), 0u);
    }
    Buffer buffer;
    // A string that has the right type but a non-hex digit fails with std::invalid_argument
    // instead of a JSON error.
    EXPECT_THROW(Backend::pushField(buffer, {"h", Kind::Hex, 2}, "0G"), std::invalid_argument);
}

TEST(FieldTest, AcceptBoolLetsIntegersTakeBooleans)
{
    Buffer buffer;
    // Without AcceptBool an Int field rejects booleans (see the case above); with it, true writes
    // 1 and false writes 0.
    const Field flag{"f", Kind::Int, 1, Backend::AcceptBool};
    Backend::pushField(buffer, flag, true);
    Backend::pushField(buffer, flag, false);
    Backend::pushField(buffer, flag, 7);
    EXPECT_EQ(String::toHex(buffer.data()), "010007");
}

TEST(FieldTest, OrderedAndPlainJsonWriteTheSameBytes)
{
    const ordered_json members = {
        {"servAcctId", "ACC"}, {"samId", "0011"}, {"pwd", "FF"}, {"validFrom", "2024-02-29"}};
    Buffer fromOrdered;
    Buffer fromPlain;
    for (const Field& field : kSample)
    {
        // The unnamed padding field is given null, as the Zero case expects.
        const ordered_json value = field.name ? members[field.name] : ordered_json();
        Backend::pushField(fromOrdered, field, value);
        Backend::pushField(fromPlain, field, json(value));
    }
    EXPECT_EQ(fromOrdered.data(), fromPlain.data());
    EXPECT_EQ(fromOrdered.size(), static_cast<size_t>(Backend::layoutSize(kSample)));

    ordered_json back;
    for (const Field& field : kSample)
    {
        const ordered_json value = Backend::popField(fromOrdered, field);
        if (field.name)
            back[field.name] = value;
    }
    // Popping back shows that hex fields shorter than their width are padded on the right with
    // zero bytes, so "0011" in 8 bytes reads as 16 digits. Text is trimmed back to "ACC".
    EXPECT_EQ(back.dump(), R"({"servAcctId":"ACC","samId":"0011000000000000","pwd":"FF00000000000000",)"
                           R"("validFrom":"2024-02-29"})");
}

} // namespace
