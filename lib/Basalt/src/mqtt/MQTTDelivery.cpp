#include "MQTTDelivery.h"

#include "Log.h"
#include "MQTTClient.h"
#include "String.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace
{
// The largest remaining length that the packet header can encode, and the largest packet: its
// first byte and four bytes of that length before it.
constexpr size_t kMaxRemainingLength = 268435455;
constexpr size_t kMaxPacketSize = 1 + 4 + kMaxRemainingLength;

// Why MQTT lets a receiver refuse this well-formed code point in a topic, or empty text. Brokers
// end the session of a client that sends one.
std::string characterFault(uint32_t c)
{
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return String::format("holds the control character U+%04X", c);
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
        return String::format("holds the non-character U+%04X", c);
    return "";
}

// What in the text a topic may not hold, or empty text: bytes that are not UTF-8, and code points
// that a receiver may refuse.
std::string topicTextFault(const std::string& text)
{
    for (size_t i = 0; i < text.size();)
    {
        const String::Utf8Sequence sequence = String::readUtf8(text, i);
        if (sequence.length == 0)
            return String::format("is not UTF-8 (byte 0x%02X at offset %zu)",
                                  static_cast<unsigned char>(text[i]), i);
        const std::string malformed = String::utf8Fault(sequence);
        if (!malformed.empty())
            return "holds " + malformed;
        std::string fault = characterFault(sequence.codePoint);
        if (!fault.empty())
            return fault;
        i += sequence.length;
    }
    return "";
}

// What is wrong with a topic of a publication, or empty text.
std::string topicFault(const std::string& topic)
{
    if (topic.empty())
        return "is empty";
    if (topic.size() > 65535)
        return "is longer than 65535 bytes";
    if (topic.find_first_of("+#") != std::string::npos)
        return "holds a wildcard ('+' or '#')";
    return topicTextFault(topic);
}

// Why the library did not take a publication, from its return code.
std::string publishFailure(int returnCode)
{
    switch (returnCode)
    {
    case MQTTASYNC_DISCONNECTED:
        return "there is no session with the broker";
    case MQTTASYNC_MAX_BUFFERED_MESSAGES:
        return "the MQTT library's buffer stayed full for " +
               std::to_string(MQTTClient::PublishRoomWaitMsec / 1000) + " s";
    default:
        return std::string("the MQTT library refused it (") + MQTTAsync_strerror(returnCode) + ")";
    }
}

// The bytes that the packet header takes for the remaining length.
size_t lengthBytes(size_t remaining)
{
    size_t bytes = 1;
    for (size_t rest = remaining >> 7; rest != 0; rest >>= 7)
        ++bytes;
    return bytes;
}

// The bytes of a QoS 0 PUBLISH packet before its payload, past the fixed header: the topic with
// its length, and the properties' length (none are sent) in MQTT 5.
size_t publishHeadBytes(size_t topicBytes, bool mqtt5)
{
    return 2 + topicBytes + (mqtt5 ? 1 : 0);
}

} // namespace

MQTTDelivery::MQTTDelivery(MQTTClient& client) : m_client(client) {}

MQTTDelivery::~MQTTDelivery() = default;

void MQTTDelivery::ended(const mqtt::token& token, bool written)
{
    const MQTTInFlight::Ticket ticket = reinterpret_cast<uintptr_t>(token.get_user_context());
    {
        std::lock_guard<std::mutex> guard(m_writtenLock);
        const auto found = m_handedOver.find(ticket);
        if (found != m_handedOver.end())
        {
            if (written)
            {
                const auto now = std::chrono::steady_clock::now();
                m_written.push_back({found->second.first, found->second.second, now});
                pruneWritten(now);
            }
            m_handedOver.erase(found);
        }
    }
    // A message that the library gives up as its session is lost while it writes it keeps its copy
    // until the library next goes over its unfinished writes, which it does as a connection of
    // one of its clients closes, or as a later unfinished write ends: counted until then.
    if (written)
        m_inFlight.release(ticket);
    else
        m_inFlight.keep(ticket);
}

