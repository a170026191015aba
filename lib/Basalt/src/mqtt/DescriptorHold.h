#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Keeps descriptor numbers from being given to the next sockets or files that this process
// opens: a descriptor of /dev/null of its own sits at each number while it is held.
//
// It answers this behaviour of the MQTT library: its network thread, once it has closed the socket
// of a failed connect, lets go of its lock and then looks that socket's number up once more among
// its clients, ending the connect of whichever client holds the number by then. A connect started
// at once after the failure may be given that very number when the thread is slow to come back (a
// busy machine), and is ended before it sends a byte: the broker sees a connection closed without
// a CONNECT, and the client a failed attempt that no broker caused. A session's socket that breaks
// as the library writes to it is closed by its writing thread while the network thread, which
// found it broken too, waits to look its number up: the connect made at once after the session's
// loss is ended alike. So the MQTT client holds the numbers that the closed socket may have had
// until the next attempt of any client ends, which the network thread reports only after that
// look-up. Its duties:
//
// - The numbers the failed socket may have had, and no more: free numbers below the highest one
//   open without the hold's own copies, plus the copies that pushed the socket up and the few
//   opened beside it and closed since; never one it held while the socket was made, which the
//   socket could not take. So a hold never pushes the next socket past what the next hold covers,
//   and what it holds does not grow with the failures.
// - Never more than MostHeld, and never so many that fewer than MostHeld numbers stay free below
//   the process's limit: with the process near its limit (a socket or file refused for too many
//   open files), it holds nothing, and lets go of what it held at its next look (letGoIfShort).
// - Never longer than HoldTime: the look-up it guards comes at once after the failure, and a hold
//   that outlives its attempt stops nothing else.
class DescriptorHold
{
public:
    static constexpr int MostHeld = 16;
    static constexpr std::chrono::seconds HoldTime{10};

    DescriptorHold() = default;
    ~DescriptorHold();
    DescriptorHold(const DescriptorHold&) = delete;
    DescriptorHold& operator=(const DescriptorHold&) = delete;

    // The descriptor numbers open in this process (empty when they cannot be told), and the
    // highest of them (-1 then).
    static std::vector<int> openNumbers();
    static int highestOpen();
    // The numbers this process may still open below its limit of open descriptors.
    static int roomLeft();
    // Once a socket has closed: lets go of what was held, and holds the free numbers that the
    // socket may have had (see the duties above), `beside` of them past the highest open for the
    // descriptors opened beside it and closed since. At most MostHeld of them, the lowest, each
    // for at most HoldTime.
    void holdClosedSocket(int beside);
    // Lets go of what is held when the process has fewer than MostHeld numbers left to open.
    void letGoIfShort();
    void release();
    // The numbers held, in order.
    std::vector<int> held() const;

private:
    // Under m_lock.
    void closeHeld();
    // The free numbers below `end`, the lowest `most` of them.
    static std::vector<int> freeBelow(const std::vector<int>& open, int end, int most);
    // Lets go of what is held once it has been held for HoldTime.
    void expire();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_held;
    std::chrono::steady_clock::time_point m_until;
    bool m_stop = false;
    // Started with the first hold; sleeps while nothing is held.
    std::thread m_expiry;
};
