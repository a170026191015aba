/*
 * Thin static wrappers over the C time calls: wall-clock readings in milliseconds and seconds,
 * local and UTC broken-down time through the reentrant _r functions, setting the system clock, and
 * storing a UTC offset that nothing here applies.
 */
#include "Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int Clock_UTCOffset = 0;

double Clock::millis()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The sum is done in double, in nanoseconds, then divided down; for example, 5 s and 250000 ns
    // give 5000.25.
    return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec)) / 1e6;
}

double Clock::elapsedMillis(double start)
{
    return millis() - start;
}

long Clock::seconds()
{
    return static_cast<long>(time(nullptr));
}

long Clock::elapsedSeconds(long start)
{
    return static_cast<long>(difftime(time(nullptr), static_cast<time_t>(start)));
}

tm Clock::getTime()
{
    const time_t now = time(nullptr);
    tm value{};
    localtime_r(&now, &value);
    return value;
}

tm Clock::getTimeUTC()
{
    const time_t now = time(nullptr);
    tm value{};
    gmtime_r(&now, &value);
    return value;
}

void Clock::setTime(const tm& time)
{
    tm copy = time;
    timespec when{};
    // mktime reads the fields as local time and normalises the copy, not the caller's value.
    when.tv_sec = mktime(&copy);
    if (clock_settime(CLOCK_REALTIME, &when) != 0)
    {
        std::fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", std::strerror(errno));
    }
}

void Clock::setOffsetFromUTC(int offset)
{
    Clock_UTCOffset = offset;
}
