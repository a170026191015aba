#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct addrinfo;

// A blocking TCP client socket: one connection at a time to one peer, with a connect
// time-out, read and write time-outs held as socket options (milliseconds, 0 = no limit)
// and TCP keep-alive. It moves raw bytes and text lines and keeps no buffer of its own.
//
// A connect failure throws std::runtime_error; transfers report by their counts. Every
// transfer that meets a broken connection closes the socket, so connected() turns false;
// a time-out keeps it. Waits use poll, sockets are close-on-exec, a call interrupted by a
// signal is resumed, and the destructor closes an open socket.
class TCPClient
{
public:
    TCPClient() = default;
    // Takes an already open descriptor; no option is applied to it.
    explicit TCPClient(int fd);
    ~TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    void setConnectTimeout(int ms);
    // The setters below store the value and, when it changed and a socket is open, apply it
    // at once; every new socket gets all of them at connect.
    void setReadTimeout(int ms);
    void setWriteTimeout(int ms);
    void setKeepAlive(bool on);
    void setKeepAliveTime(int seconds);
    void setKeepAliveInterval(int seconds);
    void setKeepAliveProbes(int count);
    void init() {}
    void cleanup() {}

    // Connects to host and port, keeping the open connection when it already goes to that
    // peer (same address text and port). Throws std::runtime_error and leaves the client
    // without a socket on failure ("Connect timeout" when the wait elapsed).
    void connect(const std::string& host, unsigned short port);
    // The timed connect of the socket in fd to the address: 1 connected, 0 the wait
    // elapsed, -1 failed with errno set. A wait of 0 is a plain blocking connect.
    int connect(addrinfo* address, int timeoutMs);
    void close();
    bool connected() const { return fd != -1; }
    // The peer's address in numeric text (IPv4 dotted decimal or IPv6) and its port; the
    // empty text and 0 without a connected peer.
    std::string address();
    uint16_t port();
    // Waits up to ms for a read that would not block (data, or the peer closed). Throws
    // std::runtime_error, after closing the socket, when the wait itself fails.
    bool available(int ms);

    // Reads: the byte (0-255) or -1; n, the count read before a time-out, or -1 when the
    // connection broke or there is no socket. The vector form appends what arrived.
    int read();
    int read(uint8_t* data, size_t n);
    int read(std::vector<uint8_t>& data, size_t n);
    // Reads n bytes within ms milliseconds in all, however slowly they arrive: n, the count
    // that arrived in time, or -1 as read. ms 0 takes only what has already arrived; a
    // negative ms waits without limit.
    int readFor(uint8_t* data, size_t n, int ms);
    // Writes: the count given, the count sent before a time-out, or -1 when the connection
    // broke or there is no socket. Sends never raise SIGPIPE.
    int write(uint8_t byte);
    int write(const uint8_t* data, size_t n);
    int write(const std::vector<uint8_t>& data);
    int print(const std::string& text);
    // The text followed by "\r\n", as one transfer.
    int println(const std::string& text);
    // At most 255 formatted characters.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the bytes up to the next line feed to line, dropping carriage returns; true
    // when the line feed arrived. A time-out leaves the partial line in the string.
    bool getline(std::string& line);

private:
    // Stores the value; true when it changed and a socket is open to apply it to.
    template <typename T>
    bool change(T& field, T value);
    bool applyOption(int level, int name, int value);
    bool applyTimeout(int name, int ms);
    bool applyOptions();
    bool peer(std::string* host, uint16_t* port);
    int fail();

    int fd = -1;
    int connectTimeout = 0;
    int readTimeout = 0;
    int writeTimeout = 0;
    bool keepAlive = false;
    int keepAliveTime = 7200;
    int keepAliveInterval = 75;
    int keepAliveProbes = 9;
};
