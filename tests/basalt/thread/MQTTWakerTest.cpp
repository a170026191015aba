#include "MQTTWaker.h"

#include "LogCapture.h"
#include "TCPClient.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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

// A connection on loopback whose reader takes nothing until told: the writer's side is filled
// until it has no room, as a session's socket is when its broker stops reading.
class HeldConnection
{
public:
    HeldConnection()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        port = ntohs(address.sin_port);
        writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("no connection");
        reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const std::string chunk(64 * 1024, 'x');
        while (send(writer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        {
        }
    }
    ~HeldConnection()
    {
        for (int fd : {reader, writer, listener})
            close(fd);
    }

    // The address URL of the reader's end, as the session's broker is named.
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    // Takes what the writer's side holds, as far as it is there now.
    void take()
    {
        char chunk[64 * 1024];
        while (recv(reader, chunk, sizeof(chunk), MSG_DONTWAIT) > 0)
        {
        }
    }

    int listener = -1;
    int writer = -1;
    int reader = -1;
    unsigned short port = 0;
};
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
        const unsigned long turns = waker.turns();
        c.end();
        // A wake under way when the work ended may still be counted, until the thread's next turn
        // finds no work.
        EXPECT_TRUE(waitUntil([&] { return waker.turns() > turns; }, milliseconds(5000)));
        EXPECT_EQ(wakesDuring(waker, kQuiet), 0u);
    }
    EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
}

// While the session's socket has no room the waker neither wakes the library nor turns: its
// thread waits until the socket has room, and wakes the library again once it has. A session
// without a keep-alive is never ended for it.
TEST(MQTTWakerTest, AHeldStallCostsNoWakesAndNoTurns)
{
    LogCapture log;
    MQTTInFlight inFlight;
    MQTTWaker waker(inFlight);
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    HeldConnection session;
    inFlight.sessionAt(session.url(), 0);
    const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
    const unsigned long turns = waker.turns();
    // Two looks of the waker at what the broker acknowledged, once a second; turns of a wake's
    // pause would be a hundred a second.
    EXPECT_EQ(wakesDuring(waker, milliseconds(2500)), 0u);
    EXPECT_LE(waker.turns() - turns, 5u);
    EXPECT_TRUE(waitUntil(
        [&]
        {
            session.take();
            return waker.wakes() >= 5;
        },
        milliseconds(5000)))
        << "the library is woken once the socket has room";
    inFlight.release(ticket);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, "No acknowledgement from the broker's side"), 0);
    EXPECT_EQ(LogCapture::count(lines, "cannot be woken"), 0);
}

// A session whose socket had no room for 1.5 times its keep-alive is ended: its socket is shut
// down, and the line says what was seen.
TEST(MQTTWakerTest, ASessionWithoutRoomForOneAndAHalfKeepAlivesIsEnded)
{
    LogCapture log;
    MQTTInFlight inFlight;
    MQTTWaker waker(inFlight);
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    HeldConnection session;
    inFlight.sessionAt(session.url(), 1);
    const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
    const auto held = std::chrono::steady_clock::now();
    const std::string ended = "No acknowledgement from the broker's side for ";
    ASSERT_TRUE(waitUntil([&] { return LogCapture::count(log.lines(), ended) == 1; }, milliseconds(10000)));
    EXPECT_GE(std::chrono::steady_clock::now() - held, milliseconds(1500));
    EXPECT_LT(send(session.writer, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), 0) << "the socket is shut down";
    EXPECT_EQ(
        LogCapture::count(log.lines(),
                          "while the session's socket had no room, 1.5 times its keep-alive: the session "
                          "is ended"),
        1);
    inFlight.release(ticket);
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

// The peer serves its own client only: a local process that connects first gets not a byte and
// is named with what it sent, even when it is still connected, sending nothing or not all, once
// the peer's own client is in; the peer serves its own client, then its port is closed.
TEST(MQTTWakerTest, ALocalProcessThatConnectsFirstGetsNothingAndIsNamed)
{
    // A CONNECT of MQTT 3.1.1 with the client id "x", clean session, no keep-alive.
    const std::vector<uint8_t> connect = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0, 0, 1, 'x'};
    const struct
    {
        const char* name;
        std::vector<uint8_t> sent;
        const char* named;
    } cases[] = {
        {"nothing", {}, "which sent nothing"},
        {"bytes that are no CONNECT", {'G', 'E', 'T', ' ', '/'}, "which sent 5 byte(s) that are no CONNECT"},
        {"part of a CONNECT, and holds",
         {connect.begin(), connect.begin() + 6},
         "which sent 6 byte(s) that are no CONNECT"},
        {"a CONNECT without the secret", connect, "which sent a CONNECT without its client's secret"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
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
                            if (!c.sent.empty())
                            {
                                ASSERT_EQ(stranger->write(c.sent), static_cast<int>(c.sent.size()));
                            }
                        });
        ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
        uint8_t answer[4] = {};
        EXPECT_LE(stranger->readFor(answer, sizeof(answer), scaled(2000)), 0) << "the stranger got a byte";
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(LogCapture::count(lines, "closed a connection to its port from another local process"), 1);
        EXPECT_EQ(LogCapture::count(lines, c.named), 1);
        TCPClient late;
        EXPECT_THROW(late.connect("127.0.0.1", port), std::runtime_error) << "the port is closed once served";
        // It still wakes its own client.
        const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
        EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= 5; }, milliseconds(5000)));
        inFlight.release(ticket);
        EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
    }
}

