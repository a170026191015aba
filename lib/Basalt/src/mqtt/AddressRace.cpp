/*
 * Races TCP connects to a broker host's addresses and also parses broker URLs, resolves names to
 * numeric addresses and formats them back as URLs. The run that takes a host name resolves it and
 * hands the addresses to the run that takes a list, which wraps each address in a Connect step and
 * lets RaceSchedule drive them. A Connect closes its socket as soon as it ends, so a race yields
 * only an address. After the schedule returns, each step lands in one of four places: the winner,
 * the failures, the connects carried to a later race, or, for addresses never started, the
 * unreached list.
 */
#include "AddressRace.h"

#include "RaceSchedule.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace
{
// Used by portOf whenever the text after the host is empty.
constexpr unsigned short kDefaultPort = 1883;

// The numeric text of a resolved address; a link-local IPv6 one keeps its zone, without which
// no connect can reach it.
std::string numeric(const addrinfo& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ai_family != AF_INET6)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.ai_addr);
        return ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) ? text : "";
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.ai_addr);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
        return "";
    // A scope id of 0 means there is no zone; otherwise the zone is the interface name, or the
    // bare index such as "fe80::1%3" when no name is found for it.
    if (v6->sin6_scope_id == 0)
        return text;
    char zone[IF_NAMESIZE] = {};
    return std::string(text) + "%" +
           (::if_indextoname(v6->sin6_scope_id, zone) ? zone : std::to_string(v6->sin6_scope_id));
}

// A socket address for the numeric address (with its zone, if any) and port; false for text that
// is not one.
bool socketAddress(const std::string& address, unsigned short port, sockaddr_storage& storage,
                   socklen_t& length)
{
    addrinfo hints{};
    // AI_NUMERICHOST keeps getaddrinfo from looking a name up, so text that is not an address
    // fails here.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (address.empty() || ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    // Only the first result is copied; a numeric host gives just one address.
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// The connect at one address of the race: the socket while it waits, then the system's error
// number (ETIMEDOUT when its time ran out) or 0 once it connected.
class Connect : public RaceStep
{
public:
    Connect(const std::string& address, unsigned short port)
    {
        bool connectedNow = false;
        fd = AddressRace::startConnect(address, port, connectedNow, error);
        // If the connect failed at once, end is not called: the error that startConnect wrote
        // stays and there is no socket to close.
        if (connectedNow)
            end(0);
        else if (fd == -1)
            done = true;
    }
    ~Connect() override
    {
        if (fd != -1)
            ::close(fd);
    }
    Connect(const Connect&) = delete;
    Connect& operator=(const Connect&) = delete;

    pollfd waitFor() const override { return {fd, POLLOUT, 0}; }
    void proceed(short) override
    {
        // The schedule calls this once the socket polls writable; SO_ERROR holds the outcome of
        // the non-blocking connect, which is 0 when it connected.
        int failure = 0;
        socklen_t length = sizeof failure;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        end(failure);
    }
    void expire() override { end(ETIMEDOUT); }
    bool ended() const override { return done; }
    // Only a connect that completed counts as clear; every other ending is a failure.
    bool clear() const override { return done && error == 0; }
    int failure() const { return error; }

private:
    // The race only finds the address: the connection is closed.
    void end(int failure)
    {
        error = failure;
        done = true;
        ::close(fd);
        fd = -1;
    }

    int fd = -1;
    int error = 0;
    bool done = false;
};

// What failed when no address answered, with the number of addresses tried.
AddressRace::Result failedRace(const std::vector<int>& errors, const std::string& host, size_t tried,
                               int attemptMs)
{
    AddressRace::Result result;
    result.tried = tried;
    const std::string count = std::to_string(tried) + " tried";
    const auto all = [&](int error)
    { return std::all_of(errors.begin(), errors.end(), [error](int e) { return e == error; }); };
    // One time-out is enough to make the outcome NoAnswer, even when other addresses refused.
    if (std::find(errors.begin(), errors.end(), ETIMEDOUT) != errors.end())
    {
        result.outcome = AddressRace::Outcome::NoAnswer;
        result.failure = "Connection timeout (no address of " + host + " answered: " + count +
                         ", each for up to " + std::to_string(attemptMs) + " ms)";
        return result;
    }
    if (all(ECONNREFUSED))
    {
        result.outcome = AddressRace::Outcome::Refused;
        result.failure = "Connection refused by every address of " + host + " (" + count + ")";
        return result;
    }
    // A local reason is named as the system names it, never as a refusal.
    std::vector<int> distinct;
    std::string reasons;
    for (int error : errors)
    {
        if (std::find(distinct.begin(), distinct.end(), error) != distinct.end())
            continue;
        reasons += (distinct.empty() ? "" : ", ") + std::string(std::strerror(error));
        distinct.push_back(error);
    }
    result.outcome = AddressRace::Outcome::Failed;
    result.failure = reasons + " (no connection to any address of " + host + ": " + count + ")";
    return result;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Why the text after the host is not ":port", or empty text; the port read into port.
std::string portOf(const std::string& text, unsigned short& port)
{
    port = kDefaultPort;
    if (text.empty())
        return "";
    if (text.front() != ':')
        return "the text " + text + " after the host is no port";
    const std::string number = text.substr(1);
    // The checks run in this order so that std::stoi sees only digits and at most five of them and
    // cannot throw. For example, "70000" passes the digit and length checks and then fails the
    // upper bound, and "0" fails the lower bound.
    if (!allDigits(number) || number.size() > 5 || std::stoi(number) < 1 || std::stoi(number) > 65535)
        return "the port " + number + " is out of range (1 to 65535)";
    port = static_cast<unsigned short>(std::stoi(number));
    return "";
}
} // namespace

int AddressRace::startConnect(const std::string& address, unsigned short port, bool& connectedNow, int& error)
{
    connectedNow = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!socketAddress(address, port, storage, length))
    {
        error = EINVAL;
        return -1;
    }
    // SOCK_NONBLOCK makes connect return at once, usually with EINPROGRESS; SOCK_CLOEXEC keeps the
    // socket out of child processes.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd == -1)
    {
        error = errno;
        return -1;
    }
    // A non-blocking connect can still finish at once, for example to a local address.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0)
    {
        connectedNow = true;
        return fd;
    }
    error = errno;
    // While the connect is pending, the returned error is EINPROGRESS; it is overwritten only when
    // the connect ends.
    if (error == EINPROGRESS)
        return fd;
    ::close(fd);
    return -1;
}

