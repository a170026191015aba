#pragma once

#include <ctime>
#include <string>

#include "TimeFields.h"

// A time of day with an optional UTC offset in minutes. The date part is held at
// 1970-01-01, so additions wrap around midnight.
class Time : public TimeFields::Ordered<Time>
{
public:
    static constexpr int NoOffset = 0xffff;

    Time();
    Time(int hour, int minute, int second, int offset = NoOffset);
    Time(const Time& other) = default;
    Time& operator=(const Time& other) = default;
    ~Time() = default;

    Time& set(int hour, int minute, int second, int offset = NoOffset);
    int hour() const;
    int minute() const;
    int second() const;
    int utcOffset() const;
    time_t seconds() const;

    Time& addSeconds(int seconds);
    Time& addMinutes(int minutes);
    Time& addHours(int hours);
    int secondsTo(const Time& other) const;
    static double diff(const Time& a, const Time& b);

    std::string toString(const char* format) const;
    static Time fromString(const std::string& text, const char* format);
    unsigned toBCD() const;
    static Time fromBCD(unsigned value);

    static Time currentTime();
    static Time currentTimeUTC();
    static bool isValid(int hour, int minute, int second);
    static time_t normalize(tm& value, int offset);
    // The seconds from b to a, each read by mktime as it stands (on copies).
    static double diffTime(const tm& a, const tm& b);

private:
    tm value;
    int offset;
};
