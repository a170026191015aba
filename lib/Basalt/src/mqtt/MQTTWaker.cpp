#include "MQTTWaker.h"

#include "AddressRace.h"
#include "DescriptorHold.h"
#include "Log.h"
#include "Random.h"
#include "String.h"
#include "TCPClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// How long the waker's client may take to connect to the peer, which is in this process.
constexpr auto kGreetTime = std::chrono::seconds(5);
// The longest a wait of the peer goes without looking whether it is stopped.
constexpr int kTurnMsec = 100;
// The random bytes of the secret that the waker's client shows.
constexpr int kSecretBytes = 16;
// A CONNECT of the waker's client carries no will, a short user name and the secret as its
// password, last: its remaining length fits the one byte that the packet header gives lengths
// below 128.
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kConnect = 0x10;
// How often the descriptors connected to the session's address are looked for again, and how
// long a wait for room in a full socket goes without looking whether the broker took some bytes.
constexpr auto kSessionSearch = std::chrono::seconds(1);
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
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        failure = systemError("no listening socket on 127.0.0.1");
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}
// The secret as text: fresh random bytes in hex; empty when the generator fails.
std::string freshSecret()
{
    std::string text;
    for (unsigned char byte : Random::generate(kSecretBytes))
        text += String::format("%02x", byte);
    return text;
}

// Whether the descriptor is a socket connected to the address.
bool connectedTo(int fd, const sockaddr_storage& address, socklen_t length)
{
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && peerLength == length &&
           std::memcmp(&peer, &address, length) == 0;
}

// The numeric address of an address URL ("tcp://127.0.0.1:1883"); false for one that is not.
bool numericAddress(const std::string& url, sockaddr_storage& address, socklen_t& length)
{
    std::string host;
    unsigned short port = 0;
    if (!AddressRace::parse(url, host, port).empty())
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    length = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, length);
    freeaddrinfo(found);
    return true;
}

// The descriptors of this process connected to the address.
std::vector<int> socketsConnectedTo(const sockaddr_storage& address, socklen_t length)
{
    std::vector<int> found;
    for (int fd : DescriptorHold::openNumbers())
    {
        if (connectedTo(fd, address, length))
            found.push_back(fd);
    }
    return found;
}
} // namespace

MQTTWaker::MQTTWaker(MQTTInFlight& inFlight, std::unique_ptr<MQTTWaker> replaced)
    : m_inFlight(inFlight), m_replaced(std::move(replaced)), m_secret(freshSecret()),
      m_wakeChannel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_replaced)
        m_replaced->handOver();
    start({});
}

MQTTWaker::MQTTWaker(MQTTInFlight& inFlight, const std::function<void(unsigned short)>& listening)
    : m_inFlight(inFlight), m_secret(freshSecret()), m_wakeChannel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    start(listening);
}

void MQTTWaker::start(const std::function<void(unsigned short)>& listening)
{
    const std::string failure = startPeer();
    if (!failure.empty())
    {
        fail(failure);
        letGoReplaced();
        return;
    }
    m_thread = std::thread([this] { serve(); });
    if (listening)
        listening(m_port);
    startClient();
}

std::string MQTTWaker::startPeer()
{
    if (m_wakeChannel < 0)
        return systemError("no wake channel for its thread");
    if (m_secret.empty())
        return "no random secret for its client could be drawn";
    std::string failure;
    m_listener = listenOnLoopback(m_port, failure);
    return failure;
}

void MQTTWaker::startClient()
{
    std::lock_guard<std::mutex> guard(m_clientLock);
    try
    {
        m_client =
            std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(m_port), "veltamc-waker",
                                                 mqtt::create_options(MQTTVERSION_3_1_1));
        mqtt::connect_options options;
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        // The peer answers no pings: the client sends none.
        options.set_keep_alive_interval(0);
        options.set_clean_session(true);
        options.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(kGreetTime));
        options.set_user_name("waker");
        options.set_password(m_secret);
        m_connecting = m_client->connect(options);
    }
    catch (const mqtt::exception& e)
    {
        fail(std::string("its client did not start: ") + e.what());
        m_client.reset();
    }
}

