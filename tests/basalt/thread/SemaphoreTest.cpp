/*
 * Tests Semaphore's counts, its timed and untimed waits, and the clock its timed wait uses. The
 * file defines its own sem_clockwait, which takes the place of the C library's. It records the
 * clock of each timed wait in lastWaitClock and then forwards to the next definition, found with
 * dlsym(RTLD_NEXT). Timing tests measure with steady_clock and use generous, scaled upper bounds
 * so that a slow machine does not fail them.
 */
#include "Semaphore.h"
#include "Clock.h"
#include "Thread.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace
{

// -1 means no timed wait has been seen. The clock test resets it just before the wait it checks.
std::atomic<int> lastWaitClock{-1};

// Counts the counts available by taking them all.
int drain(Semaphore& semaphore)
{
    int count = 0;
    // Wait(0) takes a count without blocking, so the loop ends on the first failed try and leaves
    // the semaphore empty.
    while (semaphore.Wait(0))
    {
        ++count;
    }
    return count;
}

// Returns how long the wait took in milliseconds, and passes the wait's own result out through
// result.
double elapsedOf(Semaphore& semaphore, int ms, bool& result)
{
    const auto start = std::chrono::steady_clock::now();
    result = semaphore.Wait(ms);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Records the clock of every timed wait, then waits for real.
extern "C" int sem_clockwait(sem_t* sem, clockid_t clock, const timespec* deadline)
{
    using Real = int (*)(sem_t*, clockid_t, const timespec*);
    // Looked up once, on the first timed wait. RTLD_NEXT skips this definition and finds the
    // library's.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sem_clockwait"));
    lastWaitClock = static_cast<int>(clock);
    return real(sem, clock, deadline);
}

TEST(Semaphore, InitialCountIsCappedByTheMaximum)
{
    struct Case
    {
        unsigned initial;
        unsigned max;
        int count;
    };
    // Each case is {initial, max, count}. An initial 5 with max 1 gives 1, 5 with max 0 gives 0,
    // and 3 with max 5 keeps 3.
    const Case cases[] = {{5, 1, 1}, {5, 0, 0}, {3, 5, 3}, {0, 1, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.max));
        Semaphore semaphore("s", c.initial, c.max);
        EXPECT_EQ(drain(semaphore), c.count);
        EXPECT_EQ(semaphore.GetMaxCount(), c.max);
        EXPECT_EQ(semaphore.GetName(), "s");
    }
}

TEST(Semaphore, PostAddsCountsBeyondTheMaximum)
{
    Semaphore semaphore("", 0, 1);
    // Post(0) still adds one count, as the drain of 1 shows.
    EXPECT_TRUE(semaphore.Post(0));
    EXPECT_EQ(drain(semaphore), 1);
    // Three counts on a semaphore whose maximum is 1: Post does not enforce the maximum.
    EXPECT_TRUE(semaphore.Post(3));
    EXPECT_EQ(drain(semaphore), 3);
    EXPECT_TRUE(semaphore.Post(1));
    // Try takes the single count, then fails once the semaphore is empty.
    EXPECT_TRUE(semaphore.Try());
    EXPECT_FALSE(semaphore.Try());
}

TEST(Semaphore, ZeroWaitIsASingleTry)
{
    Semaphore semaphore;
    bool result = true;
    // On an empty semaphore, a wait of 0 must return false and must do so quickly.
    EXPECT_LT(elapsedOf(semaphore, 0, result), scaled(500));
    EXPECT_FALSE(result);
}

TEST(Semaphore, TimedWaitTimesOut)
{
    Semaphore semaphore;
    bool result = true;
    const double elapsed = elapsedOf(semaphore, 50, result);
    EXPECT_FALSE(result);
    // 49 rather than 50 leaves 1 ms of slack for how the elapsed time is measured.
    EXPECT_GE(elapsed, 49.0);
    EXPECT_LT(elapsed, scaled(2000));
}

TEST(Semaphore, TimedWaitRunsOnTheMonotonicClock)
{
    Semaphore semaphore;
    lastWaitClock = -1;
    EXPECT_FALSE(semaphore.Wait(5));
    // The monotonic clock does not move when the wall clock is set, so changing the system time
    // cannot shorten or stretch the wait.
    EXPECT_EQ(lastWaitClock.load(), static_cast<int>(CLOCK_MONOTONIC));
}

TEST(Semaphore, PostFromAnotherThreadEndsTheWait)
{
    // -1 waits without a limit and 5000 is a timed wait. In both cases the post from the other
    // thread must end the wait.
    for (int ms : {-1, 5000})
    {
        SCOPED_TRACE(ms);
        Semaphore semaphore;
        int shared = 0;
        std::thread poster(
            [&]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                shared = 42;
                semaphore.Post(1);
            });
        bool result = false;
        const double elapsed = elapsedOf(semaphore, ms, result);
        poster.join();
        EXPECT_TRUE(result);
        EXPECT_LT(elapsed, scaled(4000));
        EXPECT_EQ(shared, 42);
    }
}

TEST(Semaphore, LongWaitsCarryNanosecondsIntoSeconds)
{
    // 999 ms pushes most clock readings past a whole second.
    Semaphore semaphore;
    std::thread poster(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            semaphore.Post(1);
        });
    EXPECT_TRUE(semaphore.Wait(scaled(1999)));
    poster.join();
    bool result = true;
    // A full timed wait of 1001 ms must not end early, even though its deadline crosses a whole
    // second.
    const double elapsed = elapsedOf(semaphore, 1001, result);
    EXPECT_FALSE(result);
    EXPECT_GE(elapsed, 1000.0);
    EXPECT_LT(elapsed, scaled(5000));
}

TEST(Semaphore, ForeverWaitReturnsFalseWhenASignalInterruptsIt)
{
    struct sigaction action
    {
    };
    action.sa_handler = [](int) {};
    struct sigaction previous
    {
    };
    // The empty handler keeps SIGUSR1 from ending the process while still interrupting the wait.
    // previous is saved so it can be restored at the end.
    sigaction(SIGUSR1, &action, &previous);

    Semaphore semaphore;
    std::atomic<bool> result{true};
    std::atomic<bool> done{false};
    std::thread waiter(
        [&]
        {
            result = semaphore.Wait(-1);
            done = true;
        });
    // pthread_kill needs the pthread handle of the waiting thread.
    const pthread_t handle = waiter.native_handle();
    // A signal that comes before the wait has begun is lost: it is sent again until one ends it.
    waitUntil(
        [&]
        {
            // The signal is sent again on every 10 ms poll until the waiter reports that it is
            // done.
            pthread_kill(handle, SIGUSR1);
            return done.load();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    if (!done)
    {
        // If no signal ended the wait within 5 s, this post frees the thread so that join does not
        // hang. result is then true and the check below fails.
        semaphore.Post(1);
    }
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(result.load());
}
