#pragma once

#include <ctime>

// The wall clock and the broken-down time now.
class Clock
{
public:
    // Wall clock (CLOCK_REALTIME) in milliseconds, with the fraction of the current one.
    static double millis();
    static double elapsedMillis(double start);
    static long seconds();
    static long elapsedSeconds(long start);
    static tm getTime();
    static tm getTimeUTC();
    static void setTime(const tm& time);
    // Records the device's offset from UTC, in minutes; the clock itself is not changed.
    static void setOffsetFromUTC(int offset);
};

// The offset last given to Clock::setOffsetFromUTC, 0 until then.
extern int Clock_UTCOffset;
