#include "MqttFront.h"

#include "Loopback.h"
#include "ReadExactly.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace
{
constexpr int kPollMsec = 50;
constexpr int kPausedPollMsec = 5;

// Waits until the descriptor has something to read, the stop flag is set or the connection
// broke: true only in the first case.
bool readable(int fd, const std::atomic<bool>& stop)
{
    while (!stop)
    {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollMsec);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// The wait of a reader that waits as long as the stop flag is not set.
auto readableUntil(const std::atomic<bool>& stop)
{
    return [&stop](int fd) { return readable(fd, stop); };
}

// Whether the other side of the connection has not closed its side, bytes still unread or not.
bool stillOpen(int fd)
{
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool writeAll(int fd, const uint8_t* bytes, size_t n)
{
    for (size_t done = 0; done < n;)
    {
        const ssize_t sent = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// One whole MQTT packet: the type byte, the remaining length (1 to 4 bytes of 7 bits, least
// significant first) and the body.
bool readPacket(int fd, std::vector<uint8_t>& packet, const std::atomic<bool>& stop)
{
    packet.assign(1, 0);
    if (!readExactly(fd, packet.data(), 1, readableUntil(stop)))
        return false;
    size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7)
    {
        uint8_t byte = 0;
        if (!readExactly(fd, &byte, 1, readableUntil(stop)))
            return false;
        packet.push_back(byte);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
        {
            const size_t header = packet.size();
            packet.resize(header + length);
            return readExactly(fd, packet.data() + header, length, readableUntil(stop));
        }
    }
    return false;
}

// The protocol level of a CONNECT packet: after the header and the protocol name ("MQTT", or
// "MQIsdp" for 3.1).
int protocolLevel(const std::vector<uint8_t>& packet)
{
    size_t header = 1;
    while (header < packet.size() && (packet[header] & 0x80) != 0)
        ++header;
    const size_t name = header + 1;
    if (name + 2 > packet.size())
        return 0;
    const size_t at = name + 2 + (size_t{packet[name]} << 8 | packet[name + 1]);
    return at < packet.size() ? packet[at] : 0;
}

// Whether a CONNECT carries an empty client id: after the level, the flags and the keep-alive
// come the properties (MQTT 5: their length, then them), then the client id with its length.
bool emptyClientId(const std::vector<uint8_t>& packet, int level)
{
    size_t header = 1;
    while (header < packet.size() && (packet[header] & 0x80) != 0)
        ++header;
    const size_t name = header + 1;
    if (name + 2 > packet.size())
        return false;
    size_t at = name + 2 + (size_t{packet[name]} << 8 | packet[name + 1]) + 4;
    if (level == 5)
    {
        size_t length = 0;
        for (int shift = 0; at < packet.size(); shift += 7)
        {
            const uint8_t byte = packet[at++];
            length |= static_cast<size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        at += length;
    }
    return at + 2 <= packet.size() && packet[at] == 0 && packet[at + 1] == 0;
}
} // namespace

struct MqttFront::Session
{
    int client = -1;
    // Set by the relaying thread once it connects to the broker; read by whoever ends the session.
    std::atomic<int> broker{-1};
    // Set to end the session's relaying; frozen keeps the sockets open but moves nothing.
    std::atomic<bool> done{false};
    std::atomic<bool> frozen{false};
    // Set once the connection is relayed to the broker.
    std::atomic<bool> relayed{false};
    // Whether its CONNECT carried a client id; set once what holdUpstream held of it is relayed.
    std::atomic<bool> isSession{false};
    // Whether its CONNECT had an empty client id: a question.
    std::atomic<bool> isQuestion{false};
    std::atomic<bool> released{true};
    // Guards writes to the client, so that a DISCONNECT never splits a relayed packet.
    std::mutex clientWrites;

    ~Session()
    {
        if (client != -1)
            ::close(client);
        if (broker != -1)
            ::close(broker);
    }

    // Stops the relaying and closes both connections for both threads.
    void end()
    {
        done = true;
        ::shutdown(client, SHUT_RDWR);
        if (broker != -1)
            ::shutdown(broker, SHUT_RDWR);
    }
};

MqttFront::MqttFront(unsigned short brokerPort, bool closesOnMqtt5) : MqttFront(brokerPort, "127.0.0.1", 0)
{
    m_closesOnMqtt5 = closesOnMqtt5;
}

MqttFront::MqttFront(unsigned short brokerPort, const std::string& address, unsigned short port)
    : m_brokerPort(brokerPort), m_closesOnMqtt5(false), m_address(address)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound = loopback(port);
    socklen_t length = sizeof bound;
    if (m_listener == -1 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == -1 ||
        ::listen(m_listener, 16) == -1 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) == -1)
        throw std::runtime_error("MqttFront: cannot listen on " + address);
    m_port = ntohs(bound.sin_port);
    m_acceptor = std::thread(&MqttFront::acceptLoop, this);
}

void MqttFront::receiveBuffer(int bytes)
{
    // A connection takes the listening socket's buffer as it is accepted.
    if (::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        throw std::runtime_error("MqttFront: no receive buffer of " + std::to_string(bytes) + " bytes");
}

uint64_t MqttFront::unreadUpstream() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t unread = 0;
    for (const auto& session : m_sessions)
    {
        int bytes = 0;
        if (session->relayed && ::ioctl(session->client, FIONREAD, &bytes) == 0)
            unread += static_cast<uint64_t>(bytes);
    }
    return unread;
}

MqttFront::~MqttFront()
{
    m_stopping = true;
    m_acceptor.join();
    cutAll();
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.second.join();
    ::close(m_listener);
}

std::string MqttFront::url() const
{
    return "tcp://" + m_address + ":" + std::to_string(m_port);
}

std::vector<int> MqttFront::levels() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_levels;
}

std::vector<std::chrono::steady_clock::time_point> MqttFront::arrivals() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_arrivals;
}

