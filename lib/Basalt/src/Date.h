#pragma once

#include <ctime>
#include <string>

#include "TimeFields.h"

// A calendar date in the local time zone, always normalised by mktime so that
// out-of-range fields carry over (day 32 is the first of the next month).
class Date : public TimeFields::Ordered<Date>
{
public:
    Date();
    Date(int year, int month, int day);
    Date(int year, int dayOfYear);
    Date(const Date& other) = default;
    Date& operator=(const Date& other) = default;
    ~Date() = default;

    Date& set(int year, int month, int day);
    Date& set(int year, int dayOfYear);
    Date& addDays(int days);
    Date& addMonths(int months);
    Date& addYears(int years);

    int year() const;
    int month() const;
    int day() const;
    int dayOfWeek() const;
    int dayOfYear() const;
    int daysTo(const Date& other) const;
    int secondsTo(const Date& other) const;
    static double diff(const Date& a, const Date& b);

    std::string toString(const char* format) const;
    static Date fromString(const std::string& text, const char* format);
    unsigned toBCD() const;
    static Date fromBCD(unsigned value);

    static Date currentDate();
    static bool isLeapYear(int year);
    static bool isValid(int year, int month, int day);
    // Lets mktime decide on daylight saving and carry overflowing fields; the instant, or -1.
    static time_t normalize(tm& value);
    // The seconds from b to a, each read by mktime as it stands (on copies).
    static double diffTime(const tm& a, const tm& b);

private:
    tm value;
};
