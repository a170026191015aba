/*
 * A scripted back office for tests that serves each accepted TcpPeer connection in a loop: read a
 * framed request, record it, choose an Action, then play it. The static builders produce Actions
 * holding whole, corrupted, truncated or header-only frames, plus timing for silence and paced
 * sending. m_mutex guards the script, the responder and the recorded requests, and m_arrived wakes
 * waitRequests after each record. m_stop, set by the destructor, ends every poll loop and pause.
 */
#include "BackOfficePeer.h"

#include "CRC16.h"
#include "Waits.h"
#include "WireFields.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace
{

using WireFields::appendInt;
using WireFields::appendText;

// Filler bytes of spaces for fixed-width fields left blank.
std::vector<uint8_t> blanks(size_t n)
{
    return std::vector<uint8_t>(n, ' ');
}

} // namespace

std::string BackOfficePeer::Request::code() const
{
    // Takes at most the first 5 bytes, so a shorter body yields all of it; trailing blanks are
    // then trimmed, e.g. "R20  " becomes "R20".
    std::string code(body.begin(), body.begin() + static_cast<long>(std::min<size_t>(5, body.size())));
    while (!code.empty() && code.back() == ' ')
        code.pop_back();
    return code;
}

std::vector<uint8_t> BackOfficePeer::Request::payload() const
{
    // A fixed-width body needs at least 11 bytes (code 5, ver 1, rev 1, length 2, check 2); a body
    // starting with '<' is XML and has no payload.
    if (body.size() < 11 || body[0] == '<')
        return {};
    // The declared length is read high byte first from bytes 7 and 8 and clamped to what the body
    // holds; e.g. a 20-byte body declaring 50 yields 9 bytes.
    const size_t length = std::min<size_t>((body[7] << 8) | body[8], body.size() - 11);
    return {body.begin() + 9, body.begin() + 9 + static_cast<long>(length)};
}

BackOfficePeer::BackOfficePeer()
{
    // The callback runs once for each accepted connection and returns when that connection is
    // over.
    m_tcp.serve([this](TcpPeer::Connection& connection) { serve(connection); });
}

BackOfficePeer::~BackOfficePeer()
{
    // Seen by readExact within one 50 ms poll and by pauseUntil within one 10 ms slice, which lets
    // serve return.
    m_stop = true;
}

std::string BackOfficePeer::url() const
{
    return host() + ":" + std::to_string(port());
}

void BackOfficePeer::script(const Action& action)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script.push_back(action);
}

void BackOfficePeer::respond(std::function<Action(const Request&)> responder)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_responder = std::move(responder);
}

std::vector<BackOfficePeer::Request> BackOfficePeer::requests() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

bool BackOfficePeer::waitRequests(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked under the lock before any wait, so requests that arrived earlier
    // count at once.
    return m_arrived.wait_for(lock, scaled(std::chrono::milliseconds(timeoutMs)),
                              [&] { return m_requests.size() >= count; });
}

std::vector<uint8_t> BackOfficePeer::body(const std::string& code, const std::vector<uint8_t>& payload,
                                          const std::string& ver, const std::string& rev)
{
    std::vector<uint8_t> out;
    appendText(out, code, 5);
    appendText(out, ver, 1);
    appendText(out, rev, 1);
    appendInt(out, payload.size(), 2);
    out.insert(out.end(), payload.begin(), payload.end());
    // The body's check covers everything before it: code, ver, rev, length and payload.
    appendInt(out, CRC16::xmodem_spec(0, out), 2);
    return out;
}

std::vector<uint8_t> BackOfficePeer::frame(int type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out{'M'};
    appendInt(out, static_cast<uint64_t>(type), 2);
    // The length counts the body plus the 2-byte frame CRC; e.g. a 20-byte body gives length 22
    // and a 29-byte frame.
    appendInt(out, body.size() + 2, 4);
    out.insert(out.end(), body.begin(), body.end());
    appendInt(out, CRC16::arc(0, out), 2);
    return out;
}

