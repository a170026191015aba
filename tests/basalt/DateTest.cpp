/*
 * Tests Date, whose constructors and additions carry overflowing fields into the next month or
 * year. It also covers the fields, leap-year rules, day counts, comparisons, text and
 * packed-decimal forms, and the raw tm helpers normalize and diffTime. Every test runs once for
 * each zone in the instantiation at the end, so a result must not change with daylight saving.
 */
#include "Date.h"
#include "ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace
{

// Each test runs in UTC and in a zone with daylight saving.
class DateTest : public ::testing::TestWithParam<const char*>
{
protected:
    // Being a fixture member, the zone holds from before the test body to after it.
    ScopedTimeZone zone{GetParam()};
};

std::string iso(const Date& date)
{
    return date.toString("%Y-%m-%d");
}

} // namespace

TEST_P(DateTest, ConstructorsCarryOverflowingFields)
{
    struct Case
    {
        Date date;
        const char* expected;
    };
    // February 2024 has 29 days, so day 30 is 1 March. A month or day of 0 gives January or the
    // 1st rather than rolling back. The two-field form takes a day of the year: day 60 is 29
    // February in 2024 and 1 March in 2023.
    const Case cases[] = {
        {Date(), "1970-01-01"},           {Date(2024, 2, 30), "2024-03-01"},
        {Date(2024, 0, 0), "2024-01-01"}, {Date(2024, 13, 1), "2025-01-01"},
        {Date(2024, 60), "2024-02-29"},   {Date(2023, 60), "2023-03-01"},
        {Date(2024, 0), "2024-01-01"},    {Date(2024, 12, 32), "2025-01-01"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(iso(c.date), c.expected);
    }
}

TEST_P(DateTest, AdditionsNormalise)
{
    // 31 January plus a month is 31 February, which carries to 2 March in 2024 and to 3 March in
    // 2023.
    EXPECT_EQ(iso(Date(2024, 1, 31).addMonths(1)), "2024-03-02");
    EXPECT_EQ(iso(Date(2023, 1, 31).addMonths(1)), "2023-03-03");
    EXPECT_EQ(iso(Date(2024, 2, 29).addYears(1)), "2025-03-01");
    EXPECT_EQ(iso(Date(2024, 3, 30).addDays(2)), "2024-04-01");
    EXPECT_EQ(iso(Date(2024, 3, 1).addDays(-1)), "2024-02-29");
    Date date(2024, 10, 26);
    // addDays changes the date itself and returns it, so the chain moves date by two days, across
    // the end of daylight saving in Athens on 27 October.
    date.addDays(1).addDays(1);
    EXPECT_EQ(iso(date), "2024-10-28");
}

TEST_P(DateTest, FieldsAndWeekdays)
{
    const Date date(2024, 3, 15);
    EXPECT_EQ(date.year(), 2024);
    EXPECT_EQ(date.month(), 3);
    EXPECT_EQ(date.day(), 15);
    // 31 + 29 + 15 = 75.
    EXPECT_EQ(date.dayOfYear(), 75);
    // Days of the week run from 1 for Monday to 7 for Sunday.
    EXPECT_EQ(Date(2024, 3, 17).dayOfWeek(), 7);
    EXPECT_EQ(Date(2024, 3, 18).dayOfWeek(), 1);
    EXPECT_EQ(Date(2024, 12, 31).dayOfYear(), 366);
}

TEST_P(DateTest, LeapYearsAndValidity)
{
    EXPECT_TRUE(Date::isLeapYear(2000));
    EXPECT_TRUE(Date::isLeapYear(2024));
    EXPECT_FALSE(Date::isLeapYear(1900));
    EXPECT_FALSE(Date::isLeapYear(2023));
    EXPECT_FALSE(Date::isValid(2023, 2, 29));
    EXPECT_TRUE(Date::isValid(2024, 2, 29));
    EXPECT_FALSE(Date::isValid(2024, 13, 1));
    EXPECT_FALSE(Date::isValid(2024, 4, 31));
    EXPECT_FALSE(Date::isValid(2024, 1, 0));
}

TEST_P(DateTest, DaysToCountsWholeDaysAcrossDaylightSaving)
{
    // In Athens each of these months holds a change of daylight saving, which makes one day 23 or
    // 25 hours long; the count is still 30 whole days.
    EXPECT_EQ(Date(2024, 3, 1).daysTo(Date(2024, 3, 31)), 30);
    EXPECT_EQ(Date(2024, 10, 1).daysTo(Date(2024, 10, 31)), 30);
    // 30 March to 1 April spans the 23-hour day in Athens and still gives 2.
    EXPECT_EQ(Date(2024, 3, 30).daysTo(Date(2024, 4, 1)), 2);
    EXPECT_EQ(Date(2024, 1, 1).daysTo(Date(2025, 1, 1)), 366);
    EXPECT_EQ(Date(2024, 1, 1).daysTo(Date(2024, 1, 1)), 0);
    EXPECT_EQ(Date(2024, 3, 31).daysTo(Date(2024, 3, 1)), -30);
    EXPECT_EQ(Date(2024, 4, 1).daysTo(Date(2024, 3, 31)), -1);
    EXPECT_EQ(Date(2024, 1, 1).secondsTo(Date(2024, 1, 2)), 86400);
}

TEST_P(DateTest, Comparisons)
{
    const Date a(2024, 3, 15);
    const Date b(2024, 3, 16);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b && a <= a);
    EXPECT_TRUE(b >= a && b >= b);
    // 44 February 2024 is 15 March, because dates compare after they are normalised.
    EXPECT_TRUE(a == Date(2024, 2, 44));
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
}

