/*
 * Tests Basalt::Service's life cycle through Recorder, which records each hook and the thread it
 * ran on. When built with loop set, its task keeps going until the service stops running. The
 * tests run the service on the caller's thread or on a new thread, call stop and waitStop in
 * different states, and compare the service's log lines, filtered by serviceLines, with exact
 * expected sequences. inTask lets a test act from inside the task, for example calling run or stop
 * again while the service is running.
 */
#include "Service.h"
#include "LogCapture.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Records its hooks and the thread each ran on. Its task loops while running when asked to.
class Recorder : public Basalt::Service
{
public:
    // With loop false, task returns right after inTask. With loop true, task polls isRunning every
    // 5 ms.
    explicit Recorder(const std::string& name, bool loop = false) : Basalt::Service(name), loop(loop) {}

    // hooks and threads return copies taken under the mutex, because the hooks may run on the
    // worker thread.
    std::vector<std::string> hooks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }

    // Waits, at most 5 s, until the task has begun.
    bool waitTask()
    {
        // Polls until "task" appears in the hooks, which shows the worker has entered task.
        return waitUntil(
            [&]
            {
                const auto seen = hooks();
                return std::find(seen.begin(), seen.end(), "task") != seen.end();
            },
            std::chrono::seconds(5), std::chrono::milliseconds(5));
    }

    // Called from task when it is set, on whatever thread runs the task.
    std::function<void(Recorder&)> inTask;

protected:
    void onStart() override { record("onStart"); }
    void onStop() override { record("onStop"); }
    void task() override
    {
        record("task");
        if (inTask)
        {
            inTask(*this);
        }
        // isRunning turns false once stop is called, which ends a looping task.
        while (loop && isRunning())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void record(const std::string& hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(hook);
        // calls and ids are appended together under one lock, so index i in both refers to the
        // same hook.
        ids.push_back(std::this_thread::get_id());
    }

    bool loop;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> ids;
};

// The service's own lines, without the time prefix.
std::vector<std::string> serviceLines(const std::vector<std::string>& lines, const std::string& name)
{
    std::vector<std::string> result;
    // The leading ']' anchors the match just after the time prefix. For "Manager", a line ending
    // "] [Manager] Running service..." gives "Running service...".
    const std::string mark = "] [" + name + "] ";
    for (const std::string& line : lines)
    {
        const std::size_t at = line.find(mark);
        if (at != std::string::npos)
        {
            result.push_back(line.substr(at + mark.size()));
        }
    }
    return result;
}

// One complete run calls these three hooks in this order.
const std::vector<std::string> kHooks = {"onStart", "task", "onStop"};

} // namespace

