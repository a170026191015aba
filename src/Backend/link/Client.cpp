/*
 * Implements the framed TCP client declared in Client.h. Each public method takes m_lock and hands
 * off to a private helper that expects the lock to be held. Sending builds the header, appends the
 * body and a CRC-16/ARC, and writes the frame in one call. Receiving reads the start byte, then
 * type and length, then body and CRC. Each read is bounded by the read time-out and by a
 * whole-frame ceiling, and validate() checks the result. exchange() runs these helpers once per
 * attempt: it discards stale bytes, reconnects, sends and receives. Debug frame lines replace
 * secret byte ranges with asterisks.
 */
#include "Client.h"

#include "CRC16.h"
#include "MessageParser.h"
#include "String.h"
#include "XMLMessage.h"

#include <algorithm>
#include <mutex>

namespace Backend
{

namespace
{

using Clock = std::chrono::steady_clock;

// The 'M' that opens every frame in both directions.
const uint8_t FrameStart = 0x4D;
// Start byte (1) + type (2) + length (4); body offsets shift by this much inside a frame.
const size_t FrameHeader = 7;

bool isXml(int type)
{
    return type == Message::XmlRequest || type == Message::XmlResponse || type == Message::XmlAltResponse;
}

// Only these types pass validate(); a request type arriving from the peer is rejected.
bool accepted(int type)
{
    return type == Message::BinaryResponse || type == Message::XmlResponse || type == Message::XmlAltResponse;
}

// 'M', type and length of a frame around a body.
Buffer frameHeader(uint8_t start, int type, size_t bodySize)
{
    Buffer header;
    header.pushInt(start, 1);
    header.pushInt(type, 2);
    // The length field counts the trailing CRC, so a 10-byte body gives length 12.
    header.pushInt(static_cast<long>(bodySize + 2), 4);
    return header;
}

// The frame bytes (header, body) in hex, each byte of a sensitive body range shown as "**".
std::string maskedHex(const Buffer& header, const Buffer& body, const std::vector<ByteRange>& sensitive)
{
    // Two hex characters per byte, so byte positions are doubled below.
    std::string hex = String::toHex(header.data()) + String::toHex(body.data());
    for (const ByteRange& range : sensitive)
    {
        // Ranges are body-relative and clamped to the body's end, so an oversized range never
        // masks the CRC. Example: range {3, 4} on a 10-byte body covers frame bytes 10..14, which
        // are hex characters 20..28.
        const size_t from = std::min(FrameHeader + range.offset, FrameHeader + body.size());
        const size_t to = std::min(from + range.length, FrameHeader + body.size());
        std::fill(hex.begin() + static_cast<long>(2 * from), hex.begin() + static_cast<long>(2 * to), '*');
    }
    return hex;
}

// The secret fields of a received body, found by its code before it is decoded.
std::vector<ByteRange> receivedSecrets(int type, const Buffer& body)
{
    std::vector<ByteRange> ranges;
    // The size check also keeps the subtraction below from wrapping when the payload length is
    // clamped.
    if (isXml(type) || body.size() < Message::PayloadOffset)
        return ranges;
    const std::string code = String::trim(std::string(body.data().begin(), body.data().begin() + 5));
    // The declared payload length (2 bytes at offset 7) is cut to the bytes actually present, so a
    // lying length cannot read past the body.
    const size_t length =
        std::min<size_t>(static_cast<size_t>(body.readInt(7, 2)), body.size() - Message::PayloadOffset);
    const Buffer payload(body.readVec(static_cast<int>(Message::PayloadOffset), static_cast<int>(length)));
    // The parser's ranges are payload-relative; adding PayloadOffset makes them body-relative, as
    // maskedHex expects.
    for (const ByteRange& range : MessageParser::sensitiveRanges(code, payload))
        ranges.push_back({range.offset + Message::PayloadOffset, range.length});
    return ranges;
}

} // namespace

nlohmann::json Client::Stats::toJson() const
{
    return {{"errors", errors}, {"received", received}, {"sent", sent}};
}

Client::Client(const std::string& name) : Logger("Backend::Client::" + name), m_name(name) {}

// Taken under the lock so that the socket is not closed while another thread is inside an
// exchange.
Client::~Client()
{
    std::lock_guard<Mutex> guard(m_lock);
    m_socket.close();
}

void Client::setAddress(const std::string& address)
{
    std::lock_guard<Mutex> guard(m_lock);
    m_address = address;
}

void Client::setPort(unsigned short port)
{
    std::lock_guard<Mutex> guard(m_lock);
    m_port = port;
}

void Client::setConnectTimeout(int ms)
{
    std::lock_guard<Mutex> guard(m_lock);
    m_connectTimeout = ms;
    // Kept in m_connectTimeout as well, so ping() can restore it after its 200 ms probe.
    m_socket.setConnectTimeout(ms);
}

void Client::setUrl(const std::string& url)
{
    // Only the first two parts are used; "host:80:x" sets host and 80. With fewer than two parts
    // the lock is never taken and nothing changes.
    const std::vector<std::string> parts = String::split(url, ":");
    if (parts.size() < 2)
    {
        log(Log::Error, "ERROR: Url does not have correct format : <address>:<port>");
        return;
    }
    std::lock_guard<Mutex> guard(m_lock);
    m_address = parts[0];
    m_port = static_cast<unsigned short>(String::toInteger(parts[1], 0));
}

std::string Client::addresss() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return m_address;
}

