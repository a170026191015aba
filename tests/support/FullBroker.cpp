/*
 * Takes up an MQTT broker's connection slots on loopback. fill opens client sessions, each with a
 * CONNECT under a new id and a four-byte answer that must accept it, until held() reaches m_most
 * or one fails to open. The destructor hands every held session back through free, which
 * disconnects each one and waits up to a scaled time-out for the broker to close it.
 */
#include "FullBroker.h"

#include "Loopback.h"
#include "ReadExactly.h"
#include "Waits.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{
// Each wait for the broker's answer is scaled() from this many milliseconds.
constexpr int kAnswerMsec = 5000;

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of SIGPIPE. A partial
    // send also counts as a failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// CONNECT of MQTT 3.1.1: clean session, no keep-alive, the client id.
std::vector<uint8_t> connectPacket(const std::string& id)
{
    // The second byte is the remaining length: the 12 bytes that follow it plus the id. Example:
    // "holder-0" has 8 bytes, so the value is 20.
    std::vector<uint8_t> packet = {
        0x10, static_cast<uint8_t>(12 + id.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00,
        0x00, static_cast<uint8_t>(id.size())};
    packet.insert(packet.end(), id.begin(), id.end());
    return packet;
}
} // namespace

FullBroker::FullBroker(uint16_t port, int most) : m_port(port), m_most(most)
{
    fill();
}

FullBroker::~FullBroker()
{
    free(held());
}

bool FullBroker::fill()
{
    while (held() < m_most)
    {
        const int fd = open();
        // Returns true when the broker stopped accepting before m_most sessions were held, and
        // false when all of them were opened.
        if (fd == -1)
            return true;
        m_sockets.push_back(fd);
    }
    return false;
}

int FullBroker::open()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_port);
    uint8_t connack[4] = {};
    // m_opened goes up on every attempt, failed or not, so no two sessions share an id. Success
    // needs an answer that starts with 0x20 (CONNACK) and carries return code 0.
    if (fd != -1 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        sendAll(fd, connectPacket("holder-" + std::to_string(m_opened++))) &&
        readExactly(fd, connack, sizeof connack, readableWithin(scaled(kAnswerMsec))) && connack[0] == 0x20 &&
        connack[3] == 0)
        return fd;
    if (fd != -1)
        ::close(fd);
    return -1;
}

void FullBroker::free(int count)
{
    // Gives back the most recently opened sessions first, and stops early when fewer than count
    // are held.
    for (; count > 0 && !m_sockets.empty(); --count)
    {
        const int fd = m_sockets.back();
        m_sockets.pop_back();
        // DISCONNECT, then the broker closes the connection once it has let the session go.
        sendAll(fd, {0xE0, 0x00});
        uint8_t byte = 0;
        // The read's result is ignored: a byte, the broker's close or the time-out all end the
        // wait before the socket is closed.
        readExactly(fd, &byte, 1, readableWithin(scaled(kAnswerMsec)));
        ::close(fd);
    }
}
