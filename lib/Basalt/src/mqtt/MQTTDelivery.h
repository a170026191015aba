#pragma once

#include "MQTTInFlight.h"
#include "MQTTWaker.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class MQTTClient;

// The delivery of messages to the MQTT library, beside MQTTClient, which keeps the session
// (connect, version, subscriptions). It has four duties:
//
// - The budget of what the library holds (MQTTInFlight): a message is handed over only while what
//   the library holds undelivered stays within its bound, and its payload is made only then; the
//   count forgets a message once the library has freed it, and forgets all at a new library
//   client. The library frees a message that it still queued when its session was lost only by
//   writing it out: a client that holds such messages connects again itself (see
//   MQTTClient::connect) and writes them in its next session, and the count keeps them until then.
//   One that it gave up while writing it, as the session was lost, it frees as a connection of one
//   of its clients next closes: the waker is made anew as the next connect starts, and the count
//   keeps the message until the replaced waker's client has closed.
// - The waker (MQTTWaker), which brings large messages to the broker's pace without hiding a
//   stall: it wakes the library only while the session's socket has room, and ends a session
//   whose socket had no room and no acknowledgement from the broker's side for 1.5 times its
//   keep-alive, so that the held message and the calls waiting behind it end as on any lost
//   session. Its peer serves its own client only, known by a secret of fresh random bytes, and
//   closes any other connection without a byte, naming it. It sleeps while nothing is held and
//   no connect is under way, and while the session's socket has no room.
// - The hand-over: a message that the broker may refuse (unpublishable) never goes; the payload
//   is taken over and let go as soon as the library has its own copy, so that a large answer is
//   held twice only while it is handed over; one that the library refuses for its full buffer is
//   offered again for up to MQTTClient::PublishRoomWaitMsec.
// - The account of what went out: the plain messages written out lately are named when their
//   session is lost, as written out is not read (sessionLost).
//
// The owning client calls the session's parts under its lock.
class MQTTDelivery
{
public:
    explicit MQTTDelivery(MQTTClient& client);
    ~MQTTDelivery();
    MQTTDelivery(const MQTTDelivery&) = delete;
    MQTTDelivery& operator=(const MQTTDelivery&) = delete;

    // Hands the message to the library within the budget; why not goes to failure when given.
    bool publish(const std::string& topic, std::string payload, int qos, bool retained, std::string* failure);
    // The same for a payload of that many bytes that `write` makes once there is room for it, so
    // that an answer that waits takes no memory yet.
    bool publish(const std::string& topic, size_t bytes, const std::function<std::string()>& write, int qos,
                 bool retained, std::string* failure);
    // Why the broker may refuse this publication (a topic that is empty, too long, not UTF-8
    // (overlong forms, surrogates and code points above U+10FFFF included), or holds '+', '#', a
    // control character (U+0000 to U+001F, U+007F to U+009F) or a non-character (U+FDD0 to
    // U+FDEF, U+xFFFE, U+xFFFF); a packet larger than its maximum), or empty text when it may go.
    // Such a publication is never sent: the broker would end the session.
    std::string unpublishable(const std::string& topic, size_t payloadBytes) const;
    // The largest payload that a publication on the topic may carry in the session: its packet
    // within the broker's maximum, or MQTT's.
    size_t largestPayload(const std::string& topic) const;
    // Why a payload of that many bytes (at least that many, when atLeast) cannot go where the
    // largest payload is that many: the payload against that largest payload, and the packet limit.
    std::string tooLarge(size_t payloadBytes, size_t largest, bool atLeast) const;

    // The library wrote out (written) or gave up the publication of the token.
    void ended(const mqtt::token& token, bool written);
    // A connect under way, from its start to its outcome.
    void connecting(bool underWay);
    bool connectUnderWay() const;
    // The address that took the session and its keep-alive; empty text when it ended.
    void sessionAt(const std::string& address, int keepAliveSec);
    // A new library client: what the one before held is gone with it.
    void newSession();
    // The session was lost: each plain (not retained) message written out in its last three
    // keep-alives is named by a line, then forgotten. Written out is not read: a broker that stopped reading leaves what
    // its sockets took unread, and the library's keep-alive ends such a session within 2.5
    // keep-alives of its last read; a QoS 0 message so lost is never sent again.
    void sessionLost();
    // Whether the library holds messages that it has neither written out nor given up.
    bool holdsMessages() const;
    // The bytes of the messages that the library may still hold a copy of: not yet written out,
    // or given up and not yet freed.
    size_t heldBytes() const { return m_inFlight.held(); }
    // The same library client connects again: what it holds stays counted until it writes it out.
    void sameClientAgain();
    // Before the next connect: has the library free what it was writing when the session was lost
    // (see ended), then forgets it; done as keepWaker replaces the waker.
    void letGoLostWrites();
    // Makes the waker once there is a library client, or a new one after letGoLostWrites, once the
    // connect has started; let go whenever the owner lets its own client go, as the library frees
    // its buffers only once no client of it is left.
    void keepWaker();
    void letGoWaker();

private:
    // Hands the message to the library under its ticket; why not goes to failure.
    bool handOver(const mqtt::message_ptr& message, MQTTInFlight::Ticket ticket, std::string* failure);
    // The largest packet that the session may send.
    size_t packetLimit() const;
    // A message written out, for sessionLost.
    struct Written
    {
        std::string topic;
        size_t bytes;
        std::chrono::steady_clock::time_point at;
    };
    // Forgets the messages written out before the last three keep-alives, and the oldest beyond
    // kWrittenKept; under m_writtenLock.
    void pruneWritten(std::chrono::steady_clock::time_point now);
    static constexpr size_t kWrittenKept = 16;

    MQTTClient& m_client;
    MQTTInFlight m_inFlight;
    std::unique_ptr<MQTTWaker> m_waker;
    // The waker is to be replaced at the next keepWaker (see letGoLostWrites).
    bool m_renewWaker = false;
    // The topic and size of each message handed over and not yet ended, and the messages written
    // out lately in the session, with how many more were forgotten beyond kWrittenKept.
    std::mutex m_writtenLock;
    std::map<MQTTInFlight::Ticket, std::pair<std::string, size_t>> m_handedOver;
    std::deque<Written> m_written;
    size_t m_writtenUnkept = 0;
};
