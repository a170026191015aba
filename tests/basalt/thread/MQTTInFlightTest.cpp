#include "MQTTInFlight.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

constexpr size_t kMiB = 1 << 20;

// A message taken on a thread of its own, and whether its take has returned.
struct Taker
{
    Taker(MQTTInFlight& inFlight, size_t bytes, std::atomic<bool>& gone)
        : thread(
              [&, bytes]
              {
                  ticket = inFlight.take(bytes, [&] { return gone.load(); });
                  done = true;
              })
    {
    }
    ~Taker() { thread.join(); }

    std::atomic<MQTTInFlight::Ticket> ticket{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

bool stillWaits(const Taker& taker)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !taker.done;
}

} // namespace

// What is held stays within the larger of 64 MiB and the message: a message that would pass it
// waits for deliveries, one alone always goes, and the held bytes follow every delivery.
TEST(MQTTInFlightTest, AMessageWaitsUntilWhatIsHeldLeavesItRoom)
{
    const struct
    {
        const char* name;
        size_t held;
        size_t next;
        bool waits;
    } cases[] = {
        {"small ones within 64 MiB", 40 * kMiB, 24 * kMiB, false},
        {"small ones past 64 MiB", 40 * kMiB, 25 * kMiB, true},
        {"a large one beside any", 1, 100 * kMiB, true},
        {"a large one after a large one", 100 * kMiB, 100 * kMiB, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MQTTInFlight inFlight;
        std::atomic<bool> gone{false};
        const MQTTInFlight::Ticket first = inFlight.take(c.held, [] { return false; });
        ASSERT_NE(first, 0u);
        Taker next(inFlight, c.next, gone);
        EXPECT_EQ(stillWaits(next), c.waits);
        inFlight.release(first);
        ASSERT_TRUE(waitUntil([&] { return next.done.load(); }, std::chrono::seconds(5)));
        EXPECT_NE(next.ticket.load(), 0u);
        EXPECT_EQ(inFlight.held(), c.next);
        inFlight.release(next.ticket);
        inFlight.release(next.ticket);
        EXPECT_EQ(inFlight.held(), 0u) << "a ticket is released once";
    }
}

// A client that is replaced lets its messages go with it; one without a session delivers nothing
// more, so a message that waits gives up.
TEST(MQTTInFlightTest, AWaitEndsWhenTheHeldMessagesGoOrTheSessionEnds)
{
    MQTTInFlight inFlight;
    std::atomic<bool> gone{false};
    const MQTTInFlight::Ticket held = inFlight.take(100 * kMiB, [] { return false; });
    {
        Taker next(inFlight, 100 * kMiB, gone);
        EXPECT_TRUE(stillWaits(next));
        inFlight.forget();
        ASSERT_TRUE(waitUntil([&] { return next.done.load(); }, std::chrono::seconds(5)));
        EXPECT_NE(next.ticket.load(), 0u);
        inFlight.release(held);
        EXPECT_EQ(inFlight.held(), 100 * kMiB) << "a forgotten ticket counts no more";
    }
    {
        Taker last(inFlight, 100 * kMiB, gone);
        EXPECT_TRUE(stillWaits(last));
        gone = true;
        ASSERT_TRUE(waitUntil([&] { return last.done.load(); }, std::chrono::seconds(5)));
        EXPECT_EQ(last.ticket.load(), 0u);
        EXPECT_EQ(inFlight.held(), 100 * kMiB);
    }
}

// A message that the library gave up may still hold its copy there: it stays counted, so that a
// large message waits for it, until the library has freed it, also past a new client. It is no
// longer a message held, nor work to wake the library for.
TEST(MQTTInFlightTest, AMessageGivenUpStaysCountedUntilTheLibraryHasFreedIt)
{
    MQTTInFlight inFlight;
    std::atomic<bool> gone{false};
    inFlight.keep(inFlight.take(40 * kMiB, [] { return false; }));
    EXPECT_EQ(inFlight.held(), 40 * kMiB);
    EXPECT_FALSE(inFlight.holding());
    EXPECT_TRUE(inFlight.keeping());
    inFlight.forget();
    EXPECT_EQ(inFlight.held(), 40 * kMiB) << "a new client does not free what the library gave up";
    std::atomic<bool> stop{false};
    std::atomic<bool> woken{false};
    std::atomic<bool> returned{false};
    std::thread waker(
        [&]
        {
            woken = inFlight.awaitWork(stop);
            returned = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "a message given up is no work";
    {
        Taker next(inFlight, 40 * kMiB, gone);
        EXPECT_TRUE(stillWaits(next));
        inFlight.releaseKept();
        const bool took = waitUntil([&] { return next.done.load(); }, std::chrono::seconds(5));
        // A take that still waits gives up, so that its thread ends.
        gone = !took;
        EXPECT_TRUE(took);
        EXPECT_EQ(inFlight.held(), 40 * kMiB);
        EXPECT_FALSE(inFlight.keeping());
    }
    const bool back = waitUntil([&] { return returned.load(); }, std::chrono::seconds(5));
    stop = true;
    inFlight.interrupt();
    waker.join();
    EXPECT_TRUE(back && woken) << "the message taken after it is work";
}
