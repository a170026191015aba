#include "FailureLog.h"

#include "String.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>

namespace
{

// The tails of the last sources that ended are kept; a test that captures in a loop would
// otherwise print every round.
constexpr size_t kKeptTails = 3;

// The sources of the running test and the tails of those that ended, under one mutex: a
// source's reader never runs while the source is being destroyed.
struct Registry
{
    std::mutex mutex;
    std::vector<const FailureLog::Source*> live;
    std::vector<std::string> kept;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

void print(const std::string& heading, const std::vector<std::string>& tails)
{
    std::string text;
    for (const std::string& tail : tails)
        text += heading + tail;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Prints the kept tails after a failed test, and the live ones when a test overruns.
class Listener : public testing::EmptyTestEventListener
{
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            registry().kept.clear();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_running = true;
        m_watching = false;
        // Started with every signal blocked, so that it never takes one that the test's process
        // waits for on a thread of its own.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        m_watch = std::thread(&Listener::watch, this);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The test begins once the watch waits, holding nothing. A child that a test forks has the
        // test's thread alone: a thread still starting at the fork may hold a lock of the
        // allocator or of a sanitizer's thread table, which the child would then wait for forever.
        m_started.wait(lock, [this] { return m_watching; });
    }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        m_ended.notify_all();
        m_watch.join();
        std::vector<std::string> kept;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            kept.swap(registry().kept);
        }
        if (info.result()->Failed())
            print("[ LOG TAIL ] after the failure of " + name(info) + ", ", kept);
    }

private:
    static std::string name(const testing::TestInfo& info)
    {
        return std::string(info.test_suite_name()) + "." + info.name();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_watching = true;
        m_started.notify_all();
        if (m_ended.wait_for(lock, scaled(std::chrono::seconds(FailureLog::overrunSeconds)),
                             [this] { return !m_running; }))
            return;
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string> tails;
        {
            std::lock_guard<std::mutex> sources(registry().mutex);
            tails = registry().kept;
            for (const FailureLog::Source* source : registry().live)
                tails.push_back(source->tail());
        }
        print("[ LOG TAIL ] " + (info ? name(*info) : std::string("a test")) + " still runs after " +
                  std::to_string(scaled(std::chrono::seconds(FailureLog::overrunSeconds)).count()) + " s, ",
              tails);
    }

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::condition_variable m_started;
    bool m_running = false;
    bool m_watching = false;
    std::thread m_watch;
};

const bool kListening = []
{
    testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}();

} // namespace

FailureLog::Source::Source(std::string title, Reader reader)
    : title(std::move(title)), reader(std::move(reader))
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().live.push_back(this);
}

FailureLog::Source::~Source()
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto& live = registry().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    auto& kept = registry().kept;
    kept.push_back(tail());
    if (kept.size() > kKeptTails)
        kept.erase(kept.begin());
}

std::string FailureLog::Source::tail() const
{
    return title + ": " + FailureLog::tail(reader());
}

std::string FailureLog::tail(const std::vector<std::string>& lines, size_t count)
{
    const size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string text =
        "last " + std::to_string(lines.size() - first) + " of " + std::to_string(lines.size()) + " lines:\n";
    for (size_t i = first; i < lines.size(); ++i)
        text += "  " + String::clip(lines[i]) + "\n";
    return text;
}

std::vector<std::string> FailureLog::split(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
