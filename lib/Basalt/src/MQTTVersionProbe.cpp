#include "MQTTVersionProbe.h"

#include "TCPClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace
{
// CONNECT: protocol "MQTT" level 5, clean start, keep-alive 10 s, no properties, empty client id.
constexpr uint8_t kConnect[] = {0x10, 0x0D, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                                0x05, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00};
constexpr uint8_t kDisconnect[] = {0xE0, 0x00};
constexpr uint8_t kConnackType = 0x20;
// The remaining length of a CONNACK of MQTT 3.1.1 and 3.1: its flags and its return code only.
constexpr uint8_t kOlderConnackLength = 2;
constexpr uint8_t kOlderUnacceptableVersion = 1;
constexpr uint8_t kUnsupportedProtocolVersion = 0x84;
constexpr unsigned short kDefaultPort = 1883;

using Deadline = std::chrono::steady_clock::time_point;

// What is left of the time until the deadline, in milliseconds; 0 once it passed.
int msecLeft(Deadline deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Host and port of a plain TCP address as the MQTT library reads it: "[tcp|mqtt://]host[:port]",
// an IPv6 host in brackets. False for any other scheme.
bool plainTcp(const std::string& url, std::string& host, unsigned short& port)
{
    std::string rest = url;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos)
    {
        const std::string name = url.substr(0, scheme);
        if (name != "tcp" && name != "mqtt")
            return false;
        rest = url.substr(scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    const size_t bracket = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    port = kDefaultPort;
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    {
        try
        {
            const int number = std::stoi(rest.substr(colon + 1));
            if (number <= 0 || number > 65535)
                return false;
            port = static_cast<unsigned short>(number);
        }
        catch (const std::exception&)
        {
            return false;
        }
        rest = rest.substr(0, colon);
    }
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    host = rest;
    return !host.empty();
}

// The remaining length of a packet (one to four bytes of seven bits, least significant first), or
// -1 when it does not arrive whole in time.
long remainingLength(TCPClient& connection, Deadline deadline)
{
    long length = 0;
    for (int shift = 0; shift < 28; shift += 7)
    {
        uint8_t byte = 0;
        if (connection.readFor(&byte, 1, msecLeft(deadline)) != 1)
            return -1;
        length |= static_cast<long>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return length;
    }
    return -1;
}
// The numeric text of a resolved address.
std::string numeric(const addrinfo& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        address.ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address.ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address.ai_addr)->sin_addr);
    return ::inet_ntop(address.ai_family, bytes, text, sizeof text) ? text : "";
}

// Connects to the first address of the host that takes the connection; false when none does
// before the deadline.
bool connectAny(TCPClient& connection, const std::string& host, unsigned short port, Deadline deadline)
{
    for (const std::string& address : MQTTVersionProbe::triedAddresses(host))
    {
        connection.setConnectTimeout(std::max(1, msecLeft(deadline)));
        try
        {
            connection.connect(address, port);
            return true;
        }
        catch (const std::exception&)
        {
        }
    }
    return false;
}

// The answer in a CONNACK whose remaining length was read: the older form holds the flags and a
// return code, the MQTT 5 one the flags, a reason code and properties, which are not needed.
MQTTVersionProbe::Answer connackAnswer(TCPClient& connection, long length, Deadline deadline)
{
    using Answer = MQTTVersionProbe::Answer;
    uint8_t body[2] = {};
    if (length < 2 ||
        connection.readFor(body, sizeof body, msecLeft(deadline)) != static_cast<int>(sizeof body))
        return Answer::Unclear;
    const uint8_t refusal =
        length == kOlderConnackLength ? kOlderUnacceptableVersion : kUnsupportedProtocolVersion;
    if (body[1] == refusal)
        return Answer::RefusesMqtt5;
    if (body[1] == 0)
        connection.write(kDisconnect, sizeof kDisconnect);
    return Answer::TakesMqtt5;
}
} // namespace

std::vector<std::string> MQTTVersionProbe::triedAddresses(const std::string& host)
{
    // The resolver is asked as the library asks it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    std::vector<std::string> resolved;
    for (const addrinfo* address = found; address; address = address->ai_next)
    {
        if (address->ai_family == AF_INET || address->ai_family == AF_INET6)
            resolved.push_back(numeric(*address));
    }
    return resolved;
}

std::vector<std::string> MQTTVersionProbe::addressUrls(const std::string& url)
{
    std::string host;
    unsigned short port = 0;
    if (!plainTcp(url, host, port))
        return {};
    std::vector<std::string> urls;
    for (const std::string& address : triedAddresses(host))
    {
        const bool ipv6 = address.find(':') != std::string::npos;
        urls.push_back("tcp://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port));
    }
    return urls;
}

MQTTVersionProbe::Answer MQTTVersionProbe::ask(const std::string& url, int timeoutMs)
{
    std::string host;
    unsigned short port = 0;
    if (!plainTcp(url, host, port))
        return Answer::Unclear;
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TCPClient connection;
    connection.setWriteTimeout(timeoutMs);
    if (!connectAny(connection, host, port, deadline))
        return Answer::Unreached;
    // From here the broker was reached: a close without a CONNACK is its answer.
    if (connection.write(kConnect, sizeof kConnect) < 0)
        return Answer::ClosedUnanswered;
    uint8_t type = 0;
    const int got = connection.readFor(&type, 1, msecLeft(deadline));
    if (got < 0)
        return Answer::ClosedUnanswered;
    if (got == 0 || type != kConnackType)
        return Answer::Unclear;
    const long length = remainingLength(connection, deadline);
    if (length < 0)
        return Answer::Unclear;
    return connackAnswer(connection, length, deadline);
}

const char* MQTTVersionProbe::name(Answer answer)
{
    switch (answer)
    {
    case Answer::Unreached:
        return "no connection";
    case Answer::TakesMqtt5:
        return "takes MQTT 5";
    case Answer::RefusesMqtt5:
        return "refuses MQTT 5";
    case Answer::ClosedUnanswered:
        return "closed the connection without answering";
    case Answer::Unclear:
        return "no clear answer";
    }
    return "";
}
