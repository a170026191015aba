/*
 * Thin wrappers over mktime, difftime and strftime, plus BCD packing and a scoped TZ override,
 * used on broken-down times.
 */
#include "TimeFields.h"

#include <cstdlib>

namespace TimeFields
{

tm epoch()
{
    tm value{};
    value.tm_mday = 1;
    value.tm_year = 70;
    return value;
}

time_t normalize(tm& value)
{
    // With -1, mktime decides on daylight saving itself, so a stale flag does not shift the hour.
    value.tm_isdst = -1;
    return mktime(&value);
}

double diff(const tm& a, const tm& b)
{
    tm first = a;
    tm second = b;
    return difftime(mktime(&first), mktime(&second));
}

std::string format(const tm& value, const char* format)
{
    char buffer[128] = {};
    strftime(buffer, sizeof(buffer), format, &value);
    return buffer;
}

unsigned toBcdPair(int value)
{
    // Only the last two digits are kept: 45 packs as 0x45, and 123 as 0x23.
    return static_cast<unsigned>(value / 10 % 10) << 4 | static_cast<unsigned>(value % 10);
}

int fromBcdPair(unsigned byte)
{
    return static_cast<int>((byte >> 4 & 0xF) * 10 + (byte & 0xF));
}

ZoneScope::ZoneScope(const std::string& zone)
{
    const char* previous = getenv("TZ");
    hadZone = previous != nullptr;
    if (hadZone)
    {
        saved = previous;
    }
    setenv("TZ", zone.c_str(), 1);
    // tzset makes later local-time conversions see the new TZ.
    tzset();
}

ZoneScope::~ZoneScope()
{
    if (hadZone)
    {
        setenv("TZ", saved.c_str(), 1);
    }
    else
    {
        unsetenv("TZ");
    }
    tzset();
}

} // namespace TimeFields
