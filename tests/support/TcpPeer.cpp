#include "TcpPeer.h"

#include "Loopback.h"
#include "Waits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace
{
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The value is clamped at 0 because poll would wait forever on a negative time-out; a passed
    // deadline polls once and returns.
    return left > 0 ? static_cast<int>(left) : 0;
}

// True when the descriptor became ready for the events before the deadline.
bool waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, msLeft(deadline));
        // A result of 0 means time-out. EINTR retries with the remaining time recomputed, and any
        // other error gives false.
        if (result >= 0)
            return result > 0;
        if (errno != EINTR)
            return false;
    }
}

uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int boundSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    // Port 0 lets bind choose a free ephemeral port, which boundPort reads back later.
    if (fd == -1 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1)
        throw std::runtime_error(std::string("TcpPeer: ") + std::strerror(errno));
    return fd;
}
} // namespace

TcpPeer::Connection::~Connection()
{
    close();
}

bool TcpPeer::Connection::send(const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    // A partial send resumes at the offset. MSG_NOSIGNAL turns a broken connection into EPIPE
    // instead of a SIGPIPE that would end the test process.
    while (fd != -1 && sent < bytes.size())
    {
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result > 0)
            sent += static_cast<size_t>(result);
        else if (result == -1 && errno != EINTR)
            return false;
    }
    // An empty vector gives true; a closed descriptor with bytes left gives false.
    return sent == bytes.size();
}

bool TcpPeer::Connection::send(const std::string& text)
{
    return send(std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> TcpPeer::Connection::receive(size_t n, int timeoutMs)
{
    return receiveBy(n, Clock::now() + scaled(std::chrono::milliseconds(timeoutMs)));
}

std::vector<uint8_t> TcpPeer::Connection::receiveBy(size_t n, std::chrono::steady_clock::time_point deadline)
{
    std::vector<uint8_t> bytes;
    while (fd != -1 && bytes.size() < n && waitReady(fd, POLLIN, deadline))
    {
        uint8_t buffer[4096];
        // Capping the read at the bytes still wanted leaves anything beyond n in the socket for
        // the next call.
        const ssize_t result = ::recv(fd, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
        if (result == 0 || (result == -1 && errno != EINTR))
            break;
        if (result > 0)
            bytes.insert(bytes.end(), buffer, buffer + result);
    }
    return bytes;
}

std::vector<uint8_t> TcpPeer::Connection::receiveUntil(uint8_t delimiter, int timeoutMs)
{
    const auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
    std::vector<uint8_t> bytes;
    // Reading one byte at a time consumes nothing past the delimiter, and every read shares one
    // deadline. For "ok\n" with '\n', there are three reads. On time-out or close, the result
    // lacks the delimiter.
    while (bytes.empty() || bytes.back() != delimiter)
    {
        const std::vector<uint8_t> byte = receiveBy(1, deadline);
        if (byte.empty())
            break;
        bytes.push_back(byte[0]);
    }
    return bytes;
}

std::vector<uint8_t> TcpPeer::Connection::receiveAll(int timeoutMs)
{
    // SIZE_MAX is never reached, so only a close or the deadline ends the read.
    return receive(SIZE_MAX, timeoutMs);
}

bool TcpPeer::Connection::waitClosed(int timeoutMs)
{
    const auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
    while (fd != -1 && waitReady(fd, POLLIN, deadline))
    {
        uint8_t buffer[4096];
        const ssize_t result = ::recv(fd, buffer, sizeof buffer, 0);
        // Data read here is discarded. A reset counts as closed just as end of stream does.
        if (result == 0 || (result == -1 && errno == ECONNRESET))
            return true;
        if (result == -1 && errno != EINTR)
            return false;
    }
    return false;
}

void TcpPeer::Connection::silence(int ms)
{
    // Only the thread sleeps; bytes the client sends meanwhile wait in the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TcpPeer::Connection::close()
{
    // A second call does nothing, so the destructor can call it again after an explicit close.
    if (fd == -1)
        return;
    ::close(fd);
    fd = -1;
}

void TcpPeer::Connection::reset()
{
    if (fd == -1)
        return;
    // Lingering on with a zero time makes close discard unsent data and send RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

TcpPeer::TcpPeer(int backlog) : m_listener(boundSocket())
{
    if (::listen(m_listener, backlog) == -1)
    {
        ::close(m_listener);
        throw std::runtime_error(std::string("TcpPeer: ") + std::strerror(errno));
    }
    // The port is known only after bind, and it is read once listen succeeds.
    m_port = boundPort(m_listener);
}

TcpPeer::~TcpPeer()
{
    // run sees the flag within one 50 ms poll. join also waits for a handler that is still
    // running.
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
    // The filler sockets from stopAnswering are closed only after the thread has ended.
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
}

void TcpPeer::serve(Handler handler)
{
    // Assigning to m_thread while it still holds a joinable thread ends the program through
    // std::terminate, which is why serve is called once.
    m_thread = std::thread(&TcpPeer::run, this, std::move(handler));
}

void TcpPeer::run(Handler handler)
{
    while (!m_stopping)
    {
        // A short poll, so that the destructor stops the peer soon.
        if (!waitReady(m_listener, POLLIN, Clock::now() + std::chrono::milliseconds(50)))
            continue;
        // The listener already polled readable. If the client is gone, accept returns null and the
        // loop goes on. The Connection is closed when the handler returns and the iteration ends.
        std::unique_ptr<Connection> connection = accept(0);
        if (connection)
            handler(*connection);
    }
}

std::unique_ptr<TcpPeer::Connection> TcpPeer::accept(int timeoutMs)
{
    if (!waitReady(m_listener, POLLIN, Clock::now() + scaled(std::chrono::milliseconds(timeoutMs))))
        return nullptr;
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        return nullptr;
    // A connection is counted only after accept4 succeeds.
    ++m_accepted;
    return std::make_unique<Connection>(fd);
}

void TcpPeer::stopAnswering()
{
    // With a backlog of 0 the queue holds one connection; once it is full the kernel drops
    // further handshakes, which the client sees as a peer that never answers.
    ::listen(m_listener, 0);
    // Each non-blocking connect takes a queue slot while one is free. The first connect that is
    // not writable within 100 ms shows the queue is full, which ends the filling. The sockets stay
    // open in m_fillers so they keep their slots.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = loopback(m_port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        m_fillers.push_back(fd);
        if (!waitReady(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(100)))
            return;
    }
}

bool TcpPeer::waitAccepted(int count, int timeoutMs) const
{
    // The count is atomic because the serve thread increments it while this reads it.
    return waitUntil([&] { return m_accepted >= count; }, std::chrono::milliseconds(timeoutMs),
                     std::chrono::milliseconds(5));
}

uint16_t TcpPeer::closedPort()
{
    // The socket is never closed: it stays bound, never listening, until the process ends, so a
    // connect there is refused, and no other bind takes the port meanwhile, such as the broker of
    // a test running beside.
    return boundPort(boundSocket());
}
