/*
 * Wraps one TCP socket descriptor, which is -1 while closed. Socket options are kept in fields:
 * applyOptions sets them at connect and, once connected, a setter sets again any option it
 * changes. connect resolves the host, tries only the first address, and can bound the wait with a
 * non-blocking connect and poll. Reads and writes loop until the count is moved or a socket
 * time-out stops them with a partial count. When the connection breaks, they close the descriptor
 * and return -1, while connect and available throw std::runtime_error instead.
 */
#include "TCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{
timeval toTimeval(int ms)
{
    timeval tv{};
    // Splits milliseconds for SO_RCVTIMEO/SO_SNDTIMEO: 1500 gives 1 s and 500000 us. 0 gives a
    // zero timeval, which the socket takes as no time-out at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Waits up to ms (negative: without limit) for the events on the descriptor, resuming after
// a signal with the time that is left: 1 ready, 0 elapsed, -1 failed with errno set.
int waitFor(int fd, short events, int ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    pollfd entry{fd, events, 0};
    for (;;)
    {
        int left = ms;
        if (ms > 0)
        {
            // Rounded up, so 0.3 ms left still waits 1 ms instead of polling at once. A value of 0
            // or a negative ms goes to poll unchanged: 0 checks once and a negative value waits
            // without limit.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = remaining.count() > 0 ? static_cast<int>(remaining.count()) : 0;
        }
        const int result = ::poll(&entry, 1, left);
        if (result >= 0)
            return result > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

bool timedOut()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

std::runtime_error systemError()
{
    return std::runtime_error(std::strerror(errno));
}

// Moves n bytes with one send or receive call after another, resuming after a signal: the
// count moved, the count before a time-out, or -1 when the connection broke (peer closed or
// error).
template <typename Call>
int transfer(size_t n, Call call)
{
    size_t done = 0;
    // A return of 0 from the call (the peer closed, for recv) counts as broken; a time-out ends
    // the loop with what was moved so far.
    while (done < n)
    {
        const ssize_t result = call(done);
        if (result > 0)
            done += static_cast<size_t>(result);
        else if (result == 0)
            return -1;
        else if (timedOut())
            break;
        else if (errno != EINTR)
            return -1;
    }
    return static_cast<int>(done);
}
} // namespace

TCPClient::TCPClient(int fd) : fd(fd) {}

TCPClient::~TCPClient()
{
    close();
}

void TCPClient::setConnectTimeout(int ms)
{
    connectTimeout = ms;
}

template <typename T>
bool TCPClient::change(T& field, T value)
{
    // Returns true only for a new value on an open socket; otherwise the value is just stored, and
    // applyOptions sets it at the next connect.
    if (field == value)
        return false;
    field = value;
    return connected();
}

void TCPClient::setReadTimeout(int ms)
{
    if (change(readTimeout, ms))
        applyTimeout(SO_RCVTIMEO, ms);
}

void TCPClient::setWriteTimeout(int ms)
{
    if (change(writeTimeout, ms))
        applyTimeout(SO_SNDTIMEO, ms);
}

void TCPClient::setKeepAlive(bool on)
{
    if (change(keepAlive, on))
        applyOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

void TCPClient::setKeepAliveTime(int seconds)
{
    if (change(keepAliveTime, seconds))
        applyOption(IPPROTO_TCP, TCP_KEEPIDLE, seconds);
}

void TCPClient::setKeepAliveInterval(int seconds)
{
    if (change(keepAliveInterval, seconds))
        applyOption(IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}

void TCPClient::setKeepAliveProbes(int count)
{
    if (change(keepAliveProbes, count))
        applyOption(IPPROTO_TCP, TCP_KEEPCNT, count);
}

bool TCPClient::applyOption(int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool TCPClient::applyTimeout(int name, int ms)
{
    const timeval tv = toTimeval(ms);
    return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}

bool TCPClient::applyOptions()
{
    // Stops at the first option the socket refuses; connect then closes the socket and throws with
    // that errno.
    return applyTimeout(SO_RCVTIMEO, readTimeout) && applyTimeout(SO_SNDTIMEO, writeTimeout) &&
           applyOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0) &&
           applyOption(IPPROTO_TCP, TCP_KEEPIDLE, keepAliveTime) &&
           applyOption(IPPROTO_TCP, TCP_KEEPINTVL, keepAliveInterval) &&
           applyOption(IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
}

void TCPClient::connect(const std::string& host, unsigned short port)
{
    if (connected())
    {
        std::string peerHost;
        uint16_t peerPort = 0;
        if (peer(&peerHost, &peerPort) && peerHost == host && peerPort == port)
            return;
        close();
    }

    // ai_family stays 0 (AF_UNSPEC), so both IPv4 and IPv6 resolve; only the first address
    // returned is tried.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
        throw std::runtime_error(::gai_strerror(resolved));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd == -1)
        throw systemError();
    int result = applyOptions() ? connect(found, connectTimeout) : -1;
    if (result == 1)
        return;
    // errno is saved because close may overwrite it before the exception is built.
    const int error = errno;
    close();
    if (result == 0)
        throw std::runtime_error("Connect timeout");
    errno = error;
    throw systemError();
}

int TCPClient::connect(addrinfo* address, int timeoutMs)
{
    // A timeout of 0 uses a plain blocking connect with no limit of its own.
    if (timeoutMs == 0)
    {
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
            return 1;
        // An interrupted blocking connect goes on in the background: wait for its end.
        if (errno != EINTR)
            return -1;
        timeoutMs = -1;
    }
    else
    {
        // The socket is non-blocking only for the connect call. The old flags come back at once,
        // so later reads and writes block under the socket time-outs.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            return -1;
        const int started = ::connect(fd, address->ai_addr, address->ai_addrlen);
        const int error = errno;
        if (::fcntl(fd, F_SETFL, flags) == -1)
            return -1;
        if (started == 0)
            return 1;
        if (error != EINPROGRESS)
        {
            errno = error;
            return -1;
        }
    }

    // A negative timeoutMs also takes the non-blocking branch and waits here without limit.
    const int ready = waitFor(fd, POLLOUT, timeoutMs);
    if (ready <= 0)
        return ready;
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable only says the attempt ended; SO_ERROR tells whether it succeeded, for example
    // ECONNREFUSED when it did not.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
        return -1;
    if (error != 0)
    {
        errno = error;
        return -1;
    }
    return 1;
}

void TCPClient::close()
{
    if (fd == -1)
        return;
    ::close(fd);
    fd = -1;
}

bool TCPClient::peer(std::string* host, uint16_t* port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (!connected() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1)
        return false;
    // Families other than IPv4 and IPv6 leave raw null and give false; both pointers must be
    // valid.
    const void* raw = nullptr;
    if (storage.ss_family == AF_INET)
    {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&storage);
        raw = &ipv4->sin_addr;
        *port = ntohs(ipv4->sin_port);
    }
    else if (storage.ss_family == AF_INET6)
    {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        raw = &ipv6->sin6_addr;
        *port = ntohs(ipv6->sin6_port);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!raw || !::inet_ntop(storage.ss_family, raw, text, sizeof text))
        return false;
    *host = text;
    return true;
}

std::string TCPClient::address()
{
    std::string host;
    uint16_t port = 0;
    return peer(&host, &port) ? host : std::string();
}

uint16_t TCPClient::port()
{
    std::string host;
    uint16_t port = 0;
    return peer(&host, &port) ? port : 0;
}

bool TCPClient::available(int ms)
{
    if (!connected())
        return false;
    // A peer that has closed also counts as ready, since poll reports end of stream as readable.
    const int ready = waitFor(fd, POLLIN, ms);
    if (ready == -1)
    {
        const std::runtime_error error = systemError();
        close();
        throw error;
    }
    return ready == 1;
}

int TCPClient::fail()
{
    close();
    return -1;
}

int TCPClient::read()
{
    uint8_t byte = 0;
    // -1 covers both a time-out with no byte, which leaves the socket open, and a broken
    // connection, which closes it.
    return read(&byte, 1) == 1 ? byte : -1;
}

int TCPClient::read(uint8_t* data, size_t n)
{
    if (n == 0)
        return 0;
    if (!connected())
        return -1;
    // May return fewer than n when SO_RCVTIMEO runs out between bytes; a broken connection closes
    // the socket through fail.
    const int got = transfer(n, [&](size_t done) { return ::recv(fd, data + done, n - done, 0); });
    return got < 0 ? fail() : got;
}

int TCPClient::read(std::vector<uint8_t>& data, size_t n)
{
    if (n == 0)
        return 0;
    std::vector<uint8_t> arrived(n);
    const int result = read(arrived.data(), n);
    if (result > 0)
        data.insert(data.end(), arrived.begin(), arrived.begin() + result);
    return result;
}

int TCPClient::readFor(uint8_t* data, size_t n, int ms)
{
    if (n == 0)
        return 0;
    if (!connected())
        return -1;
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call, unlike read, which leaves each recv to the socket's
    // time-out. A negative ms waits without limit, and 0 takes only what is already there.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    size_t done = 0;
    while (done < n)
    {
        int left = -1;
        if (ms >= 0)
        {
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = std::max(0, static_cast<int>(remaining.count()));
        }
        const int ready = waitFor(fd, POLLIN, left);
        if (ready == -1)
            return fail();
        if (ready == 0)
            break;
        // MSG_DONTWAIT keeps recv from blocking past the deadline; an EAGAIN after poll just loops
        // to wait again.
        const ssize_t result = ::recv(fd, data + done, n - done, MSG_DONTWAIT);
        if (result > 0)
            done += static_cast<size_t>(result);
        else if (result == 0 || (!timedOut() && errno != EINTR))
            return fail();
    }
    return static_cast<int>(done);
}

int TCPClient::write(uint8_t byte)
{
    return write(&byte, 1);
}

int TCPClient::write(const uint8_t* data, size_t n)
{
    if (!connected())
        return -1;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const int sent =
        transfer(n, [&](size_t done) { return ::send(fd, data + done, n - done, MSG_NOSIGNAL); });
    return sent < 0 ? fail() : sent;
}

int TCPClient::write(const std::vector<uint8_t>& data)
{
    return write(data.data(), data.size());
}

int TCPClient::print(const std::string& text)
{
    return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int TCPClient::println(const std::string& text)
{
    return print(text + "\r\n");
}

int TCPClient::printf(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Output is cut to what the 256-byte buffer holds: a 300-character result sends its first 255
    // bytes.
    const size_t count = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof buffer - 1);
    return write(reinterpret_cast<const uint8_t*>(buffer), count);
}

bool TCPClient::getline(std::string& line)
{
    for (;;)
    {
        // Reads one byte at a time and drops every '\r', not only one before '\n'; the line is
        // appended to, not cleared.
        const int byte = read();
        if (byte == '\n')
            return true;
        // A time-out or a break returns false and leaves the bytes read so far in line.
        if (byte == -1)
            return false;
        if (byte != '\r')
            line.push_back(static_cast<char>(byte));
    }
}