MQTTWaker::~MQTTWaker()
{
    // The library is not told to destroy a client whose connect it is still working on: it then
    // may leave the connects of its other clients unfinished.
    awaitConnected();
    m_stop = true;
    m_leaveWaits = true;
    m_inFlight.interrupt();
    // Ends a wait for room in the session's socket.
    const uint64_t one = 1;
    if (m_wakeChannel >= 0 && write(m_wakeChannel, &one, sizeof(one)) < 0)
        Log::debug("[MQTTClient] The waker's thread was not signalled (%s)", std::strerror(errno));
    if (m_thread.joinable())
        m_thread.join();
    letGoReplaced();
    // The client goes before the peer's socket, so that it is not told of a lost connection.
    m_client.reset();
    m_peer.reset();
    for (const Caller& caller : m_callers)
        close(caller.fd);
    if (m_listener >= 0)
        close(m_listener);
    if (m_wakeChannel >= 0)
        close(m_wakeChannel);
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
    const bool greeted = greet();
    // The library has the new connection in its watch once it has read the answer to the connect.
    if (greeted)
        awaitConnected();
    letGoReplaced();
    if (!greeted)
        return;
    m_serving = true;
    if (!wakeWhileWorking() && !m_stop)
        fail("its client left");
    m_serving = false;
}

bool MQTTWaker::greet()
{
    const auto deadline = std::chrono::steady_clock::now() + kGreetTime;
    int own = -1;
    while (own < 0 && !m_stop && std::chrono::steady_clock::now() < deadline)
    {
        std::vector<pollfd> watched = {{m_listener, POLLIN, 0}};
        for (const Caller& caller : m_callers)
            watched.push_back({caller.fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), std::min(kTurnMsec, msecUntil(deadline))) <= 0)
            continue;
        for (size_t i = m_callers.size(); i-- > 0 && own < 0;)
        {
            if (watched[i + 1].revents == 0)
                continue;
            own = admit(m_callers[i]);
            if (own != -2)
                m_callers.erase(m_callers.begin() + static_cast<long>(i));
        }
        if ((watched[0].revents & POLLIN) != 0)
            acceptCallers();
    }
    // Served or not, nobody else may take its client's place: the port closes, and so does every
    // connection that has not shown the secret, without a byte, each named with what it sent,
    // those still waiting to be accepted too.
    acceptCallers();
    close(m_listener);
    m_listener = -1;
    for (Caller& caller : m_callers)
        dismiss(caller);
    m_callers.clear();
    if (own < 0)
    {
        if (!m_stop)
            fail(m_strangers == 0 ? std::string("its client did not connect")
                                  : "its client did not connect, while " + std::to_string(m_strangers) +
                                        " other local connection(s) came to its port");
        return false;
    }
    m_peer = std::make_unique<TCPClient>(own);
    if (m_peer->write(kConnack, sizeof(kConnack)) != sizeof(kConnack))
    {
        if (!m_stop)
            fail("its client's connect was not answered");
        return false;
    }
    return true;
}

