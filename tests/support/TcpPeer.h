#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A TCP peer on loopback for socket tests: it listens on an ephemeral 127.0.0.1 port from
// construction and closes everything in its destructor.
//
// Connections are served either by a handler on the peer's own thread (serve), one after
// another in arrival order, or taken on the test thread with accept. A handler is a script
// over one Connection: send, receive, stay silent, close or reset. Every wait has a
// time-out, scaled by the build's factor (Waits.h), so a peer never hangs a test; the destructor
// waits for a running handler.
//
//     TcpPeer peer;
//     peer.serve([](TcpPeer::Connection& c) {
//         std::vector<uint8_t> request = c.receive(4);   // up to 2 s
//         c.send("pong");
//         c.silence(300);
//     });                                                // closed when the handler returns
//     client.connect(peer.host(), peer.port());
class TcpPeer
{
public:
    // One accepted connection, closed by its destructor.
    class Connection
    {
    public:
        explicit Connection(int fd) : fd(fd) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Sends all the bytes; false when the connection broke.
        bool send(const std::vector<uint8_t>& bytes);
        bool send(const std::string& text);
        // Receives n bytes, waiting up to timeoutMs in all; fewer on time-out or close.
        std::vector<uint8_t> receive(size_t n, int timeoutMs = 2000);
        // Receives up to and including the first delimiter byte, waiting up to timeoutMs.
        std::vector<uint8_t> receiveUntil(uint8_t delimiter, int timeoutMs = 2000);
        // Everything that arrives until the client closes or timeoutMs elapses.
        std::vector<uint8_t> receiveAll(int timeoutMs = 2000);
        // True when the client closed its side (end of stream) within timeoutMs; bytes that
        // arrive meanwhile are dropped.
        bool waitClosed(int timeoutMs = 2000);
        // Sends nothing for ms milliseconds: the script's way of keeping silent.
        void silence(int ms);
        // Orderly close (FIN).
        void close();
        // Abortive close: the client's next transfer meets a reset (RST).
        void reset();
        int descriptor() const { return fd; }

    private:
        std::vector<uint8_t> receiveBy(size_t n, std::chrono::steady_clock::time_point deadline);

        int fd;
    };
    using Handler = std::function<void(Connection&)>;

    // Listens with the given accept backlog; throws std::runtime_error on failure.
    explicit TcpPeer(int backlog = 8);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }

    // Serves every connection with the handler on the peer's thread until destruction.
    // Call once, before the client connects.
    void serve(Handler handler);
    // Takes the next connection on the calling thread; null when none came within timeoutMs.
    std::unique_ptr<Connection> accept(int timeoutMs = 2000);
    // Makes the listener stop answering handshakes: its accept queue is filled and never
    // served, so a client's connect waits until its own time-out. Do not combine with serve.
    void stopAnswering();
    // The number of connections accepted so far.
    int accepted() const { return m_accepted; }
    // Waits until at least count connections were accepted; false on time-out.
    bool waitAccepted(int count, int timeoutMs = 2000) const;

    // A loopback port on which nothing listens, so a connect there is refused; it stays so, held
    // by this process, until the process ends.
    static uint16_t closedPort();

private:
    void run(Handler handler);

    std::string m_host = "127.0.0.1";
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::vector<int> m_fillers;
};
