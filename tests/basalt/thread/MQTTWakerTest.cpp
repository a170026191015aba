#include "MQTTWaker.h"

#include "LogCapture.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The library is woken while the count holds a message, whatever its size, and left alone before
// and after: an idle service wakes nobody.
TEST(MQTTWakerTest, TheLibraryIsWokenOnlyWhileAMessageIsHeld)
{
    LogCapture log;
    MQTTInFlight inFlight;
    MQTTWaker waker(inFlight);
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    EXPECT_EQ(wakesDuring(waker, kQuiet), 0u);

    for (size_t bytes : {size_t(1), size_t(200) << 20})
    {
        SCOPED_TRACE(bytes);
        const MQTTInFlight::Ticket ticket = inFlight.take(bytes, [] { return false; });
        const unsigned long start = waker.wakes();
        EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= start + 5; }, milliseconds(5000)));
        inFlight.release(ticket);
        // A wake under way when the message went may still be counted.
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
