#include "MQTTWaker.h"

#include "Log.h"
#include "TCPClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// How long the waker's client may take to connect to the peer, which is in this process.
constexpr auto kGreetTime = std::chrono::seconds(5);
// The longest a wait of the peer goes without looking whether it is stopped.
constexpr int kTurnMsec = 100;
// A CONNECT of the waker's client carries no will and no credentials: its remaining length fits
// the one byte that the packet header gives lengths below 128.
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kConnect = 0x10;
constexpr uint8_t kConnack[] = {0x20, 0x02, 0x00, 0x00};
constexpr uint8_t kPingResponse[] = {0xD0, 0x00};

std::string systemError(const char* what)
{
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

// The whole milliseconds left until the deadline, 0 once it has passed.
int msecUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A listening socket on a free port of 127.0.0.1, and that port; -1 and why on failure.
int listenOnLoopback(unsigned short& port, std::string& failure)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        failure = systemError("no socket");
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        failure = systemError("no listening socket on 127.0.0.1");
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}
} // namespace

MQTTWaker::MQTTWaker(MQTTInFlight& inFlight) : m_inFlight(inFlight)
{
    unsigned short port = 0;
    std::string failure;
    m_listener = listenOnLoopback(port, failure);
    if (m_listener < 0)
    {
        fail(failure);
        return;
    }
    try
    {
        m_client =
            std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), "veltamc-waker",
                                                 mqtt::create_options(MQTTVERSION_3_1_1));
        mqtt::connect_options options;
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        // The peer answers no pings: the client sends none.
        options.set_keep_alive_interval(0);
        options.set_clean_session(true);
        options.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(kGreetTime));
        m_connecting = m_client->connect(options);
    }
    catch (const mqtt::exception& e)
    {
        fail(std::string("its client did not start: ") + e.what());
        m_client.reset();
        close(m_listener);
        m_listener = -1;
        return;
    }
    m_thread = std::thread([this] { serve(); });
}

MQTTWaker::~MQTTWaker()
{
    // The library is not told to destroy a client whose connect it is still working on: it then
    // may leave the connects of its other clients unfinished.
    if (m_connecting)
    {
        try
        {
            m_connecting->wait_for(kGreetTime);
        }
        catch (const mqtt::exception&)
        {
            // A failed connect is finished too.
        }
    }
    m_stop = true;
    m_inFlight.interrupt();
    if (m_thread.joinable())
        m_thread.join();
    // The client goes before the peer's socket, so that it is not told of a lost connection.
    m_client.reset();
    m_peer.reset();
    if (m_listener >= 0)
        close(m_listener);
}

bool MQTTWaker::waitServing(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_serving && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_serving;
}

void MQTTWaker::serve()
{
    if (!greet())
        return;
    m_serving = true;
    if (!wakeWhileWorking() && !m_stop)
        fail("its client left");
    m_serving = false;
}

bool MQTTWaker::greet()
{
    const auto deadline = std::chrono::steady_clock::now() + kGreetTime;
    if (!awaitReadable(m_listener, deadline))
    {
        if (!m_stop)
            fail("its client did not connect");
        return false;
    }
    const int accepted = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // One client only: nobody else may take its place.
    close(m_listener);
    m_listener = -1;
    if (accepted < 0)
    {
        fail(systemError("its client was not accepted"));
        return false;
    }
    m_peer = std::make_unique<TCPClient>(accepted);
    // The fixed header, the remaining length, then the rest.
    uint8_t head[2] = {};
    uint8_t rest[kLongLength] = {};
    if (m_peer->readFor(head, sizeof(head), msecUntil(deadline)) != sizeof(head) || head[0] != kConnect ||
        (head[1] & kLongLength) != 0 || m_peer->readFor(rest, head[1], msecUntil(deadline)) != head[1] ||
        m_peer->write(kConnack, sizeof(kConnack)) != sizeof(kConnack))
    {
        if (!m_stop)
            fail("its client's connect was not answered");
        return false;
    }
    return true;
}

bool MQTTWaker::wakeWhileWorking()
{
    while (!m_stop)
    {
        if (!m_inFlight.awaitWork(std::chrono::milliseconds(kTurnMsec), m_stop))
            continue;
        // The client sends nothing but its disconnect, and an end; both end the waking.
        uint8_t dropped = 0;
        if (m_peer->readFor(&dropped, 1, 0) != 0)
            return false;
        // A full socket means that the library has not read the last wake yet: it is awake.
        if (m_peer->write(kPingResponse, sizeof(kPingResponse)) < 0)
            return false;
        ++m_wakes;
        std::this_thread::sleep_for(std::chrono::milliseconds(WakeMsec));
    }
    return true;
}

bool MQTTWaker::awaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    while (!m_stop && std::chrono::steady_clock::now() < deadline)
    {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, kTurnMsec) > 0)
            return true;
    }
    return false;
}

void MQTTWaker::fail(const std::string& why)
{
    Log::warning(
        "[MQTTClient] The MQTT library's writer cannot be woken, %s: a large message goes out at the "
        "library's own pace",
        why.c_str());
}