int MqttFront::mostQuestionsAtOnce() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mostQuestions;
}

int MqttFront::questionsOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return openQuestions(false);
}

int MqttFront::questionsAsked() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_questionsAsked;
}

int MqttFront::open() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    int count = 0;
    for (const auto& session : m_sessions)
        count += session->done ? 0 : 1;
    return count;
}

int MqttFront::accepted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepted;
}

void MqttFront::acceptLoop()
{
    while (readable(m_listener, m_stopping))
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1)
            continue;
        auto session = std::make_shared<Session>();
        session->client = fd;
        std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> ended;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Ended connections leave the lists, so what each new one costs stays with the open ones.
            const auto isDone = [](const std::shared_ptr<Session>& earlier) { return earlier->done.load(); };
            m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(), isDone), m_sessions.end());
            const auto running = std::partition(m_threads.begin(), m_threads.end(),
                                                [](const auto& thread) { return !*thread.first; });
            std::move(running, m_threads.end(), std::back_inserter(ended));
            m_threads.erase(running, m_threads.end());
            m_sessions.push_back(session);
            ++m_accepted;
            // The session goes with its thread, which then tells that joining it takes no time.
            auto finished = std::make_shared<std::atomic<bool>>(false);
            m_threads.emplace_back(finished, std::thread(
                                                 [this, session, finished]() mutable
                                                 {
                                                     serve(std::move(session));
                                                     *finished = true;
                                                 }));
        }
        for (auto& thread : ended)
            thread.second.join();
    }
}

// Upstream on a thread of its own (bytes as they come), downstream here (packet by packet).
bool MqttFront::awaitUpstream(const Session& session) const
{
    // In short steps: a session cut meanwhile closes its sockets as this thread returns, and the
    // client, whose writes wait, sees the end only then.
    while (m_upstreamPaused && !session.done)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPausedPollMsec));
    return !session.done;
}

void MqttFront::upstreamRead(uint64_t bytes)
{
    m_upstreamBytes += bytes;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t last = m_lastUpstreamRead.exchange(now);
    if (last != 0 && std::chrono::steady_clock::duration(now - last) >= std::chrono::milliseconds(500))
        ++m_upstreamPauses;
}

void MqttFront::countUpstreamPauses()
{
    m_lastUpstreamRead = 0;
    m_upstreamPauses = 0;
}

