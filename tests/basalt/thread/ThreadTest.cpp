/*
 * Tests the Thread wrapper and Mutex. Gate is a callback that counts its runs, posts entered, then
 * holds its thread until release is posted. This lets a test look at a thread it knows is running
 * and then let it finish. Worker overrides task to record the data pointer it received. The tests
 * cover the rules for run, join and detach, concurrent run calls, the stop request, sleep and
 * yield, and mutual exclusion under Mutex.
 */
#include "Thread.h"
#include "Mutex.h"
#include "Semaphore.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// A callback that holds its thread until the test lets it go.
struct Gate
{
    Semaphore entered;
    Semaphore release;
    std::atomic<int> runs{0};

    // Static, with a void* argument, to match the callback Thread takes. data must point to a Gate
    // that outlives the thread.
    static void pass(void* data)
    {
        Gate* gate = static_cast<Gate*>(data);
        ++gate->runs;
        gate->entered.Post(1);
        // The wait has a limit, so a test that never posts release still ends.
        gate->release.Wait(scaled(10000));
    }
};

class Worker : public Thread
{
public:
    // No callback is passed. The test below shows task receives the data given here ahead of run's
    // argument.
    explicit Worker(void* data = nullptr) : Thread(nullptr, data) {}

    std::atomic<void*> seen{nullptr};

protected:
    void* task(void* data) override
    {
        // Atomic because it is written on the new thread and read by the test.
        seen = data;
        return nullptr;
    }
};

} // namespace

TEST(Thread, RunThenJoinRunsTheCallbackOnce)
{
    Gate gate;
    Thread thread(&Gate::pass, &gate);
    EXPECT_FALSE(thread.running());
    ASSERT_TRUE(thread.run(nullptr));
    // Waiting for entered ensures the callback has started before running() is checked.
    ASSERT_TRUE(gate.entered.Wait(scaled(5000)));
    EXPECT_TRUE(thread.running());
    gate.release.Post(1);
    // join succeeds only after the callback returns, and running() is false afterwards.
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(gate.runs.load(), 1);
}

TEST(Thread, JoinNeedsAJoinableThread)
{
    Thread never;
    // A Thread that never ran can be neither joined nor detached.
    EXPECT_FALSE(never.join());
    EXPECT_FALSE(never.detach());

    Gate gate;
    // Posted in advance, so the callback goes straight through.
    gate.release.Post(1);
    Thread thread(&Gate::pass, &gate);
    ASSERT_TRUE(thread.run(nullptr));
    EXPECT_TRUE(thread.join());
    // A second join fails because the thread is no longer joinable.
    EXPECT_FALSE(thread.join());
}

TEST(Thread, RunWhileRunningStartsNothing)
{
    Gate gate;
    Thread thread(&Gate::pass, &gate);
    ASSERT_TRUE(thread.run(nullptr));
    // run fails both before the callback has started and while it is running.
    EXPECT_FALSE(thread.run(nullptr));
    ASSERT_TRUE(gate.entered.Wait(scaled(5000)));
    EXPECT_FALSE(thread.run(nullptr));
    gate.release.Post(1);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(gate.runs.load(), 1);
}

TEST(Thread, QuickCallsFromManyThreadsStartOneThread)
{
    // Repeated 20 times to give a race between the callers more chances to show.
    for (int round = 0; round < 20; ++round)
    {
        Gate gate;
        Thread thread(&Gate::pass, &gate);
        std::atomic<int> started{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
        {
            callers.emplace_back(
                [&]
                {
                    if (thread.run(nullptr))
                    {
                        ++started;
                    }
                });
        }
        for (std::thread& caller : callers)
        {
            caller.join();
        }
        // Exactly one of the four concurrent run calls may succeed.
        EXPECT_EQ(started.load(), 1);
        gate.release.Post(1);
        thread.join();
        EXPECT_EQ(gate.runs.load(), 1);
    }
}

TEST(Thread, TaskRunsWithTheDataGivenAtConstructionFirst)
{
    int first = 1;
    int second = 2;
    Worker given(&first);
    ASSERT_TRUE(given.run(&second));
    EXPECT_TRUE(given.join());
    // Data given at construction takes precedence over run's argument. With none given, task
    // receives run's argument.
    EXPECT_EQ(given.seen.load(), &first);

    Worker plain;
    ASSERT_TRUE(plain.run(&second));
    EXPECT_TRUE(plain.join());
    EXPECT_EQ(plain.seen.load(), &second);
}

TEST(Thread, JoinFromTheThreadItselfFails)
{
    struct Self
    {
        Thread* thread = nullptr;
        Semaphore started;
        std::atomic<int> result{-1};
    } self;
    Thread thread(
        [](void* data)
        {
            Self* s = static_cast<Self*>(data);
            // Waits for the test's post, so self.thread is set before join is called.
            s->started.Wait(scaled(10000));
            s->result = s->thread->join() ? 1 : 0;
        },
        &self);
    self.thread = &thread;
    ASSERT_TRUE(thread.run(nullptr));
    self.started.Post(1);
    waitUntil([&] { return self.result >= 0; }, std::chrono::seconds(5), std::chrono::milliseconds(5));
    // The thread cannot join itself, so join returns false.
    EXPECT_EQ(self.result.load(), 0);
    // The test thread can still join it afterwards.
    EXPECT_TRUE(thread.join());
}

TEST(Thread, DetachedThreadCannotBeJoined)
{
    Gate gate;
    Thread thread(&Gate::pass, &gate);
    ASSERT_TRUE(thread.run(nullptr));
    EXPECT_TRUE(thread.detach());
    EXPECT_FALSE(thread.join());
    // After detach, join fails and a second detach also fails.
    EXPECT_FALSE(thread.detach());
    gate.release.Post(1);
    // Let the detached thread finish with the gate before it goes away.
    waitUntil([&] { return !thread.running(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
    EXPECT_FALSE(thread.running());
}

TEST(Thread, StopRequestIsConsumedOnce)
{
    Thread thread;
    // terminated reports a pending stop request and clears it: true once after each terminate,
    // then false. Here that holds with waits of 0, 100 and 20.
    EXPECT_FALSE(thread.terminated(0));
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(0));
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.terminated(100));
    EXPECT_FALSE(thread.terminated(20));
}

TEST(Thread, SleepPausesTheCaller)
{
    const auto start = std::chrono::steady_clock::now();
    // sleep returns 0 after a full sleep. 199 leaves 1 ms of slack in the measurement.
    EXPECT_EQ(Thread::sleep(200), 0);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 199.0);
    EXPECT_LT(elapsed, scaled(3000));
    // yield reports success.
    EXPECT_TRUE(Thread::yield());
}

TEST(Mutex, SerialisesThreads)
{
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                {
                    // Mutex can be used with std::lock_guard, which calls its lock and unlock.
                    std::lock_guard<Mutex> lock(mutex);
                    ++counter;
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // 4 threads × 10000 increments. Any update lost to a race would leave the count below 40000.
    EXPECT_EQ(counter, 40000);
}

TEST(Mutex, TrylockFailsWhileHeldElsewhere)
{
    Mutex mutex;
    ASSERT_TRUE(mutex.lock());
    bool taken = true;
    // Tried on another thread while this thread holds the lock.
    std::thread other([&] { taken = mutex.trylock(); });
    other.join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(mutex.unlock());
    // Once the lock is released, trylock succeeds and has to be unlocked again.
    EXPECT_TRUE(mutex.trylock());
    EXPECT_TRUE(mutex.unlock());
}