void MQTTDelivery::connecting(bool underWay)
{
    m_inFlight.connecting(underWay);
}

bool MQTTDelivery::connectUnderWay() const
{
    return m_inFlight.connectUnderWay();
}

void MQTTDelivery::sessionAt(const std::string& address, int keepAliveSec)
{
    m_inFlight.sessionAt(address, keepAliveSec);
}

void MQTTDelivery::newSession()
{
    m_inFlight.forget();
    m_inFlight.sessionAt("");
    std::lock_guard<std::mutex> guard(m_writtenLock);
    m_handedOver.clear();
    m_written.clear();
    m_writtenUnkept = 0;
}

void MQTTDelivery::pruneWritten(std::chrono::steady_clock::time_point now)
{
    const auto window = std::chrono::seconds(3 * m_inFlight.sessionKeepAlive());
    while (!m_written.empty() && (now - m_written.front().at > window || m_written.size() > kWrittenKept))
    {
        if (now - m_written.front().at <= window)
            ++m_writtenUnkept;
        m_written.pop_front();
    }
}

void MQTTDelivery::sessionLost()
{
    std::lock_guard<std::mutex> guard(m_writtenLock);
    const auto now = std::chrono::steady_clock::now();
    pruneWritten(now);
    if (m_writtenUnkept > 0)
        Log::warning(
            "[MQTTClient] %zu message(s) written out in the last %d s before the session was lost may "
            "not have reached the broker, besides those named next",
            m_writtenUnkept, 3 * m_inFlight.sessionKeepAlive());
    for (const Written& written : m_written)
        Log::warning(
            "[MQTTClient] A message of %zu bytes on %s was written out %.1f s before the session was "
            "lost: the broker may not have read it",
            written.bytes, String::clip(written.topic).c_str(),
            std::chrono::duration<double>(now - written.at).count());
    m_written.clear();
    m_writtenUnkept = 0;
}

bool MQTTDelivery::holdsMessages() const
{
    return m_inFlight.holding();
}

void MQTTDelivery::sameClientAgain()
{
    m_inFlight.sessionAt("");
}

void MQTTDelivery::letGoLostWrites()
{
    // The waker is replaced once the next connect has started (keepWaker): the library frees the
    // lost session's writes as the replaced waker's client closes its connection.
    if (m_inFlight.keeping())
        m_renewWaker = true;
}

void MQTTDelivery::keepWaker()
{
    const bool renew = std::exchange(m_renewWaker, false);
    if (m_waker && !renew)
        return;
    // Without a waker connected the lost writes are freed at the end of the next unfinished
    // write, the next large message's, and are forgotten all the same: counted on, they would
    // hold every large message back for the whole session.
    if (!m_waker && renew)
        m_inFlight.releaseKept();
    m_waker = std::make_unique<MQTTWaker>(m_inFlight, std::move(m_waker));
}

void MQTTDelivery::letGoWaker()
{
    // Its client's connection closes, and the library frees what it gave up on the way.
    m_waker.reset();
    m_inFlight.releaseKept();
}

std::string MQTTDelivery::unpublishable(const std::string& topic, size_t payloadBytes) const
{
    const std::string fault = topicFault(topic);
    if (!fault.empty())
        return "the topic " + fault;
    if (payloadBytes > largestPayload(topic))
        return tooLarge(payloadBytes, largestPayload(topic), false);
    return "";
}

size_t MQTTDelivery::packetLimit() const
{
    const size_t limit = m_client.m_maxPacketSize;
    return limit != 0 && limit < kMaxPacketSize ? limit : kMaxPacketSize;
}

