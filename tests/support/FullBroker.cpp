#include "FullBroker.h"

#include "Loopback.h"
#include "Waits.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{
constexpr int kAnswerMsec = 5000;

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly n bytes within the bound; false on close, error or time-out.
bool readExactly(int fd, uint8_t* bytes, size_t n, int ms)
{
    for (size_t done = 0; done < n;)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, ms) <= 0)
            return false;
        const ssize_t got = ::recv(fd, bytes + done, n - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// CONNECT of MQTT 3.1.1: clean session, no keep-alive, the client id.
std::vector<uint8_t> connectPacket(const std::string& id)
{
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
    if (fd != -1 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        sendAll(fd, connectPacket("holder-" + std::to_string(m_opened++))) &&
        readExactly(fd, connack, sizeof connack, scaled(kAnswerMsec)) && connack[0] == 0x20 &&
        connack[3] == 0)
        return fd;
    if (fd != -1)
        ::close(fd);
    return -1;
}

void FullBroker::free(int count)
{
    for (; count > 0 && !m_sockets.empty(); --count)
    {
        const int fd = m_sockets.back();
        m_sockets.pop_back();
        // DISCONNECT, then the broker closes the connection once it has let the session go.
        sendAll(fd, {0xE0, 0x00});
        uint8_t byte = 0;
        readExactly(fd, &byte, 1, scaled(kAnswerMsec));
        ::close(fd);
    }
}
