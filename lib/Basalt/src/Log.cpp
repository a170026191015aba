#include "Log.h"

#include "Clock.h"
#include "String.h"

#include <syslog.h>

#include <atomic>

namespace
{

// Written by Log::open and read by every line; atomic so that a log opened again while
// other threads write (as tests do) is still well defined.
std::atomic<double> time_start{0};
std::atomic<bool> Log_colorEnable{false};

const char* const kColorReset = "\033[39m";

int priorityOf(Log::Level level)
{
    switch (level)
    {
    case Log::Error:
        return LOG_ERR;
    case Log::Warning:
        return LOG_WARNING;
    case Log::Info:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

const char* colorOf(Log::Level level)
{
    switch (level)
    {
    case Log::Error:
        return "\033[31m";
    case Log::Warning:
        return "\033[33m";
    case Log::Info:
        return "\033[39m";
    case Log::Debug:
        return "\033[35m";
    default:
        return "";
    }
}

std::string Log_formatColor(Log::Level level, const std::string& text)
{
    return colorOf(level) + text + kColorReset;
}

// Writes one finished line: the elapsed-time prefix, then the body, coloured when asked.
void writeLine(Log::Level level, const std::string& text)
{
    const double elapsed = (Clock::millis() - time_start) / 1000.0;
    const std::string body = Log_colorEnable ? Log_formatColor(level, text) : text;
    syslog(priorityOf(level), "%s", (String::format("[%9.03f] ", elapsed) + body).c_str());
}

} // namespace

// No LOG_CONS: without a syslog daemon the C library would write each line to the console,
// which on a serial console blocks the writer for as long as the line takes to drain. A line
// that syslog cannot take is lost instead; the -e copy on standard error still has it.
bool Log::open(const char* ident, bool toStderr, bool color)
{
    openlog(ident, LOG_NDELAY | (toStderr ? LOG_PERROR : 0), LOG_LOCAL1);
    Log_colorEnable = color;
    time_start = Clock::millis();
    return true;
}

bool Log::close()
{
    closelog();
    return true;
}

void Log::setLevel(Level level)
{
    setlogmask(LOG_UPTO(priorityOf(level)));
}

bool Log::shows(Level level)
{
    return (setlogmask(0) & LOG_MASK(priorityOf(level))) != 0;
}

void Log::error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Error, format, args);
    va_end(args);
}

void Log::warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Warning, format, args);
    va_end(args);
}

void Log::info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Info, format, args);
    va_end(args);
}

void Log::debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Debug, format, args);
    va_end(args);
}

void Log::print(Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

void Log::vprint(Level level, const char* format, va_list args)
{
    writeLine(level, String::vformat(format, args));
}

void Log::print(Level level, const std::string& text)
{
    writeLine(level, text);
}