unsigned short Client::port() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return m_port;
}

std::string Client::url() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return String::format("%s:%u", m_address.c_str(), static_cast<unsigned>(m_port));
}

Client::Stats Client::stats() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return m_stats;
}

Error Client::connect()
{
    std::lock_guard<Mutex> guard(m_lock);
    return connectLocked();
}

// Caller holds m_lock. Any exception from the socket is logged and reported as ConnectionRefused.
Error Client::connectLocked()
{
    log(Log::Debug, "Connecting to : %s:%d", m_address.c_str(), m_port);
    try
    {
        m_socket.connect(m_address, m_port);
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "ERROR: %s", e.what());
        return Error::ConnectionRefused;
    }
    log(Log::Debug, "Connected to  : %s:%d", m_address.c_str(), m_port);
    return Error::None;
}

void Client::disconnect()
{
    std::lock_guard<Mutex> guard(m_lock);
    closeLocked();
}

// Caller holds m_lock.
void Client::closeLocked()
{
    log(Log::Debug, "Closing connection to : %s:%d", m_address.c_str(), m_port);
    m_socket.close();
}

bool Client::isConnected() const
{
    std::lock_guard<Mutex> guard(m_lock);
    return m_socket.connected();
}

bool Client::ping()
{
    std::lock_guard<Mutex> guard(m_lock);
    // Returns without touching the socket when no endpoint is set.
    if (m_address.empty() || m_port == 0)
        return false;
    // Any live connection is dropped first, so a ping between exchanges forces the next exchange
    // to reconnect.
    m_socket.close();
    m_socket.setConnectTimeout(200);
    bool reached = true;
    try
    {
        m_socket.connect(m_address, m_port);
    }
    catch (const std::exception&)
    {
        reached = false;
    }
    m_socket.setConnectTimeout(m_connectTimeout);
    m_socket.close();
    return reached;
}

Error Client::send(int type, const Buffer& body)
{
    std::lock_guard<Mutex> guard(m_lock);
    // A raw body has no known secret fields, so its debug line is unmasked.
    return sendFrame(type, body, {});
}

Error Client::send(const Message& message)
{
    std::lock_guard<Mutex> guard(m_lock);
    return sendMessage(message);
}

Error Client::send(std::shared_ptr<const Message> message)
{
    return send(*message);
}

Error Client::sendMessage(const Message& message)
{
    std::vector<ByteRange> sensitive;
    // The message's ranges are payload-relative and are shifted to body-relative; XML bodies are
    // never masked.
    if (!isXml(message.type()))
        for (const ByteRange& range : message.sensitiveRanges())
            sensitive.push_back({range.offset + Message::PayloadOffset, range.length});
    return sendFrame(message.type(), message.serialize(), sensitive);
}

Error Client::sendFrame(int type, const Buffer& body, const std::vector<ByteRange>& sensitive)
{
    const Buffer header = frameHeader(FrameStart, type, body.size());
    Buffer frame(header.data());
    frame.pushVec(body.data(), 0);
    // The CRC covers header and body, because it is computed after both are in the frame.
    frame.pushInt(frame.crc16_arc(0), 2);
    if (Log::shows(Log::Debug))
    {
        // The CRC's two bytes are appended unmasked after the masked header and body.
        const std::string hex =
            maskedHex(header, body, sensitive) + frame.readHex(static_cast<int>(frame.size()) - 2, 2);
        log(Log::Debug, "Sending (type=%d)  : (%d) %s", type, static_cast<int>(frame.size()),
            String::clip(hex, frame.size()).c_str());
    }
    const int written = m_socket.write(frame.data());
    // A short write counts as a broken connection, and bytes are added to the stats only for a
    // complete write.
    if (written < 0 || static_cast<size_t>(written) < frame.size())
        return Error::ConnectionBroken;
    m_stats.sent += static_cast<uint64_t>(written);
    return Error::None;
}

