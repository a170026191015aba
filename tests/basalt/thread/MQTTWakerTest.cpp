#include "MQTTWaker.h"

#include "LogCapture.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
using std::chrono::milliseconds;

// Long enough for a waker that wakes when it should not to show it many times over.
constexpr milliseconds kQuiet(300);

unsigned long wakesDuring(const MQTTWaker& waker, milliseconds span)
{
    const unsigned long before = waker.wakes();
    std::this_thread::sleep_for(span);
    return waker.wakes() - before;
}
} // namespace

// The library is woken while the count holds a message, whatever its size, or while a connect is
// under way, and left alone before and after: an idle service wakes nobody.
TEST(MQTTWakerTest, TheLibraryIsWokenOnlyWhileItHasWork)
{
    LogCapture log;
    MQTTInFlight inFlight;
    MQTTWaker waker(inFlight);
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    EXPECT_EQ(wakesDuring(waker, kQuiet), 0u);

    MQTTInFlight::Ticket ticket = 0;
    const struct
    {
        const char* name;
        std::function<void()> begin;
        std::function<void()> end;
    } cases[] = {
        {"a message of 1 byte", [&] { ticket = inFlight.take(1, [] { return false; }); },
         [&] { inFlight.release(ticket); }},
        {"a message of 200 MiB", [&] { ticket = inFlight.take(size_t(200) << 20, [] { return false; }); },
         [&] { inFlight.release(ticket); }},
        {"a connect", [&] { inFlight.connecting(true); }, [&] { inFlight.connecting(false); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.begin();
        const unsigned long start = waker.wakes();
        EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= start + 5; }, milliseconds(5000)));
        c.end();
        // A wake under way when the work ended may still be counted.
        std::this_thread::sleep_for(milliseconds(2 * MQTTWaker::WakeMsec));
        EXPECT_EQ(wakesDuring(waker, kQuiet), 0u);
    }
    EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
}

// A waker may end whatever it is doing: still waiting for its client, or waking it for a held
// message; neither end is reported as a failure.
TEST(MQTTWakerTest, AWakerThatEndsWhileGreetingOrWakingReportsNoFailure)
{
    LogCapture log;
    MQTTInFlight inFlight;
    {
        MQTTWaker waker(inFlight);
    }
    const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
    {
        MQTTWaker waker(inFlight);
        ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
        EXPECT_TRUE(waitUntil([&] { return waker.wakes() > 0; }, milliseconds(5000)));
    }
    inFlight.release(ticket);
    EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
}
