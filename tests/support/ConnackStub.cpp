#include "ConnackStub.h"

#include <cstdint>
#include <vector>

namespace
{
// Reads one MQTT packet: the type byte, the remaining length (1 to 4 bytes of 7 bits each,
// least significant first) and the body. False when the client sent no whole packet.
bool readPacket(TcpPeer::Connection& connection)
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
            return connection.receive(length).size() == length;
    }
    return false;
}
} // namespace

ConnackStub::ConnackStub(int returnCode)
{
    m_peer.serve(
        [returnCode](TcpPeer::Connection& connection)
        {
            if (!readPacket(connection))
                return;
            connection.send(std::vector<uint8_t>{0x20, 0x02, 0x00, static_cast<uint8_t>(returnCode)});
            connection.waitClosed();
        });
}

std::string ConnackStub::url() const
{
    return "tcp://" + m_peer.host() + ":" + std::to_string(m_peer.port());
}
