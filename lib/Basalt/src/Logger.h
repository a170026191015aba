#pragma once

#include "Log.h"

#include <cstdarg>
#include <string>

namespace Basalt
{
namespace Core
{

// Base of components that put their own name in square brackets in front of each line.
class Logger
{
public:
    explicit Logger(const std::string& name) : name(name) {}
    virtual ~Logger() = default;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)))
    {
        const std::string named = "[" + name + "] " + format;
        va_list args;
        va_start(args, format);
        Log::vprint(level, named.c_str(), args);
        va_end(args);
    }

protected:
    std::string name;
};

} // namespace Core
} // namespace Basalt
