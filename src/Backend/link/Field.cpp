/*
 * Converts protocol fields between their wire bytes and JSON values, by kind. Both readers copy
 * the field's bytes into a fresh Buffer and decode it with fromBytes(): readField() reads at an
 * offset and leaves the cursor alone, while popField() takes bytes at the cursor and moves it on.
 * Both writers append through the push() template, which serves plain and ordered JSON alike.
 * Dates and date-times go on the wire as digit text of 8 and 14 bytes.
 */
#include "Field.h"

#include "Date.h"
#include "DateTime.h"
#include "String.h"

#include <cstdint>

namespace Backend
{

namespace
{

using ordered_json = nlohmann::ordered_json;

// Formats of the JSON text produced for date and date-time fields.
const char* const DateJson = "%Y-%m-%d";
const char* const DateTimeJson = "%Y-%m-%d %H:%M:%S";

// Decimal digits as a number, cut to a signed 32-bit value.
ordered_json decimal(const std::string& text)
{
    return static_cast<int32_t>(String::toInteger(text, 10));
}

// The value of a field once its bytes are known; one case per kind, for every reader.
ordered_json fromBytes(const Field& field, const Buffer& bytes)
{
    // The Buffer holds only this field's bytes, so every case reads from offset 0 across the whole
    // size.
    switch (field.kind)
    {
    case Kind::Text:
        return bytes.readStr(0, static_cast<int>(bytes.size()), "");
    case Kind::TextUtf8:
        return bytes.readStr(0, static_cast<int>(bytes.size()), "UTF-8");
    case Kind::Hex:
        return bytes.readHex(0, static_cast<int>(bytes.size()));
    case Kind::Int:
    case Kind::IntLE:
        return bytes.readInt(0, static_cast<int>(bytes.size()), field.kind == Kind::IntLE);
    case Kind::Dec:
        return decimal(bytes.readStr(0, static_cast<int>(bytes.size()), ""));
    case Kind::Date:
        // popDate() on the fresh Buffer starts at its first byte.
        return bytes.popDate().toString(DateJson);
    case Kind::DateTime:
        return bytes.popDateTime().toString(DateTimeJson);
    case Kind::Char:
        // An empty field gives 0.
        return bytes.size() > 0 ? bytes.data()[0] : 0;
    case Kind::Bool:
        return String::toBool(bytes.readStr(0, static_cast<int>(bytes.size()), ""));
    case Kind::Bytes:
        return ordered_json::binary(bytes.data());
    // A Zero field decodes to JSON null.
    case Kind::Zero:
        break;
    }
    return nullptr;
}

template <typename Json>
long number(const Field& field, const Json& value)
{
    // A boolean is accepted only for fields flagged AcceptBool, and gives 1 or 0.
    if (value.is_boolean() && (field.flags & AcceptBool))
        return value.template get<bool>() ? 1 : 0;
    if (!value.is_number())
        throwJsonTypeError("number", value);
    // Floats are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (value.is_number_float())
        return static_cast<long>(value.template get<double>());
    return value.template get<long>();
}

template <typename Json>
std::vector<unsigned char> bytesOf(const Json& value)
{
    if (value.is_binary())
        return value.get_binary();
    if (!value.is_array())
        throwJsonTypeError("binary", value);
    std::vector<unsigned char> bytes;
    for (const Json& byte : value)
        bytes.push_back(static_cast<unsigned char>(byte.template get<int>()));
    return bytes;
}

// A date text with or without its separators, as the wire's digits.
std::string digits(const std::string& text)
{
    // Separators such as '-', ':' and spaces are dropped and only the digits are kept.
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9')
            out += c;
    return out;
}

template <typename Json>
void push(Buffer& buffer, const Field& field, const Json& value)
{
    switch (field.kind)
    {
    case Kind::Text:
    case Kind::TextUtf8:
        buffer.pushStr(jsonText(value), field.width);
        break;
    case Kind::Hex:
        buffer.pushHex(jsonText(value), field.width);
        break;
    case Kind::Int:
        buffer.pushInt(number(field, value), field.width);
        break;
    case Kind::IntLE:
    {
        // The value is written big-endian at the field's width, then reversed: 0x0102 at width 2
        // becomes 02 01.
        Buffer bigEndian;
        bigEndian.pushInt(number(field, value), field.width);
        buffer.pushVec({bigEndian.data().rbegin(), bigEndian.data().rend()}, field.width);
        break;
    }
    case Kind::Dec:
        // Decimal text, cut or padded to the field's width by pushStr().
        buffer.pushStr(std::to_string(number(field, value)), field.width);
        break;
    case Kind::Date:
        buffer.pushStr(digits(jsonText(value)), 8);
        break;
    case Kind::DateTime:
        buffer.pushStr(digits(jsonText(value)), 14);
        break;
    case Kind::Char:
    {
        const long byte =
            value.is_string() ? (jsonText(value).empty() ? 0 : jsonText(value)[0]) : number(field, value);
        buffer.pushInt(byte, 1);
        break;
    }
    case Kind::Bool:
        // Unlike the number cases, AcceptBool plays no part here: only a real JSON boolean is
        // written, as "1" or "0".
        if (!value.is_boolean())
            throwJsonTypeError("boolean", value);
        buffer.pushStr(value.template get<bool>() ? "1" : "0", field.width);
        break;
    case Kind::Bytes:
        buffer.pushVec(bytesOf(value), field.width);
        break;
    case Kind::Zero:
        // Writes no value, only the field's width of padding.
        buffer.pushVec({}, field.width);
        break;
    }
}

} // namespace

ordered_json popField(const Buffer& buffer, const Field& field)
{
    // Near the end of the buffer, popVec() takes fewer bytes than the field's size and the value
    // is decoded from those.
    return fromBytes(field, Buffer(buffer.popVec(field.size())));
}

ordered_json readField(const Buffer& buffer, int offset, const Field& field)
{
    // A field that does not lie wholly inside the buffer is decoded from an empty Buffer.
    return fromBytes(field, Buffer(buffer.readVec(offset, field.size())));
}

// Plain and ordered JSON are different types, so each gets its own entry point into the same
// template.
void pushField(Buffer& buffer, const Field& field, const nlohmann::json& value)
{
    push(buffer, field, value);
}

void pushOrderedField(Buffer& buffer, const Field& field, const nlohmann::ordered_json& value)
{
    push(buffer, field, value);
}

} // namespace Backend
