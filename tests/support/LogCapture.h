#pragma once

#include "FailureLog.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Captures the lines that the log copies to standard error.
//
// Constructing a LogCapture opens the log (Log::open) with the copy to standard error,
// colours as asked, lets every level through (Log::setLevel(Log::Debug); call
// Log::setLevel after construction to test a threshold) and redirects descriptor 2 into a
// temporary file. Lines written by any thread of the process are captured until stop() or
// the destructor restores standard error.
//
// Reports of AddressSanitizer and ThreadSanitizer still reach the real standard error;
// an UndefinedBehaviorSanitizer report is captured with the lines.
//
// When the test fails, the last captured lines are printed after its result (FailureLog).
//
// Each captured line is returned as the log wrote it, without the syslog identity in front
// and without the line end, e.g. "[    0.002] [Manager] Running service...".
//
//     LogCapture capture;
//     service.run(true);
//     std::vector<std::string> lines = capture.stop();
//     EXPECT_TRUE(LogCapture::contains(lines, "Running service..."));
//
// or, in one call:
//
//     auto lines = LogCapture::capture([&] { Log::info("Log level is : %d", 3); });
class LogCapture
{
public:
    explicit LogCapture(bool colors = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines captured so far; the capture goes on.
    std::vector<std::string> lines() const;
    // Restores standard error and returns every captured line; later calls return the same.
    std::vector<std::string> stop();

    // Runs the code under a capture and returns its lines.
    static std::vector<std::string> capture(const std::function<void()>& code, bool colors = false);
    // True when one of the lines contains the text.
    static bool contains(const std::vector<std::string>& lines, const std::string& text);
    // How many of the lines contain the text.
    static int count(const std::vector<std::string>& lines, const std::string& text);

    // The syslog identity under which the capture opens the log.
    static const char* const ident;

private:
    int savedStderr;
    int file;
    std::vector<std::string> captured;
    std::unique_ptr<FailureLog::Source> source;
};
