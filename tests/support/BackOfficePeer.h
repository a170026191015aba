#pragma once

#include "TcpPeer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A scripted back office on 127.0.0.1 (ephemeral port) that speaks the framed protocol:
//   'M' | type (2) | length = body + 2 (4) | body | CRC-16/ARC of all before it (2)
// with the message body code (5) | ver (1) | rev (1) | payload length (2) | payload | check (2).
//
// It serves connections one after another on its own thread. For every request frame that
// arrives it records the request, then plays the next scripted Action, or asks the responder
// when the script is empty, or stays silent when there is neither. Every wait is bounded and
// the destructor stops the peer within ~50 ms. All members may be called from any thread.
//
//     BackOfficePeer peer;
//     peer.script(BackOfficePeer::reply("R2038", payload));
//     peer.script(BackOfficePeer::badCrc("R2038", payload));
//     client.setUrl(peer.url());
//     ... client.tranceive(...) ...
//     EXPECT_EQ(peer.requests().at(0).code(), "R0038");
//
// A fake back office computes its answers from the requests instead:
//
//     peer.respond([](const BackOfficePeer::Request& r) {
//         return BackOfficePeer::reply("R2016", chunkFor(r));
//     });
class BackOfficePeer
{
public:
    // One received request frame.
    struct Request
    {
        int type = 0;
        std::vector<uint8_t> body;
        bool crcValid = false;
        int connection = 0; // 1 for the first connection accepted, 2 for the next, ...

        // The message code (first 5 bytes of the body, blanks removed).
        std::string code() const;
        // The payload of a fixed-width body (empty for an XML body).
        std::vector<uint8_t> payload() const;
        // The body as text (XML requests).
        std::string text() const { return std::string(body.begin(), body.end()); }
    };

    // What the peer does after a request.
    struct Action
    {
        std::vector<uint8_t> bytes; // sent after the request
        int dripMs = 0;             // > 0: dripBytes at a time, with this pause before each piece
        size_t dripBytes = 1;       // piece size of a drip
        size_t dripAfter = 0;       // bytes of a drip sent at once, before its first pause
        int silenceMs = 0;          // pause before anything is sent (cut short when the client closes)
        bool close = false;         // close the connection after sending
    };

    BackOfficePeer();
    ~BackOfficePeer();
    BackOfficePeer(const BackOfficePeer&) = delete;
    BackOfficePeer& operator=(const BackOfficePeer&) = delete;

    const std::string& host() const { return m_tcp.host(); }
    uint16_t port() const { return m_tcp.port(); }
    // "127.0.0.1:<port>"
    std::string url() const;

    // Appends an action to the script; each request takes the next one.
    void script(const Action& action);
    // Answers requests that find the script empty.
    void respond(std::function<Action(const Request&)> responder);

    std::vector<Request> requests() const;
    // Waits until count requests arrived; false on time-out (scaled by the build's factor).
    bool waitRequests(size_t count, int timeoutMs = 10000) const;
    // Connections accepted so far.
    int connections() const { return m_tcp.accepted(); }

    // Frames and bodies.
    static std::vector<uint8_t> body(const std::string& code, const std::vector<uint8_t>& payload,
                                     const std::string& ver = "1", const std::string& rev = "0");
    static std::vector<uint8_t> frame(int type, const std::vector<uint8_t>& body);

    // Scripted answers.
    static Action reply(const std::string& code, const std::vector<uint8_t>& payload, int type = 1012);
    static Action replyXml(const std::string& text, int type = 3084);
    static Action raw(const std::vector<uint8_t>& bytes);
    static Action wrongType(const std::string& code, const std::vector<uint8_t>& payload, int type = 1011);
    static Action badCrc(const std::string& code, const std::vector<uint8_t>& payload);
    static Action badStart(const std::string& code, const std::vector<uint8_t>& payload);
    static Action silence(int ms);
    static Action drip(const std::string& code, const std::vector<uint8_t>& payload, int msPerByte);
    // A steady link: the reply in pieces of pieceBytes, msPerPiece apart.
    static Action paced(const std::string& code, const std::vector<uint8_t>& payload, size_t pieceBytes,
                        int msPerPiece);
    // The first count bytes of the frame, then the connection closes.
    static Action closeMidFrame(const std::string& code, const std::vector<uint8_t>& payload, size_t count);
    // A frame header announcing length bytes, with nothing after it.
    static Action oversized(uint32_t length);
    // The connection-close replies, with their layouts' sizes of blank fields.
    static Action r4010(const std::string& message = "");
    static Action r4020();

private:
    void serve(TcpPeer::Connection& connection);
    bool readExact(int fd, uint8_t* bytes, size_t n) const;
    // False when the connection is over (closed by either side, or the peer stopping).
    bool play(TcpPeer::Connection& connection, const Action& action) const;
    // Waits ms without reading; false when the client closed meanwhile.
    bool pause(int fd, int ms) const;
    bool pauseUntil(int fd, std::chrono::steady_clock::time_point end) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::deque<Action> m_script;
    std::function<Action(const Request&)> m_responder;
    std::vector<Request> m_requests;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connection{0};
    TcpPeer m_tcp;
};
