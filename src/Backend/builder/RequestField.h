#pragma once

#include "Field.h"

#include <cstddef>
#include <cstdint>

namespace Backend
{

// How a request member becomes the value of its field.
enum class Conversion : std::uint8_t
{
    Plain,        // a text field or hex field takes the string, an integer field the number
    Cipher,       // the operator-password cipher of the string, as hex digits
    NoDashes,     // the string with every '-' removed (dates written YYYY-MM-DD)
    Decimal,      // a number or boolean in decimal, left-filled with '0' to `digits`
    HexDigits,    // a number or boolean in lower-case hex, left-filled with '0' to `digits`
    ChangeNumber, // the string, NUL-filled at the front to 20 characters
    Identity,     // one field of the cardholder identity block, chosen by its key
    Marker,       // no member: the key itself is written (the record-list letters)
    Count,        // no member: the number of records that follow
};

enum RequestFlag : std::uint8_t
{
    // Read and converted before the first byte of its object is written, so its errors come first.
    ReadEarly = 1 << 0,
    // The identity block must yield both hashes.
    IdentityRequired = 1 << 1,
};

// One field of a request layout: the shared field (member name, kind, width, Sensitive flag)
// and how the member becomes the value written.
struct RequestField
{
    Field field;
    Conversion conversion;
    std::uint8_t digits; // Decimal and HexDigits
    std::uint8_t flags;  // RequestFlag
};

// A layout: the fields of one request, or of one header or record of a record list, in wire order.
struct RequestLayout
{
    const RequestField* fields = nullptr;
    std::size_t count = 0;

    // No layout: no fields.
    constexpr RequestLayout() = default;

    template <std::size_t N>
    constexpr RequestLayout(const RequestField (&table)[N]) : fields(table), count(N)
    {
    }

    constexpr const RequestField* begin() const { return fields; }
    constexpr const RequestField* end() const { return fields + count; }

    // The bytes the layout writes; every field has a fixed width.
    constexpr std::size_t size() const
    {
        std::size_t total = 0;
        for (const RequestField& field : *this)
            total += static_cast<std::size_t>(field.field.size());
        return total;
    }
};

// What the builder makes of one request code: a binary request from one layout, a record list
// from a header and a record layout (one record per element of "data"), or an XML request whose
// items copy the listed members of each element of "data".
struct RequestShape
{
    enum Form : std::uint8_t
    {
        Binary,
        List,
        Xml,
    };

    const char* code;
    Form form;
    RequestLayout header;               // Binary and List
    RequestLayout record;               // List
    const char* const* items = nullptr; // Xml
    std::size_t itemCount = 0;
};

namespace Request
{

constexpr RequestField text(const char* key, int width)
{
    return {{key, Kind::Text, width}, Conversion::Plain, 0, 0};
}

constexpr RequestField hex(const char* key, int width)
{
    return {{key, Kind::Hex, width}, Conversion::Plain, 0, 0};
}

constexpr RequestField number(const char* key, int width)
{
    return {{key, Kind::Int, width}, Conversion::Plain, 0, 0};
}

constexpr RequestField zero(int width)
{
    return {{nullptr, Kind::Zero, width}, Conversion::Plain, 0, 0};
}

// The password itself, sent as hex digits beside its cipher.
constexpr RequestField secretHex(const char* key, int width)
{
    return {{key, Kind::Hex, width, Sensitive}, Conversion::Plain, 0, 0};
}

constexpr RequestField cipher(const char* key)
{
    return {{key, Kind::Hex, 8, Sensitive}, Conversion::Cipher, 0, 0};
}

constexpr RequestField noDashes(const char* key, int width)
{
    return {{key, Kind::Text, width}, Conversion::NoDashes, 0, 0};
}

constexpr RequestField decimal(const char* key, int width, std::uint8_t digits)
{
    return {{key, Kind::Text, width}, Conversion::Decimal, digits, 0};
}

constexpr RequestField hexDigits(const char* key)
{
    return {{key, Kind::Text, 2}, Conversion::HexDigits, 2, 0};
}

constexpr RequestField changeNumber(const char* key)
{
    return {{key, Kind::Text, 20}, Conversion::ChangeNumber, 0, 0};
}

// The three identity fields: "encAmka" (hex or text, 16) and the hashes "hashedAmka" and
// "hashedAmkaPin" (text, 80).
constexpr RequestField identity(const char* key, Kind kind, int width)
{
    return {{key, kind, width, Sensitive}, Conversion::Identity, 0, 0};
}

constexpr RequestField requiredIdentity(const char* key, Kind kind, int width)
{
    return {{key, kind, width, Sensitive}, Conversion::Identity, 0, IdentityRequired};
}

constexpr RequestField marker(const char* letter)
{
    return {{letter, Kind::Text, 1}, Conversion::Marker, 0, 0};
}

constexpr RequestField recordCount()
{
    return {{nullptr, Kind::Int, 4}, Conversion::Count, 0, 0};
}

constexpr RequestField early(RequestField field)
{
    field.flags |= ReadEarly;
    return field;
}

} // namespace Request

} // namespace Backend
