#include "MQTTWaker.h"

#include "LogCapture.h"
#include "TCPClient.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // Its thread sleeps too: it does not look for work while there is none.
    const unsigned long turns = waker.turns();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(waker.turns(), turns);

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

// The peer serves its own client only: a local process that connects first and sends a CONNECT
// gets not a byte, is named, and the peer still serves its own client; then its port is closed.
TEST(MQTTWakerTest, ALocalProcessThatConnectsFirstGetsNothingAndIsNamed)
{
    LogCapture log;
    MQTTInFlight inFlight;
    unsigned short port = 0;
    std::unique_ptr<TCPClient> stranger;
    MQTTWaker waker(inFlight,
                    [&](unsigned short listening)
                    {
                        port = listening;
                        stranger = std::make_unique<TCPClient>();
                        ASSERT_NO_THROW(stranger->connect("127.0.0.1", port));
                        // A CONNECT of MQTT 3.1.1 with the client id "x", clean session, no keep-alive.
                        const std::vector<uint8_t> connect = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T',
                                                              4,    2,  0, 0, 0,   1,   'x'};
                        ASSERT_EQ(stranger->write(connect), static_cast<int>(connect.size()));
                    });
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    uint8_t answer[4] = {};
    EXPECT_LE(stranger->readFor(answer, sizeof(answer), scaled(2000)), 0) << "the stranger got a byte";
    EXPECT_EQ(LogCapture::count(log.lines(), "closed a connection to its port from another local process"),
              1);
    EXPECT_EQ(LogCapture::count(log.lines(), "did not show its client's secret"), 1);
    TCPClient late;
    EXPECT_THROW(late.connect("127.0.0.1", port), std::runtime_error) << "the port is closed once served";
    // It still wakes its own client.
    const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
    EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= 5; }, milliseconds(5000)));
    inFlight.release(ticket);
    EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
}
