#pragma once

#include "Log.h"
#include "String.h"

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

    // The name is put in front of the formatted text, never into the format itself.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        const std::string text = String::vformat(format, args);
        va_end(args);
        Log::print(level, "[" + name + "] " + text);
    }

protected:
    std::string name;
};

} // namespace Core
} // namespace Basalt