// A connect alone is woken every WakeMsec only at its start, then after ever longer pauses, and no
// more once they reach a second: a connect that waits three seconds on a broker that never answers
// costs some ten wakes, not three hundred, and after the first two seconds not even a turn. A
// message held meanwhile is woken at once, and another connect starts over.
TEST(MQTTWakerTest, AConnectAloneIsWokenOftenOnlyAtItsStart)
{
    MQTTInFlight inFlight;
    MQTTWaker waker(inFlight);
    ASSERT_TRUE(waker.waitServing(scaled(milliseconds(10000))));
    inFlight.connecting(true);
    const unsigned long start = waker.wakes();
    EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= start + 3; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(3000));
    const unsigned long wakes = waker.wakes() - start;
    std::cout << "[ figures  ] a connect of 3 s: " << wakes << " wakes" << std::endl;
    EXPECT_LE(wakes, 15u);
    const unsigned long turns = waker.turns();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(waker.turns(), turns) << "the waker's thread sleeps through the rest of the connect";

    const MQTTInFlight::Ticket ticket = inFlight.take(1, [] { return false; });
    const unsigned long held = waker.wakes();
    EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= held + 5; }, milliseconds(5000)));
    inFlight.release(ticket);

    inFlight.connecting(false);
    inFlight.connecting(true);
    const unsigned long again = waker.wakes();
    EXPECT_TRUE(waitUntil([&] { return waker.wakes() >= again + 3; }, milliseconds(5000)))
        << "another connect is woken at its start";
    inFlight.connecting(false);
}

// A new waker replaces one whose client's connection must close, so that the library frees a
// message it gave up. The library takes the new client's socket into its watch only as it next
// turns: the waker replaced wakes it meanwhile, with no work held, and goes once the new one is
// served, and the bytes given up are forgotten then, not before. The new waker, with no work,
// then wakes nobody.
TEST(MQTTWakerTest, AReplacedWakerWakesTheLibraryUntilItsSuccessorIsServedThenGoes)
{
    LogCapture log;
    MQTTInFlight inFlight;
    auto replaced = std::make_unique<MQTTWaker>(inFlight);
    ASSERT_TRUE(replaced->waitServing(scaled(milliseconds(10000))));
    inFlight.keep(inFlight.take(1 << 20, [] { return false; }));
    MQTTWaker successor(inFlight, std::move(replaced));
    EXPECT_TRUE(inFlight.keeping()) << "forgotten before the replaced waker's client closed";
    ASSERT_TRUE(successor.waitServing(scaled(milliseconds(10000))));
    ASSERT_TRUE(waitUntil([&] { return !inFlight.keeping(); }, milliseconds(5000)));
    std::cout << "[ figures  ] the replaced waker gave " << successor.handOverWakes()
              << " wakes for its successor" << std::endl;
    EXPECT_GT(successor.handOverWakes(), 0u);
    EXPECT_EQ(inFlight.held(), 0u);
    EXPECT_EQ(wakesDuring(successor, kQuiet), 0u);
    EXPECT_EQ(LogCapture::count(log.lines(), "cannot be woken"), 0);
}
