/*
 * Checks a time-of-day type that keeps only the clock fields and wraps every result into a single
 * day. Each test runs twice, in UTC and in a zone with daylight saving. The zone is set when the
 * fixture is built and stays set for the whole test body. Expectations are either literals or
 * values computed directly with mktime, localtime_r and gmtime_r, so they must hold in both zones.
 * That includes the 1970-01-01 date part and the offset.
 */
#include "Time.h"
#include "ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace
{

// Each test runs in UTC and in a zone with daylight saving.
class TimeTest : public ::testing::TestWithParam<const char*>
{
protected:
    // The zone comes from the suite parameter and is applied as the fixture is constructed, before
    // any Time in the test body is created.
    ScopedTimeZone zone{GetParam()};
};

// Formats only hours, minutes and seconds, so results can be compared without the date or the
// offset.
std::string hms(const Time& time)
{
    return time.toString("%H:%M:%S");
}

} // namespace

TEST_P(TimeTest, WrapsAroundMidnight)
{
    struct Case
    {
        Time time;
        const char* expected;
    };
    // Construction and the add functions reduce modulo one day. Time(0, 0, -1) borrows to
    // 23:59:59, 23:30 plus two hours is 25:30 and wraps to 01:30, and adding 48 hours to noon
    // lands on noon again.
    const Case cases[] = {
        {Time(), "00:00:00"},
        {Time(13, 5, 9), "13:05:09"},
        {Time(0, 0, -1), "23:59:59"},
        {Time(25, 0, 0), "01:00:00"},
        {Time(23, 30, 0).addHours(2), "01:30:00"},
        {Time(23, 59, 30).addSeconds(45), "00:00:15"},
        {Time(0, 10, 0).addMinutes(-20), "23:50:00"},
        {Time(12, 0, 0).addHours(48), "12:00:00"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(hms(c.time), c.expected);
        // The date part stays on 1970-01-01 whatever the arithmetic did.
        EXPECT_EQ(c.time.toString("%Y-%m-%d"), "1970-01-01");
    }
}

TEST_P(TimeTest, FieldsAndDifferences)
{
    const Time time(13, 5, 9);
    EXPECT_EQ(time.hour(), 13);
    EXPECT_EQ(time.minute(), 5);
    EXPECT_EQ(time.second(), 9);
    // secondsTo counts from this time to its argument, so 11:00:30 minus 10:00:00 gives 3630. diff
    // subtracts its second argument from its first, so the same kind of pair gives -3600.
    EXPECT_EQ(Time(10, 0, 0).secondsTo(Time(11, 0, 30)), 3630);
    EXPECT_EQ(Time::diff(Time(10, 0, 0), Time(11, 0, 0)), -3600);
    EXPECT_EQ(Time(1, 0, 0).seconds() - Time(0, 0, 0).seconds(), 3600);
}

TEST_P(TimeTest, DiffTimeReadsRawFieldsThroughMktime)
{
    // Both structs start at 1970-01-01 with tm_isdst -1, so mktime decides daylight saving itself.
    // Hour 25 in a is normalised to 01:00 the next day, which is 90000 s against b's 1800 s, a
    // difference of 88200.
    tm a{};
    a.tm_year = 70;
    a.tm_mday = 1;
    a.tm_isdst = -1;
    tm b = a;
    a.tm_hour = 25; // carried into the next day
    b.tm_min = 30;
    EXPECT_EQ(Time::diffTime(a, b), 25 * 3600 - 30 * 60);
    EXPECT_EQ(Time::diffTime(b, a), -(25 * 3600 - 30 * 60));
    // The arguments are read on copies and stay as given.
    EXPECT_EQ(a.tm_hour, 25);
    EXPECT_EQ(a.tm_mday, 1);
}

TEST_P(TimeTest, ExplicitOffsetIsShownByPercentZ)
{
    // The fourth constructor argument is an offset in minutes east of UTC: 120 prints as +0200 and
    // -90 as -0130.
    const Time time(10, 0, 0, 120);
    EXPECT_EQ(time.utcOffset(), 120);
    EXPECT_EQ(time.toString("%z"), "+0200");
    EXPECT_EQ(Time(10, 0, 0, -90).toString("%z"), "-0130");
    // The offset survives arithmetic.
    EXPECT_EQ(Time(10, 0, 0, 120).addHours(1).utcOffset(), 120);
}

TEST_P(TimeTest, WithoutOffsetTheZoneOf1970Applies)
{
    // Computes the zone's offset at midnight on 1970-01-01 with mktime. tm_gmtoff is in seconds
    // east of UTC, so dividing by 60 gives the minutes that utcOffset reports for a Time built
    // without an offset.
    tm epoch{};
    epoch.tm_mday = 1;
    epoch.tm_year = 70;
    epoch.tm_isdst = -1;
    mktime(&epoch);
    EXPECT_EQ(Time(10, 0, 0).utcOffset(), epoch.tm_gmtoff / 60);
}

TEST_P(TimeTest, Validity)
{
    // isValid checks ranges instead of wrapping: hours 0–23, minutes and seconds 0–59, with no
    // negatives.
    EXPECT_TRUE(Time::isValid(0, 0, 0));
    EXPECT_TRUE(Time::isValid(23, 59, 59));
    EXPECT_FALSE(Time::isValid(24, 0, 0));
    EXPECT_FALSE(Time::isValid(12, 60, 0));
    EXPECT_FALSE(Time::isValid(12, 0, -1));
}

TEST_P(TimeTest, Comparisons)
{
    EXPECT_TRUE(Time(10, 0, 0) < Time(10, 0, 1));
    EXPECT_TRUE(Time(23, 0, 0) > Time(1, 0, 0));
    // 24:00:00 wraps to 00:00:00 on construction, so the two compare equal.
    EXPECT_TRUE(Time(24, 0, 0) == Time(0, 0, 0));
    EXPECT_TRUE(Time(10, 0, 0) <= Time(10, 0, 0));
    EXPECT_TRUE(Time(10, 0, 0) >= Time(10, 0, 0));
    EXPECT_TRUE(Time(10, 0, 0) != Time(10, 0, 1));
}

TEST_P(TimeTest, TextRoundTrip)
{
    EXPECT_EQ(hms(Time::fromString("13:05:09", "%H:%M:%S")), "13:05:09");
    EXPECT_EQ(hms(Time::fromString("130509", "%H%M%S")), "13:05:09");
    // Fields the text does not fill stay zero, so an empty text gives midnight and "07:xx" gives
    // 07:00:00. A parsed date is dropped, so the result stays on 1970-01-01.
    EXPECT_EQ(hms(Time::fromString("", "%H:%M:%S")), "00:00:00");
    EXPECT_EQ(hms(Time::fromString("07:xx", "%H:%M:%S")), "07:00:00");
    EXPECT_EQ(Time::fromString("2024-03-15 13:05", "%Y-%m-%d %H:%M").toString("%Y-%m-%d %H:%M"),
              "1970-01-01 13:05");
}

TEST_P(TimeTest, PackedDecimalForms)
{
    // Each two-digit field takes one byte, hours in the higher byte, so 13:05:09 is 0x00130509.
    // fromBCD ignores the top byte, as the 0xFF case shows.
    EXPECT_EQ(Time(13, 5, 9).toBCD(), 0x00130509u);
    EXPECT_EQ(hms(Time::fromBCD(0xFF130509u)), "13:05:09");
    EXPECT_EQ(Time::fromBCD(Time(23, 59, 1).toBCD()), Time(23, 59, 1));
}

TEST_P(TimeTest, CurrentTimeMatchesTheClock)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    tm utc{};
    gmtime_r(&now, &utc);
    // Within a few seconds of the reading above, on a clock face: 23:59:59 and 00:00:01 are
    // two seconds apart.
    const auto apart = [](const Time& a, const Time& b)
    {
        const int seconds = std::abs(a.secondsTo(b));
        return std::min(seconds, 24 * 3600 - seconds);
    };
    // Both references come from one time_t reading. currentTime must follow the active zone and
    // currentTimeUTC must not, which the Athens instance tells apart.
    EXPECT_LE(apart(Time::currentTime(), Time(local.tm_hour, local.tm_min, local.tm_sec)), 5);
    EXPECT_LE(apart(Time::currentTimeUTC(), Time(utc.tm_hour, utc.tm_min, utc.tm_sec)), 5);
}

// Names each instance from the parameter's first letter, because gtest test names accept only
// letters, digits and underscores and a zone name contains a slash.
INSTANTIATE_TEST_SUITE_P(Zones, TimeTest, ::testing::Values("UTC", "Europe/Athens"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param[0] == 'U' ? "UTC" : "Athens"); });
