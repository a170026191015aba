#include "MQTTAttempt.h"

#include "Log.h"

void MQTTAttempt::begin(const std::vector<std::string>& addresses)
{
    std::lock_guard<std::mutex> guard(lock);
    urls = addresses;
    sessionUrl.clear();
    start = std::chrono::steady_clock::now();
    named = false;
}

std::vector<std::string> MQTTAttempt::addresses() const
{
    std::lock_guard<std::mutex> guard(lock);
    return urls;
}

std::string MQTTAttempt::session() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sessionUrl;
}

void MQTTAttempt::served(const std::string& address, int timeoutMs)
{
    std::lock_guard<std::mutex> guard(lock);
    sessionUrl = address;
    if (!urls.empty() && address != urls.front())
        nameSilentFirst(timeoutMs);
}

void MQTTAttempt::failed(bool timedOut, int timeoutMs)
{
    std::lock_guard<std::mutex> guard(lock);
    if (timedOut)
        nameSilentFirst(timeoutMs);
}

void MQTTAttempt::nameSilentFirst(int timeoutMs)
{
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (named || urls.empty() || waited.count() < timeoutMs)
        return;
    named = true;
    Log::warning("[MQTTClient] %s took the connection and gave no MQTT answer within %d s",
                 urls.front().c_str(), timeoutMs / 1000);
}
