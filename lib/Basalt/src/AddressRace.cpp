#include "AddressRace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace
{
using Clock = std::chrono::steady_clock;

// Port used when the URL gives none.
constexpr unsigned short kDefaultPort = 1883;

int msecUntil(Clock::time_point moment)
{
    // Clamped to 0 because poll treats a negative timeout as waiting forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(moment - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// The numeric text of a resolved address.
std::string numeric(const addrinfo& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        address.ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address.ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address.ai_addr)->sin_addr);
    // Empty text when inet_ntop cannot format the address.
    return ::inet_ntop(address.ai_family, bytes, text, sizeof text) ? text : "";
}

// A socket address for the numeric address and port; false for text that is not one.
bool socketAddress(const std::string& address, unsigned short port, sockaddr_storage& storage,
                   socklen_t& length)
{
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    // IPv4 is tried first; text such as "::1" fails here and is parsed as IPv6 below.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// One connect of the race: the socket while it waits, -1 once it has ended.
struct Attempt
{
    std::string address;
    int fd = -1;
};

// Starts a non-blocking connect: the socket, or -1 when it failed at once. Connected at once is
// told by connectedNow.
int startConnect(const std::string& address, unsigned short port, bool& connectedNow)
{
    connectedNow = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!socketAddress(address, port, storage, length))
        return -1;
    // Non-blocking, so connect returns at once and the race goes on while the handshake runs.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd == -1)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0)
    {
        connectedNow = true;
        return fd;
    }
    // EINPROGRESS means the connect goes on in the background; any other error ends the attempt,
    // and startNext counts it as a refusal.
    if (errno == EINPROGRESS)
        return fd;
    ::close(fd);
    return -1;
}

// The race's state: the attempts started so far and what they came to.
class Race
{
public:
    Race(const std::vector<std::string>& addresses, unsigned short port) : addresses(addresses), port(port) {}
    ~Race()
    {
        for (const Attempt& attempt : pending)
            ::close(attempt.fd);
    }
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    bool allStarted() const { return next == addresses.size(); }
    // All ended means every address was started and no connect is still waiting.
    bool allEnded() const { return allStarted() && pending.empty(); }
    const std::string& winner() const { return taken; }
    size_t started() const { return next; }
    size_t refused() const { return refusals; }

    // Starts the next address; true when it connected at once.
    bool startNext()
    {
        const std::string& address = addresses[next++];
        bool connectedNow = false;
        const int fd = startConnect(address, port, connectedNow);
        if (fd == -1)
        {
            ++refusals;
            return false;
        }
        if (connectedNow)
        {
            ::close(fd);
            taken = address;
            return true;
        }
        pending.push_back({address, fd});
        return false;
    }

    // Waits up to ms for a pending connect to end; true once one took the connection. One that
    // failed is dropped, and failedNow tells the caller to start the next at once.
    bool await(int ms, bool& failedNow)
    {
        failedNow = false;
        std::vector<pollfd> entries;
        for (const Attempt& attempt : pending)
            entries.push_back({attempt.fd, POLLOUT, 0});
        // With nothing pending, poll on zero entries just sleeps for ms, which paces the staggered
        // starts; a timeout or error ends this round with no result.
        if (::poll(entries.data(), entries.size(), ms) <= 0)
            return false;
        // Walked backwards so erasing entry i shifts no entry not yet visited; entries and pending
        // share their order.
        for (size_t i = entries.size(); i-- > 0;)
        {
            if (entries[i].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            // A second success in the same round keeps the first winner and is only closed.
            if (error == 0 && taken.empty())
                taken = pending[i].address;
            else if (error != 0)
            {
                ++refusals;
                failedNow = true;
            }
            ::close(entries[i].fd);
            pending.erase(pending.begin() + static_cast<long>(i));
        }
        return !taken.empty();
    }

private:
    // Held by reference, so the vector must outlive the Race.
    const std::vector<std::string>& addresses;
    const unsigned short port;
    std::vector<Attempt> pending;
    // Index of the next address to start, and so also the count started.
    size_t next = 0;
    size_t refusals = 0;
    std::string taken;
};

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}
} // namespace

