#pragma once

#include <ctime>
#include <string>

// What Date, Time and DateTime share: each keeps a broken-down time normalised by mktime,
// reads it as local time, prints it with strftime and packs its two-digit fields as
// decimal bytes.
namespace TimeFields
{
// 1970-01-01 00:00:00, the fields a value starts from.
tm epoch();
// Lets mktime decide on daylight saving and carry overflowing fields; the instant, or -1.
time_t normalize(tm& value);
// The seconds from b to a, each read by mktime as it stands (on copies).
double diff(const tm& a, const tm& b);
// The fields through strftime, at most 127 characters.
std::string format(const tm& value, const char* format);
// Two decimal digits in one byte, the tens in the high nibble, and back.
unsigned toBcdPair(int value);
int fromBcdPair(unsigned byte);

// Sets the process-wide time zone ("TZ") for the life of the object and puts the previous
// setting back after. The zone is global: callers on several threads serialise the use.
class ZoneScope
{
public:
    explicit ZoneScope(const std::string& zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    bool hadZone = false;
    std::string saved;
};

// Gives the value type T the six comparisons through T::diff(a, b), the seconds from b to a.
template <typename T>
class Ordered
{
public:
    friend bool operator<(const T& a, const T& b) { return T::diff(a, b) < 0; }
    friend bool operator>(const T& a, const T& b) { return T::diff(a, b) > 0; }
    friend bool operator<=(const T& a, const T& b) { return T::diff(a, b) <= 0; }
    friend bool operator>=(const T& a, const T& b) { return T::diff(a, b) >= 0; }
    friend bool operator==(const T& a, const T& b) { return T::diff(a, b) == 0; }
    friend bool operator!=(const T& a, const T& b) { return T::diff(a, b) != 0; }
};
} // namespace TimeFields
