/*
 * Tests Signal. Slots are added with connect or connect_member, emit calls them in connection
 * order, and each emission that completes then posts the signal's public latch semaphore once.
 * Listener and LoudListener check that member slots go through the virtual call, and drain counts
 * the latch's posts. Other tests cover ids, by-value arguments, emission from another thread,
 * throwing slots and concurrent connects.
 */
#include "Signal.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Listener
{
    std::vector<std::string> seen;

    void onText(const std::string& text) { seen.push_back(text); }
    // Virtual, and taking the vector by value, so a call through a Listener pointer reaches the
    // override and each call gets its own copy.
    virtual void onValue(std::vector<int> values) { seen.push_back(std::to_string(values.size())); }
    virtual ~Listener() = default;
};

struct LoudListener : Listener
{
    void onValue(std::vector<int> values) override
    {
        seen.push_back("loud " + std::to_string(values.size()));
    }
};

// Takes counts with zero-time waits until none is left, which empties the latch and returns how
// many posts there were.
int drain(Semaphore& latch)
{
    int count = 0;
    while (latch.Wait(0))
    {
        ++count;
    }
    return count;
}

} // namespace

TEST(Signal, SlotsRunInConnectionOrderAndIdsAreNeverReused)
{
    Signal<int> signal;
    std::vector<std::string> calls;
    const int a = signal.connect([&](int v) { calls.push_back("A" + std::to_string(v)); });
    const int b = signal.connect([&](int v) { calls.push_back("B" + std::to_string(v)); });
    const int c = signal.connect([&](int v) { calls.push_back("C" + std::to_string(v)); });
    // Ids start at 1 and go up by one for each connect.
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({1, 2, 3}));

    signal.emit(1);
    signal.disconnect(b);
    const int d = signal.connect([&](int v) { calls.push_back("D" + std::to_string(v)); });
    // b's id 2 is not given out again. The next connect gets 4.
    EXPECT_EQ(d, 4);
    // Disconnecting an id that was never issued does nothing.
    signal.disconnect(99);
    signal.emit(2);
    // B is missing from the second emission, and D, connected last, runs last.
    EXPECT_EQ(calls, (std::vector<std::string>{"A1", "B1", "C1", "A2", "C2", "D2"}));
}

TEST(Signal, MemberSlotsDispatchVirtually)
{
    Signal<const std::string&> text;
    Signal<std::vector<int>> values;
    LoudListener listener;
    // The member pointer is Listener's, yet the LoudListener override runs, giving "loud 3" below.
    text.connect_member(static_cast<Listener*>(&listener), &Listener::onText);
    values.connect_member(static_cast<Listener*>(&listener), &Listener::onValue);
    text.emit("hello");
    values.emit({1, 2, 3});
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"hello", "loud 3"}));
}

TEST(Signal, ByValueArgumentReachesEachSlotAsItsOwnCopy)
{
    Signal<std::vector<int>> signal;
    std::vector<size_t> sizes;
    signal.connect(
        [&](std::vector<int> v)
        {
            sizes.push_back(v.size());
            // Clearing its own copy leaves the vector the second slot receives at size 2.
            v.clear();
        });
    signal.connect([&](std::vector<int> v) { sizes.push_back(v.size()); });
    signal.emit({1, 2});
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2}));
}

TEST(Signal, EveryEmissionPostsTheLatchOnce)
{
    Signal<> signal;
    signal.emit();
    EXPECT_TRUE(signal.latch.Wait(0));
    // With no slots connected, one emission still posts the latch exactly once.
    EXPECT_FALSE(signal.latch.Wait(0));

    signal.connect([] {});
    signal.emit();
    signal.emit();
    signal.emit();
    // Three emissions give three posts.
    EXPECT_EQ(drain(signal.latch), 3);
}

TEST(Signal, WaiterIsReleasedByAnEmissionOnAnotherThread)
{
    Signal<int> signal;
    int received = 0;
    signal.connect([&](int v) { received = v; });
    // Nothing has been emitted yet, so the 100 ms wait times out.
    EXPECT_FALSE(signal.latch.Wait(100));

    std::thread emitter(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            signal.emit(7);
        });
    EXPECT_TRUE(signal.latch.Wait(scaled(5000)));
    // The latch comes after the slots: their work is complete and visible.
    EXPECT_EQ(received, 7);
    emitter.join();
}

TEST(Signal, ThrowingSlotStopsTheEmissionButNotTheSignal)
{
    Signal<int> signal;
    std::vector<int> calls;
    signal.connect([&](int v) { calls.push_back(v); });
    const int thrower = signal.connect(
        [](int v)
        {
            if (v == 1)
            {
                throw std::runtime_error("bad slot");
            }
        });
    signal.connect([&](int v) { calls.push_back(10 * v); });

    // The second slot throws on 1, so emit ends before the third slot runs and before the latch is
    // posted.
    EXPECT_THROW(signal.emit(1), std::runtime_error);
    EXPECT_FALSE(signal.latch.Wait(0));

    // The mutex was released: another thread can emit.
    std::thread other([&] { signal.emit(2); });
    other.join();
    EXPECT_TRUE(signal.latch.Wait(0));
    // 1 from the first emission, where the third slot was skipped, then 2 and 20 from the second
    // emission.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 20}));

    signal.disconnect(thrower);
    // An empty std::function can be connected. Calling it throws bad_function_call from emit.
    signal.connect(std::function<void(int)>());
    EXPECT_THROW(signal.emit(3), std::bad_function_call);
}

TEST(Signal, ConcurrentConnectsGetDistinctIds)
{
    Signal<> signal;
    std::atomic<int> calls{0};
    std::vector<std::vector<int>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 50; ++i)
                {
                    // Four threads each connect and emit 50 times, so connects and emissions
                    // overlap, giving 200 ids in total.
                    ids[t].push_back(signal.connect([&] { ++calls; }));
                    signal.emit();
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    std::vector<int> all;
    for (const auto& list : ids)
    {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // Sorted, with no duplicates, and running from 1 to 200: the 200 ids are exactly 1 to 200.
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 200);
    calls = 0;
    signal.emit();
    // All 200 slots run on this one emission.
    EXPECT_EQ(calls.load(), 200);
    // 200 emissions from the threads plus this one give 201 posts.
    EXPECT_EQ(drain(signal.latch), 201);
}
