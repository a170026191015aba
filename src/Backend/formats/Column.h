#pragma once

#include "Field.h"
#include "JsonText.h"
#include "String.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace Backend
{

// One field of an operating-file layout bound to the member of R that keeps its value.
//
// The field (Field.h) gives the JSON key, the kind and the width; the member gives the type the
// value is kept in, and with it the JSON type and the report text:
//
// | member type | JSON    | report text                      |
// |-------------|---------|----------------------------------|
// | std::string | string  | as kept                          |
// | uint32_t    | number  | decimal                          |
// | uint16_t    | number  | decimal                          |
// | int32_t     | number  | decimal, signed                  |
// | uint8_t     | number  | two lower-case hex digits ("%02x") |
// | char        | -       | the character ("%c")             |
// | bool        | boolean | "YES" or "NO"                    |
//
// A column without a member (and with a nullptr name) is passed over: its bytes are part of the
// layout and nothing is kept of them. `line` is the label of the member's line in a report
// block ("%s" value appended), nullptr when the member has no line.
template <class R>
class Column
{
public:
    constexpr Column(Field field) : field(field), m_type(Type::None), m_text(nullptr) {}
    constexpr Column(Field field, std::string R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::Text), m_text(member)
    {
    }
    constexpr Column(Field field, uint32_t R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::U32), m_u32(member)
    {
    }
    constexpr Column(Field field, uint16_t R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::U16), m_u16(member)
    {
    }
    constexpr Column(Field field, int32_t R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::I32), m_i32(member)
    {
    }
    constexpr Column(Field field, uint8_t R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::U8), m_u8(member)
    {
    }
    constexpr Column(Field field, char R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::Char), m_char(member)
    {
    }
    constexpr Column(Field field, bool R::*member, const char* line = nullptr)
        : field(field), line(line), m_type(Type::Bool), m_bool(member)
    {
    }

    constexpr bool kept() const { return m_type != Type::None; }

    // Sets the member from the field's bytes at the offset (the Field reader of its kind).
    void read(R& record, const Buffer& bytes, int offset) const
    {
        if (!kept())
            return;
        nlohmann::ordered_json value = readField(bytes, offset, field);
        switch (m_type)
        {
        case Type::Text:
            record.*m_text = std::move(value.get_ref<std::string&>());
            break;
        case Type::U32:
            record.*m_u32 = static_cast<uint32_t>(value.get<uint64_t>());
            break;
        case Type::U16:
            record.*m_u16 = static_cast<uint16_t>(value.get<uint64_t>());
            break;
        case Type::I32:
            record.*m_i32 = static_cast<int32_t>(value.get<uint64_t>());
            break;
        case Type::U8:
            record.*m_u8 = static_cast<uint8_t>(value.get<uint64_t>());
            break;
        case Type::Char:
            record.*m_char = static_cast<char>(value.get<uint64_t>());
            break;
        case Type::Bool:
            record.*m_bool = value.get<bool>();
            break;
        case Type::None:
            break;
        }
    }

    // The member as a JSON value.
    nlohmann::ordered_json json(const R& record) const
    {
        switch (m_type)
        {
        case Type::Text:
            return record.*m_text;
        case Type::U32:
            return record.*m_u32;
        case Type::U16:
            return record.*m_u16;
        case Type::I32:
            return record.*m_i32;
        case Type::U8:
            return record.*m_u8;
        case Type::Char:
            return static_cast<uint8_t>(record.*m_char);
        case Type::Bool:
            return record.*m_bool;
        case Type::None:
            break;
        }
        return nullptr;
    }

    // The text of json(record), written without building the value.
    void writeJson(JsonText& out, const R& record) const
    {
        switch (m_type)
        {
        case Type::Text:
            return out.appendString(record.*m_text);
        case Type::U32:
            return out.appendNumber(static_cast<uint64_t>(record.*m_u32));
        case Type::U16:
            return out.appendNumber(static_cast<uint64_t>(record.*m_u16));
        case Type::I32:
            return out.appendNumber(static_cast<int64_t>(record.*m_i32));
        case Type::U8:
            return out.appendNumber(static_cast<uint64_t>(record.*m_u8));
        case Type::Char:
            return out.appendNumber(static_cast<uint64_t>(static_cast<uint8_t>(record.*m_char)));
        case Type::Bool:
            return out.appendBool(record.*m_bool);
        case Type::None:
            break;
        }
        out.append("null");
    }

    // The least bytes of the text of json(record): an empty string, one digit, "true".
    constexpr uint64_t leastJsonBytes() const
    {
        switch (m_type)
        {
        case Type::Text:
            return 2;
        case Type::Bool:
            return 4;
        default:
            return 1;
        }
    }

    // The member as report text.
    std::string text(const R& record) const
    {
        switch (m_type)
        {
        case Type::Text:
            return record.*m_text;
        case Type::U32:
            return std::to_string(record.*m_u32);
        case Type::U16:
            return std::to_string(record.*m_u16);
        case Type::I32:
            return std::to_string(record.*m_i32);
        case Type::U8:
            return String::format("%02x", record.*m_u8);
        case Type::Char:
            return String::format("%c", record.*m_char);
        case Type::Bool:
            return record.*m_bool ? "YES" : "NO";
        case Type::None:
            break;
        }
        return {};
    }

    Field field;
    const char* line = nullptr;

private:
    enum class Type : uint8_t
    {
        None,
        Text,
        U32,
        U16,
        I32,
        U8,
        Char,
        Bool,
    };

    Type m_type;
    union
    {
        std::string R::*m_text;
        uint32_t R::*m_u32;
        uint16_t R::*m_u16;
        int32_t R::*m_i32;
        uint8_t R::*m_u8;
        char R::*m_char;
        bool R::*m_bool;
    };
};

} // namespace Backend
