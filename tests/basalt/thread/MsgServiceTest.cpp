/*
 * Tests MsgService through Inbox, a service whose int handlers record each value under a mutex, so
 * a test sends messages from one or more threads and then polls the recorded list. Setting blockOn
 * makes the worker stop at a chosen value, post entered and wait on gate. This lets a test keep
 * the worker busy at a known point, fill the queue behind it, or stop the service while messages
 * are still queued. The tests cover ordering, copying, message ids, a full queue, sends to a
 * service that is not running, the idle hook, handler exceptions, running on the caller's thread
 * and what happens to queued messages at the end.
 */
#include "MsgService.h"
#include "LogCapture.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Counts its copies, to show that a sent value is copied once, into its message.
struct Counted
{
    Counted() = default;
    // Only copy construction counts, and assignment is defaulted, so the count shows copies made
    // by constructing new objects.
    Counted(const Counted&) { ++copies; }
    Counted& operator=(const Counted&) = default;

    // Shared by every instance. A test resets it to 0 just before the send it measures, so copies
    // made earlier are not counted.
    static std::atomic<int> copies;
};

std::atomic<int> Counted::copies{0};

// A message service that records what it handles. A handler of `blockOn` holds the
// worker until `gate` is posted; "throw" throws and "stop" stops the service.
class Inbox : public MsgService<Inbox>
{
public:
    Inbox(int capacity, int idleTimeout) : MsgService<Inbox>("Inbox", capacity, idleTimeout) {}

    // The worker must be gone before the members it uses.
    ~Inbox() override
    {
        stop();
        // In the Service tests, isStopped stays false after stop until waitStop returns, so both
        // calls are needed here.
        waitStop();
    }

    // The value is recorded before the handler blocks, so handled() already contains it while the
    // worker is held. Posting entered tells the test that the worker has reached the gate.
    void onMessage(int value)
    {
        record(value);
        if (value == blockOn)
        {
            entered.Post(1);
            // The wait has a limit and its result is ignored, so a test that never posts gate
            // still finishes after about ten scaled seconds.
            gate.Wait(scaled(10000));
        }
    }

    // Strings are never recorded. "throw" checks how the loop handles a handler's exception, and
    // "stop" lets a handler end the service from its own worker.
    void onMessage(const std::string& text)
    {
        if (text == "throw")
        {
            throw std::runtime_error("bad message");
        }
        if (text == "stop")
        {
            stop();
        }
    }

    // While a message is queued, its shared_ptr adds to the owner's use_count, and the end-of-life
    // test reads that count.
    void onMessage(const std::shared_ptr<int>& value) { record(*value); }

    // -2 marks a Counted message, so it can be told apart from the values the tests send.
    void onMessage(const Counted&) { record(-2); }

    void onIdle() override { ++idles; }

    // Returns a copy taken under the mutex, so another thread gets a consistent snapshot while the
    // worker keeps appending.
    std::vector<int> handled()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }

    // Waits, at most 10 s (scaled), until n values have been handled.
    bool waitHandled(std::size_t n)
    {
        // Returns false if n is not reached in time, and the tests turn that into an ASSERT
        // failure instead of hanging.
        return waitUntil([&] { return handled().size() >= n; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(5));
    }

    // -1 means no value blocks. Tests set it before run, and it is atomic because the worker reads
    // it.
    std::atomic<int> blockOn{-1};
    // The worker posts entered on reaching blockOn, and the test posts gate to let the worker
    // continue.
    Semaphore entered;
    Semaphore gate;
    std::atomic<int> idles{0};

private:
    void record(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
    }

    std::mutex mutex;
    std::vector<int> values;
};

// Both ends are included: range(1, 3) is {1, 2, 3}, and range(0, 100) has 101 values.
std::vector<int> range(int from, int to)
{
    std::vector<int> values;
    for (int v = from; v <= to; ++v)
    {
        values.push_back(v);
    }
    return values;
}

} // namespace

TEST(MsgService, HandlesMessagesInOrderOnItsWorker)
{
    Inbox inbox(100, 200);
    // run(false) starts a worker and returns, so the sends below come from the test thread while
    // the worker handles them.
    inbox.run(false);
    for (int v = 1; v <= 3; ++v)
    {
        inbox.sendMsg(v);
    }
    ASSERT_TRUE(inbox.waitHandled(3));
    EXPECT_EQ(inbox.handled(), range(1, 3));
}