size_t MQTTDelivery::largestPayload(const std::string& topic) const
{
    const size_t limit = packetLimit();
    size_t remaining = std::min(kMaxRemainingLength, limit > 2 ? limit - 2 : 0);
    while (remaining > 0 && 1 + lengthBytes(remaining) + remaining > limit)
        --remaining;
    const size_t head = publishHeadBytes(topic.size(), m_client.m_sessionMqtt5);
    return remaining > head ? remaining - head : 0;
}

std::string MQTTDelivery::tooLarge(size_t payloadBytes, size_t largest, bool atLeast) const
{
    return std::string("a message of ") + (atLeast ? "at least " : "") + std::to_string(payloadBytes) +
           " bytes is larger than the broker takes (at most " + std::to_string(largest) +
           " bytes on this topic, in packets of " + std::to_string(packetLimit()) + " bytes)";
}

bool MQTTDelivery::publish(const std::string& topic, std::string payload, int qos, bool retained,
                           std::string* failure)
{
    const size_t bytes = payload.size();
    return publish(
        topic, bytes, [&payload] { return std::move(payload); }, qos, retained, failure);
}

bool MQTTDelivery::publish(const std::string& topic, size_t bytes, const std::function<std::string()>& write,
                           int qos, bool retained, std::string* failure)
{
    const std::string refused = unpublishable(topic, bytes);
    if (!refused.empty())
    {
        if (failure)
            *failure = refused;
        return false;
    }
    const MQTTInFlight::Ticket ticket = m_inFlight.take(bytes, [this] { return !m_client.isConnected(); });
    if (ticket == 0)
    {
        if (failure)
            *failure = publishFailure(MQTTASYNC_DISCONNECTED);
        return false;
    }
    mqtt::message_ptr message;
    try
    {
        message = mqtt::make_message(topic, write(), qos, retained);
    }
    catch (...)
    {
        m_inFlight.release(ticket);
        throw;
    }
    if (handOver(message, ticket, failure))
        return true;
    m_inFlight.release(ticket);
    return false;
}

bool MQTTDelivery::handOver(const mqtt::message_ptr& message, MQTTInFlight::Ticket ticket,
                            std::string* failure)
{
    m_client.log(Log::Debug, "Publishing message.");
    m_client.log(Log::Debug, "Topic     = %s", message->get_topic().c_str());
    m_client.log(Log::Debug, "QoS       = %d", message->get_qos());
    m_client.log(Log::Debug, "Retained  = %s", message->is_retained() ? "yes" : "no");
    // Masking may parse the payload: only for a line that is written.
    if (m_client.m_logEnabled)
        m_client.log(Log::Debug, "Data      = '%s'",
                     m_client.shown(message->get_payload_ref().str()).c_str());
    // A retained message stands for a state that its publisher keeps, and publishes again in its
    // next session; a plain one, an answer, is lost for good with the session (see sessionLost).
    if (!message->is_retained())
    {
        std::lock_guard<std::mutex> guard(m_writtenLock);
        m_handedOver[ticket] = {message->get_topic(), message->get_payload_ref().size()};
    }
    auto operation = [&](mqtt::async_client& client)
    {
        mqtt::delivery_token_ptr token = client.publish(
            message, reinterpret_cast<void*>(static_cast<uintptr_t>(ticket)), m_client.m_publishListener);
        m_client.log(Log::Debug, "ID        = '%d'", token->get_message_id());
        return token;
    };
    // The library refuses a message while its buffer is full; the buffer drains as it sends,
    // so the message is offered again until there is room or the wait ends.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTTClient::PublishRoomWaitMsec);
    for (;;)
    {
        int refusal = 0;
        if (m_client.start(operation, &refusal))
        {
            // The library has copied the payload into its own command: the message, which its
            // token keeps, lets its copy go now.
            message->set_payload(std::string());
            return true;
        }
        if (refusal != MQTTASYNC_MAX_BUFFERED_MESSAGES || std::chrono::steady_clock::now() >= deadline)
        {
            std::lock_guard<std::mutex> guard(m_writtenLock);
            m_handedOver.erase(ticket);
            if (failure)
                *failure = publishFailure(refusal);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