BackOfficePeer::Action BackOfficePeer::reply(const std::string& code, const std::vector<uint8_t>& payload,
                                             int type)
{
    return raw(frame(type, body(code, payload)));
}

BackOfficePeer::Action BackOfficePeer::replyXml(const std::string& text, int type)
{
    return raw(frame(type, std::vector<uint8_t>(text.begin(), text.end())));
}

BackOfficePeer::Action BackOfficePeer::raw(const std::vector<uint8_t>& bytes)
{
    Action action;
    action.bytes = bytes;
    return action;
}

BackOfficePeer::Action BackOfficePeer::wrongType(const std::string& code, const std::vector<uint8_t>& payload,
                                                 int type)
{
    // Identical to reply apart from the default type of 1011 instead of 1012.
    return reply(code, payload, type);
}

BackOfficePeer::Action BackOfficePeer::badCrc(const std::string& code, const std::vector<uint8_t>& payload)
{
    Action action = reply(code, payload);
    // Inverts the last byte of the frame CRC, so the frame check fails while the body and its own
    // check stay intact.
    action.bytes.back() ^= 0xFF;
    return action;
}

BackOfficePeer::Action BackOfficePeer::badStart(const std::string& code, const std::vector<uint8_t>& payload)
{
    Action action = reply(code, payload);
    // Replaces the leading 'M' of the frame.
    action.bytes.front() = 'X';
    return action;
}

BackOfficePeer::Action BackOfficePeer::silence(int ms)
{
    Action action;
    action.silenceMs = ms;
    return action;
}

BackOfficePeer::Action BackOfficePeer::drip(const std::string& code, const std::vector<uint8_t>& payload,
                                            int msPerByte)
{
    Action action = reply(code, payload);
    action.dripMs = msPerByte;
    return action;
}

BackOfficePeer::Action BackOfficePeer::paced(const std::string& code, const std::vector<uint8_t>& payload,
                                             size_t pieceBytes, int msPerPiece)
{
    // drip stores msPerPiece in dripMs; the piece size is set afterwards.
    Action action = drip(code, payload, msPerPiece);
    action.dripBytes = pieceBytes;
    return action;
}

BackOfficePeer::Action BackOfficePeer::closeMidFrame(const std::string& code,
                                                     const std::vector<uint8_t>& payload, size_t count)
{
    Action action = reply(code, payload);
    // A count beyond the frame size keeps the whole frame, but the connection is still closed.
    action.bytes.resize(std::min(count, action.bytes.size()));
    action.close = true;
    return action;
}

BackOfficePeer::Action BackOfficePeer::oversized(uint32_t length)
{
    std::vector<uint8_t> header{'M'};
    // A header only, type 1012, announcing length bytes that never follow.
    appendInt(header, 1012, 2);
    appendInt(header, length, 4);
    return raw(header);
}

BackOfficePeer::Action BackOfficePeer::r4010(const std::string& message)
{
    std::vector<uint8_t> payload;
    // An 82-byte message field followed by 7 blank control bytes.
    appendText(payload, message, 82);
    const std::vector<uint8_t> control = blanks(7);
    payload.insert(payload.end(), control.begin(), control.end());
    return reply("R4010", payload);
}

BackOfficePeer::Action BackOfficePeer::r4020()
{
    return reply("R4020", blanks(61));
}

bool BackOfficePeer::pause(int fd, int ms) const
{
    return pauseUntil(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

bool BackOfficePeer::pauseUntil(int fd, std::chrono::steady_clock::time_point end) const
{
    using namespace std::chrono;
    for (auto now = steady_clock::now(); !m_stop && now < end; now = steady_clock::now())
    {
        // Each wait lasts at most 10 ms, rounded up so the final slice is not 0; e.g. 3.2 ms left
        // gives 4.
        const int slice = static_cast<int>(std::min<long>(10, ceil<milliseconds>(end - now).count()));
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, slice) > 0)
        {
            char byte;
            // A peek returning 0 means the client closed. Pending data is left unread for
            // readExact, and the sleep stops poll, which keeps reporting readable, from spinning.
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return false;
            std::this_thread::sleep_for(milliseconds(slice));
        }
    }
    // Reaching the deadline counts as success unless the peer is stopping.
    return !m_stop;
}

