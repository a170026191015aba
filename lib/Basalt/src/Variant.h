#pragma once

#include <cstdint>
#include <string>

class VariantMap;

// One value held as text together with its type tag. Numbers are stored as their decimal
// text and every conversion reads the text again, ignoring the type; only toMap() looks at the
// type. The texts are what the settings store persists, so their forms are fixed:
// integers in plain decimal, doubles with six significant digits, booleans as "true"/"false",
// maps as compact JSON.
class Variant
{
public:
    // The codes are stored in the settings store's SQLite table and keep these values.
    enum Type : int32_t
    {
        Null = 0,
        String = 1,
        Int = 2,
        UInt = 3,
        Double = 4,
        Bool = 5,
        Map = 6,
    };

    Variant();
    Variant(const std::string& text);
    Variant(const char* text);
    // Any pairing is accepted, codes outside the enumeration included.
    Variant(const std::string& text, Type type);
    Variant(char value);
    Variant(short value);
    Variant(int value);
    Variant(long value);
    Variant(long long value);
    Variant(unsigned char value);
    Variant(unsigned short value);
    Variant(unsigned int value);
    Variant(unsigned long value);
    Variant(unsigned long long value);
    Variant(double value);
    Variant(bool value);
    Variant(const VariantMap& map);
    Variant(const Variant& other) = default;

    Variant& operator=(const Variant& other) = default;
    Variant& operator=(const std::string& text);
    Variant& operator=(const char* text);
    // Small integer types, unsigned ones included, are assigned as Int.
    Variant& operator=(char value);
    Variant& operator=(unsigned char value);
    Variant& operator=(short value);
    Variant& operator=(unsigned short value);
    Variant& operator=(int value);
    Variant& operator=(long value);
    Variant& operator=(long long value);
    Variant& operator=(unsigned int value);
    Variant& operator=(unsigned long value);
    Variant& operator=(unsigned long long value);
    Variant& operator=(double value);
    Variant& operator=(bool value);
    Variant& operator=(const VariantMap& map);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Null; }

    std::string toString() const { return m_text; }
    int64_t toInt() const;
    uint64_t toUInt() const;
    double toDouble() const;
    bool toBool() const;
    // The map held by a Map variant (throws the JSON parse error for invalid text); an empty
    // map for every other type.
    VariantMap toMap() const;

    operator std::string() const { return m_text; }
    operator double() const { return toDouble(); }
    operator bool() const { return toBool(); }
    // Integer conversions keep the low-order bits of the value.
    operator char() const { return static_cast<char>(toInt()); }
    operator unsigned char() const { return static_cast<unsigned char>(toInt()); }
    operator short() const { return static_cast<short>(toInt()); }
    operator unsigned short() const { return static_cast<unsigned short>(toInt()); }
    operator int() const { return static_cast<int>(toInt()); }
    operator unsigned int() const { return static_cast<unsigned int>(toInt()); }
    operator long() const { return static_cast<long>(toInt()); }
    operator unsigned long() const { return static_cast<unsigned long>(toInt()); }

private:
    std::string m_text;
    Type m_type;
};

// Equal when text and type are both equal: Int 60 and UInt 60 differ.
bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);

#include "VariantMap.h"
