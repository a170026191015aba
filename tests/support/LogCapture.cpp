/*
 * Sends descriptor 2 into an unlinked temporary file for the capture's life and reads it back as
 * lines without the log identity in front. The constructor opens the log, keeps a duplicate of the
 * real standard error and points sanitizer reports at it. lines() rereads the whole file with
 * pread, which leaves the file offset shared with descriptor 2 where the log's writes go. stop()
 * snapshots the lines before restoring descriptor 2, and later calls return that snapshot.
 */
#include "LogCapture.h"

#include "Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Present only in sanitizer builds: lets their reports bypass the capture.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace
{

void reportSanitizerErrorsTo(int fd)
{
    // The weak declaration is null when no sanitizer runtime is linked, so the call is made only
    // when the symbol exists.
    if (__sanitizer_set_report_fd != nullptr)
    {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
}

} // namespace

const char* const LogCapture::ident = "veltamc-test";

LogCapture::LogCapture(bool colors) : savedStderr(-1), file(-1)
{
    char path[] = "/tmp/veltamc-logcapture-XXXXXX";
    file = mkstemp(path);
    if (file < 0)
    {
        throw std::runtime_error("LogCapture: cannot create a temporary file");
    }
    // Once unlinked, the file is reachable only through the descriptor and disappears when it is
    // closed.
    unlink(path);
    Log::open(ident, true, colors);
    Log::setLevel(Log::Debug);
    // Flushing before the switch sends output already buffered by stdio to the real standard
    // error.
    std::fflush(stderr);
    savedStderr = dup(STDERR_FILENO);
    reportSanitizerErrorsTo(savedStderr);
    dup2(file, STDERR_FILENO);
    source = std::make_unique<FailureLog::Source>("the captured log", [this] { return lines(); });
}

LogCapture::~LogCapture()
{
    stop();
}

std::vector<std::string> LogCapture::lines() const
{
    if (savedStderr < 0)
    {
        return captured;
    }
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(file, buffer, sizeof(buffer), offset)) > 0)
    {
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    const std::string prefix = std::string(ident) + ": ";
    std::vector<std::string> result;
    std::size_t start = 0;
    // A trailing "\n" yields no empty last line, because the loop ends once start passes the
    // text's end.
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // "veltamc-test: [Manager] x" becomes "[Manager] x"; a line without the prefix is kept as
        // it is.
        if (line.compare(0, prefix.size(), prefix) == 0)
        {
            line.erase(0, prefix.size());
        }
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

std::vector<std::string> LogCapture::stop()
{
    if (savedStderr >= 0)
    {
        std::fflush(stderr);
        source.reset();
        // The snapshot is taken while the file is still open; once savedStderr is -1, lines()
        // returns it.
        captured = lines();
        dup2(savedStderr, STDERR_FILENO);
        reportSanitizerErrorsTo(STDERR_FILENO);
        close(savedStderr);
        close(file);
        savedStderr = -1;
        file = -1;
    }
    return captured;
}

std::vector<std::string> LogCapture::capture(const std::function<void()>& code, bool colors)
{
    LogCapture capture(colors);
    code();
    return capture.stop();
}

bool LogCapture::contains(const std::vector<std::string>& lines, const std::string& text)
{
    return count(lines, text) > 0;
}

int LogCapture::count(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&text](const std::string& line)
                                          { return line.find(text) != std::string::npos; }));
}