void MqttFront::serve(std::shared_ptr<Session> session)
{
    std::vector<uint8_t> connect;
    if (!readPacket(session->client, connect, session->done))
        return session->end();
    const int level = protocolLevel(connect);
    const bool question = emptyClientId(connect, level);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_levels.push_back(level);
        m_arrivals.push_back(std::chrono::steady_clock::now());
        session->isQuestion = question;
        m_questionsAsked += question ? 1 : 0;
        if (question)
            m_mostQuestions = std::max(m_mostQuestions, openQuestions(true));
    }
    const bool heldQuestion = question && m_holdingQuestions;
    if (!heldQuestion && closes(level))
        return session->end();
    if (heldQuestion || holds(question))
    {
        uint8_t byte = 0;
        while (readable(session->client, session->done) && ::recv(session->client, &byte, 1, 0) > 0)
        {
        }
        return session->end();
    }
    const bool heldUp = !question && level == m_heldLevel && m_upstreamHoldMsec > 0;
    const auto holdEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(heldUp ? m_upstreamHoldMsec.load() : 0);
    session->isSession = !question;
    session->released = !heldUp;
    if (!question)
        awaitEarlierSessions(session);
    session->broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in broker = loopback(m_brokerPort);
    if (::connect(session->broker, reinterpret_cast<const sockaddr*>(&broker), sizeof broker) == -1 ||
        !writeAll(session->broker, connect.data(), connect.size()))
        return session->end();
    session->relayed = true;
    std::thread upstream(
        [this, session, holdEnd]
        {
            uint8_t bytes[16384];
            std::this_thread::sleep_until(holdEnd);
            if (!session->released)
                relayHeld(*session, bytes, sizeof bytes);
            // A paced read takes what is left of this tenth of a second's share, then waits for the next.
            auto slot = std::chrono::steady_clock::now();
            size_t share = 0;
            while (awaitUpstream(*session) && readable(session->client, session->done))
            {
                const int pace = m_upstreamPace;
                if (pace > 0 && share == 0)
                {
                    std::this_thread::sleep_until(slot);
                    slot = std::max(slot, std::chrono::steady_clock::now()) + std::chrono::milliseconds(100);
                    share = static_cast<size_t>(std::max(1, pace / 10));
                }
                const size_t room = pace > 0 ? std::min(share, sizeof bytes) : sizeof bytes;
                const ssize_t got = ::recv(session->client, bytes, room, 0);
                if (got <= 0)
                    break;
                if (pace > 0)
                    share -= std::min(share, static_cast<size_t>(got));
                if (!session->frozen && !writeAll(session->broker, bytes, static_cast<size_t>(got)))
                    break;
                if (!session->frozen)
                    upstreamRead(static_cast<uint64_t>(got));
            }
            if (!session->frozen)
                session->end();
        });
    std::vector<uint8_t> packet;
    while (readPacket(session->broker, packet, session->done))
    {
        std::lock_guard<std::mutex> guard(session->clientWrites);
        if (!session->frozen && !writeAll(session->client, packet.data(), packet.size()))
            break;
    }
    // A frozen session keeps its client connection open until the client or the test ends it.
    uint8_t byte = 0;
    while (session->frozen && readable(session->client, session->done) &&
           ::recv(session->client, &byte, 1, 0) > 0)
    {
    }
    session->end();
    upstream.join();
}

bool MqttFront::closes(int level)
{
    if (m_closing || (level == 5 && m_closesOnMqtt5))
        return true;
    if (level != 5)
        return false;
    int left = m_mqtt5Closes;
    while (left > 0 && !m_mqtt5Closes.compare_exchange_weak(left, left - 1))
    {
    }
    return left > 0;
}

void MqttFront::relayHeld(Session& session, uint8_t* bytes, size_t size)
{
    // What came meanwhile goes in one piece, then the close if it came too.
    ssize_t got = 0;
    size_t held = 0;
    while (held < size && (got = ::recv(session.client, bytes + held, size - held, MSG_DONTWAIT)) > 0)
        held += static_cast<size_t>(got);
    const bool open = held == size || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (!writeAll(session.broker, bytes, held) || !open)
        session.end();
    session.released = true;
}

void MqttFront::awaitEarlierSessions(const std::shared_ptr<Session>& session)
{
    const auto earlierHeld = [&]
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& earlier : m_sessions)
        {
            if (earlier == session)
                return false;
            if (earlier->isSession && !earlier->released && !earlier->done)
                return true;
        }
        return false;
    };
    const auto bound =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_upstreamHoldMsec + 5000);
    while (earlierHeld() && !m_stopping && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int MqttFront::openQuestions(bool asTheKernelSees) const
{
    // The kernel has the client's close as soon as the client made it; the front's threads may
    // see it only later.
    return static_cast<int>(std::count_if(m_sessions.begin(), m_sessions.end(),
                                          [asTheKernelSees](const std::shared_ptr<Session>& session) {
                                              return session->isQuestion && !session->done &&
                                                     (!asTheKernelSees || stillOpen(session->client));
                                          }));
}

bool MqttFront::holds(bool question)
{
    if (m_holding || question)
        return m_holding;
    int left = m_holds;
    while (left > 0 && !m_holds.compare_exchange_weak(left, left - 1))
    {
    }
    return left > 0;
}

void MqttFront::endSessions(const std::vector<uint8_t>& farewell, bool relayedOnly)
{
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
        {
            if (relayedOnly && !(*it)->relayed)
                ++it;
            else
            {
                sessions.push_back(*it);
                it = m_sessions.erase(it);
            }
        }
    }
    for (const auto& session : sessions)
    {
        if (session->done)
            continue;
        {
            std::lock_guard<std::mutex> guard(session->clientWrites);
            if (!farewell.empty())
                writeAll(session->client, farewell.data(), farewell.size());
        }
        session->end();
    }
}

void MqttFront::disconnectAll(uint8_t reason)
{
    // DISCONNECT: the reason code and an empty property list.
    endSessions({0xE0, 0x02, reason, 0x00});
}

void MqttFront::cutAll()
{
    endSessions({});
}

void MqttFront::cutRelayed()
{
    endSessions({}, true);
}

void MqttFront::freezeAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& session : m_sessions)
        session->frozen = true;
}
