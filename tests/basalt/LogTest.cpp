#include "Log.h"
#include "LogCapture.h"
#include "Logger.h"
#include "TempDir.h"
#include "Utils.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

const std::string kReset = "\033[39m";

// Strips the elapsed-time prefix, checking its form: "[", a number with 3 decimals
// right-aligned in 9 characters, "] ".
std::string body(const std::string& line)
{
    EXPECT_GE(line.size(), 12u) << line;
    if (line.size() < 12)
    {
        return line;
    }
    const std::string number = line.substr(1, 9);
    const std::size_t first = number.find_first_not_of(' ');
    EXPECT_EQ(line[0], '[') << line;
    EXPECT_EQ(line.substr(10, 2), "] ") << line;
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(number.find_first_not_of("-0123456789.", first), std::string::npos) << line;
    EXPECT_EQ(number[5], '.') << line;
    return line.substr(12);
}

std::vector<std::string> bodies(const std::vector<std::string>& lines)
{
    std::vector<std::string> result;
    for (const std::string& line : lines)
    {
        result.push_back(body(line));
    }
    return result;
}

// Waits up to the bound (scaled) for the child to end; true when it ended with status 0.
bool exitedCleanly(pid_t child, std::chrono::milliseconds bound)
{
    int status = 0;
    return waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, bound) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Runs the code in a child process whose standard error goes to the file; true when the child
// ended by itself within the bound, which a logger stuck on a device would not. A child that
// overruns is killed, so the test never waits much longer than the bound.
bool endsWithin(std::chrono::milliseconds bound, const std::string& errFile,
                const std::function<void()>& code)
{
    const pid_t child = fork();
    if (child == 0)
    {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        code();
        _exit(0);
    }
    if (child < 0)
        return false;
    if (exitedCleanly(child, bound))
        return true;
    kill(child, SIGKILL);
    exitedCleanly(child, std::chrono::seconds(5));
    return false;
}

} // namespace

// Verbosity counts above Debug are passed as levels, so the type must hold them.
static_assert(std::is_same<std::underlying_type<Log::Level>::type, int>::value, "levels are ints");

