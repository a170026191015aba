#pragma once

#include <cstdarg>
#include <string>

// The process-wide logger over syslog (facility LOCAL1). Every line starts with the
// seconds since Log::open; the threshold is the syslog mask set by Log::setLevel.
// Lines are built here in full and handed to syslog as "%s", so no caller text is ever
// used as a syslog format.
class Log
{
public:
    // The service passes verbosity counts above Debug (up to 5): they log as Debug.
    enum Level : int
    {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3,
    };

    static bool open(const char* ident, bool toStderr, bool color);
    static bool close();
    static void setLevel(Level level);
    // Whether lines of the level are kept, so that a costly line is built only when it is.
    static bool shows(Level level);

    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void print(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void vprint(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // The text is taken literally: a '%' in it is printed as it is.
    static void print(Level level, const std::string& text);
};
