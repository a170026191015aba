#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "Date.h"
#include "Time.h"
#include "TimeFields.h"

// A calendar date with a time of day in the local time zone and an optional explicit UTC
// offset (seconds east of UTC). The value is a broken-down time normalised by mktime after
// every change, so overflowing fields carry into the larger units. Comparisons and differences
// interpret the fields as local time and ignore the explicit offset.
class DateTime : public TimeFields::Ordered<DateTime>
{
public:
    // The value of `offset` that means "no explicit offset".
    static constexpr int NoOffset = 0xffff;

    DateTime();
    DateTime(const Date& date, const Time& time);
    // Today's local date with the time of day of the argument.
    explicit DateTime(const Time& time);
    DateTime(const DateTime& other) = default;
    DateTime& operator=(const DateTime& other) = default;

    DateTime& addDays(int days);
    DateTime& addMonths(int months);
    DateTime& addYears(int years);
    DateTime& addHours(int hours);
    DateTime& addMinutes(int minutes);
    DateTime& addSeconds(int seconds);

    Date date() const;
    Time time() const;
    // The explicit offset when set, otherwise the local zone's offset at that moment (seconds).
    int utcOffset() const;

    DateTime& setDate(const Date& date);
    DateTime& setTime(const Time& time);
    DateTime& setUtcOffset(int seconds);

    std::string toString(const char* format) const;
    static DateTime fromString(const std::string& text, const char* format);

    // Seven packed BCD bytes: year (4 digits), month, day, hour, minute, second.
    uint64_t toBCD() const;
    static DateTime fromBCD(uint64_t value);

    tm toCTime() const;
    static DateTime fromCTime(const tm& value, int offset = NoOffset);
    int64_t toUnixTime() const;
    static DateTime fromUnixTime(int64_t seconds);

    bool isDaylightSaving() const;
    int daysTo(const DateTime& other) const;
    int secondsTo(const DateTime& other) const;
    static double diff(const DateTime& a, const DateTime& b);

    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();
    // The wall-clock time in the named zone at the instant that the value's fields show in
    // UTC. The process's own time-zone setting is left as it was.
    static DateTime toLocal(const DateTime& value, const std::string& zone);
    // The UTC wall-clock time of the value, with offset 0.
    static DateTime toUTC(const DateTime& value);

    // The range cut at every local midnight in between.
    static std::vector<std::pair<DateTime, DateTime>> splitDays(const DateTime& from, const DateTime& to);
    // The range cut into steps of the given time of day (one pair for a zero step).
    static std::vector<std::pair<DateTime, DateTime>> splitRangeBy(const DateTime& from, const DateTime& to,
                                                                   const Time& step);

    static time_t normalize(tm& value, int offset);
    static double diffTime(const tm& a, const tm& b);

private:
    DateTime& normalized();

    tm value;
    int offset;
};
