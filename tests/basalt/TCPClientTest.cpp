/*
 * Exercises TCPClient against a loopback TcpPeer, covering blocking and timed connects, reuse of
 * an open connection, reads with per-call and whole-call time-outs, line splitting, every write
 * form, socket options, high descriptors and signal interruption. The anonymous-namespace helpers
 * build a connected client/peer pair, make raw sockets for the descriptor-taking constructor, and
 * read socket options back with getsockopt. Those option reads let tests check what the client
 * actually set on the kernel socket. Timed tests set lower bounds a little under each time-out,
 * such as 280 for 300 ms, and pass their upper bounds through scaled().
 */
#include "TCPClient.h"

#include "TcpPeer.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes(const std::string& text)
{
    // No terminator is copied, so the result matches exactly the bytes sent on the wire.
    return Bytes(text.begin(), text.end());
}

long long elapsedMs(Clock::time_point start)
{
    // This truncates to whole milliseconds, which is one reason the lower bounds sit slightly
    // below the time-outs.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Returns the what() text of a std::runtime_error from connect, or an empty string if connect
// returned normally; any other exception type propagates.
std::string connectError(TCPClient& client, const std::string& host, unsigned short port)
{
    try
    {
        client.connect(host, port);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}
// A client connected to a loopback peer, with the peer's side of the connection.
struct Linked
{
    TcpPeer peer;
    TCPClient client;
    std::unique_ptr<TcpPeer::Connection> connection;

    // Both time-outs are set before connect so the new socket carries them from the start;
    // connection is null if accept found nothing, which is why each test asserts on it.
    explicit Linked(int readTimeout = 0, int writeTimeout = 0)
    {
        client.setReadTimeout(readTimeout);
        client.setWriteTimeout(writeTimeout);
        client.connect(peer.host(), peer.port());
        connection = peer.accept();
    }
};

// A socket connected to the peer, moved to a descriptor number of at least minimum.
int connectedSocket(const TcpPeer& peer, int minimum = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a nonzero minimum the socket is never connected here; the test that asks for a high
    // descriptor connects it through TCPClient's own timed connect.
    if (minimum == 0)
    {
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above minimum, for example FD_SETSIZE
    // + 100, and closing the original leaves only that copy open.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    ::close(fd);
    return moved;
}

int intOption(int fd, int level, int name)
{
    // If getsockopt fails the result stays -1, which matches no value the tests expect.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// A socket time-out option in milliseconds.
long timeoutOption(int fd, int name)
{
    timeval tv{};
    socklen_t length = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, name, &tv, &length);
    // For example, 2 s and 500000 µs give 2000 + 500 = 2500.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The handler does nothing; installing it only makes SIGUSR1 interrupt a blocking call instead of
// using the default action.
void ignoreSignal(int) {}
} // namespace

TEST(TCPClientTest, ConnectsWithABlockingConnectAndKnowsItsPeer)
{
    TcpPeer peer;
    TCPClient client;
    // Before any connect, the address is empty and the port is 0.
    EXPECT_FALSE(client.connected());
    EXPECT_EQ("", client.address());
    EXPECT_EQ(0, client.port());

    client.connect(peer.host(), peer.port());
    EXPECT_TRUE(client.connected());
    // The address is reported in numeric form even though the connect went through host().
    EXPECT_EQ("127.0.0.1", client.address());
    EXPECT_EQ(peer.port(), client.port());
    auto connection = peer.accept();
    ASSERT_TRUE(connection);
    client.close();
    // Seeing the close on the peer side shows that close() shut the socket, not just a flag; the
    // second close below runs on an already closed client.
    EXPECT_TRUE(connection->waitClosed());
    EXPECT_FALSE(client.connected());
    client.close();
}

TEST(TCPClientTest, RefusedUnresolvableAndSilentPeersThrowAndLeaveNoSocket)
{
    TCPClient client;
    // The blocking connect and the timed connect, enabled by setConnectTimeout, both report a
    // refusal as the plain strerror text.
    EXPECT_EQ(std::strerror(ECONNREFUSED), connectError(client, "127.0.0.1", TcpPeer::closedPort()));
    EXPECT_FALSE(client.connected());

    client.setConnectTimeout(500);
    EXPECT_EQ(std::strerror(ECONNREFUSED), connectError(client, "127.0.0.1", TcpPeer::closedPort()));

    // The .invalid top-level domain never resolves, so only the presence of some message is
    // checked.
    EXPECT_NE("", connectError(client, "no-such-host.invalid", 80));
    EXPECT_FALSE(client.connected());

    TcpPeer silent;
    silent.stopAnswering();
    client.setConnectTimeout(300);
    const auto start = Clock::now();
    // No handshake answer comes, so the timed connect must stop at about its 300 ms time-out
    // rather than wait out the kernel's retries.
    EXPECT_EQ("Connect timeout", connectError(client, silent.host(), silent.port()));
    EXPECT_GE(elapsedMs(start), 280);
    EXPECT_LT(elapsedMs(start), scaled(10000)) << "not the kernel's minutes of handshake retries";
    EXPECT_FALSE(client.connected());
}

TEST(TCPClientTest, ReusesAnOpenConnectionToTheSamePeerOnly)
{
    TcpPeer first;
    TcpPeer second;
    TCPClient client;
    client.setConnectTimeout(1000);
    client.connect("127.0.0.1", first.port());
    // A second connect to the same numeric address and port while connected is a no-op; the 200 ms
    // accept below proves that no new handshake took place.
    client.connect("127.0.0.1", first.port());
    auto kept = first.accept(200);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(first.accept(200)) << "a second handshake was made";

    // A name never matches the numeric peer address: a new connection is made.
    client.connect("localhost", first.port());
    auto renewed = first.accept(1000);
    ASSERT_TRUE(renewed);
    // Making a new connection closes the old one first.
    EXPECT_TRUE(kept->waitClosed());

    client.connect("127.0.0.1", second.port());
    EXPECT_TRUE(second.accept(1000));
    EXPECT_TRUE(renewed->waitClosed());
    EXPECT_EQ(second.port(), client.port());
}

TEST(TCPClientTest, GivesIPv6PeerAddresses)
{
    // Binding to port 0 lets the kernel pick a port, which getsockname then reads back.
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener == -1 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
    {
        ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin6_port);

    TCPClient client;
    client.connect("::1", port);
    EXPECT_EQ("::1", client.address());
    EXPECT_EQ(port, client.port());
    client.connect("::1", port); // the same peer: kept
    EXPECT_TRUE(client.connected());
    client.close();
    ::close(listener);
}

TEST(TCPClientTest, ReadTimesOutKeepingTheSocketAndFailsOncePeerCloses)
{
    Linked link(200);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();

    uint8_t byte = 0;
    auto start = Clock::now();
    // A timed-out read returns 0 and keeps the socket, while the single-byte read() returns -1 on
    // a time-out, so from read() a -1 alone does not mean the connection is closed.
    EXPECT_EQ(0, client.read(&byte, 1));
    EXPECT_GE(elapsedMs(start), 180);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(-1, client.read());
    EXPECT_TRUE(client.connected()) << "a time-out keeps the connection";

    connection->send(bytes("abc"));
    Bytes data{'x'};
    // read(data, n) appends to the vector, so the 'x' stays; three bytes arrive and then the 200
    // ms time-out ends the read with a count of 3.
    EXPECT_EQ(3, client.read(data, 5)) << "three of five bytes, then the time-out";
    EXPECT_EQ(bytes("xabc"), data);

    connection->close();
    // After the peer closes, read returns -1 and the client drops its connection.
    EXPECT_EQ(-1, client.read(&byte, 1));
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(-1, client.read());
    EXPECT_EQ(0, client.read(&byte, 0)) << "a read of nothing needs no socket";
}

// readFor bounds the whole read, not each wait: bytes that trickle in do not stretch it.
TEST(TCPClientTest, ReadForBoundsTheWholeReadHoweverBytesTrickle)
{
    // The 5000 ms socket read time-out is far longer than the readFor limits used here, so only
    // readFor's own limit can end the read early.
    Linked link(5000);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();
    uint8_t data[64] = {};
    // A limit of 0 returns whatever is already buffered, or 0 when nothing is.
    EXPECT_EQ(0, client.readFor(data, sizeof data, 0)) << "nothing has arrived";

    connection->send(bytes("abc"));
    ASSERT_TRUE(client.available(scaled(5000)));
    EXPECT_EQ(3, client.readFor(data, sizeof data, 0)) << "what has arrived, at once";
    EXPECT_EQ(0, std::memcmp(data, "abc", 3));

    std::thread trickle(
        [&]
        {
            // The thread sends 40 bytes 50 ms apart, about 2 s in all, while readFor has only 300
            // ms.
            for (int i = 0; i < 40; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                connection->send(bytes("x"));
            }
        });
    const auto start = Clock::now();
    const int count = client.readFor(data, sizeof data, 300);
    // Read whole, the 40 bytes would take 2 s, and the wait after them 5 s more.
    EXPECT_LT(elapsedMs(start), scaled(1500));
    EXPECT_GE(elapsedMs(start), 280);
    // Fewer than 40 bytes shows the read stopped at its own limit and not at the end of the
    // trickle.
    EXPECT_LT(count, 40);
    EXPECT_TRUE(client.connected());
    trickle.join();

    connection->close();
    // Any bytes left over are read, but the close makes the result -1, so their count is not
    // reported.
    EXPECT_EQ(-1, client.readFor(data, sizeof data, 5000)) << "the rest, then the close";
    EXPECT_FALSE(client.connected());
    // Once disconnected, even a zero-time readFor gives -1, unlike the zero-length read, which
    // gives 0.
    EXPECT_EQ(-1, client.readFor(data, 1, 0));
}

TEST(TCPClientTest, ReadsBytesAndAvailableSeesDataAndClose)
{
    // A default-constructed client has no socket, so available returns false at once.
    EXPECT_FALSE(TCPClient().available(0)) << "nothing to wait for without a socket";
    Linked link(1000);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();

    EXPECT_FALSE(client.available(50));
    connection->send(Bytes{0xFF, 0x00, 0x41});
    EXPECT_TRUE(client.available(1000));
    // read() returns the byte as 0..255, so 0xFF comes back as 255 and stays distinct from the -1
    // failure value.
    EXPECT_EQ(255, client.read());
    EXPECT_EQ(0, client.read());
    uint8_t byte = 0;
    EXPECT_EQ(1, client.read(&byte, 1));
    EXPECT_EQ(0x41, byte);

    connection->close();
    // End of stream counts as readable, so available turns true before read reports the close.
    EXPECT_TRUE(client.available(1000)) << "a close is readable";
    EXPECT_EQ(-1, client.read());
    EXPECT_FALSE(client.connected());
}

TEST(TCPClientTest, GetlineSplitsLinesAndDropsCarriageReturns)
{
    Linked link(200);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();

    // This is split as "AB\r\n" → "AB", "CD\n" → "CD", "A\rB\n" → "AB", and then "EF" and "GH" are
    // appended to a string that is not cleared, giving "ABEFGH".
    connection->send(bytes("AB\r\nCD\nA\rB\nEF\nGH\n"));
    std::string line;
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("AB", line);
    line.clear();
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("CD", line);
    line.clear();
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("AB", line) << "a carriage return anywhere is dropped";
    EXPECT_TRUE(client.getline(line));
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("ABEFGH", line) << "getline appends to what the string holds";

    connection->send(bytes("XY"));
    line.clear();
    // Without a newline, the 200 ms read time-out ends getline with false, but the bytes already
    // read stay in line.
    EXPECT_FALSE(client.getline(line));
    EXPECT_EQ("XY", line) << "the partial line stays after a time-out";
    EXPECT_TRUE(client.connected());

    connection->close();
    EXPECT_FALSE(client.getline(line));
    EXPECT_FALSE(client.connected());
}

TEST(TCPClientTest, WritesEveryFormAndCountsTheBytes)
{
    Linked link;
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();

    EXPECT_EQ(1, client.write(uint8_t{'<'}));
    EXPECT_EQ(3, client.write(bytes("abc")));
    EXPECT_EQ(2, client.write(reinterpret_cast<const uint8_t*>("de"), 2));
    EXPECT_EQ(0, client.write(Bytes{}));
    EXPECT_EQ(2, client.print("fg"));
    // println adds "\r\n", so "OK" counts as 4 bytes.
    EXPECT_EQ(4, client.println("OK"));
    EXPECT_EQ(2, client.printf("%d", 42));
    EXPECT_EQ(255, client.printf("%s", std::string(300, 'z').c_str())) << "printf is cut at 255 characters";
    // The byte counts are 1 + 3 + 2 + 0 + 2 + 4 + 2 = 14, plus the 255 from the cut printf.
    EXPECT_EQ(bytes("<abcdefgOK\r\n42" + std::string(255, 'z')), connection->receive(14 + 255));
}

TEST(TCPClientTest, WritingWithoutASocketOrToAResetPeerFailsWithoutSigpipe)
{
    TCPClient client;
    // Without a socket every write form returns -1, even an empty write.
    EXPECT_EQ(-1, client.write(Bytes{}));
    EXPECT_EQ(-1, client.write(uint8_t{1}));
    EXPECT_EQ(-1, client.print("x"));
    EXPECT_EQ(-1, client.println(""));
    EXPECT_EQ(-1, client.printf("x"));

    Linked link;
    ASSERT_TRUE(link.connection);
    link.connection->reset();

    // The first write may still be accepted by the kernel; the reset ends the connection soon.
    const Bytes block(64 * 1024, 0x55);
    int result = 0;
    // Up to 50 blocks of 64 KiB are written until one fails; the failure must be -1 rather than a
    // SIGPIPE, whose default action would end the test process.
    for (int attempt = 0; attempt < 50 && result != -1; ++attempt)
        result = link.client.write(block);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(link.client.connected());
}

TEST(TCPClientTest, WriteTimeoutReturnsTheCountSentSoFar)
{
    Linked link(0, 200);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;

    // Nobody reads, so the socket buffers fill and the send waits out its time-out.
    const Bytes block(64 * 1024 * 1024, 0x55);
    // When the send time-out hits, write returns the partial count instead of -1 and keeps the
    // connection.
    const int sent = client.write(block);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(block.size()));
    EXPECT_TRUE(client.connected());
}

TEST(TCPClientTest, OptionsChangedWhileConnectedApplyAtOnceAndTheDestructorCloses)
{
    TcpPeer peer;
    const int fd = connectedSocket(peer);
    {
        // The client takes over the descriptor, and its destructor closes it, as the check after
        // the block shows.
        TCPClient client(fd);
        EXPECT_TRUE(client.connected());
        client.setReadTimeout(1500);
        client.setWriteTimeout(200);
        client.setKeepAlive(true);
        client.setKeepAliveTime(30);
        client.setKeepAliveInterval(5);
        client.setKeepAliveProbes(3);

        // The options are read back from the same descriptor, so setters called while connected
        // must have reached the kernel at once.
        EXPECT_EQ(1500, timeoutOption(fd, SO_RCVTIMEO));
        EXPECT_EQ(200, timeoutOption(fd, SO_SNDTIMEO));
        EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_KEEPALIVE));
        EXPECT_EQ(30, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
        EXPECT_EQ(5, intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        EXPECT_EQ(3, intOption(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
    // F_GETFD on a closed descriptor fails with EBADF.
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD)) << "the destructor closes the socket";
    EXPECT_EQ(EBADF, errno);
}

TEST(TCPClientTest, SettingsMadeWithoutASocketApplyToTheNextConnection)
{
    TcpPeer peer;
    TCPClient client;
    client.setReadTimeout(2500);
    client.setKeepAlive(true);
    client.setKeepAliveProbes(4);
    client.setConnectTimeout(1000);
    client.connect(peer.host(), peer.port());

    // Find the client's descriptor by its peer, and look at what connect gave it.
    int found = -1;
    // Only the client's socket has the listening port as its peer port; the peer's accepted socket
    // sees the client's ephemeral port instead.
    for (int fd = 3; fd < 1024 && found == -1; ++fd)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == peer.port())
            found = fd;
    }
    ASSERT_NE(-1, found);
    EXPECT_TRUE(::fcntl(found, F_GETFD) & FD_CLOEXEC) << "sockets are close-on-exec";
    // The timed connect must restore blocking mode after waiting.
    EXPECT_FALSE(::fcntl(found, F_GETFL) & O_NONBLOCK) << "the timed connect leaves the socket blocking";
    EXPECT_EQ(2500, timeoutOption(found, SO_RCVTIMEO));
    // The send time-out was never set, so it stays 0.
    EXPECT_EQ(0, timeoutOption(found, SO_SNDTIMEO));
    EXPECT_EQ(1, intOption(found, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(4, intOption(found, IPPROTO_TCP, TCP_KEEPCNT));
    // Only the probe count was set, so idle time and interval keep the kernel defaults.
    EXPECT_EQ(7200, intOption(found, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(75, intOption(found, IPPROTO_TCP, TCP_KEEPINTVL));
}

TEST(TCPClientTest, WaitsServeDescriptorsAboveFdSetsize)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // fd_set holds only descriptors below FD_SETSIZE, so a descriptor 100 above it tests that the
    // client's waits work beyond that range.
    const int high = FD_SETSIZE + 100;
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
    {
        // The soft limit is raised to high + 100, capped at the hard limit; the test is skipped if
        // that still does not reach past high.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, high + 100);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "cannot open descriptors above FD_SETSIZE";
    }
    TcpPeer peer;
    TCPClient client(connectedSocket(peer, high));

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* address = nullptr;
    ASSERT_EQ(0, ::getaddrinfo("127.0.0.1", std::to_string(peer.port()).c_str(), &hints, &address));
    // The addrinfo overload of connect returns 1 on success and uses the 1000 ms limit for its
    // wait.
    EXPECT_EQ(1, client.connect(address, 1000)) << "timed connect on a high descriptor";
    ::freeaddrinfo(address);

    auto connection = peer.accept();
    ASSERT_TRUE(connection);
    EXPECT_FALSE(client.available(50));
    connection->send(bytes("x"));
    EXPECT_TRUE(client.available(1000));
    EXPECT_EQ('x', client.read());
}

TEST(TCPClientTest, ATransferInterruptedByASignalIsResumed)
{
    struct sigaction action
    {
    };
    struct sigaction saved
    {
    };
    action.sa_handler = ignoreSignal; // without SA_RESTART: recv fails with EINTR
    ::sigaction(SIGUSR1, &action, &saved);

    Linked link(3000);
    ASSERT_TRUE(link.connection);
    TCPClient& client = link.client;
    TcpPeer::Connection* connection = link.connection.get();

    // The test thread itself blocks in read, so the signal is aimed at it.
    const pthread_t reader = ::pthread_self();
    std::thread interrupter(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            connection->send(bytes("ok"));
        });
    Bytes data;
    EXPECT_EQ(2, client.read(data, 2));
    EXPECT_EQ(bytes("ok"), data);
    EXPECT_TRUE(client.connected());
    interrupter.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
}