void MQTTWaker::acceptCallers()
{
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    for (int accepted; (accepted = accept4(m_listener, reinterpret_cast<sockaddr*>(&from), &length,
                                           SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;
         length = sizeof(from))
        m_callers.push_back({accepted, ntohs(from.sin_port), {}});
}

int MQTTWaker::admit(Caller& caller)
{
    uint8_t chunk[kLongLength + 2];
    const ssize_t got = recv(caller.fd, chunk, sizeof(chunk), 0);
    const bool waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (got > 0)
        caller.sent.insert(caller.sent.end(), chunk, chunk + got);
    const Sent sent = judge(caller.sent);
    if (sent == Sent::Secret)
        return caller.fd;
    if ((sent == Sent::Part || sent == Sent::Nothing) && (got > 0 || waiting))
        return -2;
    dismiss(caller);
    return -1;
}

MQTTWaker::Sent MQTTWaker::judge(const std::vector<uint8_t>& sent) const
{
    if (sent.empty())
        return Sent::Nothing;
    // The fixed header, a remaining length below 128, then the rest.
    const bool connect = sent[0] == kConnect && (sent.size() < 2 || (sent[1] & kLongLength) == 0);
    const size_t whole = sent.size() < 2 ? SIZE_MAX : 2u + sent[1];
    if (!connect || sent.size() > whole)
        return Sent::NoConnect;
    if (sent.size() < whole)
        return Sent::Part;
    // The password comes last: its length, then the secret.
    const std::string tail = std::string(1, '\0') + static_cast<char>(m_secret.size()) + m_secret;
    return whole >= 2 + tail.size() &&
                   std::equal(tail.begin(), tail.end(), sent.end() - static_cast<long>(tail.size()))
               ? Sent::Secret
               : Sent::ConnectWithoutSecret;
}

void MQTTWaker::dismiss(Caller& caller)
{
    // What it sent up to now counts, not what it might send later.
    uint8_t chunk[kLongLength + 2];
    for (ssize_t got; caller.sent.size() <= kLongLength + 1u &&
                      (got = recv(caller.fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0;)
        caller.sent.insert(caller.sent.end(), chunk, chunk + got);
    close(caller.fd);
    ++m_strangers;
    std::string what;
    switch (judge(caller.sent))
    {
    case Sent::Nothing:
        what = "sent nothing";
        break;
    case Sent::ConnectWithoutSecret:
        what = "sent a CONNECT without its client's secret";
        break;
    default:
        what = "sent " + std::to_string(caller.sent.size()) + " byte(s) that are no CONNECT";
        break;
    }
    Log::warning("[MQTTClient] The MQTT library's waker closed a connection to its port from another local "
                 "process (127.0.0.1:%u), which %s",
                 caller.port, what.c_str());
}

bool MQTTWaker::wakeWhileWorking()
{
    while (!m_stop)
    {
        ++m_turns;
        const bool work = m_inFlight.awaitWork(m_leaveWaits);
        if (m_stop)
            break;
        // A waker being replaced wakes the library for its successor's connect, work or not.
        if (!work && !m_handingOver)
            continue;
        // The client sends nothing but its disconnect, and an end; both end the waking.
        uint8_t dropped = 0;
        if (m_peer->readFor(&dropped, 1, 0) != 0)
            return false;
        // With the session's socket full, a wake would let the library write nothing: the waker
        // waits for room instead of turning.
        if (!sessionTakesBytes())
        {
            awaitRoom();
            continue;
        }
        if (m_peer->write(kPingResponse, sizeof(kPingResponse)) < 0)
            return false;
        ++m_wakes;
        pauseAfterWake();
    }
    return true;
}

void MQTTWaker::pauseAfterWake()
{
    const auto now = std::chrono::steady_clock::now();
    const auto connectStart = m_inFlight.connectStart();
    if (m_handingOver || m_inFlight.holding() || connectStart == std::chrono::steady_clock::time_point())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(WakeMsec));
        return;
    }
    // A connect alone: its steps come at the broker's pace, which a wake cannot hasten.
    const auto underWay = now - connectStart;
    auto pause = underWay < ConnectBurst
                     ? std::chrono::steady_clock::duration(std::chrono::milliseconds(WakeMsec))
                     : underWay;
    // The library's own turn comes every second: wakes further apart would hasten nothing.
    if (pause >= std::chrono::seconds(1))
        pause = std::chrono::hours(24);
    m_inFlight.awaitChange(m_stop, now + pause);
}

void MQTTWaker::awaitRoom()
{
    // A held stall costs no turns: the thread sleeps until a full socket has room or ends, the
    // waker stops, or it is time to look whether the broker acknowledged some bytes (which need
    // not make room) or whether the stall has lasted long enough to end the session.
    std::vector<pollfd> watched = {{m_wakeChannel, POLLIN, 0}};
    for (int fd : m_fullSockets)
        watched.push_back({fd, POLLOUT, 0});
    auto until = std::chrono::steady_clock::now() + kSessionSearch;
    const int keepAliveSec = m_inFlight.sessionKeepAlive();
    if (keepAliveSec > 0 && !m_fullSockets.empty())
        until = std::min(until, m_stalledSince + std::chrono::milliseconds(int64_t{keepAliveSec} * 1500));
    // Without a full socket to watch (one just ended), the next turn comes after a wake's pause.
    const int msec = m_fullSockets.empty() ? WakeMsec : std::max(msecUntil(until), 1);
    poll(watched.data(), watched.size(), msec);
}

bool MQTTWaker::sessionTakesBytes()
{
    const std::string address = m_inFlight.sessionAddress();
    const auto now = std::chrono::steady_clock::now();
    // The address is read as a socket address once per session, not at every wake.
    if (address != m_sessionAddress)
    {
        m_sessionAddress = address;
        if (!numericAddress(address, m_sessionPeer, m_sessionPeerLength))
            m_sessionPeerLength = 0;
        m_sessionFound = std::chrono::steady_clock::time_point();
    }
    // Before a session (a connect under way), or on a transport whose address is not numeric:
    // nothing to look at.
    if (m_sessionPeerLength == 0)
        return true;
    if (now - m_sessionFound >= kSessionSearch)
    {
        m_sessionFound = now;
        m_sessionSockets = socketsConnectedTo(m_sessionPeer, m_sessionPeerLength);
    }
    // A socket with no room: the broker has not taken what the library wrote.
    std::vector<int> full;
    uint64_t queued = 0;
    for (int fd : m_sessionSockets)
    {
        pollfd watched{fd, POLLOUT, 0};
        if (!connectedTo(fd, m_sessionPeer, m_sessionPeerLength) || poll(&watched, 1, 0) != 0)
            continue;
        full.push_back(fd);
        // The bytes written that the broker has not acknowledged: with no room, they change only
        // as it takes some.
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0)
            queued += static_cast<uint64_t>(unacknowledged);
    }
    m_fullSockets = full;
    if (full.empty() || queued != m_stalledQueued ||
        m_stalledSince == std::chrono::steady_clock::time_point())
    {
        m_stalledSince = full.empty() ? std::chrono::steady_clock::time_point() : now;
        m_stalledQueued = queued;
        return full.empty();
    }
    endStalled(full, now - m_stalledSince);
    return false;
}

void MQTTWaker::endStalled(const std::vector<int>& sockets, std::chrono::steady_clock::duration stalled)
{
    // Beside the waker the library's keep-alive never finds such a session idle (see the class's
    // comment): the waker ends it after as long as the library waits for a ping it could not send.
    const int keepAliveSec = m_inFlight.sessionKeepAlive();
    // In 64 bits: 1.5 times a large keep-alive in milliseconds does not fit in an int.
    if (keepAliveSec <= 0 || stalled < std::chrono::milliseconds(int64_t{keepAliveSec} * 1500))
        return;
    Log::warning("[MQTTClient] No acknowledgement from the broker's side for %.1f s while the session's "
                 "socket had no room, 1.5 times its keep-alive: the session is ended",
                 std::chrono::duration<double>(stalled).count());
    // The library sees its connection end, and ends the session as any lost one.
    for (int fd : sockets)
        shutdown(fd, SHUT_RDWR);
    m_stalledSince = std::chrono::steady_clock::time_point();
    m_sessionSockets.clear();
    m_fullSockets.clear();
}

void MQTTWaker::awaitConnected()
{
    mqtt::token_ptr connecting;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        connecting = m_connecting;
    }
    if (!connecting)
        return;
    try
    {
        connecting->wait_for(kGreetTime);
    }
    catch (const mqtt::exception&)
    {
        // A failed connect has ended too.
    }
}

void MQTTWaker::handOver()
{
    m_wakesBeforeHandOver = m_wakes;
    m_handingOver = true;
    m_leaveWaits = true;
    m_inFlight.interrupt();
}

void MQTTWaker::letGoReplaced()
{
    if (!m_replaced)
        return;
    m_handOverWakes = m_replaced->m_wakes - m_replaced->m_wakesBeforeHandOver;
    m_replaced.reset();
    m_inFlight.releaseKept();
}

void MQTTWaker::fail(const std::string& why)
{
    Log::warning(
        "[MQTTClient] The MQTT library's writer cannot be woken, %s: a large message goes out at the "
        "library's own pace",
        why.c_str());
}
