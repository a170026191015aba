#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// What one connect attempt of the MQTT client was handed and what came of it: the address URLs
// given to the library, in their order (the first took the TCP connection in the address race),
// when the attempt began, and the address that took the session. Any thread may call it.
//
// The library reports nothing of the addresses it tried on the way, so an address that takes the
// TCP connection and never answers MQTT is told by the attempt's length: an attempt that lasted
// its whole connect time-out and then failed for want of an answer, or reached its session at
// another address, waited that long at the first one. That address is named once per attempt.
class MQTTAttempt
{
public:
    // A new attempt at these address URLs begins now.
    void begin(const std::vector<std::string>& addresses);
    // The address URLs of the attempt, in their order.
    std::vector<std::string> addresses() const;
    // The address URL that took the session, empty until then.
    std::string session() const;
    // The attempt reached its session at that address URL.
    void served(const std::string& address, int timeoutMs);
    // The attempt failed; timedOut tells a failure for want of an answer (not a close, not a
    // refusal in a CONNACK).
    void failed(bool timedOut, int timeoutMs);

private:
    // Logs the first address when the attempt waited its whole time-out there.
    void nameSilentFirst(int timeoutMs);

    mutable std::mutex lock;
    std::vector<std::string> urls;
    std::string sessionUrl;
    std::chrono::steady_clock::time_point start;
    bool named = false;
};