namespace
{

// Header and CRC of a frame with an empty body, the shortest a length field allows.
const size_t ShortestFrame = FrameHeader + 2;

// When a frame of a given size must have arrived: the read time-out, plus its bytes at the
// slowest rate a link is granted. The time-out alone bounds each wait for bytes, so only a peer
// that drips bytes, each just within it, ever reaches this ceiling. Until the header gives the
// frame's size, the shortest frame's ceiling holds.
class FrameCeiling
{
public:
    // With a 5000 ms time-out, a full 1024-byte body (1031-byte frame) may take 5000 +
    // ceil(1031000 / 1024) = 5000 + 1007 ms in all.
    static constexpr size_t SlowestBytesPerSecond = 1024;

    // The ceiling is measured from construction, which is the start of receiveFrame().
    explicit FrameCeiling(int timeoutMs) : m_start(Clock::now()), m_timeoutMs(timeoutMs) {}

    // No ceiling when the time-out is off (0 or less).
    Clock::time_point before(size_t frameBytes) const
    {
        if (m_timeoutMs <= 0)
            return Clock::time_point::max();
        // Rounds up; the 9-byte shortest frame adds 9 ms.
        const auto transfer = std::chrono::milliseconds((frameBytes * 1000 + SlowestBytesPerSecond - 1) /
                                                        SlowestBytesPerSecond);
        return m_start + std::chrono::milliseconds(m_timeoutMs) + transfer;
    }

private:
    Clock::time_point m_start;
    int m_timeoutMs;
};

// The outcome of a read of n bytes as the raw reads report it.
void expectRead(int count, size_t n)
{
    // A negative count means a read error or a closed peer; a short count means the read time-out
    // ran out.
    if (count < 0)
        throw Error(Error::ConnectionBroken);
    if (static_cast<size_t>(count) < n)
        throw Error(Error::ReceiveTimeout);
}

} // namespace

void Client::readInto(uint8_t* bytes, size_t n)
{
    // One raw read with no retry loop, so any shortfall becomes a time-out.
    expectRead(m_socket.read(bytes, n), n);
}

void Client::readFrameBytes(uint8_t* bytes, size_t n, int timeoutMs, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < n)
    {
        // -1 is passed when the time-out is off.
        int wait = timeoutMs > 0 ? timeoutMs : -1;
        if (deadline != Clock::time_point::max())
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Each wait is the time-out or the time left before the deadline, whichever is
            // shorter, never below 0. Once the deadline has passed, the wait is a poll that throws
            // ReceiveTimeout if nothing is waiting.
            wait = std::min(wait, std::max(0, static_cast<int>(left)));
        }
        bool ready = false;
        try
        {
            ready = m_socket.available(wait);
        }
        catch (const std::runtime_error&)
        {
            throw Error(Error::ConnectionBroken);
        }
        if (!ready)
            throw Error(m_socket.connected() ? Error::ReceiveTimeout : Error::ConnectionBroken);
        // Reads only what is already waiting, which may be fewer than n - done bytes; the loop
        // then waits again.
        const int count = m_socket.readFor(bytes + done, n - done, 0);
        if (count < 0)
            throw Error(Error::ConnectionBroken);
        done += static_cast<size_t>(count);
    }
}

void Client::discardWaiting()
{
    std::vector<uint8_t> waiting(64 * 1024);
    size_t discarded = 0;
    while (discarded < MaxDiscardedBytes && m_socket.connected())
    {
        // Works in 64 KiB chunks and never reads past the cap of one frame's worth of bytes.
        const int count =
            m_socket.readFor(waiting.data(), std::min(waiting.size(), MaxDiscardedBytes - discarded), 0);
        // Stops as soon as a non-blocking read finds nothing waiting or fails.
        if (count <= 0)
            break;
        discarded += static_cast<size_t>(count);
    }
    if (discarded > 0)
        log(Log::Warning, "WARN: Discarded %zu bytes waiting on the connection", discarded);
}

