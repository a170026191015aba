#pragma once

#include "MQTTInFlight.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

class TCPClient;

// Keeps the MQTT library working while it holds a message that it has not written out, or works
// on a connect.
//
// The library's network thread writes the rest of a message that a socket did not take at once,
// and goes on with a connect, only when it wakes, and it wakes for incoming data or after a second
// without any: alone, a large message goes out a socket buffer a second, a fraction of the
// broker's pace, and beside an idle connection a connect takes a second a step. The library has
// no call that wakes that thread, so the waker gives it incoming data: a client of the library of
// its own, connected to a peer on loopback in this process, which sends it a ping response every
// WakeMsec while the in-flight count holds a message or a connect is under way. Each one wakes
// the network thread, which then writes what the broker's socket takes. Nothing of it reaches the
// broker.
//
// The library frees its read buffer only once no client of it is left, this one included: the
// owner destroys its waker whenever it lets its own client go. Without a waker, or when it fails,
// messages still go out, at the library's own pace (the failure is logged once).
class MQTTWaker
{
public:
    static constexpr int WakeMsec = 10;

    // Starts the peer and connects the waker's client to it; the connection completes on the
    // library's threads. inFlight must outlive the waker.
    explicit MQTTWaker(MQTTInFlight& inFlight);
    ~MQTTWaker();
    MQTTWaker(const MQTTWaker&) = delete;
    MQTTWaker& operator=(const MQTTWaker&) = delete;

    // Waits up to timeout for the waker's client to be served by the peer; whether it is.
    bool waitServing(std::chrono::milliseconds timeout) const;
    // The wakes sent so far.
    unsigned long wakes() const { return m_wakes; }

private:
    // The peer: accepts the waker's client, answers its connect, then wakes it while there is
    // work, until stopped or the client leaves.
    void serve();
    bool greet();
    bool wakeWhileWorking();
    // Waits until the descriptor is readable, in short turns that look at m_stop.
    bool awaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
    void fail(const std::string& why);

    MQTTInFlight& m_inFlight;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_serving{false};
    std::atomic<unsigned long> m_wakes{0};
    int m_listener = -1;
    std::unique_ptr<TCPClient> m_peer;
    std::unique_ptr<mqtt::async_client> m_client;
    mqtt::token_ptr m_connecting;
    std::thread m_thread;
};
