#include "MQTTVersionProbe.h"

#include "AddressRace.h"
#include "TCPClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace
{
// CONNECT: protocol "MQTT" level 5, clean start, keep-alive 10 s, no properties, empty client id.
constexpr uint8_t kConnect[] = {0x10, 0x0D, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                                0x05, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00};
constexpr uint8_t kDisconnect[] = {0xE0, 0x00};
constexpr uint8_t kConnackType = 0x20;
// The remaining length of a CONNACK of MQTT 3.1.1 and 3.1: its flags and its return code only.
constexpr uint8_t kOlderConnackLength = 2;
constexpr uint8_t kOlderUnacceptableVersion = 1;
constexpr uint8_t kUnsupportedProtocolVersion = 0x84;

using Deadline = std::chrono::steady_clock::time_point;

// What is left of the time until the deadline, in milliseconds; 0 once it passed.
int msecLeft(Deadline deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Whether the question is to end now; checked between reads of a slice each.
using Stopped = std::function<bool()>;
constexpr int kSliceMsec = 50;

// Reads n bytes by the deadline in slices, so that a stopped question ends soon: as readFor, and
// 0 when stopped.
int readSliced(TCPClient& connection, uint8_t* data, size_t n, Deadline deadline, const Stopped& stopped)
{
    size_t got = 0;
    while (got < n)
    {
        if (stopped && stopped())
            return 0;
        const int left = msecLeft(deadline);
        const int read = connection.readFor(data + got, n - got, std::min(left, kSliceMsec));
        if (read < 0)
            return got == 0 ? -1 : static_cast<int>(got);
        got += static_cast<size_t>(read);
        if (left <= kSliceMsec)
            break;
    }
    return static_cast<int>(got);
}

// The remaining length of a packet (one to four bytes of seven bits, least significant first), or
// -1 when it does not arrive whole in time.
long remainingLength(TCPClient& connection, Deadline deadline, const Stopped& stopped)
{
    long length = 0;
    for (int shift = 0; shift < 28; shift += 7)
    {
        uint8_t byte = 0;
        if (readSliced(connection, &byte, 1, deadline, stopped) != 1)
            return -1;
        length |= static_cast<long>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return length;
    }
    return -1;
}

// The answer in a CONNACK whose remaining length was read: the older form holds the flags and a
// return code, the MQTT 5 one the flags, a reason code and properties, which are not needed.
MQTTVersionProbe::Answer connackAnswer(TCPClient& connection, long length, Deadline deadline,
                                       const Stopped& stopped)
{
    using Answer = MQTTVersionProbe::Answer;
    uint8_t body[2] = {};
    if (length < 2 ||
        readSliced(connection, body, sizeof body, deadline, stopped) != static_cast<int>(sizeof body))
        return Answer::Unclear;
    const uint8_t refusal =
        length == kOlderConnackLength ? kOlderUnacceptableVersion : kUnsupportedProtocolVersion;
    if (body[1] == refusal)
        return Answer::RefusesMqtt5;
    if (body[1] == 0)
        connection.write(kDisconnect, sizeof kDisconnect);
    return Answer::TakesMqtt5;
}

// How the broker at one address answers: Unreached when the connection could not be made.
MQTTVersionProbe::Answer askAddress(const std::string& url, Deadline deadline, const Stopped& stopped)
{
    using Answer = MQTTVersionProbe::Answer;
    std::string host;
    unsigned short port = 0;
    if (!AddressRace::parse(url, host, port).empty())
        return Answer::Unclear;
    TCPClient connection;
    connection.setWriteTimeout(std::max(1, msecLeft(deadline)));
    connection.setConnectTimeout(std::max(1, msecLeft(deadline)));
    try
    {
        connection.connect(host, port);
    }
    catch (const std::exception&)
    {
        return Answer::Unreached;
    }
    // From here the broker was reached: a close without a CONNACK is its answer.
    if (connection.write(kConnect, sizeof kConnect) < 0)
        return Answer::ClosedUnanswered;
    uint8_t type = 0;
    const int got = readSliced(connection, &type, 1, deadline, stopped);
    if (got < 0)
        return Answer::ClosedUnanswered;
    if (got == 0 || type != kConnackType)
        return Answer::Unclear;
    const long length = remainingLength(connection, deadline, stopped);
    if (length < 0)
        return Answer::Unclear;
    return connackAnswer(connection, length, deadline, stopped);
}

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
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const Turn turn(deadline, stopped);
    if (!turn.taken())
        return Answer::Unclear;
    bool closed = false;
    for (const std::string& url : addressUrls)
    {
        if ((stopped && stopped()) || msecLeft(deadline) == 0)
            return Answer::Unclear;
        const Answer answer = askAddress(url, deadline, stopped);
        if (answer == Answer::ClosedUnanswered)
            closed = true;
        else if (answer != Answer::Unreached)
            return answer;
    }
    return closed ? Answer::ClosedUnanswered : Answer::Unreached;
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
