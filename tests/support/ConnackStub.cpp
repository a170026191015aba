#include "ConnackStub.h"

#include <cstdint>
#include <map>

namespace
{
// Reads one MQTT packet: the type byte, the remaining length (1 to 4 bytes of 7 bits each,
// least significant first) and the body. False when the client sent no whole packet.
bool readPacket(TcpPeer::Connection& connection, std::vector<uint8_t>& body)
{
    if (connection.receive(1).size() != 1)
        return false;
    size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7)
    {
        const std::vector<uint8_t> byte = connection.receive(1);
        if (byte.empty())
            return false;
        length |= static_cast<size_t>(byte[0] & 0x7F) << shift;
        if ((byte[0] & 0x80) == 0)
        {
            body = connection.receive(length);
            return body.size() == length;
        }
    }
    return false;
}

// The protocol level of a CONNECT body: after the protocol name "MQTT" and its length.
int protocolLevel(const std::vector<uint8_t>& body)
{
    return body.size() > 6 ? body[6] : 0;
}

// The MQTT 5 reason code of a 3.1.1 refusal.
uint8_t mqtt5ReasonOf(int returnCode)
{
    static const std::map<int, uint8_t> reasons = {{1, 0x84}, {2, 0x85}, {3, 0x88}, {4, 0x86}, {5, 0x87}};
    const auto found = reasons.find(returnCode);
    return found != reasons.end() ? found->second : static_cast<uint8_t>(returnCode);
}
} // namespace

ConnackStub::ConnackStub(int returnCode, bool speaksMqtt5, int mqtt5Reason)
{
    const uint8_t reason = mqtt5Reason >= 0 ? static_cast<uint8_t>(mqtt5Reason) : mqtt5ReasonOf(returnCode);
    m_peer.serve(
        [this, returnCode, speaksMqtt5, reason](TcpPeer::Connection& connection)
        {
            std::vector<uint8_t> body;
            if (!readPacket(connection, body))
                return;
            const int level = protocolLevel(body);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_levels.push_back(level);
            }
            if (level != 5)
                connection.send(std::vector<uint8_t>{0x20, 0x02, 0x00, static_cast<uint8_t>(returnCode)});
            else if (!speaksMqtt5)
                connection.send(std::vector<uint8_t>{0x20, 0x02, 0x00, 0x01});
            else
                connection.send(std::vector<uint8_t>{0x20, 0x03, 0x00, reason, 0x00});
            connection.waitClosed();
        });
}

std::string ConnackStub::url() const
{
    return "tcp://" + m_peer.host() + ":" + std::to_string(m_peer.port());
}

std::vector<int> ConnackStub::levels() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_levels;
}