AddressRace::Result AddressRace::run(const std::string& host, unsigned short port, int attemptMs,
                                     int staggerMsec)
{
    std::string why;
    const std::vector<std::string> addresses = resolve(host, &why);
    if (addresses.empty())
    {
        Result result;
        result.outcome = Outcome::Unresolved;
        result.failure = "Host name cannot be resolved: " + host + " (" + why + ")";
        return result;
    }
    return run(addresses, host, port, attemptMs, staggerMsec);
}

AddressRace::Result AddressRace::run(const std::vector<std::string>& addresses, const std::string& host,
                                     unsigned short port, int attemptMs, int staggerMsec, Carried carried,
                                     const std::function<bool()>& stopped)
{
    // The carried addresses come first, followed by the new ones, so that index i of raced names
    // the address of race.steps[i], whose carried connects also come first.
    std::vector<std::string> raced = std::move(carried.addresses);
    raced.insert(raced.end(), addresses.begin(), addresses.end());
    RaceSchedule::Result race = RaceSchedule::run(
        addresses.size(), [&](size_t i) { return std::make_unique<Connect>(addresses[i], port); }, attemptMs,
        staggerMsec, stopped, std::move(carried.connects));
    // Stopping counts only when nothing answered; a winner found just before the stop is still
    // taken.
    const bool stoppedNow = race.winner == RaceSchedule::None && stopped && stopped();
    Result result;
    result.tried = race.steps.size();
    for (size_t i = 0; i < race.steps.size(); ++i)
    {
        const auto& step = static_cast<const Connect&>(*race.steps[i]);
        // The winner has ended too, and it is excluded here only by its index.
        if (step.ended() && i != race.winner)
            result.failed.push_back({raced[i], step.failure()});
        else if (!step.ended() && stoppedNow)
            result.failed.push_back({raced[i], ETIMEDOUT});
        else if (!step.ended())
        {
            result.carried.addresses.push_back(raced[i]);
            // Moving the step out of the race keeps its socket open, so the connect goes on
            // pending in the next race together with its deadline.
            result.carried.connects.steps.push_back(std::move(race.steps[i]));
            result.carried.connects.deadlines.push_back(race.deadlines[i]);
        }
    }
    if (race.winner == RaceSchedule::None)
    {
        std::vector<int> errors;
        for (const Failure& failure : result.failed)
            errors.push_back(failure.error);
        // The count includes the carried connects that were started in earlier races.
        Result failed = failedRace(errors, host, race.steps.size(), attemptMs);
        failed.failed = std::move(result.failed);
        return failed;
    }
    result.outcome = Outcome::Answered;
    result.address = raced[race.winner];
    // Steps exist only for the addresses that were started, so every raced entry past
    // race.steps.size() was never tried.
    result.unreached.assign(raced.begin() + static_cast<long>(race.steps.size()), raced.end());
    return result;
}