TEST(MsgService, SentValueIsCopiedOnceIntoItsMessage)
{
    Inbox inbox(10, 200);
    inbox.run(false);
    const Counted value;
    // The counter is reset after value is built, so only copies made by sendMsg and the delivery
    // are counted.
    Counted::copies = 0;
    inbox.sendMsg(value);
    ASSERT_TRUE(inbox.waitHandled(1));
    // Exactly one copy is expected: the copy made into the message. The handler receives it by
    // const reference.
    EXPECT_EQ(Counted::copies.load(), 1);
}

TEST(MsgService, IdsGrowAndAreTakenEvenForDroppedMessages)
{
    Inbox inbox(10, 200);
    // Ids come from one counter. sendMsg takes an id even though the service is not running and
    // the message is dropped, and each getUniqueId call takes one too, so after is before + 2.
    const int64_t before = BaseMessage::getUniqueId();
    inbox.sendMsg(1);
    const int64_t after = BaseMessage::getUniqueId();
    EXPECT_EQ(after, before + 2);

    // A message built directly, with the inbox as its target, takes an id after all of those
    // above.
    const Message<int, Inbox> message("", 5, &inbox);
    EXPECT_GT(message.id, after);
    // clone keeps the id. Calling the copy's handler runs onMessage(5) on the test thread, with no
    // worker involved.
    const std::unique_ptr<BaseMessage> copy = message.clone();
    EXPECT_EQ(copy->id, message.id);
    copy->handler();
    EXPECT_EQ(inbox.handled(), std::vector<int>{5});
}

TEST(MsgService, FullQueueDropsTheMessageWithAnError)
{
    LogCapture capture(true);
    Inbox inbox(100, 200);
    // 0 blocks the worker on its first message, so every later send has to wait in the queue.
    inbox.blockOn = 0;
    inbox.run(false);
    inbox.sendMsg(0);
    // Waiting for entered ensures message 0 has left the queue before the 101 sends. Otherwise 0
    // would still take a slot and the drop would fall on message 100.
    ASSERT_TRUE(inbox.entered.Wait(scaled(10000)));
    // The worker is busy: 100 fit into the queue, the 101st does not.
    for (int v = 1; v <= 101; ++v)
    {
        inbox.sendMsg(v);
    }
    inbox.gate.Post(1);
    ASSERT_TRUE(inbox.waitHandled(101));
    // The short pause gives any extra message that was wrongly queued time to be handled before
    // the check.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(50)));
    // 0 through 100 are handled, which is 101 values. Message 101 was the one dropped.
    EXPECT_EQ(inbox.handled(), range(0, 100));
    const auto lines = capture.stop();
    // Exactly one error line for the one message that did not fit.
    EXPECT_EQ(LogCapture::count(lines, "Failed to store message in queue"), 1);
    EXPECT_TRUE(LogCapture::contains(lines, "\033[31m[Inbox] Failed to store message in queue\033[39m"));
}

TEST(MsgService, MessagesToAServiceThatIsNotRunningAreDroppedSilently)
{
    LogCapture capture;
    {
        Inbox inbox(10, 200);
        // Sent before run, this message is dropped, and unlike a full queue it logs no error.
        inbox.sendMsg(1);
        inbox.run(false);
        inbox.stop();
        inbox.waitStop();
        // Sent after waitStop, this message is also dropped without a log line.
        inbox.sendMsg(2);
        EXPECT_TRUE(inbox.handled().empty());
    }
    // Checked after the inbox is destroyed, so lines logged during destruction are also searched.
    EXPECT_FALSE(LogCapture::contains(capture.stop(), "Failed to store"));
}

