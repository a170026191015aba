#pragma once

#include <mutex>
#include <vector>

// Keeps descriptor numbers from being given to the next sockets or files that this process
// opens: a descriptor of /dev/null of its own sits at each number while it is held.
//
// The MQTT library's network thread, once it has closed the socket of a failed connect, lets go
// of its lock and then looks that socket's number up once more among its clients, ending the
// connect of whichever client holds the number by then. A connect started at once after the
// failure may be given that very number when the thread is slow to come back (a busy machine),
// and is ended before it sends a byte: the broker sees a connection closed without a CONNECT,
// and the client a failed attempt that no broker caused. So the MQTT client holds the numbers
// that the failed socket may have had until the next attempt of any client ends, which the
// network thread reports only after that look-up.
class DescriptorHold
{
public:
    DescriptorHold() = default;
    ~DescriptorHold() { release(); }
    DescriptorHold(const DescriptorHold&) = delete;
    DescriptorHold& operator=(const DescriptorHold&) = delete;

    // The descriptor numbers open in this process (empty when they cannot be told), and the
    // highest of them (-1 then).
    static std::vector<int> openNumbers();
    static int highestOpen();
    // Lets go of what was held, then holds every number from `first` on, `count` of them, that is
    // free (one in use is no more for the library to take than a held one).
    void hold(int first, int count);
    void release();
    // The numbers held, in order.
    std::vector<int> held() const;

private:
    // Under m_lock.
    void closeHeld();

    mutable std::mutex m_lock;
    std::vector<int> m_held;
};