TEST_P(DateTest, TextRoundTrip)
{
    const Date date(2024, 3, 15);
    EXPECT_EQ(date.toString("%Y%m%d"), "20240315");
    EXPECT_EQ(Date::fromString("20240315", "%Y%m%d"), date);
    EXPECT_EQ(iso(Date::fromString("2024-03-15", "%Y-%m-%d")), "2024-03-15");
    // An empty text gives the epoch date, the same as the default constructor.
    EXPECT_EQ(iso(Date::fromString("", "%Y%m%d")), "1970-01-01");
    EXPECT_EQ(iso(Date::fromString("20240230", "%Y%m%d")), "2024-03-01");
    // Fields read before a mismatch are kept; the rest stay at their defaults.
    EXPECT_EQ(iso(Date::fromString("2024xx", "%Y%m%d")), "2024-01-01");
}

TEST_P(DateTest, PackedDecimalForms)
{
    // Each decimal digit takes one hex nibble.
    EXPECT_EQ(Date(1999, 12, 31).toBCD(), 0x19991231u);
    EXPECT_EQ(Date(2024, 3, 15).toBCD(), 0x20240315u);
    // A month and day of 0 become January and the 1st, as in the constructor.
    EXPECT_EQ(iso(Date::fromBCD(0x20240000u)), "2024-01-01");
    EXPECT_EQ(iso(Date::fromBCD(0x20240315u)), "2024-03-15");
    EXPECT_EQ(Date::fromBCD(Date(2031, 7, 9).toBCD()), Date(2031, 7, 9));
}

TEST_P(DateTest, CurrentDateIsToday)
{
    // The day of either reading around the call: midnight can fall between them, and time()
    // may lag the finer clock by a tick.
    const time_t before = time(nullptr);
    const Date today = Date::currentDate();
    const time_t after = time(nullptr) + 1;
    const auto isDayOf = [&](time_t instant)
    {
        tm local{};
        localtime_r(&instant, &local);
        return today.year() == local.tm_year + 1900 && today.dayOfYear() == local.tm_yday + 1;
    };
    EXPECT_TRUE(isDayOf(before) || isDayOf(after)) << today.year() << " day " << today.dayOfYear();
}

TEST_P(DateTest, NormalizeAndDiffTimeWorkOnRawFields)
{
    tm value{};
    // tm_year counts from 1900 and tm_mon from 0.
    value.tm_year = 124;
    value.tm_mon = 1;
    value.tm_mday = 30; // 30 February 2024
    value.tm_isdst = 1;
    const time_t instant = Date::normalize(value);
    EXPECT_NE(instant, static_cast<time_t>(-1));
    EXPECT_EQ(value.tm_mon, 2);
    EXPECT_EQ(value.tm_mday, 1);
    // tm_yday counts from 0, so 31 + 29 = 60 is 1 March.
    EXPECT_EQ(value.tm_yday, 60);
    // Daylight saving is left to mktime, whatever the field said: midnight stays midnight.
    EXPECT_EQ(value.tm_hour, 0);

    tm later = value;
    later.tm_mday += 31; // 1 April, across the change of daylight saving in Athens
    // The fields are read as they stand: with the winter flag of 1 March, 31 whole days.
    EXPECT_EQ(Date::diffTime(later, value), 31 * 86400.0);
    later.tm_isdst = -1;
    const tm untouched = later;
    // With tm_isdst at -1 the zone decides for 1 April. later is left as it was, and in Athens the
    // result falls an hour short of 31 days.
    const double seconds = Date::diffTime(later, value);
    EXPECT_EQ(later.tm_mday, untouched.tm_mday);
    EXPECT_EQ(later.tm_isdst, -1);
    EXPECT_EQ(seconds, Date::diff(Date(2024, 4, 1), Date(2024, 3, 1)));
    EXPECT_EQ(Date::diffTime(value, later), -seconds);
}

// Test names allow no slash, so each zone is named by its first letter, as "UTC" or "Athens".
INSTANTIATE_TEST_SUITE_P(Zones, DateTest, ::testing::Values("UTC", "Europe/Athens"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param[0] == 'U' ? "UTC" : "Athens"); });