uint8_t Client::read()
{
    uint8_t byte = 0;
    readInto(&byte, 1);
    return byte;
}

uint32_t Client::readInt(size_t n)
{
    uint8_t bytes[4] = {};
    // For n above 4 only 4 bytes are read and the rest stay in the stream. Bytes 01 02 give 0x0102
    // = 258.
    const size_t count = std::min<size_t>(n, sizeof bytes);
    readInto(bytes, count);
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

Buffer Client::readBuf(size_t n)
{
    std::vector<uint8_t> bytes(n);
    readInto(bytes.data(), n);
    return Buffer(std::move(bytes));
}

Error Client::receive(int& type, Buffer& body, int timeoutMs)
{
    std::lock_guard<Mutex> guard(m_lock);
    return receiveFrame(type, body, timeoutMs);
}

Error Client::receive(Message& reply, int timeoutMs)
{
    std::lock_guard<Mutex> guard(m_lock);
    return receiveInto(reply, timeoutMs);
}

Error Client::receive(std::shared_ptr<Message>& reply, int timeoutMs)
{
    std::lock_guard<Mutex> guard(m_lock);
    return receiveNew(reply, timeoutMs);
}

Error Client::receiveFrame(int& type, Buffer& body, int timeoutMs)
{
    // Applies timeoutMs to the socket's own reads as well as to readFrameBytes().
    m_socket.setReadTimeout(timeoutMs);
    const FrameCeiling ceiling(timeoutMs);
    try
    {
        uint8_t start = 0;
        // Until the length is known, the deadline is the one for a 9-byte frame.
        readFrameBytes(&start, 1, timeoutMs, ceiling.before(ShortestFrame));
        if (start != FrameStart)
            return Error::MalformedResponse;
        // Type and length in one read, then body and CRC in one read: whole fields per call.
        uint8_t head[6] = {};
        readFrameBytes(head, sizeof head, timeoutMs, ceiling.before(ShortestFrame));
        const Buffer fields(std::vector<uint8_t>(head, head + sizeof head));
        // Type is in bytes 0..1 and length in bytes 2..5, both big-endian.
        const int frameType = static_cast<int>(fields.readInt(0, 2));
        const uint32_t length = static_cast<uint32_t>(fields.readInt(2, 4));
        // Nothing is allocated for a length that no reply can have.
        if (length < 2 || length > MaxFrameLength)
            return Error::MalformedResponse;
        std::vector<uint8_t> rest(length);
        // The deadline now covers the whole frame, header included.
        readFrameBytes(rest.data(), length, timeoutMs, ceiling.before(length + FrameHeader));
        // The CRC is the last two bytes, big-endian; they are removed so that only the body is
        // kept.
        const uint16_t crc = static_cast<uint16_t>((rest[length - 2] << 8) | rest[length - 1]);
        rest.resize(length - 2);
        Buffer received(std::move(rest));
        if (!validate(FrameStart, frameType, received, crc))
            return Error::MalformedResponse;
        // type and body are assigned only on success, so the caller's values are unchanged after
        // any error.
        type = frameType;
        body = std::move(received);
        // Counts the whole frame: a length of 12 adds 19 bytes.
        m_stats.received += length + FrameHeader;
        return Error::None;
    }
    catch (const Error& error)
    {
        // Errors thrown by readFrameBytes() become the return value here.
        return error;
    }
}

Error Client::receiveInto(Message& reply, int timeoutMs)
{
    int type = 0;
    Buffer body;
    const Error result = receiveFrame(type, body, timeoutMs);
    if (result)
        return result;
    // The type is set before deserialize() so that decoding sees it.
    reply.setType(static_cast<Message::Type>(type));
    reply.deserialize(body);
    return Error::None;
}

Error Client::receiveNew(std::shared_ptr<Message>& reply, int timeoutMs)
{
    int type = 0;
    Buffer body;
    const Error result = receiveFrame(type, body, timeoutMs);
    if (result)
        return result;
    // reply is replaced only after a frame passes every check.
    reply = messageFactory(type);
    reply->deserialize(body);
    return Error::None;
}

std::shared_ptr<Message> Client::messageFactory(int type)
{
    // XmlRequest and every other type fall through to a plain Message.
    if (type == Message::XmlResponse || type == Message::XmlAltResponse)
        return std::make_shared<XMLMessage>(static_cast<Message::Type>(type));
    return std::make_shared<Message>(static_cast<Message::Type>(type));
}

// Called from receiveFrame() under the lock. It rebuilds the header from the received fields, so
// the CRC is checked over the same bytes the peer sent.
bool Client::validate(uint8_t start, int type, const Buffer& body, uint16_t crc)
{
    const Buffer header = frameHeader(start, type, body.size());
    if (Log::shows(Log::Debug))
    {
        const size_t size = FrameHeader + body.size() + 2;
        const std::string hex =
            maskedHex(header, body, receivedSecrets(type, body)) + String::format("%04x", crc);
        log(Log::Debug, "Received (type=%d) : (%d) %s", type, static_cast<int>(size),
            String::clip(hex, size).c_str());
    }
    // The type is checked before the CRC. Either failure increments errors, and the frame's bytes
    // are not added to received.
    if (!accepted(type))
    {
        log(Log::Error, "ERROR: Unexpected message type : expected=[%d, %d, %d] received=%d",
            Message::BinaryResponse, Message::XmlResponse, Message::XmlAltResponse, type);
        ++m_stats.errors;
        return false;
    }
    // CRC-16/ARC has no final step, so the header's value carries on over the body.
    const uint16_t computed = CRC16::arc(header.crc16_arc(0), body.data());
    if (computed != crc)
    {
        log(Log::Error, "ERROR: CRC mismatch : expected=%04x received=%04x", computed, crc);
        ++m_stats.errors;
        return false;
    }
    return true;
}

template <typename Receive>
Error Client::exchange(const Message& request, int timeoutMs, int retries, Receive receiveReply)
{
    // retries + 1 attempts; -1 or below still makes one.
    const long attempts = std::max(1L, static_cast<long>(retries) + 1);
    m_socket.setReadTimeout(timeoutMs);
    m_socket.setWriteTimeout(timeoutMs);
    Error result;
    for (long attempt = 1; attempt <= attempts; ++attempt)
    {
        // Stale bytes from a previous exchange are dropped so they cannot be taken for this reply.
        discardWaiting();
        if (!m_socket.connected())
        {
            log(Log::Warning, "WARN: Client disconnected. Reconnecting.");
            // Its result is not checked; the send that follows decides the attempt.
            connectLocked();
        }
        log(Log::Info, "Sending message (attempt %ld of %ld) : %s", attempt, attempts,
            request.toString().c_str());
        result = sendMessage(request);
        // On failure the connection is closed and the next attempt reconnects. After the last
        // attempt the final error is returned.
        if (result)
        {
            log(Log::Error, "ERROR: Send failed : %s", result.what());
            closeLocked();
            continue;
        }
        Message* reply = nullptr;
        result = receiveReply(reply);
        if (result)
        {
            log(Log::Error, "ERROR: Receive failed : %s", result.what());
            closeLocked();
            continue;
        }
        log(Log::Info, "Received message : %s", reply->toString().c_str());
        // Both connection-close replies still count as success; the connection is closed, so the
        // next exchange reconnects.
        if (reply->id() == "R4010" || reply->id() == "R4020")
        {
            if (reply->id() == "R4010")
                log(Log::Error, "ERROR: Received R4010 Connection Close (FAILURE). Disconnecting.");
            else
                log(Log::Info, "Received R4020 Connection Close (SUCCESS). Disconnecting.");
            closeLocked();
        }
        return Error::None;
    }
    return result;
}

Error Client::tranceive(const Message& request, Message& reply, int timeoutMs, int retries)
{
    std::lock_guard<Mutex> guard(m_lock);
    return exchange(request, timeoutMs, retries,
                    [&](Message*& received)
                    {
                        // The pointer is set before receiving, so exchange() can log the caller's
                        // own reply object.
                        received = &reply;
                        return receiveInto(reply, timeoutMs);
                    });
}

Error Client::tranceive(std::shared_ptr<const Message> request, std::shared_ptr<Message>& reply,
                        int timeoutMs, int retries)
{
    std::lock_guard<Mutex> guard(m_lock);
    return exchange(*request, timeoutMs, retries,
                    [&](Message*& received)
                    {
                        const Error result = receiveNew(reply, timeoutMs);
                        // Read after receiveNew() so the pointer refers to the newly made message.
                        received = reply.get();
                        return result;
                    });
}

} // namespace Backend
