#pragma once

#include <functional>
#include <string>
#include <vector>

// Shows what the log said when a test fails or overruns.
//
// A Source is a log that a test can read while it runs: the lines of a LogCapture, the
// standard-error file of a service started by the test. When a source ends, its last lines are
// kept for the running test; when the test has failed, they are printed after its result. A
// test still running after overrunSeconds (scaled by the build's factor) prints the last lines of its sources at once, so
// that a test which CTest ends at its time-out has still shown what the service was doing.
//
//     FailureLog::Source log{"veltamc standard error", [this] { return lines(); }};
//
// LogCapture and the service fixtures declare their sources themselves.
class FailureLog
{
public:
    using Reader = std::function<std::vector<std::string>()>;

    class Source
    {
    public:
        // The reader may be called from another thread while the source lives.
        Source(std::string title, Reader reader);
        ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        // The title and the last lines that the reader gives now.
        std::string tail() const;

    private:
        std::string title;
        Reader reader;
    };

    // The last count lines, each cut to a bounded length, one per line.
    static std::string tail(const std::vector<std::string>& lines, size_t count = 40);
    // The lines of a text.
    static std::vector<std::string> split(const std::string& text);

    static constexpr int overrunSeconds = 90;
};