bool BackOfficePeer::readExact(int fd, uint8_t* bytes, size_t n) const
{
    size_t got = 0;
    while (got < n && !m_stop)
    {
        pollfd entry{fd, POLLIN, 0};
        // The short timeout lets the loop notice m_stop.
        const int ready = ::poll(&entry, 1, 50);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t count = ::recv(fd, bytes + got, n - got, 0);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (count > 0)
            got += static_cast<size_t>(count);
    }
    // False when stopping cut the read short.
    return got == n;
}

bool BackOfficePeer::play(TcpPeer::Connection& connection, const Action& action) const
{
    const int fd = connection.descriptor();
    if (!pause(fd, action.silenceMs))
        return false;
    if (action.dripMs > 0)
    {
        const auto first = action.bytes.begin();
        // The first dripAfter bytes go out together before any pause.
        const size_t burst = std::min(action.dripAfter, action.bytes.size());
        if (burst > 0 && !connection.send(std::vector<uint8_t>(first, first + burst)))
            return false;
        // Each piece has its own time on one schedule, so a late wake-up does not slow the rate.
        const size_t piece = std::max<size_t>(1, action.dripBytes);
        // Deadlines accumulate from this point: with dripMs 10, the pieces are due at 10, 20, 30
        // ms and so on.
        auto due = std::chrono::steady_clock::now();
        for (size_t at = burst; at < action.bytes.size(); at += piece)
        {
            due += std::chrono::milliseconds(action.dripMs);
            const size_t to = std::min(at + piece, action.bytes.size());
            if (!pauseUntil(fd, due) || !connection.send(std::vector<uint8_t>(first + at, first + to)))
                return false;
        }
    }
    else if (!action.bytes.empty() && !connection.send(action.bytes))
    {
        return false;
    }
    if (action.close)
        connection.close();
    // A closed connection returns false so that serve stops reading it.
    return !action.close;
}

void BackOfficePeer::serve(TcpPeer::Connection& connection)
{
    // Numbered from 1 in the order serve is entered.
    const int number = ++m_connection;
    const int fd = connection.descriptor();
    for (;;)
    {
        uint8_t header[7];
        if (!readExact(fd, header, sizeof header))
            return;
        // A big-endian length from header bytes 3 to 6. Below 2 leaves no room for the CRC and the
        // cap is 1 MiB; either case drops the connection.
        const uint32_t length =
            (uint32_t(header[3]) << 24) | (header[4] << 16) | (header[5] << 8) | header[6];
        if (header[0] != 'M' || length < 2 || length > 1024 * 1024)
            return;
        std::vector<uint8_t> rest(length);
        if (!readExact(fd, rest.data(), length))
            return;
        Request request;
        request.type = (header[1] << 8) | header[2];
        request.body.assign(rest.begin(), rest.end() - 2);
        request.connection = number;
        // The ARC CRC is chained over the 7 header bytes and then the body, and compared with the
        // last two bytes read high first. It is only recorded: a bad frame still gets its action.
        request.crcValid = CRC16::arc(CRC16::arc(0, std::vector<uint8_t>(header, header + 7)),
                                      request.body) == ((rest[length - 2] << 8) | rest[length - 1]);

        Action action;
        std::function<Action(const Request&)> responder;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_requests.push_back(request);
            if (!m_script.empty())
            {
                // The script takes precedence over the responder; the responder is copied so it
                // can be called after the lock is released.
                action = m_script.front();
                m_script.pop_front();
            }
            else
            {
                responder = m_responder;
            }
        }
        m_arrived.notify_all();
        // The responder runs without the lock, so it may look at the peer itself.
        if (responder)
            action = responder(request);
        // With neither script nor responder the Action is empty: nothing is sent, the connection
        // stays open and the loop reads the next request.
        if (!play(connection, action))
            return;
    }
}
