#include "MQTTVersionProbe.h"

#include "AddressRace.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace
{
using Answer = MQTTVersionProbe::Answer;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// Whether the question is to end now; checked at least once a slice.
using Stopped = std::function<bool()>;

// CONNECT: protocol "MQTT" level 5, clean start, keep-alive 10 s, no properties, empty client id.
constexpr uint8_t kConnect[] = {0x10, 0x0D, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                                0x05, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00};
constexpr uint8_t kDisconnect[] = {0xE0, 0x00};
constexpr uint8_t kConnackType = 0x20;
// The remaining length of a CONNACK of MQTT 3.1.1 and 3.1: its flags and its return code only.
constexpr long kOlderConnackLength = 2;
constexpr uint8_t kOlderUnacceptableVersion = 1;
constexpr uint8_t kUnsupportedProtocolVersion = 0x84;
constexpr int kSliceMsec = 50;

// What is left of the time until the deadline, in whole milliseconds rounded up; 0 once it passed.
int msecLeft(Deadline deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Whether the bytes are sent whole at once; the probe's packets are small.
bool sendAll(int fd, const uint8_t* bytes, size_t n)
{
    return ::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

// What the first bytes of the broker's answer tell, or nothing while more are needed. The older
// CONNACK holds the flags and a return code, the MQTT 5 one the flags, a reason code and
// properties, which are not needed. accepted tells a CONNACK that took the session.
std::optional<Answer> answerOf(const std::vector<uint8_t>& bytes, bool& accepted)
{
    if (bytes.empty())
        return std::nullopt;
    if (bytes[0] != kConnackType)
        return Answer::Unclear;
    // The remaining length: one to four bytes of seven bits, least significant first.
    long length = 0;
    size_t at = 1;
    for (int shift = 0;; shift += 7)
    {
        if (at >= bytes.size())
            return std::nullopt;
        const uint8_t byte = bytes[at++];
        length |= static_cast<long>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
        if (shift == 21)
            return Answer::Unclear;
    }
    if (length < 2)
        return Answer::Unclear;
    if (bytes.size() < at + 2)
        return std::nullopt;
    const uint8_t refusal =
        length == kOlderConnackLength ? kOlderUnacceptableVersion : kUnsupportedProtocolVersion;
    if (bytes[at + 1] == refusal)
        return Answer::RefusesMqtt5;
    accepted = bytes[at + 1] == 0;
    return Answer::TakesMqtt5;
}

// The question at one address: connecting, then waiting for the answer to its CONNECT.
class Question
{
public:
    Question(const std::string& url, int attemptMs)
        : deadline(Clock::now() + std::chrono::milliseconds(attemptMs))
    {
        std::string host;
        unsigned short port = 0;
        if (!AddressRace::parse(url, host, port).empty())
        {
            ended = Answer::Unclear;
            return;
        }
        bool connectedNow = false;
        int error = 0;
        fd = AddressRace::startConnect(host, port, connectedNow, error);
        if (fd == -1)
            ended = Answer::Unreached;
        else if (connectedNow)
            sendConnect();
    }
    ~Question()
    {
        if (fd != -1)
            ::close(fd);
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    // The answer once the question has ended.
    const std::optional<Answer>& answer() const { return ended; }
    Deadline until() const { return deadline; }
    pollfd waitFor() const { return {fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0}; }

    // Goes on after poll gave these events (none: the time may be up).
    void proceed(short events)
    {
        if (ended)
            return;
        if (events == 0)
        {
            // No handshake in time is no broker; a broker that took the connection and said
            // nothing in time is no clear answer.
            if (msecLeft(deadline) == 0)
                end(sent ? Answer::Unclear : Answer::Unreached);
            return;
        }
        if (!sent)
        {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0)
                return end(Answer::Unreached);
            return sendConnect();
        }
        uint8_t bytes[64];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // A close before any answer is the broker's answer; one within the answer is unclear.
        if (got <= 0)
            return end(read.empty() ? Answer::ClosedUnanswered : Answer::Unclear);
        read.insert(read.end(), bytes, bytes + got);
        bool accepted = false;
        const std::optional<Answer> answer = answerOf(read, accepted);
        // A CONNACK that accepts the probe is followed by a DISCONNECT, so the broker ends the
        // probe's session normally.
        if (accepted)
            sendAll(fd, kDisconnect, sizeof kDisconnect);
        if (answer)
            end(*answer);
    }

private:
    void sendConnect()
    {
        // From here the broker was reached: a close without a CONNACK is its answer.
        sent = true;
        if (!sendAll(fd, kConnect, sizeof kConnect))
            end(Answer::ClosedUnanswered);
    }
    void end(Answer answer)
    {
        ended = answer;
        ::close(fd);
        fd = -1;
    }

    Deadline deadline;
    int fd = -1;
    bool sent = false;
    std::vector<uint8_t> read;
    std::optional<Answer> ended;
};

// Whether the answer tells the broker's version.
bool clear(Answer answer)
{
    return answer == Answer::TakesMqtt5 || answer == Answer::RefusesMqtt5;
}

// The questions at the addresses, raced as the connect races them: started a quarter second
// apart (the next at once when one ends without a clear answer), each with its own time, the
// first clear answer taken and the others given up. An address that takes the connection and
// never answers thus costs no more than it costs the connect.
class Race
{
public:
    Race(const std::vector<std::string>& urls, int attemptMs) : urls(urls), attemptMs(attemptMs) {}

    Answer run(const Stopped& stopped)
    {
        Deadline nextStart = Clock::now();
        while (next < urls.size() || !pending.empty())
        {
            if (stopped && stopped())
                return Answer::Unclear;
            if (next < urls.size() && Clock::now() >= nextStart)
            {
                pending.push_back(std::make_unique<Question>(urls[next++], attemptMs));
                nextStart = Clock::now() + std::chrono::milliseconds(AddressRace::StaggerMsec);
            }
            else
                await(next < urls.size() ? nextStart : Deadline::max());
            if (settled())
                return *best;
            // An address that ended without a clear answer gives its turn to the next at once.
            if (endedUnclear)
                nextStart = Clock::now();
            endedUnclear = false;
        }
        return closed ? Answer::ClosedUnanswered : unclear ? Answer::Unclear : Answer::Unreached;
    }

private:
    // Waits for the pending questions until the moment (at most a slice), and takes what ended.
    void await(Deadline moment)
    {
        std::vector<pollfd> entries;
        Deadline until = moment;
        for (const auto& question : pending)
        {
            entries.push_back(question->waitFor());
            until = std::min(until, question->until());
        }
        ::poll(entries.data(), entries.size(), std::max(1, std::min(kSliceMsec, msecLeft(until))));
        for (size_t i = 0; i < pending.size(); ++i)
            pending[i]->proceed(entries[i].revents);
    }

    // Takes the answers of the questions that ended; true once one is clear.
    bool settled()
    {
        for (auto it = pending.begin(); it != pending.end();)
        {
            const std::optional<Answer> answer = (*it)->answer();
            if (!answer)
            {
                ++it;
                continue;
            }
            if (clear(*answer))
            {
                best = answer;
                return true;
            }
            closed = closed || *answer == Answer::ClosedUnanswered;
            unclear = unclear || *answer == Answer::Unclear;
            endedUnclear = true;
            it = pending.erase(it);
        }
        return false;
    }

    const std::vector<std::string>& urls;
    const int attemptMs;
    size_t next = 0;
    std::vector<std::unique_ptr<Question>> pending;
    std::optional<Answer> best;
    bool closed = false;
    bool unclear = false;
    bool endedUnclear = false;
};

// Questions go one at a time: a question holds the turn while it runs.
std::mutex turnLock;
std::condition_variable turnEnded;
bool turnTaken = false;

// The turn of one question, taken for as long as the object lives once taken() holds.
class Turn
{
public:
    // Waits for the turn until the deadline, or until the question is stopped.
    Turn(Deadline deadline, const Stopped& stopped)
    {
        std::unique_lock<std::mutex> lock(turnLock);
        while (turnTaken)
        {
            if ((stopped && stopped()) || msecLeft(deadline) == 0)
                return;
            turnEnded.wait_for(lock, std::chrono::milliseconds(kSliceMsec));
        }
        turnTaken = held = true;
    }
    ~Turn()
    {
        if (!held)
            return;
        {
            std::lock_guard<std::mutex> lock(turnLock);
            turnTaken = false;
        }
        turnEnded.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool taken() const { return held; }

private:
    bool held = false;
};
} // namespace

std::vector<std::string> MQTTVersionProbe::triedAddresses(const std::string& host)
{
    return AddressRace::resolve(host);
}

std::vector<std::string> MQTTVersionProbe::addressUrls(const std::string& url)
{
    std::string host;
    unsigned short port = 0;
    if (!AddressRace::parse(url, host, port).empty())
        return {};
    std::vector<std::string> urls;
    for (const std::string& address : triedAddresses(host))
        urls.push_back(AddressRace::addressUrl(address, port));
    return urls;
}

MQTTVersionProbe::Answer MQTTVersionProbe::ask(const std::string& url, int timeoutMs)
{
    std::string host;
    unsigned short port = 0;
    if (!AddressRace::parse(url, host, port).empty())
        return Answer::Unclear;
    return ask(addressUrls(url), timeoutMs);
}

MQTTVersionProbe::Answer MQTTVersionProbe::ask(const std::vector<std::string>& addressUrls, int timeoutMs,
                                               const std::function<bool()>& stopped)
{
    const Turn turn(Clock::now() + std::chrono::milliseconds(timeoutMs), stopped);
    if (!turn.taken())
        return Answer::Unclear;
    return Race(addressUrls, timeoutMs).run(stopped);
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
