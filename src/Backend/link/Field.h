#pragma once

// The field vocabulary shared by every fixed-width layout of the system: request payloads,
// reply payloads, download messages and operating-file records are all tables of Field.
//
//     constexpr Backend::Field kR0005[] = {
//         {"servAcctId", Backend::Kind::Text, 10},
//         {"samId", Backend::Kind::Hex, 8},
//         {"pwd", Backend::Kind::Hex, 8, Backend::Sensitive},
//         {nullptr, Backend::Kind::Zero, 2},           // reserved: zero bytes, not read
//     };
//
// Each kind has one reader and one writer over Buffer, to and from JSON:
//   popField   reads the field at the buffer's cursor and moves the cursor past it;
//   readField  reads the field at an offset (the cursor stays);
//   pushField  appends the field at the end of the buffer.
// Readers are bounded like Buffer itself: a field cut by the end of the bytes gives what is
// there (pop) or the empty value (read), never an over-read.
//
// Adding to the vocabulary: append new kinds or flags at the END of the enums (the values
// are not stored anywhere, but appending keeps every table readable), give the kind its case
// in the reader and the writer of Field.cpp, and document it in the table below.
//
// Kind      on the wire                            read as JSON                 written from JSON
// Text      characters, blank-padded or cut        string, trimmed of white     string
//           (Buffer::pushStr)                      space and NUL; well-formed
//                                                  UTF-8 kept, other text
//                                                  converted to UTF-8 from the
//                                                  detected charset
//                                                  (Helpers::toUtf8)
// TextUtf8  as Text                                as Text, converted from      string
//                                                  UTF-8 without detection
// Hex       raw bytes                              string, upper-case hex, two  string of hex digits ('0' in
//                                                  digits per byte              front when odd), zero-padded
//                                                                               or cut
// Int       unsigned big-endian integer (1-8)      integer                      number (fraction cut toward
//                                                                               zero); true/false only with
//                                                                               AcceptBool
// IntLE     unsigned little-endian integer (1-8)   integer                      as Int
// Dec       decimal digits as text                 integer (String::toInteger   number, written as decimal
//                                                  base 10, cut to 32 bits)     text
// Date      8 characters "%Y%m%d" (width unused)   string "YYYY-MM-DD"          string "YYYY-MM-DD" or
//                                                                               "YYYYMMDD"
// DateTime  14 characters "%Y%m%d%H%M%S"           string "YYYY-MM-DD HH:MM:SS" string in either form
// Char      one byte                               integer 0-255                integer, or the first byte
//                                                                               of a string
// Bool      characters                             boolean (String::toBool)     boolean, written "1" / "0"
// Bytes     raw bytes                              binary value                 binary value or array of
//                                                                               numbers
// Zero      zero bytes                             null (skipped)               zero bytes, whatever the value
//
// Writers take the member's JSON value; a value of the wrong JSON type throws the JSON
// library's type_error 302 ("type must be string, but is number", "type must be number,
// but is string"), and bad hex digits std::invalid_argument "Not a hex digit!".

#include "Buffer.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace Backend
{

enum class Kind : uint8_t
{
    Text,
    TextUtf8,
    Hex,
    Int,
    IntLE,
    Dec,
    Date,
    DateTime,
    Char,
    Bool,
    Bytes,
    Zero,
};

// Flags of a field, or-ed together in Field::flags.
enum FieldFlag : uint8_t
{
    // The field holds a secret: never shown in a log line (see Message::addSensitiveRange).
    Sensitive = 1 << 0,
    // An Int / IntLE / Dec writer also takes true and false as 1 and 0.
    AcceptBool = 1 << 1,
};

struct Field
{
    // JSON member name, or nullptr for a field that is skipped on read (and zero on write).
    const char* name;
    Kind kind;
    // Width in bytes; Date and DateTime always take 8 and 14.
    int width;
    uint8_t flags = 0;

    constexpr bool sensitive() const { return (flags & Sensitive) != 0; }
    // The bytes the field takes on the wire.
    constexpr int size() const { return kind == Kind::Date ? 8 : kind == Kind::DateTime ? 14 : width; }
};

// The bytes a whole table takes.
template <size_t N>
constexpr int layoutSize(const Field (&fields)[N])
{
    int total = 0;
    for (const Field& field : fields)
        total += field.size();
    return total;
}

// The JSON library's own type_error 302 for a value of the wrong JSON type, as the writers
// throw it: "type must be <expected>, but is <type name>".
template <typename Json>
[[noreturn]] void throwJsonTypeError(const char* expected, const Json& value)
{
    throw Json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// The string a JSON value holds; type_error 302 for a value of any other type.
template <typename Json>
const std::string& jsonText(const Json& value)
{
    if (!value.is_string())
        throwJsonTypeError("string", value);
    return value.template get_ref<const std::string&>();
}

nlohmann::ordered_json popField(const Buffer& buffer, const Field& field);
nlohmann::ordered_json readField(const Buffer& buffer, int offset, const Field& field);
void pushField(Buffer& buffer, const Field& field, const nlohmann::json& value);
void pushOrderedField(Buffer& buffer, const Field& field, const nlohmann::ordered_json& value);

// The same writer for an ordered_json value (a plain value such as 5 or "text" takes the
// nlohmann::json form above).
template <typename Json, std::enable_if_t<std::is_same<Json, nlohmann::ordered_json>::value, int> = 0>
void pushField(Buffer& buffer, const Field& field, const Json& value)
{
    pushOrderedField(buffer, field, value);
}

} // namespace Backend
