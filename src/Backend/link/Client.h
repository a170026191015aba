#pragma once

#include "Buffer.h"
#include "Error.h"
#include "Logger.h"
#include "Message.h"
#include "Mutex.h"
#include "TCPClient.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace Backend
{

// The framed TCP connection to one back-office endpoint.
//
// Frame, both directions (integers big-endian):
//   'M' (1) | type (2) | length = body size + 2 (4) | body | CRC-16/ARC over all before it (2)
// A received frame is accepted with type BinaryResponse, XmlResponse or XmlAltResponse only.
//
// tranceive() runs one request/reply exchange with retries: it reconnects when the connection
// is down, and closes the connection after every failed attempt so that a partial frame never
// stays in the stream. Bytes that wait on a kept connection before a request are discarded, so
// a surplus frame or stray bytes never pass for the next reply. The read time-out bounds each
// wait for bytes of a received frame; the whole frame must arrive within the time-out plus its
// size at 1 KiB/s, so a slow link is read and a peer that drips bytes is not. Every public operation holds the client's
// lock; an exchange holds it across all its attempts, so a ping() from another thread waits for
// it.
class Client : public Basalt::Core::Logger
{
public:
    struct Stats
    {
        uint64_t sent = 0;     // bytes of frames written
        uint64_t received = 0; // bytes of frames that passed every check
        uint64_t errors = 0;   // received frames rejected for their type or CRC
        nlohmann::json toJson() const;
    };

    // Largest length field accepted in a received frame; a larger one is malformed.
    static constexpr uint32_t MaxFrameLength = 1024 * 1024;
    // Most bytes discarded before one request: a frame's worth. A peer that sends more
    // meanwhile gets its rest read as a malformed reply.
    static constexpr size_t MaxDiscardedBytes = MaxFrameLength + 7;

    explicit Client(const std::string& name);
    ~Client() override;

    void setAddress(const std::string& address);
    void setPort(unsigned short port);
    void setConnectTimeout(int ms);
    // "<address>:<port>"; a text without both parts is logged and changes nothing.
    void setUrl(const std::string& url);

    const std::string& name() const { return m_name; }
    std::string addresss() const;
    unsigned short port() const;
    std::string url() const;
    // A copy taken under the lock.
    Stats stats() const;

    Error connect();
    void disconnect();
    bool isConnected() const;
    // Probe with a 200 ms connect; always leaves the connection closed.
    bool ping();

    Error send(int type, const Buffer& body);
    Error send(const Message& message);
    Error send(std::shared_ptr<const Message> message);

    Error receive(int& type, Buffer& body, int timeoutMs);
    Error receive(Message& reply, int timeoutMs);
    Error receive(std::shared_ptr<Message>& reply, int timeoutMs);

    static std::shared_ptr<Message> messageFactory(int type);
    bool validate(uint8_t start, int type, const Buffer& body, uint16_t crc);

    // Raw reads; they throw Error 102 (read error, peer closed) or 106 (time-out).
    uint8_t read();
    // n bytes (at most 4) as a big-endian unsigned integer.
    uint32_t readInt(size_t n);
    Buffer readBuf(size_t n);

    Error tranceive(const Message& request, Message& reply, int timeoutMs, int retries);
    Error tranceive(std::shared_ptr<const Message> request, std::shared_ptr<Message>& reply, int timeoutMs,
                    int retries);

private:
    Error connectLocked();
    void closeLocked();
    // Frames and writes a body; sensitive holds body ranges shown as "**" in the frame line.
    Error sendFrame(int type, const Buffer& body, const std::vector<ByteRange>& sensitive);
    Error sendMessage(const Message& message);
    Error receiveFrame(int& type, Buffer& body, int timeoutMs);
    Error receiveInto(Message& reply, int timeoutMs);
    Error receiveNew(std::shared_ptr<Message>& reply, int timeoutMs);
    void readInto(uint8_t* bytes, size_t n);
    // Reads n bytes of a frame, each wait for bytes bounded by the time-out and all of them by
    // the deadline; throws as the raw reads.
    void readFrameBytes(uint8_t* bytes, size_t n, int timeoutMs,
                        std::chrono::steady_clock::time_point deadline);
    // Drops what waits on the connection before a request is sent; logs the count.
    void discardWaiting();
    // The attempts of one exchange; receiveReply(Message*&) receives the reply and points at it.
    template <typename Receive>
    Error exchange(const Message& request, int timeoutMs, int retries, Receive receiveReply);

    std::string m_name;
    std::string m_address;
    unsigned short m_port = 0;
    TCPClient m_socket;
    Stats m_stats;
    int m_connectTimeout = 0;
    mutable Mutex m_lock;
};

} // namespace Backend
