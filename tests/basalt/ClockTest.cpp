#include "Clock.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <ctime>

TEST(Clock, MillisIsTheWallClock)
{
    const double before = static_cast<double>(time(nullptr)) * 1000.0;
    const double now = Clock::millis();
    const double after = static_cast<double>(time(nullptr)) * 1000.0;
    EXPECT_GE(now, before);
    // time() reads a coarse clock that may still show the last second just after a new one began.
    EXPECT_LT(now, after + 2000.0);
    // The fraction of the current millisecond is kept.
    bool fraction = false;
    for (int i = 0; i < 100 && !fraction; ++i)
    {
        const double value = Clock::millis();
        fraction = value != std::floor(value);
    }
    EXPECT_TRUE(fraction);
}

TEST(Clock, ElapsedTimeGrows)
{
    const double startMillis = Clock::millis();
    const long startSeconds = Clock::seconds();
    usleep(50 * 1000);
    const double elapsed = Clock::elapsedMillis(startMillis);
    EXPECT_GE(elapsed, 45.0);
    EXPECT_LT(elapsed, scaled(5000));
    EXPECT_GE(Clock::elapsedSeconds(startSeconds), 0);
    EXPECT_EQ(Clock::elapsedSeconds(Clock::seconds() - 10), 10);
}

TEST(Clock, BrokenDownTimesAreNow)
{
    const time_t now = time(nullptr);
    tm utc = Clock::getTimeUTC();
    tm local = Clock::getTime();
    EXPECT_LE(std::abs(difftime(timegm(&utc), now)), 5.0);
    EXPECT_LE(std::abs(difftime(mktime(&local), now)), 5.0);
}

TEST(Clock, OffsetFromUtcIsRecordedOnly)
{
    const tm before = Clock::getTime();
    Clock::setOffsetFromUTC(120);
    EXPECT_EQ(Clock_UTCOffset, 120);
    Clock::setOffsetFromUTC(-330);
    EXPECT_EQ(Clock_UTCOffset, -330);
    // The local time is still the platform's.
    const tm after = Clock::getTime();
    EXPECT_EQ(after.tm_gmtoff, before.tm_gmtoff);
    Clock::setOffsetFromUTC(0);
}
