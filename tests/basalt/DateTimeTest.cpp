/*
 * Exercises DateTime under a fixed process time zone, so local fields, offsets and daylight-saving
 * results are predictable. Most tests use a fixture whose ScopedTimeZone member holds Athens for
 * each test. Values are built and read back through at and text, which share one stamp format, so
 * each expectation is a plain wall-clock string. The tests cover arithmetic, differences,
 * comparisons, parsing, BCD, Unix and tm forms, UTC and local conversion, and range splitting. The
 * zone tests outside the fixture check that toLocal leaves TZ as it found it, even with two
 * threads converting at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "ScopedTimeZone.h"

namespace
{
// The same format both parses and prints, so a value read with it round-trips to the identical
// string.
const char* const kStamp = "%Y-%m-%d %H:%M:%S";

DateTime at(const char* stamp)
{
    return DateTime::fromString(stamp, kStamp);
}

std::string text(const DateTime& value)
{
    return value.toString(kStamp);
}

// Athens moves its clocks from 03:00 to 04:00 on 2024-03-31 and from 04:00 back to 03:00 on
// 2024-10-27.
class DateTimeAthensTest : public ::testing::Test
{
protected:
    ScopedTimeZone zone{"Europe/Athens"};
};
} // namespace

TEST_F(DateTimeAthensTest, DefaultIsTheEpochInLocalTime)
{
    DateTime value;
    EXPECT_EQ("1970-01-01 00:00:00", text(value));
    // The default is the epoch on the local clock, carrying Athens's winter offset of UTC+2, that
    // is 7200 seconds.
    EXPECT_EQ(7200, value.utcOffset());
}

TEST_F(DateTimeAthensTest, ArithmeticCarriesAcrossMonthEndsAndDaylightSaving)
{
    const struct
    {
        const char* name;
        const char* start;
        // A pointer to a mutating member that returns the object, so each case can check both the
        // returned reference and the value itself.
        DateTime& (DateTime::*add)(int);
        int amount;
        const char* expected;
    } cases[] = {
        {"hour into next month", "2024-03-31 23:30:00", &DateTime::addHours, 1, "2024-04-01 00:30:00"},
        {"month from 31 January", "2024-01-31 10:00:00", &DateTime::addMonths, 1, "2024-03-02 10:00:00"},
        {"month back from 31 March", "2024-03-31 10:00:00", &DateTime::addMonths, -1, "2024-03-02 10:00:00"},
        {"year from 29 February", "2024-02-29 10:00:00", &DateTime::addYears, 1, "2025-03-01 10:00:00"},
        {"second into a new year", "2024-12-31 23:59:59", &DateTime::addSeconds, 1, "2025-01-01 00:00:00"},
        {"minutes back over midnight", "2024-03-01 00:10:00", &DateTime::addMinutes, -20,
         "2024-02-29 23:50:00"},
        {"hour into the skipped hour", "2024-03-31 02:30:00", &DateTime::addHours, 1, "2024-03-31 04:30:00"},
        {"day over spring change", "2024-03-30 12:00:00", &DateTime::addDays, 1, "2024-03-31 12:00:00"},
        {"day over autumn change", "2024-10-26 12:00:00", &DateTime::addDays, 1, "2024-10-27 12:00:00"},
        {"days backwards", "2024-03-01 08:00:00", &DateTime::addDays, -1, "2024-02-29 08:00:00"},
    };
    // Calendar overflow carries forward. 31 January plus a month asks for 31 February, and 2024's
    // February has 29 days, so it lands on 2 March. Adding an hour at 02:30 on 31 March reaches
    // 03:30, which the clocks skip, so the result is 04:30. Adding days across either change keeps
    // the wall-clock hour.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DateTime value = at(c.start);
        EXPECT_EQ(c.expected, text((value.*c.add)(c.amount)));
        // The add methods change the value in place as well as returning it.
        EXPECT_EQ(c.expected, text(value));
    }
}

TEST_F(DateTimeAthensTest, DifferencesCountRealSecondsAndCalendarDays)
{
    // The spring day has only 23 real hours and the autumn day 25, and secondsTo counts the real
    // seconds between the instants.
    EXPECT_EQ(23 * 3600, at("2024-03-30 12:00:00").secondsTo(at("2024-03-31 12:00:00")));
    EXPECT_EQ(25 * 3600, at("2024-10-26 12:00:00").secondsTo(at("2024-10-27 12:00:00")));
    EXPECT_EQ(3600, at("2024-05-01 10:00:00").secondsTo(at("2024-05-01 11:00:00")));
    // diff gives its first argument minus its second, so an earlier first argument gives a
    // negative result.
    EXPECT_DOUBLE_EQ(-3600.0, DateTime::diff(at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    // daysTo counts calendar dates, not 24-hour spans. From 1 March 23:00 to 31 March 01:00 is
    // under 30 × 24 hours, yet the result is 30.
    EXPECT_EQ(30, at("2024-03-01 23:00:00").daysTo(at("2024-03-31 01:00:00")));
    EXPECT_EQ(1, at("2024-10-26 00:00:00").daysTo(at("2024-10-27 00:00:00")));
}

TEST_F(DateTimeAthensTest, ComparisonsFollowTheInstant)
{
    const DateTime early = at("2024-05-01 10:00:00");
    const DateTime late = at("2024-05-01 10:00:01");
    DateTime same = early;
    EXPECT_TRUE(early >= same);
    EXPECT_TRUE(early <= same);
    EXPECT_TRUE(early == same);
    EXPECT_FALSE(early != same);
    EXPECT_TRUE(early < late);
    EXPECT_TRUE(late > early);
    EXPECT_TRUE(late >= early);
    EXPECT_FALSE(early >= late);
    EXPECT_TRUE(early != late);
    // The explicit offset is not part of the comparison.
    same.setUtcOffset(0);
    // Comparison uses the instant only, so changing the explicit offset leaves the values equal.
    EXPECT_TRUE(early == same);
}

TEST_F(DateTimeAthensTest, TextFormsRoundTrip)
{
    const DateTime value = DateTime::fromString("20240315130509", "%Y%m%d%H%M%S");
    EXPECT_EQ("20240315130509", value.toString("%Y%m%d%H%M%S"));
    EXPECT_EQ("2024-03-15 13:05:09", text(value));
    // An empty input yields the epoch on the local clock.
    EXPECT_EQ("1970-01-01 00:00:00", text(DateTime::fromString("", "%Y%m%d%H%M%S")));
    // Fields read before a mismatch are kept; a day past the month's end carries over.
    EXPECT_EQ("2024-01-01 00:00:00", text(DateTime::fromString("2024x", "%Y%m%d")));
    // 2024-02-30 passes February's 29 days by one and becomes 1 March.
    EXPECT_EQ("2024-03-01 00:00:00", text(DateTime::fromString("20240230", "%Y%m%d")));
}

TEST_F(DateTimeAthensTest, PartsAndSetters)
{
    DateTime value = at("2024-03-15 13:05:09");
    EXPECT_EQ(Date(2024, 3, 15), value.date());
    EXPECT_EQ(Time(13, 5, 9), value.time());

    value.setDate(Date(2023, 12, 31)).setTime(Time(23, 59, 30, 120));
    EXPECT_EQ("2023-12-31 23:59:30", text(value));
    EXPECT_EQ(7200, value.utcOffset());

    // The fourth Time argument is an offset in minutes: -300 gives -18000 seconds, printed as
    // -0500.
    const DateTime combined(Date(2024, 7, 1), Time(10, 0, 0, -300));
    EXPECT_EQ("2024-07-01 10:00:00 -0500", combined.toString("%Y-%m-%d %H:%M:%S %z"));
    EXPECT_EQ(-18000, combined.utcOffset());

    // A DateTime built from a Time alone takes today's date.
    const DateTime today{Time(6, 7, 8)};
    EXPECT_EQ(Date::currentDate().toString("%Y-%m-%d") + " 06:07:08", text(today));
}

TEST_F(DateTimeAthensTest, ExplicitOffsetShowsInFormatting)
{
    DateTime value = at("2024-01-15 10:00:00");
    EXPECT_EQ(7200, value.utcOffset());
    value.setUtcOffset(3600);
    EXPECT_EQ("+0100", value.toString("%z"));
    EXPECT_EQ(3600, value.utcOffset());
    // An explicit offset survives arithmetic. Setting NoOffset returns to the zone's own offset,
    // +0200 in January; July gives +0300, that is 10800.
    value.addHours(1);
    EXPECT_EQ("+0100", value.toString("%z"));
    value.setUtcOffset(DateTime::NoOffset);
    EXPECT_EQ("+0200", value.toString("%z"));
    EXPECT_EQ(10800, at("2024-07-15 10:00:00").utcOffset());
}

TEST_F(DateTimeAthensTest, DaylightSavingFlag)
{
    EXPECT_TRUE(at("2024-07-01 12:00:00").isDaylightSaving());
    EXPECT_FALSE(at("2024-01-01 12:00:00").isDaylightSaving());
}

// Each decimal digit takes one nibble, so the 14 digits YYYYMMDDhhmmss need 56 bits, more than 32.
TEST_F(DateTimeAthensTest, BcdFormsUseSixtyFourBits)
{
    const struct
    {
        const char* stamp;
        uint64_t bcd;
    } cases[] = {
        {"2024-03-15 13:05:09", 0x20240315130509ull},
        {"1999-12-31 23:59:59", 0x19991231235959ull},
        {"2099-01-02 00:00:01", 0x20990102000001ull},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(c.bcd, at(c.stamp).toBCD());
        EXPECT_EQ(c.stamp, text(DateTime::fromBCD(c.bcd)));
    }
    // Month and day 0 read as January and the first.
    EXPECT_EQ("2024-01-01 12:00:00", text(DateTime::fromBCD(0x20240000120000ull)));
}

TEST_F(DateTimeAthensTest, UnixTimeRoundTripsBeyond2038)
{
    // The set includes zero, a negative value, and 4102444800, which is past the signed 32-bit
    // limit of 2147483647.
    for (const int64_t seconds :
         {int64_t{0}, int64_t{1711846800}, int64_t{1729990800}, int64_t{4102444800}, int64_t{-86400}})
    {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(seconds, DateTime::fromUnixTime(seconds).toUnixTime());
    }
    // 2100-01-01 00:00 UTC reads 02:00 in Athens in winter.
    EXPECT_EQ("2100-01-01 02:00:00", text(DateTime::fromUnixTime(4102444800)));
}

TEST(DateTimeUtcTest, UnixEpoch)
{
    ScopedTimeZone zone{"UTC"};
    EXPECT_EQ("1970-01-01 00:00:00", text(DateTime::fromUnixTime(0)));
    EXPECT_EQ(0, DateTime().toUnixTime());
    EXPECT_EQ("2100-01-01 00:00:00", text(DateTime::fromUnixTime(4102444800)));
}

TEST_F(DateTimeAthensTest, CTimeFormKeepsTheFieldsAsGiven)
{
    tm fields = at("2024-05-01 10:00:00").toCTime();
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean May 2024.
    EXPECT_EQ(124, fields.tm_year);
    EXPECT_EQ(4, fields.tm_mon);
    fields.tm_mday = 32;
    // fromCTime stores the fields as given: day 32 stays 32, and the offset of 60 is kept.
    const DateTime raw = DateTime::fromCTime(fields, 60);
    EXPECT_EQ(32, raw.toCTime().tm_mday);
    EXPECT_EQ(60, raw.utcOffset());
    tm copy = fields;
    // Any arithmetic, even adding zero days, normalises the fields: 32 May becomes 1 June.
    EXPECT_EQ("2024-06-01", DateTime::fromCTime(fields, DateTime::NoOffset).addDays(0).toString("%Y-%m-%d"));
    // normalize works in place on the tm, turning day 32 into 1 and writing the offset into
    // tm_gmtoff.
    DateTime::normalize(copy, 60);
    EXPECT_EQ(1, copy.tm_mday);
    EXPECT_EQ(60, copy.tm_gmtoff);
    // diffTime gives the first argument minus the second: one day apart is 86400 seconds.
    EXPECT_DOUBLE_EQ(86400.0, DateTime::diffTime(at("2024-05-02 10:00:00").toCTime(),
                                                 at("2024-05-01 10:00:00").toCTime()));
}

TEST_F(DateTimeAthensTest, ToUtcUsesTheOffsetAndStaysRightOverTheSkippedHour)
{
    const struct
    {
        const char* name;
        DateTime value;
        const char* expected;
    } cases[] = {
        {"summer local", at("2024-07-01 12:00:00"), "2024-07-01 09:00:00"},
        {"winter local", at("2024-01-01 01:00:00"), "2023-12-31 23:00:00"},
        {"explicit offset", at("2024-07-01 12:00:00").setUtcOffset(3600), "2024-07-01 11:00:00"},
        // 03:30 does not exist on the local clock that day: the UTC fields must not be moved.
        {"UTC time in the local gap", at("2024-03-31 06:30:00"), "2024-03-31 03:30:00"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With an explicit offset of 3600, 12:00 becomes 11:00, not the zone's 09:00. Every result
        // carries offset 0 and prints +0000, even though the process zone is Athens.
        const DateTime utc = DateTime::toUTC(c.value);
        EXPECT_EQ(c.expected, text(utc));
        EXPECT_EQ(0, utc.utcOffset());
        EXPECT_EQ("+0000", utc.toString("%z"));
    }
}

TEST_F(DateTimeAthensTest, ToLocalConvertsAndLeavesTheProcessZoneAlone)
{
    const DateTime utc = at("2024-07-01 12:00:00");
    // toLocal reads its argument's fields as UTC time. 12:00 UTC in New York in July, at -4 hours,
    // is 08:00 with offset -14400, and toUTC brings it back to 12:00.
    const DateTime newYork = DateTime::toLocal(utc, "America/New_York");
    EXPECT_EQ("2024-07-01 08:00:00", text(newYork));
    EXPECT_EQ(-14400, newYork.utcOffset());
    EXPECT_EQ("-0400", newYork.toString("%z"));
    EXPECT_EQ("2024-07-01 12:00:00", text(DateTime::toUTC(newYork)));

    // The conversion must not leave the process zone changed.
    EXPECT_STREQ("Europe/Athens", std::getenv("TZ"));
    // Local conversions after it still use the process zone: 12:00 UTC is 15:00 in Athens.
    EXPECT_EQ("2024-07-01 15:00:00", text(DateTime::fromUnixTime(1719835200)));
    EXPECT_EQ(10800, at("2024-07-01 12:00:00").utcOffset());
}

TEST(DateTimeZoneTest, ToLocalRestoresAnUnsetZone)
{
    const char* before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    // The C library caches the zone, so tzset is called after each TZ change for it to reread the
    // variable.
    unsetenv("TZ");
    tzset();
    DateTime::toLocal(DateTime(), "Asia/Tokyo");
    EXPECT_EQ(nullptr, std::getenv("TZ"));
    if (before != nullptr)
    {
        setenv("TZ", saved.c_str(), 1);
    }
    tzset();
}

TEST(DateTimeZoneTest, ConcurrentToLocalCallsEachSeeTheirOwnZone)
{
    ScopedTimeZone zone{"UTC"};
    const DateTime noon = DateTime::fromString("2024-01-15 12:00:00", kStamp);
    // Each thread counts mismatches in its own counter, passed by std::ref, so no counter is
    // shared. Tokyo at +9 gives 21:00, and New York in January at -5 gives 07:00.
    auto convert = [&](const char* name, const char* expected, int& failures)
    {
        for (int i = 0; i < 200; ++i)
        {
            if (text(DateTime::toLocal(noon, name)) != expected)
            {
                ++failures;
            }
        }
    };
    int tokyoFailures = 0;
    int yorkFailures = 0;
    std::thread tokyo(convert, "Asia/Tokyo", "2024-01-15 21:00:00", std::ref(tokyoFailures));
    std::thread york(convert, "America/New_York", "2024-01-15 07:00:00", std::ref(yorkFailures));
    tokyo.join();
    york.join();
    EXPECT_EQ(0, tokyoFailures);
    EXPECT_EQ(0, yorkFailures);
    EXPECT_STREQ("UTC", std::getenv("TZ"));
}

TEST_F(DateTimeAthensTest, SplitDaysCutsAtLocalMidnights)
{
    // Cuts fall at each local midnight, including the 23-hour spring day, and each pair's end is
    // the next pair's start.
    const auto pairs = DateTime::splitDays(at("2024-03-30 10:00:00"), at("2024-04-01 06:00:00"));
    ASSERT_EQ(3u, pairs.size());
    const char* expected[][2] = {{"2024-03-30 10:00:00", "2024-03-31 00:00:00"},
                                 {"2024-03-31 00:00:00", "2024-04-01 00:00:00"},
                                 {"2024-04-01 00:00:00", "2024-04-01 06:00:00"}};
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i][0], text(pairs[i].first));
        EXPECT_EQ(expected[i][1], text(pairs[i].second));
    }

    // An end exactly at midnight still leaves a final empty pair running from that midnight to
    // itself.
    const auto toMidnight = DateTime::splitDays(at("2024-03-30 10:00:00"), at("2024-04-01 00:00:00"));
    ASSERT_EQ(3u, toMidnight.size());
    EXPECT_EQ("2024-04-01 00:00:00", text(toMidnight[2].first));
    EXPECT_EQ("2024-04-01 00:00:00", text(toMidnight[2].second));

    const auto sameDay = DateTime::splitDays(at("2024-05-01 10:00:00"), at("2024-05-01 12:00:00"));
    ASSERT_EQ(1u, sameDay.size());
    EXPECT_EQ("2024-05-01 12:00:00", text(sameDay[0].second));
}

TEST_F(DateTimeAthensTest, SplitRangeByCutsIntoSteps)
{
    const DateTime from = at("2024-05-01 10:00:00");
    const DateTime to = at("2024-05-01 11:00:00");
    const struct
    {
        const char* name;
        Time step;
        std::vector<const char*> starts;
    } cases[] = {
        {"exact steps", Time(0, 20, 0), {"10:00:00", "10:20:00", "10:40:00"}},
        {"last step short", Time(0, 25, 0), {"10:00:00", "10:25:00", "10:50:00"}},
        {"step beyond the end", Time(2, 0, 0), {"10:00:00"}},
        {"zero step", Time(0, 0, 0), {"10:00:00"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto pairs = DateTime::splitRangeBy(from, to, c.step);
        ASSERT_EQ(c.starts.size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i)
        {
            EXPECT_EQ(c.starts[i], pairs[i].first.toString("%H:%M:%S"));
            // Pairs must be contiguous, and the last must end exactly at the range's end.
            EXPECT_TRUE(i + 1 == pairs.size() ? pairs[i].second == to
                                              : pairs[i].second == pairs[i + 1].first);
        }
    }
}

TEST_F(DateTimeAthensTest, CurrentDateTimeFollowsTheClock)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const DateTime local = DateTime::currentDateTime();
    // The two clock reads happen at different moments, so up to two seconds of drift is allowed.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(local.toUnixTime()), 2.0);
    // The offset of the current local value agrees with tm_gmtoff in its tm form.
    EXPECT_EQ(local.toCTime().tm_gmtoff, local.utcOffset());

    const DateTime utc = DateTime::currentDateTimeUTC();
    EXPECT_EQ(0, utc.utcOffset());
    EXPECT_NEAR(0.0, DateTime::diff(utc, DateTime::toUTC(local)), 2.0);
}