TEST(Service, RunInCallerThreadCallsTheHooksInOrder)
{
    LogCapture capture;
    {
        Recorder service("Manager");
        EXPECT_EQ(service.name(), "Manager");
        // run(true) returns only after onStop, so all three hooks ran on the test thread.
        service.run(true);
        EXPECT_EQ(service.hooks(), kHooks);
        for (std::thread::id id : service.threads())
        {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
        EXPECT_TRUE(service.isStopped());
        EXPECT_FALSE(service.isRunning());
    }
    // "Service terminated. Bye!" is logged at destruction, so the lines are read after the scope
    // ends.
    EXPECT_EQ(serviceLines(capture.stop(), "Manager"),
              (std::vector<std::string>{"Initializing service...", "Running service...",
                                        "Service terminated. Bye!"}));
}

TEST(Service, SecondRunWhileRunningIsIgnored)
{
    LogCapture capture;
    Recorder service("Twice");
    // Both nested runs happen while the service is running and are ignored: no hook repeats and no
    // extra log line appears.
    service.inTask = [](Recorder& self)
    {
        self.run(true);
        self.run(false);
    };
    service.run(true);
    EXPECT_EQ(service.hooks(), kHooks);
    // There is no termination line because the service is still alive when the capture stops.
    EXPECT_EQ(serviceLines(capture.stop(), "Twice"),
              (std::vector<std::string>{"Initializing service...", "Running service..."}));
}

TEST(Service, StopAndWaitDoNothingBeforeARun)
{
    LogCapture capture;
    {
        Recorder service("Idle");
        // stop and waitStop before any run log nothing and leave both flags false. isStopped turns
        // true only after a run has ended.
        service.stop();
        service.waitStop();
        EXPECT_FALSE(service.isRunning());
        EXPECT_FALSE(service.isStopped());
    }
    EXPECT_EQ(serviceLines(capture.stop(), "Idle"),
              (std::vector<std::string>{"Initializing service...", "Service terminated. Bye!"}));
}

TEST(Service, WorkerThreadStopsOnRequestAndIsJoined)
{
    LogCapture capture;
    Recorder service("Worker", true);
    service.run(false);
    // isRunning is already true when run(false) returns.
    EXPECT_TRUE(service.isRunning());
    ASSERT_TRUE(service.waitTask());
    service.stop();
    EXPECT_FALSE(service.isRunning());
    // Right after stop, isRunning is false but isStopped stays false until waitStop has joined the
    // worker.
    EXPECT_FALSE(service.isStopped());
    service.waitStop();
    EXPECT_TRUE(service.isStopped());
    EXPECT_EQ(service.hooks(), kHooks);
    for (std::thread::id id : service.threads())
    {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(serviceLines(capture.stop(), "Worker"),
              (std::vector<std::string>{"Initializing service...", "Running service in new thread...",
                                        "Thread started", "Stopping service...", "Service stopped"}));
}

TEST(Service, StopFromTheTaskOnTheCallerEndsAtOnce)
{
    LogCapture capture;
    Recorder service("Self", true);
    service.inTask = [](Recorder& self)
    {
        // A stop made from the task on the caller's thread completes there, so isStopped is
        // already true inside the task.
        self.stop();
        EXPECT_TRUE(self.isStopped());
    };
    service.run(true);
    EXPECT_TRUE(service.isStopped());
    EXPECT_EQ(service.hooks(), kHooks);
    EXPECT_EQ(serviceLines(capture.stop(), "Self"),
              (std::vector<std::string>{"Initializing service...", "Running service...",
                                        "Stopping service...", "Service stopped"}));
}

TEST(Service, StoppedServiceRunsAgainOnANewThread)
{
    Recorder service("Again", true);
    // Each round ends with a joined worker, and the next run starts a fresh thread.
    for (int round = 0; round < 2; ++round)
    {
        service.run(false);
        EXPECT_TRUE(service.isRunning());
        service.stop();
        service.waitStop();
        EXPECT_TRUE(service.isStopped());
    }
    // Two rounds of three hooks each.
    EXPECT_EQ(service.hooks().size(), 6u);
}

TEST(Service, DestroyingARunningWorkerStopsAndJoinsIt)
{
    LogCapture capture;
    {
        // A plain Service with no overrides. Its destructor has to stop and join the running
        // worker.
        Basalt::Service service("Left");
        service.run(false);
    }
    std::vector<std::string> lines = serviceLines(capture.stop(), "Left");
    // The worker's first line may come before or after the stop request.
    const auto started = std::find(lines.begin(), lines.end(), "Thread started");
    ASSERT_NE(started, lines.end());
    // With "Thread started" removed, the remaining lines have a fixed order.
    lines.erase(started);
    EXPECT_EQ(lines, (std::vector<std::string>{"Initializing service...", "Running service in new thread...",
                                               "Stopping service...", "Service stopped",
                                               "Service terminated. Bye!"}));
}

TEST(Service, NamesAreNeverFormats)
{
    LogCapture capture;
    // A name made of format directives must be logged as plain text, never used as a format.
    Recorder service("%s%n%d");
    // A format string is applied to its arguments, giving "value 5". The std::string overload logs
    // its text unchanged, so "50% %s" stays as it is.
    service.log(Log::Info, "value %d", 5);
    service.log(Log::Info, std::string("50% %s"));
    EXPECT_EQ(serviceLines(capture.stop(), "%s%n%d"),
              (std::vector<std::string>{"Initializing service...", "value 5", "50% %s"}));
}
