/*
 * DateTime pairs a struct tm with an explicit offset in seconds, or NoOffset. Every mutator edits
 * the raw fields and then calls normalized, which runs mktime over them and, when an explicit
 * offset is set, writes it over the tm_gmtoff that mktime found. utcOffset reads that choice back,
 * and toUTC subtracts it from the fields read as UTC. toLocal borrows the process time zone under
 * zoneLock. The two split functions build consecutive ranges by repeated normalised additions, and
 * differences come from TimeFields, which reads the fields as local time.
 */
#include "DateTime.h"

#include <iomanip>
#include <mutex>
#include <sstream>

#include "Clock.h"
#include "TimeFields.h"

namespace
{
// Guards the process-wide "TZ" setting while toLocal borrows it.
std::mutex zoneLock;
} // namespace

DateTime::DateTime() : value(TimeFields::epoch()), offset(NoOffset)
{
    normalized();
}

DateTime::DateTime(const Date& date, const Time& time)
    : value(TimeFields::epoch()), offset(time.utcOffset() * 60)
{
    value.tm_year = date.year() - 1900;
    value.tm_mon = date.month() - 1;
    value.tm_mday = date.day();
    value.tm_hour = time.hour();
    value.tm_min = time.minute();
    value.tm_sec = time.second();
    normalized();
}

DateTime::DateTime(const Time& time) : DateTime(Date::currentDate(), time) {}

// Every mutator ends here, so the fields are carried and tm_gmtoff reflects the explicit offset
// whenever one is set.
DateTime& DateTime::normalized()
{
    normalize(value, offset);
    return *this;
}

DateTime& DateTime::addDays(int days)
{
    value.tm_mday += days;
    return normalized();
}

DateTime& DateTime::addMonths(int months)
{
    value.tm_mon += months;
    return normalized();
}

DateTime& DateTime::addYears(int years)
{
    value.tm_year += years;
    return normalized();
}

DateTime& DateTime::addHours(int hours)
{
    value.tm_hour += hours;
    return normalized();
}

DateTime& DateTime::addMinutes(int minutes)
{
    value.tm_min += minutes;
    return normalized();
}

DateTime& DateTime::addSeconds(int seconds)
{
    value.tm_sec += seconds;
    return normalized();
}

Date DateTime::date() const
{
    return Date(value.tm_year + 1900, value.tm_mon + 1, value.tm_mday);
}

Time DateTime::time() const
{
    return Time(value.tm_hour, value.tm_min, value.tm_sec);
}

int DateTime::utcOffset() const
{
    // tm_gmtoff is the zone's value that mktime filled in, used only when no explicit offset was
    // given.
    return offset != NoOffset ? offset : static_cast<int>(value.tm_gmtoff);
}

DateTime& DateTime::setDate(const Date& date)
{
    value.tm_year = date.year() - 1900;
    value.tm_mon = date.month() - 1;
    value.tm_mday = date.day();
    return normalized();
}

DateTime& DateTime::setTime(const Time& time)
{
    value.tm_hour = time.hour();
    value.tm_min = time.minute();
    value.tm_sec = time.second();
    // Setting the time also replaces the explicit offset with the Time's own.
    offset = time.utcOffset() * 60;
    return normalized();
}

DateTime& DateTime::setUtcOffset(int seconds)
{
    offset = seconds;
    return normalized();
}

std::string DateTime::toString(const char* format) const
{
    return TimeFields::format(value, format);
}

DateTime DateTime::fromString(const std::string& text, const char* format)
{
    DateTime result;
    if (text.empty())
    {
        return result;
    }
    std::istringstream input(text);
    // The parse starts from the default value, so fields absent from the format keep it, and the
    // offset stays NoOffset.
    input >> std::get_time(&result.value, format);
    return result.normalized();
}

uint64_t DateTime::toBCD() const
{
    // The four date bytes are shifted above the three time bytes, giving seven; for example,
    // 2024-03-09 12:34:56 packs as 0x20240309123456.
    return (static_cast<uint64_t>(date().toBCD()) << 24) | (time().toBCD() & 0xFFFFFFu);
}

DateTime DateTime::fromBCD(uint64_t value)
{
    return DateTime(Date::fromBCD(static_cast<unsigned>(value >> 24)),
                    Time::fromBCD(static_cast<unsigned>(value & 0xFFFFFFu)));
}

tm DateTime::toCTime() const
{
    return value;
}

DateTime DateTime::fromCTime(const tm& value, int offset)
{
    DateTime result;
    result.value = value;
    // Copied as given without normalising; the callers here chain normalized() when they need it.
    result.offset = offset;
    return result;
}