TEST(Log, FormatsTheCallersArgumentsBehindTheTimePrefix)
{
    const auto lines = LogCapture::capture([] { Log::info("Log level is : %d", 3); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "Log level is : 3");
    // Just opened: the elapsed seconds are small, right-aligned in nine characters.
    EXPECT_EQ(lines[0].substr(0, 7), "[    0.");
}

TEST(Log, EveryEntryPointWritesOneLine)
{
    const auto lines = LogCapture::capture(
        []
        {
            Log::error("e%d", 1);
            Log::warning("w%s", "2");
            Log::info("i%c", '3');
            Log::debug("d%.1f", 4.0);
            Log::print(Log::Warning, "p%x", 255);
            Log::print(Log::Info, std::string("text"));
        });
    EXPECT_EQ(bodies(lines), (std::vector<std::string>{"e1", "w2", "i3", "d4.0", "pff", "text"}));
}

TEST(Log, TextIsNeverUsedAsASyslogFormat)
{
    const auto lines = LogCapture::capture(
        []
        {
            Log::print(Log::Info, std::string("100% done %s %n"));
            Log::info("%s", "50%d %s %n");
            Log::info("%d%%", 100);
            Basalt::Core::Logger("odd%s%n").log(Log::Info, "named %d", 7);
        });
    EXPECT_EQ(bodies(lines),
              (std::vector<std::string>{"100% done %s %n", "50%d %s %n", "100%", "[odd%s%n] named 7"}));
}

TEST(Log, LongLinesAreComplete)
{
    const std::string text(3000, 'x');
    const auto lines = LogCapture::capture([&text] { Log::info("<%s>", text.c_str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "<" + text + ">");
}

TEST(Log, ColoursEncloseTheBodyByLevel)
{
    struct Case
    {
        int level;
        std::string prefix;
    };
    const Case cases[] = {
        {Log::Error, "\033[31m"},
        {Log::Warning, "\033[33m"},
        {Log::Info, "\033[39m"},
        {Log::Debug, "\033[35m"},
        {4, ""},
        {5, ""},
        {-1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        const auto lines = LogCapture::capture(
            [&c]
            {
                Log::print(static_cast<Log::Level>(c.level), "value %d", 1);
                Log::print(static_cast<Log::Level>(c.level), std::string("lit%"));
            },
            true);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(body(lines[0]), c.prefix + "value 1" + kReset);
        EXPECT_EQ(body(lines[1]), c.prefix + "lit%" + kReset);
        // The time prefix itself is never coloured.
        EXPECT_EQ(lines[0][0], '[');
    }
}

TEST(Log, NoEscapeSequenceWithoutColours)
{
    const auto lines = LogCapture::capture(
        []
        {
            Log::error("a");
            Log::info("b");
            Log::print(static_cast<Log::Level>(4), "c");
            Log::print(Log::Debug, std::string("d"));
        });
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    }
}

TEST(Log, LevelMaskDiscardsLowerPriorities)
{
    // Rows: the threshold; columns: whether a line at level 0..5 gets through.
    struct Case
    {
        int threshold;
        std::vector<bool> shown;
    };
    const Case cases[] = {
        {Log::Error, {true, false, false, false, false, false}},
        {Log::Warning, {true, true, false, false, false, false}},
        {Log::Info, {true, true, true, false, false, false}},
        {Log::Debug, {true, true, true, true, true, true}},
        {4, {true, true, true, true, true, true}},
        {5, {true, true, true, true, true, true}},
        {-1, {true, true, true, true, true, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.threshold);
        LogCapture capture;
        Log::setLevel(static_cast<Log::Level>(c.threshold));
        for (int level = 0; level <= 5; ++level)
        {
            Log::print(static_cast<Log::Level>(level), "level %d", level);
        }
        Log::print(static_cast<Log::Level>(-1), "level %d", -1);
        const auto lines = capture.stop();
        for (int level = 0; level <= 5; ++level)
        {
            EXPECT_EQ(LogCapture::contains(lines, "level " + std::to_string(level)), c.shown[level]) << level;
            // What is kept can be asked before a costly line is built.
            EXPECT_EQ(Log::shows(static_cast<Log::Level>(level)), c.shown[level]) << level;
        }
        // Outside the named levels a line is a debug line.
        EXPECT_EQ(LogCapture::contains(lines, "level -1"), c.shown[3]);
    }
    Log::setLevel(Log::Debug);
}

TEST(Log, NamedFunctionsUseTheirFixedPriority)
{
    LogCapture capture;
    Log::setLevel(Log::Warning);
    Log::error("err");
    Log::warning("warn");
    Log::info("info");
    Log::debug("debug");
    const auto lines = capture.stop();
    Log::setLevel(Log::Debug);
    EXPECT_EQ(bodies(lines), (std::vector<std::string>{"err", "warn"}));
}

TEST(Logger, PutsItsNameInBracketsInsideTheColours)
{
    const auto lines = LogCapture::capture(
        []
        {
            Basalt::Core::Logger("Backend::Downloader").log(Log::Warning, "WARN: %s", "late");
            Basalt::Core::Logger("").log(Log::Info, "nameless");
        },
        true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "\033[33m[Backend::Downloader] WARN: late" + kReset);
    EXPECT_EQ(body(lines[1]), "\033[39m[] nameless" + kReset);
}

// Without a syslog daemon (no /dev/log, as on these machines) a line cannot be delivered; a line
// of 1 MiB does not fit a syslog datagram even when a daemon listens. Such lines must be dropped,
// not written to the console, which can block the writer for minutes. The -e copy keeps them all.
TEST(Log, UndeliverableLinesDoNotStallTheCallerAndStayOnStandardError)
{
    TempDir dir("veltamc-log");
    const std::string errFile = dir / "stderr";
    const int kLines = 2000;
    const std::string big(1024 * 1024, 'x');
    const bool ended = endsWithin(std::chrono::seconds(30), errFile,
                                  [&]
                                  {
                                      Log::open(LogCapture::ident, true, false);
                                      Log::setLevel(Log::Debug);
                                      for (int i = 0; i < kLines; ++i)
                                          Log::info("line %d", i);
                                      Log::debug("<%s>", big.c_str());
                                      Log::print(Log::Error, "<" + big + ">");
                                  });
    const std::vector<unsigned char> bytes = Utils::readFile(errFile);
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(ended) << "logging did not end within 30 s; standard error so far holds " << text.size()
                       << " bytes";

    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), kLines + 2u);
    EXPECT_EQ(body(lines.front().substr(std::string(LogCapture::ident).size() + 2)), "line 0");
    EXPECT_EQ(LogCapture::count(lines, "] line "), kLines);
    for (size_t i = kLines; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].find("] <" + big + ">") != std::string::npos)
            << "line " << i << " holds " << lines[i].size() << " bytes";
}
