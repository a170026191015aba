#include "MQTTVersionProbe.h"

#include "AddressRace.h"
#include "RaceSchedule.h"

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
constexpr int kSliceMsec = RaceSchedule::SliceMsec;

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

// Whether the answer tells the broker's version.
bool isClear(Answer answer)
{
    return answer == Answer::TakesMqtt5 || answer == Answer::RefusesMqtt5;
}

// The question at one address: connecting, then waiting for the answer to its CONNECT.
class Question : public RaceStep
{
public:
    explicit Question(const std::string& url)
    {
        std::string host;
        unsigned short port = 0;
        if (!AddressRace::parse(url, host, port).empty())
        {
            outcome = Answer::Unclear;
            return;
        }
        bool connectedNow = false;
        int error = 0;
        fd = AddressRace::startConnect(host, port, connectedNow, error);
        if (fd == -1)
            outcome = Answer::Unreached;
        else if (connectedNow)
            sendConnect();
    }
    ~Question() override
    {
        if (fd != -1)
            ::close(fd);
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    // The answer once the question has ended.
    const std::optional<Answer>& answer() const { return outcome; }
    bool ended() const override { return outcome.has_value(); }
    bool clear() const override { return outcome && isClear(*outcome); }
    pollfd waitFor() const override { return {fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0}; }
    // No handshake in time is no broker; a broker that took the connection and said nothing in
    // time is no clear answer.
    void expire() override
    {
        silentAll = sent;
        end(sent ? Answer::Unclear : Answer::Unreached);
    }
    // Whether the address took the connection and said nothing in the question's whole time.
    bool silent() const { return silentAll; }

    void proceed(short) override
    {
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
        outcome = answer;
        ::close(fd);
        fd = -1;
    }

    int fd = -1;
    bool sent = false;
    bool silentAll = false;
    std::vector<uint8_t> read;
    std::optional<Answer> outcome;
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
                                               const std::function<bool()>& stopped, std::string* from,
                                               std::vector<std::string>* silent)
{
    const Turn turn(Clock::now() + std::chrono::milliseconds(timeoutMs), stopped);
    if (!turn.taken())
        return Answer::Unclear;
    const RaceSchedule::Result race = RaceSchedule::run(
        addressUrls.size(), [&](size_t i) { return std::make_unique<Question>(addressUrls[i]); }, timeoutMs,
        RaceSchedule::StaggerMsec, stopped);
    for (size_t i = 0; silent && i < race.steps.size(); ++i)
    {
        if (static_cast<const Question&>(*race.steps[i]).silent())
            silent->push_back(addressUrls[i]);
    }
    if (race.winner != RaceSchedule::None)
    {
        if (from)
            *from = addressUrls[race.winner];
        return *static_cast<const Question&>(*race.steps[race.winner]).answer();
    }
    // Without a clear answer: a close is the broker's answer, then a connection that said nothing
    // clear, then none.
    if (stopped && stopped())
        return Answer::Unclear;
    for (const Answer answer : {Answer::ClosedUnanswered, Answer::Unclear})
    {
        for (size_t i = 0; i < race.steps.size(); ++i)
        {
            if (static_cast<const Question&>(*race.steps[i]).answer() != answer)
                continue;
            if (from)
                *from = addressUrls[i];
            return answer;
        }
    }
    return Answer::Unreached;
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