std::vector<std::string> AddressRace::resolve(const std::string& host, std::string* why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0)
    {
        if (why)
            *why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
        return {};
    }
    // The list is freed on every return from here on, including the return after the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    std::vector<std::string> resolved;
    for (const addrinfo* address = found; address; address = address->ai_next)
    {
        // Families other than IPv4 and IPv6 are skipped, so a list that is not empty can still
        // give no address.
        if (address->ai_family == AF_INET || address->ai_family == AF_INET6)
            resolved.push_back(numeric(*address));
    }
    if (resolved.empty() && why)
        *why = "no IPv4 or IPv6 address";
    return resolved;
}

std::string AddressRace::parse(const std::string& url, std::string& host, unsigned short& port)
{
    std::string rest = url;
    // Without "://" the whole text is taken as host and port.
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos)
    {
        const std::string name = url.substr(0, scheme);
        if (name != "tcp" && name != "mqtt")
            return "the scheme " + name + ":// is not plain TCP";
        rest = url.substr(scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string problem;
    if (!rest.empty() && rest.front() == '[')
    {
        // An IPv6 address, whose colons are its own.
        const size_t bracket = rest.find(']');
        if (bracket == std::string::npos)
            return "the host " + rest + " has no closing bracket";
        // The port is read before the host is set; on a problem, port holds the default or
        // whatever portOf managed to read.
        problem = portOf(rest.substr(bracket + 1), port);
        host = rest.substr(1, bracket - 1);
        if (problem.empty() && !host.empty() && !isIpv6(host))
            problem = "the host [" + host + "] is not an IPv6 address";
    }
    else
    {
        // The last colon separates the port. For "broker:1883", the host is "broker". For an
        // unbracketed "::1", the tail ":1" reads as port 1 and the host becomes ":", which the
        // check below rejects.
        const size_t colon = rest.rfind(':');
        problem = portOf(colon == std::string::npos ? "" : rest.substr(colon), port);
        host = rest.substr(0, colon);
        // No host name holds these, and an IPv6 address holds them only in brackets.
        if (problem.empty() && host.find_first_of("[]:") != std::string::npos)
            problem = "the host " + host + " is neither a host name nor an address";
    }
    // An empty host is reported only when nothing else is wrong, as for ":1883" or "[]".
    if (problem.empty() && host.empty())
        problem = "no host";
    return problem;
}

bool AddressRace::isIpv6(const std::string& text)
{
    const size_t percent = text.find('%');
    in6_addr bytes{};
    // A '%' with no zone after it is rejected; any other zone text is not checked, since only the
    // part before '%' is parsed.
    if (percent != std::string::npos && percent + 1 == text.size())
        return false;
    return ::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &bytes) == 1;
}

std::string AddressRace::addressUrl(const std::string& address, unsigned short port)
{
    // Any colon means IPv6, and the address, along with any zone, is written inside brackets.
    const bool ipv6 = address.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
