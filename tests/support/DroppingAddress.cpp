/*
 * Makes an IPv4 address and port on which every new connect hangs: a listener that is never
 * accepted from and whose queue is filled by its own connects. The constructor binds and listens
 * with a backlog of 0, then opens up to eight non-blocking connects until one gets no answer
 * within 200 ms. That unanswered connect and all earlier ones stay open in m_fillers until the
 * destructor closes them with the listener.
 */
#include "DroppingAddress.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace
{
// Whether a non-blocking connect completed within the milliseconds.
bool completes(int fd, int ms)
{
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, ms) > 0 && (entry.revents & POLLOUT) != 0;
}
} // namespace

DroppingAddress::DroppingAddress(const std::string& address, unsigned short port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The loopback address only gives the family and port; inet_pton then puts the requested
    // address in its place.
    sockaddr_in bound = loopback(port);
    socklen_t length = sizeof bound;
    // A backlog of 0 holds one connection.
    if (m_listener == -1 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == -1 ||
        ::listen(m_listener, 0) == -1 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) == -1)
    {
        if (m_listener != -1)
            ::close(m_listener);
        throw std::runtime_error("DroppingAddress: cannot listen on " + address);
    }
    // With port 0 the kernel picks a free port, which getsockname reports here.
    m_port = ntohs(bound.sin_port);
    // Fills the queue until a handshake goes unanswered.
    for (int filler = 0; filler < 8; ++filler)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
        m_fillers.push_back(fd);
        if (!completes(fd, 200))
            return;
    }
    // All eight handshakes finished, so the queue never filled. The destructor does not run after
    // a throw from the constructor, so the sockets are closed here.
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
    throw std::runtime_error("DroppingAddress: the queue of " + address + " does not fill");
}

DroppingAddress::~DroppingAddress()
{
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
}