int64_t DateTime::toUnixTime() const
{
    tm copy = value;
    // mktime rewrites its argument, so a copy keeps this const; the fields are read as local time,
    // and the explicit offset plays no part.
    return static_cast<int64_t>(TimeFields::normalize(copy));
}

DateTime DateTime::fromUnixTime(int64_t seconds)
{
    const time_t instant = static_cast<time_t>(seconds);
    DateTime result;
    // Local fields with offset NoOffset, so utcOffset follows the zone.
    localtime_r(&instant, &result.value);
    return result;
}

bool DateTime::isDaylightSaving() const
{
    return value.tm_isdst == 1;
}

int DateTime::daysTo(const DateTime& other) const
{
    // Compares dates only: 23:59 to 00:01 on the next day counts as one day.
    return date().daysTo(other.date());
}

int DateTime::secondsTo(const DateTime& other) const
{
    return static_cast<int>(diffTime(other.value, value));
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    return diffTime(a.value, b.value);
}

DateTime DateTime::currentDateTime()
{
    return fromCTime(Clock::getTime(), NoOffset).normalized();
}

DateTime DateTime::currentDateTimeUTC()
{
    return fromCTime(Clock::getTimeUTC(), 0).normalized();
}

DateTime DateTime::toLocal(const DateTime& value, const std::string& zone)
{
    // The fields are read as UTC wall-clock time without touching "TZ"; only the conversion
    // into the zone borrows the process-wide setting, and puts it back under the lock.
    tm fields = value.value;
    // timegm reads the fields as UTC and needs no zone setting, so it runs outside the lock.
    const time_t instant = timegm(&fields);
    DateTime result(value);
    {
        std::lock_guard<std::mutex> lock(zoneLock);
        TimeFields::ZoneScope scope(zone);
        localtime_r(&instant, &result.value);
    }
    // The fields now belong to the zone, not to the process's own one: keep its offset.
    result.offset = static_cast<int>(result.value.tm_gmtoff);
    return result;
}

DateTime DateTime::toUTC(const DateTime& value)
{
    // The instant from the fields as UTC minus the value's offset; gmtime then gives the UTC
    // fields directly, which stay right across a change of daylight saving.
    tm fields = value.value;
    // For example, 12:00 with offset 7200 is the instant 10:00 UTC, and gmtime_r yields those
    // fields.
    const time_t instant = timegm(&fields) - value.utcOffset();
    DateTime result;
    gmtime_r(&instant, &result.value);
    result.offset = 0;
    return result;
}

std::vector<std::pair<DateTime, DateTime>> DateTime::splitDays(const DateTime& from, const DateTime& to)
{
    // Each piece ends at the midnight after its start's date; for example, 09 22:00 to 11 06:00
    // gives [09 22:00, 10 00:00], [10 00:00, 11 00:00] and [11 00:00, 11 06:00].
    const Time midnight = Time::fromString("00:00:00", "%H:%M:%S");
    std::vector<std::pair<DateTime, DateTime>> result{{from, DateTime()}};
    for (;;)
    {
        DateTime boundary;
        boundary.setDate(result.back().first.date()).setTime(midnight).addDays(1);
        // A boundary equal to `to` still opens a new piece, so a `to` exactly at midnight ends
        // with a piece from `to` to `to`; a `to` before the first boundary leaves the single pair
        // [from, to].
        if (diff(boundary, to) > 0)
        {
            break;
        }
        result.back().second = boundary;
        result.emplace_back(boundary, DateTime());
    }
    result.back().second = to;
    return result;
}

std::vector<std::pair<DateTime, DateTime>> DateTime::splitRangeBy(const DateTime& from, const DateTime& to,
                                                                  const Time& step)
{
    std::vector<std::pair<DateTime, DateTime>> result{{from, DateTime()}};
    if (step != Time(0, 0, 0))
    {
        for (;;)
        {
            DateTime next = result.back().first;
            // Each addition normalises in turn, so a step such as 00:90 seconds still carries
            // correctly.
            next.addSeconds(step.second()).addMinutes(step.minute()).addHours(step.hour());
            // Using >= stops before a piece of zero length; for example, 10:00 to 11:00 by 00:20
            // gives three pieces, the last being [10:40, 11:00].
            if (diff(next, to) >= 0)
            {
                break;
            }
            result.back().second = next;
            result.emplace_back(next, DateTime());
        }
    }
    result.back().second = to;
    return result;
}

time_t DateTime::normalize(tm& value, int offset)
{
    const time_t result = TimeFields::normalize(value);
    if (offset != NoOffset)
    {
        // Written after mktime, since mktime fills tm_gmtoff from the zone and would otherwise
        // replace the explicit offset.
        value.tm_gmtoff = offset;
    }
    return result;
}

double DateTime::diffTime(const tm& a, const tm& b)
{
    return TimeFields::diff(a, b);
}
