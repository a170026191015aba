#pragma once

#include "Buffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Backend
{

// A span of bytes, counted from the start of a message's payload.
struct ByteRange
{
    size_t offset;
    size_t length;
};

// One message exchanged with the back office.
//
// Body layout (serialize / deserialize): code (text, 5), version (text, 1), revision (text, 1),
// payload length (2 bytes, big-endian), payload, check value (2 bytes, big-endian: CRC-16/XMODEM
// of everything before it, each byte raised to at least 0x20).
//
// Sensitive ranges: the byte ranges of the payload that hold secrets (passwords and their cipher
// texts, identity hashes, PIN-derived values, key sets). Whoever fills the payload of a request
// marks them with addSensitiveRange; the connection shows those bytes as "**" in its frame log.
class Message
{
public:
    enum Type : int32_t
    {
        BinaryRequest = 1011,
        BinaryResponse = 1012,
        XmlRequest = 3083,
        XmlResponse = 3084,
        XmlAltResponse = 2201,
    };

    // Offset of the payload inside the body of a fixed-width message.
    static constexpr size_t PayloadOffset = 9;
    // The body's length field holds 16 bits.
    static constexpr size_t MaxPayload = 65535;

    Message();
    explicit Message(Type type);
    Message(Type type, const std::string& id, const std::string ver, const std::string rev,
            const Buffer& payload);
    virtual ~Message();

    // The body; throws std::length_error when the payload exceeds MaxPayload bytes.
    virtual Buffer serialize() const;
    // Fills code, version, revision, payload and check value from a received body; never fails.
    virtual void deserialize(const Buffer& body);
    // "<code> (ver: <ver>, rev: <rev>)".
    virtual std::string toString() const;

    Type type() const { return m_type; }
    void setType(Type type) { m_type = type; }
    const std::string& id() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    const std::string& ver() const { return m_ver; }
    void setVer(const std::string& ver) { m_ver = ver; }
    const std::string& rev() const { return m_rev; }
    void setRev(const std::string& rev) { m_rev = rev; }
    Buffer& payload() { return m_payload; }
    const Buffer& payload() const { return m_payload; }
    // The check value as received; 0 in a message built here.
    unsigned short checksum() const { return m_checksum; }

    void addSensitiveRange(size_t offset, size_t length);
    const std::vector<ByteRange>& sensitiveRanges() const { return m_sensitive; }
    void clearSensitiveRanges() { m_sensitive.clear(); }

protected:
    // The body of this message's code, version and revision around the given payload: lets a
    // message that builds its payload from its own members serialize without touching payload().
    Buffer serializeWith(const Buffer& payload) const;

private:
    Type m_type;
    std::string m_id;
    std::string m_ver;
    std::string m_rev;
    Buffer m_payload;
    unsigned short m_checksum = 0;
    std::vector<ByteRange> m_sensitive;
};

} // namespace Backend
