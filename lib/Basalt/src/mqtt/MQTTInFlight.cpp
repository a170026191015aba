/*
 * Bounds the bytes of messages handed to the MQTT library. take blocks a sender until its message
 * fits, then files it under a new ticket in m_held. Later, release or keep removes the ticket:
 * release also subtracts its bytes, while keep leaves them counted through m_keptBytes until
 * releaseKept. One mutex guards every field. Releases, new messages and connect changes notify the
 * one condition variable that take, awaitWork and awaitChange wait on.
 */
#include "MQTTInFlight.h"

MQTTInFlight::Ticket MQTTInFlight::take(size_t bytes, const std::function<bool()>& gone)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // A message always passes when nothing is held. Otherwise, with 60 MiB held against the 64 MiB
    // floor, a 10 MiB message waits (70 > 64), and a 100 MiB one waits too (160 > its own bound of
    // 100).
    while (m_bytes != 0 && m_bytes + bytes > bound(bytes))
    {
        // The library reports the messages of a connection that ended, but not always at once: a
        // client without a session delivers nothing more.
        if (m_changed.wait_for(guard, std::chrono::seconds(1)) == std::cv_status::timeout)
        {
            // gone runs without the lock, so releases and other calls go on while it answers.
            guard.unlock();
            const bool ended = gone();
            guard.lock();
            if (ended)
                return 0;
        }
    }
    m_bytes += bytes;
    // Tickets start at 1, so 0 stays free to mean that nothing was taken.
    m_held[++m_last] = bytes;
    m_changed.notify_all();
    return m_last;
}

void MQTTInFlight::release(Ticket ticket)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An unknown ticket, such as 0 or one already kept, released or forgotten, is ignored.
        const auto found = m_held.find(ticket);
        if (found == m_held.end())
            return;
        m_bytes -= found->second;
        m_held.erase(found);
    }
    m_changed.notify_all();
}

void MQTTInFlight::keep(Ticket ticket)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_held.find(ticket);
    if (found == m_held.end())
        return;
    // m_bytes keeps these bytes and only the ticket leaves, so holding turns false while held does
    // not drop.
    m_keptBytes += found->second;
    m_held.erase(found);
}

bool MQTTInFlight::keeping() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_keptBytes != 0;
}

void MQTTInFlight::releaseKept()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bytes -= m_keptBytes;
        m_keptBytes = 0;
    }
    m_changed.notify_all();
}

void MQTTInFlight::forget()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.clear();
        // Only the kept bytes stay counted, and a later release of a forgotten ticket finds
        // nothing.
        m_bytes = m_keptBytes;
    }
    m_changed.notify_all();
}

size_t MQTTInFlight::held() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bytes;
}

bool MQTTInFlight::holding() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_held.empty();
}

void MQTTInFlight::connecting(bool underWay)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connecting = underWay;
        m_connectStart =
            underWay ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    }
    m_changed.notify_all();
}

std::chrono::steady_clock::time_point MQTTInFlight::connectStart() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connectStart;
}

void MQTTInFlight::awaitChange(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Any change of the start time, a connect ending included, ends the wait.
    const std::chrono::steady_clock::time_point start = m_connectStart;
    m_changed.wait_until(guard, deadline, [&] { return !m_held.empty() || m_connectStart != start || stop; });
}

bool MQTTInFlight::connectUnderWay() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connecting;
}

bool MQTTInFlight::awaitWork(const std::atomic<bool>& stop)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto work = [&] { return !m_held.empty() || m_connecting; };
    m_changed.wait(guard, [&] { return work() || stop; });
    // False once stop ends the wait, even while work is present.
    return work() && !stop;
}

void MQTTInFlight::sessionAt(const std::string& address, int keepAliveSec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessionAddress = address;
    m_sessionKeepAlive = keepAliveSec;
}

int MQTTInFlight::sessionKeepAlive() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessionKeepAlive;
}

std::string MQTTInFlight::sessionAddress() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessionAddress;
}

void MQTTInFlight::interrupt()
{
    // Under the lock, so that a wait that has not seen its stop yet is already waiting.
    {
        std::lock_guard<std::mutex> guard(m_lock);
    }
    m_changed.notify_all();
}