TEST(MsgService, IdleHookRunsOnlyAfterAFullTimeout)
{
    // Two idle calls take two full time-outs, however slowly the machine runs.
    Inbox quiet(10, 100);
    // The clock starts before run, so elapsed covers both full time-outs.
    const auto begun = std::chrono::steady_clock::now();
    quiet.run(false);
    waitUntil([&] { return quiet.idles.load() >= 2; }, std::chrono::seconds(10),
              std::chrono::milliseconds(5));
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    quiet.stop();
    quiet.waitStop();
    EXPECT_GE(quiet.idles.load(), 2);
    // With a 100 ms time-out, two idle calls cannot happen in under 200 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));

    // Messages 30 ms apart keep a service with a longer time-out from ever being idle.
    Inbox busy(10, scaled(400));
    busy.run(false);
    for (int v = 0; v < 20; ++v)
    {
        busy.sendMsg(v);
        // The 30 ms gaps are far shorter than the scaled 400 ms time-out. idles can stay at 0 only
        // if each message restarts the idle wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(busy.waitHandled(20));
    // No idle call happened during the 20 messages or while they were being handled.
    EXPECT_EQ(busy.idles.load(), 0);
}

TEST(MsgService, ThrowingHandlerIsLoggedAndTheLoopGoesOn)
{
    LogCapture capture;
    Inbox inbox(10, 200);
    inbox.run(false);
    // The throwing message is queued first, so the 7 that follows is handled only if the loop
    // survived the exception.
    inbox.sendMsg(std::string("throw"));
    inbox.sendMsg(7);
    ASSERT_TRUE(inbox.waitHandled(1));
    // Only 7 is recorded, because string handlers never record.
    EXPECT_EQ(inbox.handled(), std::vector<int>{7});
    EXPECT_TRUE(inbox.isRunning());
    // The log line carries the service name and the exception's what() text.
    EXPECT_TRUE(LogCapture::contains(capture.stop(), "[Inbox] ERROR: Message handler failed : bad message"));
}

TEST(MsgService, RunsOnTheCallerUntilAHandlerStopsIt)
{
    Inbox inbox(10, 50);
    std::thread sender(
        [&]
        {
            // The sender waits for isRunning, because messages sent before run are dropped.
            while (!inbox.isRunning())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int v = 1; v <= 3; ++v)
            {
                inbox.sendMsg(v);
            }
            inbox.sendMsg(std::string("stop"));
        });
    // run(true) makes the test thread the worker and returns only after the "stop" handler ends
    // the service.
    inbox.run(true);
    sender.join();
    EXPECT_TRUE(inbox.isStopped());
    // All three ints sent before "stop" were handled in order.
    EXPECT_EQ(inbox.handled(), range(1, 3));
}

TEST(MsgService, QueuedMessagesAreFreedUnhandledAtTheEnd)
{
    const auto value = std::make_shared<int>(9);
    std::vector<int> handled;
    {
        Inbox inbox(10, 200);
        // 9 blocks, so the shared_ptr message (which also records 9) is handled and then the int 9
        // holds the worker.
        inbox.blockOn = 9;
        inbox.run(false);
        inbox.sendMsg(value);
        // This is the blocking message. It is sent second so that one shared_ptr message has
        // already been handled.
        inbox.sendMsg(9);
        ASSERT_TRUE(inbox.entered.Wait(scaled(10000)));
        // These five wait in the queue behind the blocked handler, and each one holds a reference
        // to value.
        for (int i = 0; i < 5; ++i)
        {
            inbox.sendMsg(value);
        }
        EXPECT_GT(value.use_count(), 1);
        // stop is requested while the worker is still held, and only then is gate posted, so the
        // worker ends without taking the five queued messages.
        inbox.stop();
        inbox.gate.Post(1);
        inbox.waitStop();
        handled = inbox.handled();
    }
    // One 9 from the shared_ptr message and one from the int. None of the queued messages was
    // handled.
    EXPECT_EQ(handled, (std::vector<int>{9, 9}));
    // After the inbox is destroyed, the queued messages have been freed with their references,
    // leaving only the test's own.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(MsgService, ConcurrentSendersKeepTheirOwnOrder)
{
    // A capacity of 100 holds all 80 messages even if the worker falls behind.
    Inbox inbox(100, 200);
    inbox.run(false);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
    {
        senders.emplace_back(
            [&inbox, t]
            {
                for (int i = 0; i < 20; ++i)
                {
                    // The value holds sender t in the hundreds and its step i below 100: thread 2
                    // at step 5 sends 205.
                    inbox.sendMsg(t * 100 + i);
                }
            });
    }
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    ASSERT_TRUE(inbox.waitHandled(80));
    // last[t] is the last step seen from sender t. Starting at -1 lets the first step, 0, pass.
    std::vector<int> last(4, -1);
    for (int value : inbox.handled())
    {
        // Each sender's own values must rise. How the senders interleave is not checked.
        EXPECT_GT(value % 100, last[value / 100]) << value;
        last[value / 100] = value % 100;
    }
}
