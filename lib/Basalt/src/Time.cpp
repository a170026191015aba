/*
 * Holds a time of day as a broken-down tm whose date stays at 1970-01-01. Every change goes
 * through normalize, which lets mktime carry overflowing fields and then puts the date back, so
 * additions wrap around midnight. An offset other than NoOffset replaces tm_gmtoff after each
 * normalize; otherwise the field keeps the local zone offset that mktime wrote. Comparisons,
 * differences and seconds() rerun mktime on copies and read the fields as local time.
 */
#include "Time.h"

#include "Clock.h"
#include "TimeFields.h"

#include <clocale>
#include <iomanip>
#include <locale>
#include <sstream>

namespace
{

tm epochTime(int hour, int minute, int second)
{
    tm value = TimeFields::epoch();
    value.tm_hour = hour;
    value.tm_min = minute;
    value.tm_sec = second;
    return value;
}

} // namespace

Time::Time() : value(epochTime(0, 0, 0)), offset(NoOffset)
{
    normalize(value, offset);
}

Time::Time(int hour, int minute, int second, int offset) : value(epochTime(0, 0, 0)), offset(NoOffset)
{
    set(hour, minute, second, offset);
}

Time& Time::set(int hour, int minute, int second, int offset)
{
    value = epochTime(hour, minute, second);
    this->offset = offset;
    normalize(value, offset);
    return *this;
}

int Time::hour() const
{
    return value.tm_hour;
}

int Time::minute() const
{
    return value.tm_min;
}

int Time::second() const
{
    return value.tm_sec;
}

int Time::utcOffset() const
{
    // tm_gmtoff is in seconds. An offset of 120 given to set is stored as 7200 and read back as
    // 120.
    return static_cast<int>(value.tm_gmtoff / 60);
}

time_t Time::seconds() const
{
    tm copy = value;
    return TimeFields::normalize(copy);
}

Time& Time::addSeconds(int seconds)
{
    value.tm_sec += seconds;
    normalize(value, offset);
    return *this;
}

Time& Time::addMinutes(int minutes)
{
    value.tm_min += minutes;
    normalize(value, offset);
    return *this;
}

Time& Time::addHours(int hours)
{
    value.tm_hour += hours;
    normalize(value, offset);
    return *this;
}

int Time::secondsTo(const Time& other) const
{
    // The seconds from this time to the other, with no wrap. For 10:00 to 10:05 it gives 300;
    // 10:05 to 10:00 gives -300, since both sit on the same date.
    return static_cast<int>(TimeFields::diff(other.value, value));
}

double Time::diff(const Time& a, const Time& b)
{
    return TimeFields::diff(a.value, b.value);
}

double Time::diffTime(const tm& a, const tm& b)
{
    return TimeFields::diff(a, b);
}

std::string Time::toString(const char* format) const
{
    return TimeFields::format(value, format);
}

Time Time::fromString(const std::string& text, const char* format)
{
    Time time;
    // Empty text gives midnight, the default-constructed value.
    if (text.empty())
    {
        return time;
    }
    std::istringstream in(text);
    const char* current = std::setlocale(LC_ALL, nullptr);
    try
    {
        // The stream reads with the process's current C locale when the C++ library accepts its
        // name. Fields that get_time does not fill keep the midnight values they start from.
        in.imbue(std::locale(current != nullptr ? current : "C"));
    }
    catch (const std::runtime_error&)
    {
        // The name may not be one the C++ library knows; the classic locale reads the same digits.
    }
    in >> std::get_time(&time.value, format);
    normalize(time.value, time.offset);
    return time;
}

unsigned Time::toBCD() const
{
    // One BCD byte per field. 12:34:56 packs as 0x12 << 16 | 0x34 << 8 | 0x56 = 0x123456, and
    // fromBCD unpacks it without an offset.
    return TimeFields::toBcdPair(hour()) << 16 | TimeFields::toBcdPair(minute()) << 8 |
           TimeFields::toBcdPair(second());
}

Time Time::fromBCD(unsigned bcd)
{
    return Time(TimeFields::fromBcdPair(bcd >> 16 & 0xFF), TimeFields::fromBcdPair(bcd >> 8 & 0xFF),
                TimeFields::fromBcdPair(bcd & 0xFF));
}

Time Time::currentTime()
{
    const tm now = Clock::getTime();
    return Time(now.tm_hour, now.tm_min, now.tm_sec);
}

Time Time::currentTimeUTC()
{
    const tm now = Clock::getTimeUTC();
    return Time(now.tm_hour, now.tm_min, now.tm_sec);
}

bool Time::isValid(int hour, int minute, int second)
{
    tm probe = epochTime(hour, minute, second);
    TimeFields::normalize(probe);
    // A field that overflows makes mktime carry into another field, so the probe no longer
    // matches. 24:00:00 becomes 1970-01-02 00:00:00, and the day of 2 rejects it.
    return probe.tm_year == 70 && probe.tm_mon == 0 && probe.tm_mday == 1 && probe.tm_hour == hour &&
           probe.tm_min == minute && probe.tm_sec == second;
}

time_t Time::normalize(tm& value, int offset)
{
    const time_t result = TimeFields::normalize(value);
    if (offset != NoOffset)
    {
        // Done after mktime, which overwrites tm_gmtoff with the local zone's offset.
        value.tm_gmtoff = static_cast<long>(offset) * 60;
    }
    // The date carried by mktime is dropped. 23:30 plus one hour becomes 1970-01-02 00:30 and is
    // put back to 1970-01-01 00:30.
    value.tm_mday = 1;
    value.tm_mon = 0;
    value.tm_year = 70;
    value.tm_wday = 0;
    value.tm_yday = 0;
    return result;
}
