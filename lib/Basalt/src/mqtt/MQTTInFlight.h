#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// What the MQTT library holds of the messages handed to it and not yet written out, and their
// delivery. A message is handed over only while what is held stays within the bound, the larger
// of FloorBytes and the message itself; otherwise its sender waits for earlier messages to be
// written. The library keeps its own copy of each message until it has written it, so this
// bounds the memory of any number of answers that wait to go out.
//
// Any thread may call it; the library's threads report deliveries.
class MQTTInFlight
{
public:
    static constexpr size_t FloorBytes = 64 << 20;
    // A message's place in the count; 0 is none.
    using Ticket = uint64_t;

    // Waits until a message of that many bytes fits beside what is held and counts it, or until
    // `gone` says that the messages held will never be delivered (asked every second of the
    // wait): then 0.
    Ticket take(size_t bytes, const std::function<bool()>& gone);
    // The message was written out, or was never taken by the library.
    void release(Ticket ticket);
    // The library gave the message up, but may still hold its copy: it stays counted, though it
    // is no work to wake the library for, until releaseKept.
    void keep(Ticket ticket);
    // Whether the bytes of a message given up are still counted.
    bool keeping() const;
    // The library has freed the messages that it gave up.
    void releaseKept();
    // The client that held the messages is gone, and its copies with it; those given up stay
    // counted until releaseKept, as the library holds them apart from any client.
    void forget();
    // The bytes held now.
    size_t held() const;
    // Whether any message is held, of however many bytes, that the library has not given up.
    bool holding() const;
    // A connect that the library works on, from its start to its outcome. The library finishes a
    // connect, as it does the writing of a message, only when its network thread wakes.
    void connecting(bool underWay);
    bool connectUnderWay() const;
    // When the connect under way started; the clock's epoch while none is.
    std::chrono::steady_clock::time_point connectStart() const;
    // Waits until the deadline, or sooner once a message is held, another connect starts or the
    // one under way ends, or stop holds (see interrupt).
    void awaitChange(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline);
    // Waits until a message is held or a connect is under way, or until stop holds (see
    // interrupt); whether either is so.
    bool awaitWork(const std::atomic<bool>& stop);
    // The address URL of the broker that took the current session, empty while none is known, and
    // the session's keep-alive in seconds (0: none).
    void sessionAt(const std::string& address, int keepAliveSec = 0);
    std::string sessionAddress() const;
    int sessionKeepAlive() const;
    // Ends the waits of awaitWork whose stop now holds.
    void interrupt();
    // The bound beside what is held for a message of that many bytes.
    static size_t bound(size_t bytes) { return bytes > FloorBytes ? bytes : FloorBytes; }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<Ticket, size_t> m_held;
    // The bytes of the messages given up and still counted; m_bytes counts them too.
    size_t m_keptBytes = 0;
    size_t m_bytes = 0;
    bool m_connecting = false;
    std::chrono::steady_clock::time_point m_connectStart;
    std::string m_sessionAddress;
    int m_sessionKeepAlive = 0;
    Ticket m_last = 0;
};
