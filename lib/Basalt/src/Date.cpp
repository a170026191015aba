/*
 * Date keeps one struct tm and re-normalises it through TimeFields::normalize after set, the add
 * functions, parsing and reading the clock. The accessors therefore see carried-over fields and a
 * matching weekday and day of year. They translate tm's offsets (years from 1900, months from 0,
 * Sunday as 0) into calendar numbers. Differences and formatting are delegated to TimeFields, and
 * BCD packing puts the year in two bytes ahead of the month and day.
 */
#include "Date.h"

#include "Clock.h"
#include "TimeFields.h"

#include <cmath>
#include <iomanip>
#include <sstream>

using TimeFields::epoch;
using TimeFields::fromBcdPair;
using TimeFields::normalize;
using TimeFields::toBcdPair;

Date::Date() : value(epoch())
{
    normalize(value);
}

Date::Date(int year, int month, int day) : value(epoch())
{
    set(year, month, day);
}

Date::Date(int year, int dayOfYear) : value(epoch())
{
    set(year, dayOfYear);
}

Date& Date::set(int year, int month, int day)
{
    value = epoch();
    value.tm_year = year - 1900;
    // A month or day of zero or below is clamped to January or the first, instead of letting
    // mktime carry it back into the previous month or year.
    value.tm_mon = month <= 0 ? 0 : month - 1;
    value.tm_mday = day <= 0 ? 1 : day;
    normalize(value);
    return *this;
}

Date& Date::set(int year, int dayOfYear)
{
    // A day of the year is treated as an overflowing January day: set(2024, 60) is 60 January,
    // which normalises to 29 February because 2024 is a leap year.
    return set(year, 1, dayOfYear);
}

Date& Date::addDays(int days)
{
    value.tm_mday += days;
    normalize(value);
    return *this;
}

Date& Date::addMonths(int months)
{
    // The day is kept and then carried: 31 January 2023 plus one month is 31 February, which
    // normalises to 3 March.
    value.tm_mon += months;
    normalize(value);
    return *this;
}

Date& Date::addYears(int years)
{
    value.tm_year += years;
    normalize(value);
    return *this;
}

int Date::year() const
{
    return value.tm_year + 1900;
}

int Date::month() const
{
    return value.tm_mon + 1;
}

int Date::day() const
{
    return value.tm_mday;
}

int Date::dayOfWeek() const
{
    // ISO numbering, Monday 1 to Sunday 7, in place of tm's Sunday 0.
    return value.tm_wday == 0 ? 7 : value.tm_wday;
}

int Date::dayOfYear() const
{
    return value.tm_yday + 1;
}

int Date::daysTo(const Date& other) const
{
    // Rounded to the nearest day, so that a day of 23 or 25 hours at a change of daylight
    // saving counts as one, towards an earlier date as well.
    return static_cast<int>(std::lround(TimeFields::diff(other.value, value) / 86400.0));
}

// The difference from TimeFields is truncated to int, not rounded as in daysTo.
int Date::secondsTo(const Date& other) const
{
    return static_cast<int>(TimeFields::diff(other.value, value));
}

double Date::diff(const Date& a, const Date& b)
{
    return TimeFields::diff(a.value, b.value);
}

time_t Date::normalize(tm& value)
{
    return TimeFields::normalize(value);
}

double Date::diffTime(const tm& a, const tm& b)
{
    return TimeFields::diff(a, b);
}

std::string Date::toString(const char* format) const
{
    return TimeFields::format(value, format);
}

Date Date::fromString(const std::string& text, const char* format)
{
    Date date;
    // Empty text gives the default date unchanged.
    if (text.empty())
    {
        return date;
    }
    std::istringstream in(text);
    in >> std::get_time(&date.value, format);
    // Fields that the format does not name keep the default date's values; normalising recomputes
    // the weekday and day of year from what was parsed.
    normalize(date.value);
    return date;
}

unsigned Date::toBCD() const
{
    // Each field is taken from its own BCD pair; for example, 2024-03-09 packs as 0x20240309.
    return toBcdPair(year() / 100) << 24 | toBcdPair(year() % 100) << 16 | toBcdPair(month()) << 8 |
           toBcdPair(day());
}

Date Date::fromBCD(unsigned bcd)
{
    const int year = fromBcdPair(bcd >> 24 & 0xFF) * 100 + fromBcdPair(bcd >> 16 & 0xFF);
    return Date(year, fromBcdPair(bcd >> 8 & 0xFF), fromBcdPair(bcd & 0xFF));
}

Date Date::currentDate()
{
    Date date;
    date.value = Clock::getTime();
    normalize(date.value);
    return date;
}

bool Date::isLeapYear(int year)
{
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool Date::isValid(int year, int month, int day)
{
    tm probe = epoch();
    probe.tm_year = year - 1900;
    probe.tm_mon = month - 1;
    probe.tm_mday = day;
    if (normalize(probe) == static_cast<time_t>(-1))
    {
        return false;
    }
    // mktime carries an impossible day onward, so a round trip that changes any field means
    // invalid; 2023-02-29 comes back as 1 March and gives false.
    return probe.tm_year == year - 1900 && probe.tm_mon == month - 1 && probe.tm_mday == day;
}
