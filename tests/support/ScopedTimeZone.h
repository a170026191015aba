#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Sets the process's time zone ("TZ") for the lifetime of the object and restores the
// previous setting afterwards. Only for single-threaded test code: the zone is global.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* saved = std::getenv("TZ");
        hadZone = saved != nullptr;
        savedZone = hadZone ? saved : "";
        setenv("TZ", zone, 1);
        tzset();
    }

    ~ScopedTimeZone()
    {
        if (hadZone)
        {
            setenv("TZ", savedZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadZone;
    std::string savedZone;
};
