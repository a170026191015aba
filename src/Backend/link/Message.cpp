/*
 * Frames one back-office message: its code, version, revision and payload become a body with a
 * 2-byte length and a CRC-16/XMODEM check value, and deserialize reads the same layout back.
 * Sensitive ranges are only recorded here, for the connection's log.
 */
#include "Message.h"

#include "String.h"

#include <stdexcept>

namespace Backend
{

// A default message is a binary request.
Message::Message() : Message(BinaryRequest) {}

Message::Message(Type type) : m_type(type) {}

Message::Message(Type type, const std::string& id, const std::string ver, const std::string rev,
                 const Buffer& payload)
    : m_type(type), m_id(id), m_ver(ver), m_rev(rev), m_payload(payload)
{
}

Message::~Message() = default;

Buffer Message::serialize() const
{
    return serializeWith(m_payload);
}

Buffer Message::serializeWith(const Buffer& payload) const
{
    // The length field holds 16 bits: a longer payload would be sent with a wrapped length.
    if (payload.size() > MaxPayload)
        throw std::length_error(
            String::format("Payload too long : %zu bytes (at most %zu)", payload.size(), MaxPayload));
    Buffer body;
    body.pushStr(m_id, 5);
    body.pushStr(m_ver, 1);
    body.pushStr(m_rev, 1);
    // For example, a 3-byte payload gives a body of 5+1+1+2+3 = 12 bytes before the check value.
    body.pushInt(static_cast<long>(payload.size()), 2);
    body.pushVec(payload.data(), 0);
    // The check value covers all bytes pushed so far, so it must come last; the 12-byte example
    // becomes 14 bytes.
    body.pushInt(body.crc16_xmodem(0), 2);
    return body;
}

void Message::deserialize(const Buffer& body)
{
    m_id = body.popStr(5, "");
    m_ver = body.popStr(1, "");
    m_rev = body.popStr(1, "");
    const long length = body.popInt(2);
    m_payload = Buffer(body.popVec(static_cast<int>(length)));
    // The check value is only stored here, not compared with the body.
    m_checksum = static_cast<unsigned short>(body.popInt(2));
}

std::string Message::toString() const
{
    return String::format("%s (ver: %s, rev: %s)", m_id.c_str(), m_ver.c_str(), m_rev.c_str());
}

void Message::addSensitiveRange(size_t offset, size_t length)
{
    // Zero-length ranges are dropped.
    if (length > 0)
        m_sensitive.push_back({offset, length});
}

} // namespace Backend