AddressRace::Result AddressRace::run(const std::string& host, unsigned short port, int timeoutMs,
                                     int staggerMsec)
{
    std::string why;
    const std::vector<std::string> addresses = resolve(host, &why);
    if (addresses.empty())
    {
        Result result;
        result.outcome = Outcome::Unresolved;
        result.failure = "Host name cannot be resolved: " + host + " (" + why + ")";
        return result;
    }
    return run(addresses, host, port, timeoutMs, staggerMsec);
}

AddressRace::Result AddressRace::run(const std::vector<std::string>& addresses, const std::string& host,
                                     unsigned short port, int timeoutMs, int staggerMsec)
{
    // One deadline covers the whole race, staggered starts included.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Race race(addresses, port);
    Clock::time_point nextStart = Clock::now();
    bool answered = false;
    while (!answered && !race.allEnded() && Clock::now() < deadline)
    {
        if (!race.allStarted() && Clock::now() >= nextStart)
        {
            answered = race.startNext();
            // The loop goes round again so a connect that succeeded at once ends it before any
            // wait.
            nextStart = Clock::now() + std::chrono::milliseconds(staggerMsec);
            continue;
        }
        const int wait =
            race.allStarted() ? msecUntil(deadline) : std::min(msecUntil(deadline), msecUntil(nextStart));
        bool failedNow = false;
        // At least 1 ms, so that with the deadline reached the loop does not turn with a zero
        // timeout.
        answered = race.await(std::max(1, wait), failedNow);
        // A refusal gives its turn to the next address at once.
        if (failedNow)
            nextStart = Clock::now();
    }
    Result result;
    if (answered)
    {
        result.outcome = Outcome::Answered;
        result.address = race.winner();
        // Addresses never started; with four addresses and a winner after two starts, the last
        // two.
        result.unreached.assign(addresses.begin() + static_cast<long>(race.started()), addresses.end());
        return result;
    }
    // Refused only when every address failed, at start or in poll; one still pending at the
    // deadline gives NoAnswer, and the Race destructor closes it.
    if (race.refused() == addresses.size())
    {
        result.outcome = Outcome::Refused;
        result.failure = "Connection refused by every address of " + host;
        return result;
    }
    result.outcome = Outcome::NoAnswer;
    result.failure = "Connection timeout (no address of " + host + " answered within " +
                     std::to_string(timeoutMs) + " ms)";
    return result;
}

std::vector<std::string> AddressRace::resolve(const std::string& host, std::string* why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0)
    {
        if (why)
            *why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
        return {};
    }
    // Frees the list on every return from here on.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    std::vector<std::string> resolved;
    for (const addrinfo* address = found; address; address = address->ai_next)
    {
        if (address->ai_family == AF_INET || address->ai_family == AF_INET6)
            resolved.push_back(numeric(*address));
    }
    if (resolved.empty() && why)
        *why = "no IPv4 or IPv6 address";
    return resolved;
}

std::string AddressRace::parse(const std::string& url, std::string& host, unsigned short& port)
{
    std::string rest = url;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos)
    {
        const std::string name = url.substr(0, scheme);
        if (name != "tcp" && name != "mqtt")
            return "the scheme " + name + ":// is not plain TCP";
        rest = url.substr(scheme + 3);
    }
    // Anything from the first '/' on is dropped.
    rest = rest.substr(0, rest.find('/'));
    const size_t bracket = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    port = kDefaultPort;
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    {
        const std::string number = rest.substr(colon + 1);
        // The length check runs before stoi, so a long digit run such as "99999999999" is rejected
        // without stoi overflowing; "70000" passes the length check but fails the range.
        if (!allDigits(number) || number.size() > 5 || std::stoi(number) < 1 || std::stoi(number) > 65535)
            return "the port " + number + " is out of range (1 to 65535)";
        port = static_cast<unsigned short>(std::stoi(number));
        rest = rest.substr(0, colon);
    }
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    host = rest;
    // An empty string means success; otherwise the text says what is wrong.
    return host.empty() ? "no host" : "";
}

std::string AddressRace::addressUrl(const std::string& address, unsigned short port)
{
    const bool ipv6 = address.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
