#include "AddressRace.h"

#include "DroppingAddress.h"
#include "Loopback.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using List = std::vector<std::string>;

// A listener that takes every handshake (the kernel completes it; nothing is accepted).
class Serving
{
public:
    // Asking for port 0 lets the kernel choose one; getsockname reads the choice back so that
    // listeners on other addresses can share that port.
    Serving(const std::string& address, unsigned short port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // loopback(port) fills in the family and port, and inet_pton then writes the wanted
        // address over the address part.
        sockaddr_in bound = loopback(port);
        socklen_t length = sizeof bound;
        // With a backlog of 64 the kernel completes handshakes into the queue without any accept,
        // which is all a connect needs to count as answered.
        if (fd == -1 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == -1 || ::listen(fd, 64) == -1 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == -1)
            throw std::runtime_error("cannot listen on " + address);
        // sin_port is in network order; after a request for port 0, this is where the kernel's
        // choice shows.
        boundPort = ntohs(bound.sin_port);
    }
    ~Serving() { ::close(fd); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    unsigned short port() const { return boundPort; }

private:
    int fd = -1;
    unsigned short boundPort = 0;
};

// Counts whole milliseconds on the steady clock, which changes to the wall clock cannot move.
long long msecSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The addresses of a host, each serving, dropping or refusing; all share one port.
TEST(AddressRaceTest, TakesTheFirstAddressThatAnswersAndGivesUpTheOthers)
{
    const char kDrops = 'd', kServes = 's', kRefuses = 'r';
    // winner is the address expected to answer; unreached lists the addresses after it that the
    // race never started on.
    const struct
    {
        const char* name;
        std::string kinds;
        std::string winner;
        List unreached;
    } cases[] = {
        {"a dropping address before a serving one", "ds", "127.0.0.12", {}},
        {"four dropping before a fifth", "dddds", "127.0.0.15", {}},
        {"a serving first address", "sds", "127.0.0.11", {"127.0.0.12", "127.0.0.13"}},
        {"a refusing address gives its turn at once", "rrds", "127.0.0.14", {}},
        {"the first of two serving", "dsrs", "127.0.0.12", {"127.0.0.13", "127.0.0.14"}},
        // Past what one connect time-out holds: each address has a time of its own.
        {"21 dropping before a 22nd", std::string(21, 'd') + "s", "127.0.0.32", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The port of a listener of the case's own, free on every address used.
        Serving first("127.0.0.10", 0);
        const unsigned short port = first.port();
        List addresses;
        std::vector<std::unique_ptr<Serving>> serving;
        std::vector<std::unique_ptr<DroppingAddress>> dropping;
        for (size_t i = 0; i < c.kinds.size(); ++i)
        {
            const std::string address = "127.0.0." + std::to_string(11 + i);
            addresses.push_back(address);
            // An 'r' gets no listener: with nothing on the port, its connect is refused at once.
            if (c.kinds[i] == kServes)
                serving.push_back(std::make_unique<Serving>(address, port));
            else if (c.kinds[i] == kDrops)
                dropping.push_back(std::make_unique<DroppingAddress>(address, port));
            else
                ASSERT_EQ(c.kinds[i], kRefuses);
        }
        const Clock::time_point start = Clock::now();
        // 5000 ms is the connect time-out of each address, far above what any case should take.
        const AddressRace::Result result = AddressRace::run(addresses, "broker.test", port, 5000);
        const long long took = msecSince(start);
        EXPECT_TRUE(result.answered()) << result.failure;
        EXPECT_EQ(result.address, c.winner);
        EXPECT_EQ(result.unreached, c.unreached);
        EXPECT_TRUE(result.failure.empty()) << result.failure;
        // Each address that drops costs a quarter second, never the time-out.
        const long long dropsBefore = static_cast<long long>(
            std::count(c.kinds.begin(), c.kinds.begin() + static_cast<long>(c.kinds.find(kServes)), kDrops));
        // Only drops before the first serving address cost time, and refusals pass their turn on
        // at once: "rrds" counts the one 'd' in "rrd", and "dddds" counts four. The 20 ms spare
        // covers timer rounding, and the upper bound allows one second beyond the stagger, passed
        // through scaled.
        EXPECT_GE(took, dropsBefore * AddressRace::StaggerMsec - 20);
        EXPECT_LT(took, scaled(dropsBefore * AddressRace::StaggerMsec + 1000));
    }
}

TEST(AddressRaceTest, TellsWhatFailedWhenNoAddressAnswers)
{
    Serving anchor("127.0.0.10", 0);
    const unsigned short port = anchor.port();
    // Each failure by its own reason: "refused" only when every address refused.
    const struct
    {
        const char* name;
        List addresses;
        AddressRace::Outcome outcome;
        std::string failure;
    } cases[] = {
        {"every address refuses",
         {"127.0.0.11", "127.0.0.12", "127.0.0.13"},
         AddressRace::Outcome::Refused,
         "Connection refused by every address of broker.test (3 tried)"},
        {"a multicast address: no route for TCP",
         {"224.0.0.1"},
         AddressRace::Outcome::Failed,
         "Network is unreachable (no connection to any address of broker.test: 1 tried)"},
        {"a link-local address without its zone",
         {"fe80::5"},
         AddressRace::Outcome::Failed,
         "Invalid argument (no connection to any address of broker.test: 1 tried)"},
        {"a refusal and a local reason",
         {"127.0.0.11", "224.0.0.1", "127.0.0.12"},
         AddressRace::Outcome::Failed,
         "Connection refused, Network is unreachable (no connection to any address of broker.test: 3 tried)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each distinct reason appears once, in the order it was met: two refusals and one
        // unreachable address give "Connection refused, Network is unreachable".
        const AddressRace::Result result = AddressRace::run(c.addresses, "broker.test", port, 5000);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.failure, c.failure);
        // tried counts every address, whatever became of it.
        EXPECT_EQ(result.tried, c.addresses.size());
    }
    {
        SCOPED_TRACE("every address drops: each has its own time, the last one too");
        DroppingAddress a("127.0.0.11", port);
        DroppingAddress b("127.0.0.12", port);
        const Clock::time_point start = Clock::now();
        // With a 600 ms time-out, the second address starts one stagger after the first and still
        // gets its full 600 ms, so the run lasts at least StaggerMsec + 600; 10 ms are left spare
        // for rounding.
        const AddressRace::Result result =
            AddressRace::run(List{"127.0.0.11", "127.0.0.12"}, "broker.test", port, 600);
        EXPECT_GE(msecSince(start), AddressRace::StaggerMsec + 590);
        EXPECT_EQ(result.outcome, AddressRace::Outcome::NoAnswer);
        EXPECT_EQ(result.failure,
                  "Connection timeout (no address of broker.test answered: 2 tried, each for up to 600 ms)");
    }
    {
        SCOPED_TRACE("a host name that does not resolve");
        // This overload resolves the host name first; a name in the ".invalid" domain never
        // resolves.
        const AddressRace::Result result = AddressRace::run("no-such-host.invalid", port, 5000);
        EXPECT_EQ(result.outcome, AddressRace::Outcome::Unresolved);
        // rfind from position 0 tests that the text starts with the prefix; the resolver's own
        // reason follows in brackets and differs between systems.
        EXPECT_EQ(result.failure.rfind("Host name cannot be resolved: no-such-host.invalid (", 0), 0u)
            << result.failure;
    }
}

// The first link-local IPv6 address of an interface here, with its zone; empty text without one.
std::string linkLocalAddress()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return "";
    std::string found;
    // The loop stops at the first match, because found is no longer empty.
    for (const ifaddrs* entry = all; entry && found.empty(); entry = entry->ifa_next)
    {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        char text[INET6_ADDRSTRLEN] = {};
        // The zone is the interface name after '%', in the form "fe80::1%eth0" that parse accepts.
        if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
            found = std::string(text) + "%" + entry->ifa_name;
    }
    ::freeifaddrs(all);
    return found;
}

// A link-local address reaches its listener only through its zone, which the race keeps from the
// resolver to the address it names.
TEST(AddressRaceTest, ALinkLocalAddressKeepsItsZone)
{
    const std::string address = linkLocalAddress();
    if (address.empty())
        GTEST_SKIP() << "no link-local IPv6 address here";
    addrinfo hints{};
    // AI_NUMERICHOST reads the text without a lookup and turns the zone into the scope id; the
    // service "0" asks the kernel for a free port.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* bound = nullptr;
    ASSERT_EQ(::getaddrinfo(address.c_str(), "0", &hints, &bound), 0);
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    const bool listening = ::bind(listener, bound->ai_addr, bound->ai_addrlen) == 0 &&
                           ::listen(listener, 8) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::freeaddrinfo(bound);
    // A host that has a link-local address but cannot listen on it skips the test rather than
    // failing it.
    if (!listening)
    {
        ::close(listener);
        GTEST_SKIP() << "cannot listen on " << address;
    }
    const unsigned short port = ntohs(local.sin6_port);
    // resolve must hand the text back with its zone; without the zone the connect fails with
    // Invalid argument, as the "fe80::5" case above shows.
    EXPECT_EQ(AddressRace::resolve(address), List{address});
    const AddressRace::Result result = AddressRace::run(address, port, 5000);
    EXPECT_TRUE(result.answered()) << result.failure;
    EXPECT_EQ(result.address, address);
    // An IPv6 address goes into brackets in the URL, with its zone included.
    EXPECT_EQ(AddressRace::addressUrl(result.address, port),
              "tcp://[" + address + "]:" + std::to_string(port));
    ::close(listener);
}

TEST(AddressRaceTest, TakesPlainTcpBrokerAddressesOnly)
{
    const struct
    {
        const char* url;
        std::string problem;
        std::string host;
        unsigned short port;
    } cases[] = {
        {"broker:1884", "", "broker", 1884},
        {"tcp://broker:1884", "", "broker", 1884},
        {"mqtt://broker", "", "broker", 1883},
        {"tcp://[::1]:1885", "", "::1", 1885},
        {"ssl://broker:8883", "the scheme ssl:// is not plain TCP", "", 0},
        {"ws://broker:80", "the scheme ws:// is not plain TCP", "", 0},
        {"broker:70000", "the port 70000 is out of range (1 to 65535)", "", 0},
        {"broker:0", "the port 0 is out of range (1 to 65535)", "", 0},
        {"broker:12x", "the port 12x is out of range (1 to 65535)", "", 0},
        {"tcp://:1883", "no host", "", 1883},
        {"tcp://[]:1883", "no host", "", 1883},
        {"tcp://[fe80::1%eth0]:1886", "", "fe80::1%eth0", 1886},
        {"tcp://[::1", "the host [::1 has no closing bracket", "", 0},
        {"tcp://[::1]x", "the text x after the host is no port", "", 0},
        {"tcp://[broker]:1883", "the host [broker] is not an IPv6 address", "", 0},
        {"tcp://a:b:1883", "the host a:b is neither a host name nor an address", "", 0},
        {"tcp://b]:1883", "the host b] is neither a host name nor an address", "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::string host;
        unsigned short port = 0;
        EXPECT_EQ(AddressRace::parse(c.url, host, port), c.problem);
        if (c.problem.empty())
        {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_EQ(AddressRace::addressUrl("::1", 1883), "tcp://[::1]:1883");
    // An IPv4 address stays bare, without brackets.
    EXPECT_EQ(AddressRace::addressUrl("127.0.0.1", 1883), "tcp://127.0.0.1:1883");
}
} // namespace
