/*
 * Builds each Variant from the fixed text form its value takes and tags it with the type. Signed
 * integers go through integerText, unsigned ones through unsignedText, doubles and booleans
 * through String helpers, and maps through compact JSON. Every assignment builds a temporary
 * Variant and copies it in, so a constructor and an assignment give the same text. Reading back
 * parses m_text through String helpers, and Map values round-trip through VariantMap's JSON form.
 */
#include "Variant.h"

#include <stdexcept>

#include "String.h"
#include "VariantMap.h"

namespace
{
std::string integerText(long long value)
{
    return String::fromInteger(value, 10, 1, '0');
}

// Values above the signed range keep their bits: the text is that of the signed value.
std::string unsignedText(unsigned long long value)
{
    // Example: the largest unsigned long long is stored as "-1"; toUInt casts the signed reading
    // back to uint64_t, which restores the same bits.
    return integerText(static_cast<long long>(value));
}

const char* checked(const char* text)
{
    // Building a std::string from a null pointer is undefined, so a null text is rejected with
    // std::logic_error before m_text is built.
    if (text == nullptr)
    {
        throw std::logic_error("Variant: null text");
    }
    return text;
}

std::string mapText(const VariantMap& map)
{
    // dump() without an indent gives the compact JSON that toMap() parses back.
    return map.toJson().dump();
}
} // namespace

Variant::Variant() : m_type(Null) {}

Variant::Variant(const std::string& text) : m_text(text), m_type(String) {}

Variant::Variant(const char* text) : m_text(checked(text)), m_type(String) {}

Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}

Variant::Variant(char value) : m_text(integerText(value)), m_type(Int) {}

Variant::Variant(short value) : m_text(integerText(value)), m_type(Int) {}

Variant::Variant(int value) : m_text(integerText(value)), m_type(Int) {}

Variant::Variant(long value) : m_text(integerText(value)), m_type(Int) {}

Variant::Variant(long long value) : m_text(integerText(value)), m_type(Int) {}

Variant::Variant(unsigned char value) : m_text(unsignedText(value)), m_type(UInt) {}

Variant::Variant(unsigned short value) : m_text(unsignedText(value)), m_type(UInt) {}

Variant::Variant(unsigned int value) : m_text(unsignedText(value)), m_type(UInt) {}

Variant::Variant(unsigned long value) : m_text(unsignedText(value)), m_type(UInt) {}

Variant::Variant(unsigned long long value) : m_text(unsignedText(value)), m_type(UInt) {}

Variant::Variant(double value) : m_text(String::fromDouble(value)), m_type(Double) {}

Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(Bool) {}

Variant::Variant(const VariantMap& map) : m_text(mapText(map)), m_type(Map) {}

Variant& Variant::operator=(const std::string& text)
{
    return *this = Variant(text);
}

Variant& Variant::operator=(const char* text)
{
    return *this = Variant(text);
}

Variant& Variant::operator=(char value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(unsigned char value)
{
    // Unlike the unsigned char constructor, which tags UInt, this widens to int and tags Int. A
    // Variant built from an unsigned char and one assigned the same value therefore compare
    // unequal.
    return *this = Variant(static_cast<int>(value));
}

Variant& Variant::operator=(short value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(unsigned short value)
{
    return *this = Variant(static_cast<int>(value));
}

Variant& Variant::operator=(int value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(long value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(long long value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(unsigned int value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(unsigned long value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(unsigned long long value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(double value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(bool value)
{
    return *this = Variant(value);
}

Variant& Variant::operator=(const VariantMap& map)
{
    return *this = Variant(map);
}

int64_t Variant::toInt() const
{
    return String::toInteger(m_text, 0);
}

uint64_t Variant::toUInt() const
{
    // Casts the signed result, so a negative reading wraps: -1 becomes the largest uint64_t.
    return static_cast<uint64_t>(toInt());
}

double Variant::toDouble() const
{
    return String::toDouble(m_text);
}

bool Variant::toBool() const
{
    return String::toBool(m_text);
}

VariantMap Variant::toMap() const
{
    VariantMap map;
    if (m_type == Map)
    {
        // fromJson flattens with sizes, so arrays gain "_size" entries and non-negative integers
        // come back as UInt.
        map.fromJson(nlohmann::json::parse(m_text));
    }
    return map;
}

bool operator==(const Variant& a, const Variant& b)
{
    // Compares the stored texts, so two doubles that print the same at six significant digits are
    // equal.
    return a.type() == b.type() && a.toString() == b.toString();
}

bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
