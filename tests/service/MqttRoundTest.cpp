// The rounds of connects of the real binary against a real mosquitto, through a host name of the
// test's own whose addresses drop the connect, refuse it, take it and never answer, close it, or
// serve: each connect goes to one address, each address is started once in a round, a silent
// address costs its connect time-out once in a round (an address that leaves the question
// unanswered too), the next round follows the name's new addresses, a url change is answered
// within its bound, and a name of one address costs the broker one connection per session.

#include "AddressRace.h"
#include "DroppingAddress.h"
#include "FailureLog.h"
#include "MemoryTests.h"
#include "MqttFront.h"
#include "Occurrences.h"
#include "ProcessTable.h"
#include "ServiceFixture.h"
#include "SmallFileSystem.h"
#include "SocketTable.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

using Clock = std::chrono::steady_clock;

// What an address of the test's host name does with a connect.
enum class Kind
{
    Drops,
    Refuses,
    Silent,
    Closes,
    // A broker of MQTT 3.1.1 only: it closes every MQTT 5 connect without an answer.
    ThreeOneOne,
    // It closes every connect without an answer, and takes the version question and never
    // answers it.
    ClosesUnasked,
    Serves,
};

// Addresses 127.0.0.<first>, ... that share one port, each doing what its kind says; the serving
// and 3.1.1-only ones are fronts of the broker. A refusing address has no listener.
class Addresses
{
public:
    Addresses(unsigned short brokerPort, const std::vector<Kind>& kinds, int first)
    {
        for (size_t i = 0; i < kinds.size(); ++i)
            numeric.push_back(address(first, i));
        // Every address listens on the port of the first front. A test beside this one may hold
        // that port on one of the other addresses: the fronts then start again on a new port.
        for (int attempt = 1;; ++attempt)
        {
            try
            {
                listen(brokerPort, kinds);
                break;
            }
            catch (const std::runtime_error&)
            {
                fronts.clear();
                frontAt.clear();
                dropping.clear();
                if (attempt == kPortAttempts)
                    throw;
            }
        }
    }

    unsigned short port() const { return sharedPort; }
    std::string urlOf(const std::string& name) const
    {
        return "tcp://" + name + ":" + std::to_string(sharedPort);
    }
    std::string addressUrl(size_t index) const
    {
        return "tcp://" + numeric[index] + ":" + std::to_string(sharedPort);
    }
    // The front at the address of that index (not a dropping or refusing one).
    MqttFront& front(size_t index) const { return *frontAt.at(index); }

    std::vector<std::string> numeric;

private:
    static constexpr int kPortAttempts = 20;

    static std::string address(int first, size_t index) { return "127.0.0." + std::to_string(first + index); }

    void listen(unsigned short brokerPort, const std::vector<Kind>& kinds)
    {
        unsigned short port = 0;
        for (size_t i = 0; i < kinds.size(); ++i)
        {
            if (kinds[i] == Kind::Drops || kinds[i] == Kind::Refuses)
                continue;
            fronts.push_back(std::make_unique<MqttFront>(brokerPort, numeric[i], port));
            frontAt[i] = fronts.back().get();
            port = fronts.back()->port();
            fronts.back()->holdNew(kinds[i] == Kind::Silent);
            fronts.back()->closeNew(kinds[i] == Kind::Closes || kinds[i] == Kind::ClosesUnasked);
            fronts.back()->holdQuestions(kinds[i] == Kind::ClosesUnasked);
            fronts.back()->closeMqtt5(kinds[i] == Kind::ThreeOneOne);
        }
        sharedPort = port;
        for (size_t i = 0; i < kinds.size(); ++i)
        {
            if (kinds[i] == Kind::Drops)
                dropping.push_back(std::make_unique<DroppingAddress>(numeric[i], sharedPort));
        }
    }

    std::vector<std::unique_ptr<MqttFront>> fronts;
    std::map<size_t, MqttFront*> frontAt;
    std::vector<std::unique_ptr<DroppingAddress>> dropping;
    unsigned short sharedPort = 0;
};

// Writes a hosts file that gives each name its addresses, in their order, beside localhost.
template <class Names>
void writeHostsFile(const std::string& path, const Names& names)
{
    std::ofstream file(path, std::ios::trunc);
    file << "127.0.0.1 localhost\n";
    for (const auto& name : names)
        for (const std::string& address : name.second)
            file << address << " " << name.first << "\n";
}

class MqttRoundTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        service.reset();
        const std::string text = log();
        EXPECT_FALSE(sanitizerReport(text)) << text;
    }

    // Gives the test and the service a hosts file of their own, with these names and addresses;
    // the reason it cannot, or empty text. The resolver must give the addresses in their order.
    std::string useHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& names)
    {
        writeHosts(names);
        if (!bound)
        {
            const std::string why = SmallFileSystem::bindOver(hostsFile, "/etc/hosts");
            if (!why.empty())
                return "no hosts file of the test's own: " + why;
            bound = true;
        }
        for (const auto& name : names)
        {
            if (resolved(name.first) != name.second)
                return "the resolver here gives " + name.first + " other addresses, or in another order";
        }
        return "";
    }

    // Rewrites the hosts file in place, where the bind mount shows it.
    void writeHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& names)
    {
        writeHostsFile(hostsFile, names);
    }

    static std::vector<std::string> resolved(const std::string& name)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::vector<std::string> addresses;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
            return addresses;
        for (const addrinfo* at = found; at; at = at->ai_next)
            addresses.push_back(::inet_ntoa(reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr));
        ::freeaddrinfo(found);
        return addresses;
    }

    // Starts the service on the URL, with a peer subscribed under its base.
    void launch(const std::string& url)
    {
        // Peers share a client id: the one before goes first, or the broker would end the new one.
        peer.reset();
        peer = std::make_unique<MqttPeer>(broker.url());
        peer->subscribe(base + "/#");
        writeJson(conf, settings(url, base, "127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1", storage));
        launched = Clock::now();
        service = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
            Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"));
    }

    // Asks info/get until the service answers, for up to ms; whether it did.
    bool answeredWithin(int ms)
    {
        return waitUntil(
            [&]
            {
                const json answer = call("info/get", "ask" + std::to_string(++questions), "", 1000);
                return answer.is_object() && answer.contains("data");
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(0));
    }

    long long msecSinceLaunch() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count();
    }

    // The protocol level of each session that the broker granted the service ('5' MQTT 5, '2'
    // MQTT 3.1.1), as its log names them.
    std::string brokerSessionLevels() const
    {
        const std::string text = broker.logText();
        const std::string marker = " as veltamc_" + std::to_string(service->id()) + " (p";
        std::string levels;
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
            levels += text[at + marker.size()];
        return levels;
    }

    json call(const std::string& command, const std::string& id, const std::string& payload, int ms = 10000)
    {
        peer->publish(base + "/" + command + "/request/" + id, payload);
        return peer->json(base + "/" + command + "/response/" + id, ms);
    }

    std::string log() const { return readText(Utils::combinePath(dir, "err.log")); }

    // When each line of the service's log that holds the text was written, in seconds of the
    // service's own clock ("veltamc: [   12.345] ...").
    std::vector<double> loggedAt(const std::string& what) const
    {
        static const std::string stamp = "veltamc: [";
        std::vector<double> times;
        const std::string text = log();
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        {
            const size_t line = text.rfind('\n', at);
            const size_t begin = line == std::string::npos ? 0 : line + 1;
            if (text.compare(begin, stamp.size(), stamp) == 0)
                times.push_back(std::stod(text.substr(begin + stamp.size(), 12)));
        }
        return times;
    }

    const std::string base = "test/round";
    TempDir temp{"veltamc-round"};
    const std::string dir = temp.path;
    const std::string conf = Utils::combinePath(dir, "veltamc.conf");
    const std::string storage = Utils::combinePath(dir, "storage");
    const std::string hostsFile = Utils::combinePath(dir, "hosts");
    bool bound = false;
    FailureLog::Source serviceLog{"veltamc standard error", [this] { return FailureLog::split(log()); }};
    MosquittoBroker broker;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<ChildProcess> service;
    Clock::time_point launched;
    int questions = 0;
};

const char* const kSilentLine = "took the connection and gave no MQTT answer within 5 s";

// Silent addresses cost a round their connect time-out each, wherever they stand, and dropping
// ones a quarter second: the MQTT library is handed the one address that a race found, never the
// list behind it to walk in series.
TEST_F(MqttRoundTest, ASilentAddressCostsItsConnectTimeOutOnceWhereverItStands)
{
    const auto host = [](int silent, int dropping)
    {
        std::vector<Kind> kinds(static_cast<size_t>(silent), Kind::Silent);
        kinds.insert(kinds.end(), static_cast<size_t>(dropping), Kind::Drops);
        kinds.push_back(Kind::Serves);
        return kinds;
    };
    const struct
    {
        const char* name;
        std::vector<Kind> kinds;
        int silent;
        int withinMsec;
    } cases[] = {
        {"a silent address, 21 dropping, a serving one", host(1, 21), 1, 15000},
        {"three silent, 20 dropping, a serving one", host(3, 20), 3, 30000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Addresses addresses(broker.port(), c.kinds, 20);
        const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
        if (!unusable.empty())
            GTEST_SKIP() << unusable;
        service.reset();
        launch(addresses.urlOf("broker.test"));
        EXPECT_TRUE(answeredWithin(c.withinMsec)) << log();
        std::cout << "[ figures  ] " << c.name << ": answered " << msecSinceLaunch()
                  << " ms after the launch\n";
        const std::string text = log();
        EXPECT_EQ(occurrences(text, kSilentLine), c.silent) << text;
        for (int i = 0; i < c.silent; ++i)
            EXPECT_EQ(occurrences(text, addresses.addressUrl(static_cast<size_t>(i)) + " " + kSilentLine), 1)
                << text;
        EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + addresses.addressUrl(c.kinds.size() - 1)),
                  1)
            << text;
        EXPECT_EQ(brokerSessionLevels(), "5") << broker.logText();
    }
}

// The name's addresses change while a round goes on: the round ends over the addresses it began
// with, and the next resolves the name again and reaches the new address.
TEST_F(MqttRoundTest, TheNextRoundTakesTheNamesNewAddresses)
{
    Addresses addresses(broker.port(), {Kind::Silent, Kind::Drops, Kind::Serves}, 20);
    const std::vector<std::string> before = {addresses.numeric[0], addresses.numeric[1]};
    const std::string unusable = useHosts({{"broker.test", before}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    // The first connect of the round has gone to the silent address and given up on it.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), kSilentLine) == 1; }, std::chrono::seconds(20)))
        << log();
    writeHosts({{"broker.test", {addresses.numeric[2]}}});
    EXPECT_TRUE(answeredWithin(30000)) << log();
    std::cout << "[ figures  ] the hosts file changed during a round: answered " << msecSinceLaunch()
              << " ms after the launch\n";
    const std::string text = log();
    EXPECT_EQ(occurrences(text, kSilentLine), 1) << text;
    EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + addresses.addressUrl(2)), 1) << text;
    EXPECT_EQ(brokerSessionLevels(), "5") << broker.logText();
}

// The first address closes every connect, the second takes the connection and never answers, the
// third serves MQTT 5. The question after the closed connect is the closing address's own: it
// starts no other address, the 3.1.1 connect follows there at once, the silent address then costs
// its 5 s once, and the serving one takes the session on MQTT 5, within the round's bound of
// 1 x 5 s + 3 x 0.25 s + 5 s.
TEST_F(MqttRoundTest, TheQuestionGoesToTheClosingAddressAlone)
{
    Addresses addresses(broker.port(), {Kind::Closes, Kind::Silent, Kind::Serves}, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    EXPECT_TRUE(answeredWithin(5000 + 3 * 250 + 5000)) << log();
    std::cout << "[ figures  ] a closing, a silent and a serving address: answered " << msecSinceLaunch()
              << " ms after the launch\n";
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "asked again, the broker: closed the connection without answering (at " +
                                    addresses.addressUrl(0) + ")"),
              1)
        << text;
    EXPECT_EQ(occurrences(text, "asked again, the broker: "), 1) << text;
    EXPECT_EQ(
        occurrences(text, "[MQTTClient] Connect attempt at " + addresses.addressUrl(0) + ", MQTT 3.1.1"), 1)
        << text;
    EXPECT_EQ(occurrences(text, addresses.addressUrl(1) + " " + kSilentLine), 1) << text;
    EXPECT_EQ(addresses.front(1).questionsAsked(), 0);
    EXPECT_EQ(addresses.front(2).questionsAsked(), 0);
    EXPECT_EQ(brokerSessionLevels(), "5") << broker.logText();
}

// A config/set of mqtt/url waits for the new session through the whole round of the new host:
// past two silent addresses it is answered 0, and the session serves on the new url; a host that
// gives no session is refused with what each of its addresses gave, and the old session stays.
TEST_F(MqttRoundTest, AUrlChangeIsTriedForItsWholeRound)
{
    Addresses serving(broker.port(), {Kind::Silent, Kind::Silent, Kind::Serves}, 20);
    Addresses failing(broker.port(), {Kind::Silent, Kind::Silent, Kind::Refuses}, 30);
    const std::string unusable =
        useHosts({{"broker.test", serving.numeric}, {"other.test", failing.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(broker.url());
    ASSERT_TRUE(answeredWithin(15000)) << log();

    const std::string url = serving.urlOf("broker.test");
    const auto asked = Clock::now();
    peer->publish(base + "/config/set/request/moved", json{{"mqtt", {{"url", url}}}}.dump());
    const json answer = peer->json(base + "/config/set/response/moved", 40000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    std::cout << "[ figures  ] config/set to a host whose first two addresses are silent: answered in "
              << took << " ms\n";
    ASSERT_TRUE(answer.is_object()) << log();
    EXPECT_EQ(answer.value("completed", false), true) << answer.dump() << log();
    EXPECT_LT(took, 30000);
    EXPECT_EQ(call("config/get", "url", "")["data"]["mqtt"]["url"], url) << log();
    EXPECT_TRUE(call("info/get", "moved", "").contains("data")) << log();

    peer->publish(base + "/config/set/request/refused",
                  json{{"mqtt", {{"url", failing.urlOf("other.test")}}}}.dump());
    const json refused = peer->json(base + "/config/set/response/refused", 40000);
    ASSERT_TRUE(refused.is_object()) << log();
    EXPECT_EQ(refused["error"]["code"], 104) << refused.dump();
    const std::string desc = refused["error"].value("desc", "");
    EXPECT_EQ(desc.rfind("Invalid configuration item : mqtt/url (", 0), 0u) << desc;
    EXPECT_NE(desc.find("3 of 3 addresses of other.test tried: 1 refused, 2 silent)"), std::string::npos)
        << desc;
    EXPECT_EQ(call("config/get", "kept", "")["data"]["mqtt"]["url"], url) << log();
    EXPECT_TRUE(call("info/get", "kept", "").contains("data")) << log();
}

// A round starts each address once: the race given up for the silent address carries its 30
// pending connects into the next race of the round, which starts only the 30 addresses not started
// yet. The service's pending connects are read from the system's table until the round ends.
TEST_F(MqttRoundTest, EveryAddressOfARoundIsStartedOnce)
{
    std::vector<Kind> kinds(30, Kind::Drops);
    kinds.push_back(Kind::Silent);
    kinds.insert(kinds.end(), 30, Kind::Drops);
    const size_t silent = 30;
    Addresses addresses(broker.port(), kinds, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    // The local ports of the service's connects that each address has left pending.
    std::map<std::string, std::set<unsigned>> connects;
    // The dropping addresses' own pending connects, which the service holds too until it has
    // started its program.
    const std::set<std::string> fillers = SocketTable::socketInodes(::getpid());
    const std::string roundEnd =
        "MQTT Connection failed : Connection timeout (no address of broker.test answered: ";
    ASSERT_TRUE(waitUntil(
        [&]
        {
            for (const SocketTable::Entry& entry : SocketTable::ownEntries(service->id()))
            {
                if (entry.state == SocketTable::kSynSent && fillers.count(entry.inode) == 0)
                    connects[entry.remoteAddress].insert(entry.localPort);
            }
            return occurrences(log(), roundEnd) >= 1;
        },
        std::chrono::seconds(60)))
        << log();
    std::cout << "[ figures  ] 61 addresses (30 dropping, a silent one, 30 dropping): the round ended "
              << msecSinceLaunch() << " ms after the launch\n";
    size_t started = 0;
    for (size_t i = 0; i < kinds.size(); ++i)
    {
        if (i == silent)
            continue;
        started += connects[addresses.numeric[i]].size();
        EXPECT_EQ(connects[addresses.numeric[i]].size(), 1u) << addresses.numeric[i];
    }
    std::cout << "[ figures  ] connects to the 60 dropping addresses in the round: " << started << "\n";
    // The race's connection and the attempt's.
    EXPECT_EQ(addresses.front(silent).accepted(), 2);
    // The last race of the round started what the one before left pending and what it did not reach.
    const std::string text = log();
    const size_t at = text.find(roundEnd);
    ASSERT_NE(at, std::string::npos) << text;
    const int tried = std::stoi(text.substr(at + roundEnd.size()));
    std::cout << "[ figures  ] the round's last race: " << tried << " tried\n";
    EXPECT_LE(tried, 60) << text;
}

// A round of n addresses of which s are silent ends within s x 5 s + n x 0.25 s + 5 s, each silent
// address left 5 s after its connect (within a quarter second, as the service's own clock shows),
// whatever the MQTT library's timing: 10 silent addresses, 45 dropping, 44 refusing, the broker last.
TEST_F(MqttRoundTest, ARoundOfAHundredAddressesEndsWithinItsBound)
{
    std::vector<Kind> kinds;
    for (int block = 0; block < 10; ++block)
    {
        kinds.insert(kinds.end(), 4, Kind::Drops);
        kinds.push_back(Kind::Silent);
        kinds.insert(kinds.end(), 4, Kind::Refuses);
    }
    kinds.insert(kinds.end(), 5, Kind::Drops);
    kinds.insert(kinds.end(), 4, Kind::Refuses);
    kinds.push_back(Kind::Serves);
    const int boundMsec = 10 * 5000 + 100 * 250 + 5000;
    Addresses addresses(broker.port(), kinds, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    ASSERT_TRUE(answeredWithin(boundMsec)) << log();
    const long long took = msecSinceLaunch();
    std::cout
        << "[ figures  ] 100 addresses (10 silent, 45 dropping, 44 refusing, the broker last): answered "
        << took << " ms after the launch (bound " << boundMsec << " ms)\n";
    EXPECT_LE(took, scaled(boundMsec));
    const std::string text = log();
    EXPECT_EQ(occurrences(text, kSilentLine), 10) << text;
    for (size_t i = 0; i < kinds.size(); ++i)
    {
        if (kinds[i] != Kind::Silent)
            continue;
        const std::string url = addresses.addressUrl(i);
        const std::vector<double> connected = loggedAt("[MQTTClient] Connect attempt at " + url + ",");
        const std::vector<double> left = loggedAt(url + " " + kSilentLine);
        ASSERT_EQ(connected.size(), 1u) << url << "\n" << text;
        ASSERT_EQ(left.size(), 1u) << url << "\n" << text;
        const double cost = left[0] - connected[0];
        std::cout << "[ figures  ] " << url << ": left " << cost << " s after its connect\n";
        // The attempt's line is written a moment after its start.
        EXPECT_GE(cost, 4.9) << url;
        EXPECT_LE(cost, 5.25 + 0.25 * kWaitScale) << url;
    }
    EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + addresses.addressUrl(kinds.size() - 1)), 1)
        << text;
}

// 50 addresses of one name: a broker of MQTT 3.1.1 only and an MQTT 5 broker at the two places
// given, the 48 others in turn dropping, refusing and silent (16 silent, 8 of them before the
// 25th). The round ends within its bound of s x 5 s + n x 0.25 s + 5 s in a session at the 25th:
// a 3.1.1-only broker there closes the MQTT 5 connect and the question that follows, which are
// that address's own, and takes the 3.1.1 connect made there at once.
class MqttRoundOfFiftyTest : public MqttRoundTest
{
protected:
    void run(size_t threeOneOne, size_t mqtt5, const char* name)
    {
        std::vector<Kind> kinds;
        const Kind turn[] = {Kind::Drops, Kind::Refuses, Kind::Silent};
        for (size_t i = 0, other = 0; i < 50; ++i)
            kinds.push_back(i == threeOneOne ? Kind::ThreeOneOne
                            : i == mqtt5     ? Kind::Serves
                                             : turn[other++ % 3]);
        ASSERT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Silent), 16);
        const int boundMsec = 16 * 5000 + 50 * 250 + 5000;
        Addresses addresses(broker.port(), kinds, 20);
        const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
        if (!unusable.empty())
            GTEST_SKIP() << unusable;
        launch(addresses.urlOf("broker.test"));
        ASSERT_TRUE(answeredWithin(scaled(boundMsec))) << log();
        std::cout << "[ figures  ] 50 addresses, " << name << ": answered " << msecSinceLaunch()
                  << " ms after the launch (bound " << boundMsec << " ms)\n";
        const std::string text = log();
        const size_t first = std::min(threeOneOne, mqtt5);
        const std::string version = first == mqtt5 ? ", MQTT 5" : ", MQTT 3.1.1";
        EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + addresses.addressUrl(first) + version), 1)
            << text;
        EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " +
                                        addresses.addressUrl(std::max(threeOneOne, mqtt5))),
                  0)
            << text;
    }
};

TEST_F(MqttRoundOfFiftyTest, AThreeOneOneBrokerBeforeTheMqtt5OneTakesTheSessionOnMqtt311)
{
    run(24, 49, "a 3.1.1-only broker at the 25th, an MQTT 5 broker last");
}

TEST_F(MqttRoundOfFiftyTest, AnMqtt5BrokerAtTheTwentyFifthTakesTheSession)
{
    run(49, 24, "an MQTT 5 broker at the 25th, a 3.1.1-only broker last");
}

// Ten addresses that each close the connect and take the version question without ever answering
// it: each costs the round its own question's time-out once, counted from that question's start;
// the round ends within 10 x 5 s + 10 x 0.25 s + 5 s, and the next one begins at the first address
// 2 s later.
TEST_F(MqttRoundTest, AddressesThatLeaveTheQuestionUnansweredCostTheirTimeOutOnce)
{
    const std::vector<Kind> kinds(10, Kind::ClosesUnasked);
    const int boundMsec = 10 * 5000 + 10 * 250 + 5000;
    Addresses addresses(broker.port(), kinds, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    MqttFront& first = addresses.front(0);
    const auto attemptsAtTheFirst = [&]
    { return static_cast<int>(first.levels().size()) - first.questionsAsked(); };
    ASSERT_TRUE(
        waitUntil([&] { return attemptsAtTheFirst() >= 2; }, std::chrono::milliseconds(boundMsec + 2000)))
        << log();
    std::cout << "[ figures  ] 10 addresses that close the connect and leave the question unanswered: the "
                 "second round began "
              << msecSinceLaunch() << " ms after the launch\n";
    // Asked once in the first round, and at most once so far in the second.
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_LE(addresses.front(i).questionsAsked(), 2) << addresses.addressUrl(i);
    const std::string text = log();
    for (size_t i = 1; i < kinds.size(); ++i)
        EXPECT_EQ(occurrences(text, addresses.addressUrl(i) + " " + kSilentLine), 1) << text;
}

// A config/set of mqtt/url is answered within 30 s of the call, its first race counted: a name
// whose first race alone takes 15 s and that gives no session is refused within them, and one
// whose broker takes the session after 20 s is taken.
TEST_F(MqttRoundTest, AUrlChangeIsAnsweredWithinThirtySecondsOfTheCall)
{
    std::vector<Kind> kinds(59, Kind::Drops);
    kinds.push_back(Kind::Silent);
    kinds.insert(kinds.end(), 40, Kind::Drops);
    kinds.push_back(Kind::Serves);
    Addresses addresses(broker.port(), kinds, 20);
    // slow.test: the first 100 addresses; late.test: 80 dropping ones, then the broker.
    const std::vector<std::string> slow(addresses.numeric.begin(), addresses.numeric.begin() + 100);
    std::vector<std::string> late(addresses.numeric.begin(), addresses.numeric.begin() + 59);
    late.insert(late.end(), addresses.numeric.begin() + 60, addresses.numeric.begin() + 81);
    late.push_back(addresses.numeric.back());
    const std::string unusable = useHosts({{"slow.test", slow}, {"late.test", late}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(broker.url());
    ASSERT_TRUE(answeredWithin(15000)) << log();
    const struct
    {
        const char* name;
        std::string url;
        bool taken;
    } cases[] = {
        {"100 addresses, no session", addresses.urlOf("slow.test"), false},
        {"80 dropping addresses, then the broker", addresses.urlOf("late.test"), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string id = c.taken ? "late" : "slow";
        const auto asked = Clock::now();
        peer->publish(base + "/config/set/request/" + id, json{{"mqtt", {{"url", c.url}}}}.dump());
        const json answer = peer->json(base + "/config/set/response/" + id, scaled(60000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        std::cout << "[ figures  ] config/set to " << c.name << ": answered in " << took << " ms\n";
        ASSERT_TRUE(answer.is_object()) << log();
        EXPECT_LT(took, scaled(30000)) << log();
        if (c.taken)
        {
            EXPECT_EQ(answer.value("completed", false), true) << answer.dump() << log();
        }
        else
        {
            EXPECT_EQ(answer["error"]["code"], 104) << answer.dump();
            EXPECT_EQ(answer["error"].value("desc", "").rfind("Invalid configuration item : mqtt/url (", 0),
                      0u)
                << answer.dump();
        }
        EXPECT_EQ(call("config/get", id, "")["data"]["mqtt"]["url"], c.taken ? c.url : broker.url()) << log();
    }
}

// Where the name gives one address, the MQTT library is handed it without a race: each session
// costs the broker one connection. With several addresses the race's connection, closed before
// any byte, comes on top of the session's.
TEST_F(MqttRoundTest, ANameOfOneAddressCostsTheBrokerOneConnectionPerSession)
{
    MqttFront front(broker.port());
    launch(front.url());
    ASSERT_TRUE(answeredWithin(15000)) << log();
    EXPECT_EQ(front.accepted(), 1) << log();
    // The session is cut: the next one costs one connection more.
    front.cutAll();
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "[Manager] MQTT Connected") >= 2; },
                          std::chrono::seconds(15)))
        << log();
    ASSERT_TRUE(answeredWithin(15000)) << log();
    EXPECT_EQ(front.accepted(), 2) << log();
    EXPECT_EQ(brokerSessionLevels(), "55") << broker.logText();
    std::cout << "[ figures  ] one address: " << front.accepted() << " connections for 2 sessions\n";

    Addresses addresses(broker.port(), {Kind::Refuses, Kind::Serves}, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    service.reset();
    launch(addresses.urlOf("broker.test"));
    ASSERT_TRUE(answeredWithin(15000)) << log();
    std::cout << "[ figures  ] two addresses: " << addresses.front(1).accepted()
              << " connections at the broker's for its session\n";
    EXPECT_EQ(addresses.front(1).accepted(), 2) << log();
}

// The table of mixes: names built from every kind of address, each held to the round's bound
// and to each address started once in the round.
namespace mixes
{

// What one row of the table gives, read while its service ran.
struct Seen
{
    // The service's standard error.
    std::string log;
    // By index of the row's addresses: the TCP connections that a front took, its CONNECTs of
    // MQTT 3.1.1 and MQTT 5, the version questions among them; the service's connects to a
    // dropping address, by their local ports.
    std::vector<int> accepted, level4, level5, questions;
    std::vector<std::vector<int>> levels;
    std::vector<std::set<unsigned>> dropStarts;
    std::vector<std::string> urls;
    std::string servingUrl;
    // Why the row could not be run, or empty text.
    std::string unusable;
    // How long the answer to the url change took (a row that changes the url), in ms.
    long long changeMsec = -1;
    bool changeCompleted = false;
};

// One row: a name of the kinds given, in their order; by a url change (the service first on
// the broker itself) or from the start.
struct Mix
{
    std::string name;
    std::vector<Kind> kinds;
    bool byChange = false;
};

// The round's documented bound: s x 5 s + n x 0.25 s + 5 s, where s counts the addresses that
// take the connection and leave the MQTT connect or the version question unanswered.
int roundBoundMsec(const std::vector<Kind>& kinds)
{
    const auto silent =
        std::count_if(kinds.begin(), kinds.end(),
                      [](Kind kind) { return kind == Kind::Silent || kind == Kind::ClosesUnasked; });
    return static_cast<int>(silent) * 5000 + static_cast<int>(kinds.size()) * 250 + 5000;
}

// The index of the address that gives the session: the first that serves, MQTT 5 or 3.1.1 only;
// the count of addresses when none does.
size_t sessionIndex(const std::vector<Kind>& kinds)
{
    for (size_t i = 0; i < kinds.size(); ++i)
    {
        if (kinds[i] == Kind::Serves || kinds[i] == Kind::ThreeOneOne)
            return i;
    }
    return kinds.size();
}

// The lines of the log, each with its time on the service's own clock ("veltamc: [   12.345] ...").
std::vector<std::pair<double, std::string>> stampedLines(const std::string& log)
{
    static const std::string stamp = "veltamc: [";
    std::vector<std::pair<double, std::string>> lines;
    for (const std::string& line : FailureLog::split(log))
    {
        if (line.compare(0, stamp.size(), stamp) == 0)
            lines.emplace_back(std::stod(line.substr(stamp.size(), 12)), line);
    }
    return lines;
}

// The time of the first line (from the given one on) that holds every text, or -1.
double firstAt(const std::vector<std::pair<double, std::string>>& lines,
               const std::vector<std::string>& texts, double from = -1)
{
    for (const auto& entry : lines)
    {
        const bool all = std::all_of(texts.begin(), texts.end(),
                                     [&entry](const std::string& text)
                                     { return entry.second.find(text) != std::string::npos; });
        if (all && entry.first >= from)
            return entry.first;
    }
    return -1;
}

// The local port and the inode of each of the process's TCP connects to the IPv4 address and port
// that wait for the handshake (SYN_SENT). The system's table is scanned as text, and only the
// entries to that address are taken apart: a loaded machine holds many thousands, and a slow scan
// could miss a connect.
std::vector<std::pair<unsigned, std::string>> pendingConnects(pid_t pid, const std::string& address,
                                                              unsigned short port)
{
    in_addr bytes{};
    ::inet_pton(AF_INET, address.c_str(), &bytes);
    char remote[32] = {};
    std::snprintf(remote, sizeof remote, " %08X:%04X 02 ", bytes.s_addr, port);
    std::ifstream file("/proc/" + std::to_string(pid) + "/net/tcp");
    std::stringstream table;
    table << file.rdbuf();
    const std::string text = table.str();
    std::vector<std::pair<unsigned, std::string>> found;
    std::set<std::string> inodes;
    for (size_t at = text.find(remote); at != std::string::npos; at = text.find(remote, at + 1))
    {
        // "  12: 0100007F:A1B2 4D00007F:C9BF 02 ...": the local port before the address, the inode
        // the tenth field of the line.
        const size_t begin = text.rfind('\n', at) + 1;
        std::istringstream fields(text.substr(begin, text.find('\n', at) - begin));
        std::string slot, local, other, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> other >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (inodes.empty())
            inodes = SocketTable::socketInodes(pid);
        if (inodes.count(inode) != 0)
            found.emplace_back(std::stoul(local.substr(local.find(':') + 1), nullptr, 16), inode);
    }
    return found;
}

// The hosts file of the test's own: each change is a new file bound over /etc/hosts, so that a
// service resolving a name at that moment reads the whole of one file or of the other.
class Hosts
{
public:
    explicit Hosts(std::string folder) : folder(std::move(folder)) {}

    // The name gives these addresses from now on; the reason it cannot, or empty text.
    std::string set(const std::string& name, const std::vector<std::string>& addresses)
    {
        std::lock_guard<std::mutex> guard(lock);
        names[name] = addresses;
        const std::string file = Utils::combinePath(folder, "hosts." + std::to_string(++written));
        writeHostsFile(file, names);
        const std::string why = SmallFileSystem::bindOver(file, "/etc/hosts");
        return why.empty() ? "" : "no hosts file of the test's own: " + why;
    }

private:
    const std::string folder;
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> names;
    int written = 0;
};

// Runs one row on addresses from 127.0.0.<first> on, with a mosquitto at brokerPort; a row that
// gives no session is followed by a round on a serving address of its own (the name changed once
// the first round began), which tells when the first round ended.
Seen runMix(const Mix& mix, int row, int first, unsigned short brokerPort, const std::string& brokerUrl,
            Hosts& hosts, const std::string& folder)
{
    Seen seen;
    std::vector<Kind> kinds = mix.kinds;
    kinds.push_back(Kind::Serves);
    Addresses addresses(brokerPort, kinds, first);
    const size_t n = mix.kinds.size();
    const std::string name = "mix" + std::to_string(row) + ".test";
    const std::vector<std::string> numeric(addresses.numeric.begin(), addresses.numeric.begin() + n);
    for (size_t i = 0; i < n; ++i)
        seen.urls.push_back(addresses.addressUrl(i));
    seen.servingUrl = addresses.addressUrl(n);
    seen.unusable = hosts.set(name, numeric);
    if (seen.unusable.empty() && AddressRace::resolve(name) != numeric)
        seen.unusable = "the resolver gives " + name + " its addresses in another order";
    if (!seen.unusable.empty())
        return seen;
    const bool givesSession = sessionIndex(mix.kinds) < n;
    const std::string dir = Utils::combinePath(folder, "row" + std::to_string(row));
    std::filesystem::create_directories(Utils::combinePath(dir, "storage"));
    const std::string conf = Utils::combinePath(dir, "veltamc.conf");
    const std::string base = "test/mix" + std::to_string(row);
    writeJson(conf, settings(mix.byChange ? brokerUrl : addresses.urlOf(name), base, "127.0.0.1:1",
                             "127.0.0.1:1", "127.0.0.1:1", Utils::combinePath(dir, "storage")));
    const std::string errPath = Utils::combinePath(dir, "err.log");
    std::unique_ptr<MqttPeer> peer;
    if (mix.byChange)
    {
        peer = std::make_unique<MqttPeer>(brokerUrl, "mix-peer-" + std::to_string(row));
        peer->subscribe(base + "/#");
    }
    const std::set<std::string> fillers = SocketTable::socketInodes(::getpid());
    auto service =
        std::make_unique<ChildProcess>(std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
                                       Utils::combinePath(dir, "out.log"), errPath);
    seen.dropStarts.resize(n);
    bool switched = false;
    bool asked = false;
    Clock::time_point askedAt;
    const std::string answerTopic = base + "/config/set/response/moved";
    const auto done = [&]
    {
        // The service's connects to the dropping addresses, from the system's table; the test's
        // own sockets (the dropping addresses' fillers, which the child may hold) left out.
        for (size_t i = 0; i < n; ++i)
        {
            if (mix.kinds[i] != Kind::Drops)
                continue;
            for (const auto& pending : pendingConnects(service->id(), numeric[i], addresses.port()))
            {
                if (fillers.count(pending.second) == 0)
                    seen.dropStarts[i].insert(pending.first);
            }
        }
        const std::string text = readText(errPath);
        if (mix.byChange)
        {
            // Sent once the broker has taken the command's subscription.
            if (!asked && occurrences(text, "Subscribed to topic: " + base + "/config/set") >= 1)
            {
                asked = true;
                askedAt = Clock::now();
                peer->publish(base + "/config/set/request/moved",
                              json{{"mqtt", {{"url", addresses.urlOf(name)}}}}.dump());
            }
            MqttPeer::Received answer;
            if (asked && peer->next(answerTopic, answer, 10))
            {
                seen.changeMsec =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - askedAt).count();
                seen.changeCompleted = json::parse(answer.payload).value("completed", false);
                return true;
            }
            return false;
        }
        if (givesSession)
            return occurrences(text, "[MQTTClient] Connected to ") >= 1;
        // The first round has resolved the name once it tried an address: the next one finds only
        // the serving address.
        if (!switched && (occurrences(text, "[MQTTClient] Connect attempt at ") > 0 ||
                          occurrences(text, "[Manager] MQTT Connection failed : ") > 0))
        {
            switched = true;
            seen.unusable = hosts.set(name, {addresses.numeric[n]});
        }
        return occurrences(text, "[MQTTClient] Connected to " + seen.servingUrl) >= 1;
    };
    waitUntil(done, std::chrono::milliseconds(roundBoundMsec(mix.kinds) + 20000),
              std::chrono::milliseconds(10));
    for (size_t i = 0; i < n; ++i)
    {
        const bool front = mix.kinds[i] != Kind::Drops && mix.kinds[i] != Kind::Refuses;
        // Read in the order in which a connection counts: a question of a 3.1.1 session may
        // arrive meanwhile, never the other way round.
        seen.questions.push_back(front ? addresses.front(i).questionsAsked() : 0);
        const std::vector<int> levels = front ? addresses.front(i).levels() : std::vector<int>();
        seen.accepted.push_back(front ? addresses.front(i).accepted() : 0);
        seen.levels.push_back(levels);
        seen.level4.push_back(static_cast<int>(std::count(levels.begin(), levels.end(), 4)));
        seen.level5.push_back(static_cast<int>(std::count(levels.begin(), levels.end(), 5)));
    }
    service.reset();
    seen.log = readText(errPath);
    return seen;
}

// Runs the rows, several at once, each on a block of addresses of its worker's own.
std::vector<Seen> runMixes(const std::vector<Mix>& rows, unsigned short brokerPort,
                           const std::string& brokerUrl, Hosts& hosts, const std::string& folder)
{
    // Fewer at once in the sanitizer builds, whose test process must still read the system's
    // table and change the hosts file within a round's pause of 2 s.
    constexpr int kWorkers = std::max(2, 8 / kWaitScale);
    constexpr int kBlock = 12;
    // From 127.0.0.128 on, every address shares as long a prefix with 127.0.0.1 as the next: the
    // resolver keeps their order (it sorts addresses by that prefix first).
    constexpr int kFirst = 128;
    std::vector<Seen> seen(rows.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
    {
        workers.emplace_back(
            [&, w]
            {
                for (size_t row = next++; row < rows.size(); row = next++)
                {
                    try
                    {
                        seen[row] = runMix(rows[row], static_cast<int>(row), kFirst + w * kBlock, brokerPort,
                                           brokerUrl, hosts, folder);
                    }
                    catch (const std::exception& e)
                    {
                        seen[row].unusable = e.what();
                    }
                }
            });
    }
    for (std::thread& worker : workers)
        worker.join();
    return seen;
}

// What the device took, in seconds, to go through the closing addresses' turns up to the session
// beyond the quarter second that the round's bound gives each: from the MQTT 5 connect's start to
// the end of the turn (the 3.1.1 connect's failure, or the session; the question's answer for an
// address that leaves it unanswered), less the wait for the question's answer, whose bound is
// checked on its own. A few milliseconds each on a quiet machine; more on a loaded one.
double closingWork(const Mix& mix, const Seen& seen, const std::vector<std::pair<double, std::string>>& lines)
{
    double work = 0;
    const size_t session = sessionIndex(mix.kinds);
    for (size_t i = 0; i < mix.kinds.size() && i <= session; ++i)
    {
        const Kind kind = mix.kinds[i];
        if (kind != Kind::Closes && kind != Kind::ThreeOneOne && kind != Kind::ClosesUnasked)
            continue;
        const std::string url = seen.urls[i];
        const double started = firstAt(lines, {"[MQTTClient] Connect attempt at " + url + ", MQTT 5"});
        const double failed =
            firstAt(lines, {"[MQTT] ERROR: Connection failed. Reason: ", " at " + url + ")"});
        const double answered = firstAt(lines, {"asked again, the broker: ", "(at " + url + ")"});
        const double last =
            kind == Kind::ClosesUnasked ? answered
            : kind == Kind::ThreeOneOne
                ? firstAt(lines, {"[MQTTClient] Connected to " + url})
                : firstAt(lines, {"[MQTT] ERROR: Connection failed. Reason: ", " at " + url + ")"}, answered);
        if (started < 0 || failed < started || answered < failed || last < answered)
            continue;
        work += std::max(0.0, (last - started) - (answered - failed) - 0.25);
    }
    return work;
}

// Holds a row to its bound and to each address started once, and tells its figures.
void judge(const Mix& mix, const Seen& seen)
{
    SCOPED_TRACE(mix.name);
    const size_t n = mix.kinds.size();
    const size_t session = sessionIndex(mix.kinds);
    const auto lines = stampedLines(seen.log);
    // The round begins as the (last) client of the settings starts connecting.
    double begun = -1;
    for (const auto& entry : lines)
    {
        if (entry.second.find("Connecting to MQTT broker ") != std::string::npos)
            begun = entry.first;
    }
    double ended = -1;
    if (session < n)
    {
        const char* version = mix.kinds[session] == Kind::Serves ? ", MQTT 5" : ", MQTT 3.1.1";
        ended = firstAt(lines, {"[MQTTClient] Connected to " + seen.urls[session] + version});
        EXPECT_EQ(occurrences(seen.log, "[MQTTClient] Connected to "), mix.byChange ? 2 : 1) << seen.log;
    }
    else
    {
        // The first round ended with its last line of the MQTT session (a failure, the answer to a
        // question, a silent address named) before the connect of the next one, 2 s later.
        const double next = firstAt(lines, {"[MQTTClient] Connect attempt at " + seen.servingUrl});
        for (const auto& entry : lines)
        {
            const bool session = entry.second.find("[MQTTClient] ") != std::string::npos ||
                                 entry.second.find("[MQTT] ") != std::string::npos ||
                                 entry.second.find("[Manager] MQTT ") != std::string::npos;
            if (entry.first < next && session)
                ended = entry.first;
        }
        EXPECT_GE(next, 0) << seen.log;
    }
    ASSERT_GE(begun, 0) << seen.log;
    ASSERT_GE(ended, begun) << seen.log;
    const int bound = roundBoundMsec(mix.kinds);
    const double work = closingWork(mix, seen, lines);
    std::cout << "[ figures  ] " << mix.name << ": the round took " << ended - begun << " s (bound "
              << bound / 1000.0 << " s, closing addresses' work past their quarter seconds " << work << " s)";
    if (session == n)
        std::cout << ", a session on the next round's address "
                  << firstAt(lines, {"[MQTTClient] Connected to " + seen.servingUrl}) << " s after the start";
    if (mix.byChange)
        std::cout << ", the change answered in " << seen.changeMsec << " ms";
    std::cout << "\n";
    EXPECT_LE(ended - begun, scaled(bound) / 1000.0 + work) << seen.log;
    if (mix.byChange)
    {
        EXPECT_TRUE(seen.changeCompleted) << seen.log;
    }
    // One question for each closing address up to the session, and no race's failure that counts
    // an address twice: each dropping or refusing address is counted once at most.
    const auto upToSession = mix.kinds.begin() + static_cast<long>(std::min(session + 1, n));
    const auto closing = std::count_if(mix.kinds.begin(), upToSession,
                                       [](Kind kind) {
                                           return kind == Kind::Closes || kind == Kind::ThreeOneOne ||
                                                  kind == Kind::ClosesUnasked;
                                       });
    EXPECT_EQ(occurrences(seen.log, "asked again, the broker: "), closing) << seen.log;
    long counted = 0;
    for (const auto& entry : lines)
    {
        // "... answered: 2 tried, ..." or "... (2 tried)".
        const size_t tried = entry.second.find(" tried");
        if (entry.first > ended || tried == std::string::npos ||
            entry.second.find("[Manager] MQTT Connection failed : ") == std::string::npos)
            continue;
        const size_t digits = entry.second.find_last_not_of("0123456789", tried - 1) + 1;
        counted += std::stol(entry.second.substr(digits, tried - digits));
    }
    EXPECT_LE(counted, std::count_if(mix.kinds.begin(), mix.kinds.end(),
                                     [](Kind kind) { return kind == Kind::Drops || kind == Kind::Refuses; }))
        << seen.log;
    for (size_t i = 0; i < n; ++i)
    {
        SCOPED_TRACE(seen.urls[i]);
        const Kind kind = mix.kinds[i];
        const bool closes = kind == Kind::Closes || kind == Kind::ThreeOneOne || kind == Kind::ClosesUnasked;
        if (i > session)
        {
            // Never reached, or at most started by the race that the session's address won.
            EXPECT_LE(seen.accepted[i], 1);
            EXPECT_LE(seen.dropStarts[i].size(), 1u);
            continue;
        }
        switch (kind)
        {
        case Kind::Drops:
            // Its connect waits out its 5 s unless a session comes first and closes it, maybe a
            // quarter second after its start: the table, read every few milliseconds, may miss so
            // short a connect on a loaded machine. The rows without a session hold it to one.
            if (session == n)
                EXPECT_EQ(seen.dropStarts[i].size(), 1u);
            else
                EXPECT_LE(seen.dropStarts[i].size(), 1u);
            break;
        case Kind::Refuses:
            break;
        case Kind::Silent:
        case Kind::Serves:
            // The race's connection and the MQTT 5 connect.
            EXPECT_EQ(seen.accepted[i], 2);
            EXPECT_EQ(seen.level5[i], 1);
            EXPECT_EQ(seen.level4[i], 0);
            break;
        case Kind::Closes:
            // The race's connection, the MQTT 5 connect, the question and the 3.1.1 connect.
            EXPECT_EQ(seen.accepted[i], 4);
            EXPECT_EQ(seen.level5[i] - seen.questions[i], 1);
            EXPECT_EQ(seen.questions[i], 1);
            EXPECT_EQ(seen.level4[i], 1);
            break;
        case Kind::ClosesUnasked:
            EXPECT_EQ(seen.accepted[i], 3);
            EXPECT_EQ(seen.level5[i] - seen.questions[i], 1);
            EXPECT_EQ(seen.questions[i], 1);
            EXPECT_EQ(seen.level4[i], 0);
            break;
        case Kind::ThreeOneOne:
            // The MQTT 5 connect, the question and the 3.1.1 session, in that order; the session
            // then asks it again about MQTT 5 while it lasts.
            ASSERT_GE(seen.levels[i].size(), 3u);
            EXPECT_EQ(std::vector<int>(seen.levels[i].begin(), seen.levels[i].begin() + 3),
                      (std::vector<int>{5, 5, 4}));
            EXPECT_GE(seen.questions[i], 1);
            EXPECT_EQ(seen.level4[i], 1);
            // The race's connection, the MQTT 5 connect and the session, besides the questions;
            // one of the session's may be taken and not yet asked as the counts are read.
            EXPECT_GE(seen.accepted[i], 3 + seen.questions[i]);
            EXPECT_LE(seen.accepted[i], 4 + seen.questions[i]);
            break;
        }
        if (!closes)
            continue;
        // The address's question and its 3.1.1 connect are its own: the question starts as its
        // MQTT 5 connect fails and ends within its own time-out, and the 3.1.1 connect follows at once.
        const double failed =
            firstAt(lines, {"[MQTT] ERROR: Connection failed. Reason: ", " at " + seen.urls[i] + ")"});
        const double answered = firstAt(lines, {"asked again, the broker: ", "(at " + seen.urls[i] + ")"});
        ASSERT_GE(failed, 0) << seen.log;
        ASSERT_GE(answered, failed) << seen.log;
        const int questionMsec = kind == Kind::ClosesUnasked ? 5000 + 250 : 1000;
        EXPECT_LE((answered - failed) * 1000, scaled(questionMsec)) << seen.log;
        if (kind == Kind::ClosesUnasked)
            continue;
        const double fallback =
            firstAt(lines, {"[MQTTClient] Connect attempt at " + seen.urls[i] + ", MQTT 3.1.1"});
        ASSERT_GE(fallback, answered) << seen.log;
        EXPECT_LE((fallback - answered) * 1000, scaled(1000)) << seen.log;
    }
    EXPECT_FALSE(sanitizerReport(seen.log)) << seen.log;
}

const char* nameOf(Kind kind)
{
    switch (kind)
    {
    case Kind::Drops:
        return "dropping";
    case Kind::Refuses:
        return "refusing";
    case Kind::Silent:
        return "silent";
    case Kind::Closes:
        return "closing";
    case Kind::ThreeOneOne:
        return "3.1.1-only";
    case Kind::ClosesUnasked:
        return "closing, question unanswered";
    case Kind::Serves:
        return "serving";
    }
    return "";
}

std::string nameOf(const std::vector<Kind>& kinds)
{
    std::string text;
    for (Kind kind : kinds)
        text += (text.empty() ? "" : " + ") + std::string(nameOf(kind));
    return text;
}

void runAndJudge(const std::vector<Mix>& rows, const MosquittoBroker& broker, const std::string& folder)
{
    // The resolver must give a name's addresses in their order.
    Hosts hosts(folder);
    const std::vector<std::string> order = {"127.0.0.3", "127.0.0.2"};
    const std::string unusable = hosts.set("order.test", order);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    if (AddressRace::resolve("order.test") != order)
        GTEST_SKIP() << "the resolver here gives a name's addresses in another order";
    const std::vector<Seen> seen = runMixes(rows, broker.port(), broker.url(), hosts, folder);
    for (size_t row = 0; row < rows.size(); ++row)
    {
        if (!seen[row].unusable.empty())
            GTEST_SKIP() << seen[row].unusable;
    }
    for (size_t row = 0; row < rows.size(); ++row)
        judge(rows[row], seen[row]);
}

const Kind kAllKinds[] = {Kind::Closes,        Kind::Drops,       Kind::Refuses, Kind::Silent,
                          Kind::ClosesUnasked, Kind::ThreeOneOne, Kind::Serves};

} // namespace mixes

// Every pair of kinds, in both orders: the round ends within its bound, each address is started
// once in it (a closing one: its MQTT 5 connect, its question and its 3.1.1 connect), and the
// question and 3.1.1 connect of a closing address are its own, whatever the other address does.
TEST_F(MqttRoundTest, EveryPairOfKindsKeepsTheRoundsBoundAndStartsEachAddressOnce)
{
    std::vector<mixes::Mix> rows;
    for (Kind firstKind : mixes::kAllKinds)
        for (Kind second : mixes::kAllKinds)
            rows.push_back({mixes::nameOf({firstKind, second}), {firstKind, second}});
    mixes::runAndJudge(rows, broker, dir);
}

// Mixes of five addresses, three closing ones, and two that hold as they did: a url change to
// 6 closing, 4 dropping and the broker last, and 2 dropping addresses before a 3.1.1-only broker.
TEST_F(MqttRoundTest, MixesOfFiveAddressesKeepTheRoundsBoundAndStartEachAddressOnce)
{
    std::vector<mixes::Mix> rows;
    const std::vector<std::vector<Kind>> fives = {
        {Kind::Closes, Kind::Closes, Kind::Closes, Kind::Drops, Kind::Drops},
        {Kind::Closes, Kind::Drops, Kind::Closes, Kind::Drops, Kind::Closes},
        {Kind::ClosesUnasked, Kind::Silent, Kind::Drops, Kind::Refuses, Kind::Closes},
        {Kind::Drops, Kind::Closes, Kind::Silent, Kind::ThreeOneOne, Kind::Serves},
        {Kind::Refuses, Kind::ClosesUnasked, Kind::Drops, Kind::Closes, Kind::Serves},
        {Kind::Drops, Kind::Drops, Kind::ThreeOneOne},
        {Kind::Closes, Kind::Closes, Kind::Closes},
    };
    for (const auto& kinds : fives)
        rows.push_back({mixes::nameOf(kinds), kinds});
    std::vector<Kind> changed(6, Kind::Closes);
    changed.insert(changed.end(), 4, Kind::Drops);
    changed.push_back(Kind::Serves);
    rows.push_back({"a url change to 6 closing + 4 dropping + serving", changed, true});
    mixes::runAndJudge(rows, broker, dir);
}

// What the service holds at a moment of a long outage.
struct Held
{
    size_t mostDescriptors = 0;
    size_t mostNulls = 0;
    size_t mostThreads = 0;
    uint64_t resident = 0;
    // What the descriptors were at their most (see descriptorKinds).
    std::string atMost;
};

// What the process's descriptors are: copies of /dev/null, TCP sockets by state, other sockets,
// and the rest, as a line of figures.
std::string descriptorKinds(pid_t pid)
{
    std::map<std::string, std::string> stateOf;
    for (const SocketTable::Entry& entry : SocketTable::ownEntries(pid))
    {
        static const std::map<unsigned, std::string> names = {{SocketTable::kEstablished, "established"},
                                                              {SocketTable::kSynSent, "connecting"},
                                                              {SocketTable::kListening, "listening"},
                                                              {0x08, "closed by the peer"}};
        const auto name = names.find(entry.state);
        stateOf[entry.inode] = name == names.end() ? "closing" : name->second;
    }
    std::map<std::string, int> kinds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (int number : ProcessTable::openDescriptors(pid))
    {
        std::error_code error;
        const std::string target =
            std::filesystem::read_symlink(folder + std::to_string(number), error).string();
        if (error)
            continue;
        const std::string inode = target.rfind("socket:[", 0) == 0 ? target.substr(8, target.size() - 9) : "";
        const auto tcp = stateOf.find(inode);
        ++kinds[target == "/dev/null"  ? "/dev/null"
                : tcp != stateOf.end() ? "TCP " + tcp->second
                : inode.empty()        ? "other"
                                       : "other sockets"];
    }
    std::string text;
    for (const auto& [kind, count] : kinds)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    return text;
}

// How many of the process's descriptors are copies of /dev/null: what the descriptor hold keeps.
size_t nullDescriptors(pid_t pid)
{
    size_t nulls = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (int number : ProcessTable::openDescriptors(pid))
    {
        std::error_code error;
        nulls += std::filesystem::read_symlink(folder + std::to_string(number), error) == "/dev/null" ? 1 : 0;
    }
    return nulls;
}

// A name of 50 addresses that each take the connection and close every MQTT connect, while the
// service may open no more than 64 descriptors: over 1,000 failed attempts it holds at most the
// descriptor hold's 16 numbers more than in its session, never runs out of descriptors, keeps
// its threads and memory, and once the addresses serve again it is back in a session within one
// round (50 x 0.25 s + 5 s, none of them silent).
TEST_F(MqttRoundTest, AThousandFailedAttemptsOverFiftyClosingAddressesLeaveTheNextSessionFree)
{
    constexpr rlim_t kLimit = 64;
    constexpr size_t kAddresses = 50;
    constexpr size_t kMostHeld = 16;
    constexpr int kFailures = 1000;
    constexpr int kRoundMsec = 0 * 5000 + static_cast<int>(kAddresses) * 250 + 5000;
    Addresses addresses(broker.port(), std::vector<Kind>(kAddresses, Kind::Serves), 100);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    const pid_t pid = service->id();
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(answeredWithin(15000)) << log();
    const size_t idle = ProcessTable::openDescriptors(pid).size();
    const size_t idleNulls = nullDescriptors(pid);
    for (size_t i = 0; i < kAddresses; ++i)
    {
        addresses.front(i).closeNew(true);
        addresses.front(i).cutAll();
    }

    // Descriptors and threads are read all through the attempts, the failures counted from the
    // service's lines; the first half and the second are told apart.
    const std::string failure = "[Manager] MQTT Connection failed : ";
    Held halves[2];
    int failed = 0;
    const auto start = Clock::now();
    const auto deadline = start + scaled(std::chrono::seconds(90));
    auto counted = start;
    while (failed < kFailures && Clock::now() < deadline)
    {
        Held& half = halves[failed < kFailures / 2 ? 0 : 1];
        const size_t open = ProcessTable::openDescriptors(pid).size();
        if (open > half.mostDescriptors)
        {
            half.mostDescriptors = open;
            half.atMost = descriptorKinds(pid);
        }
        half.mostNulls = std::max(half.mostNulls, nullDescriptors(pid));
        half.mostThreads = std::max(half.mostThreads, ProcessTable::threadsOf(pid).size());
        if (Clock::now() - counted < std::chrono::milliseconds(100))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        counted = Clock::now();
        const int before = failed;
        failed = occurrences(log(), failure);
        if (before < kFailures / 2 && failed >= kFailures / 2)
            halves[0].resident = ProcessMemory::of(pid).rss;
    }
    halves[1].resident = ProcessMemory::of(pid).rss;
    const auto attempting = Clock::now() - start;
    for (size_t i = 0; i < kAddresses; ++i)
        addresses.front(i).closeNew(false);
    const auto serves = Clock::now();
    const bool back = waitUntil([&] { return occurrences(log(), "[Manager] MQTT Connected") >= 2; },
                                std::chrono::milliseconds(kRoundMsec));
    const double took = std::chrono::duration<double>(Clock::now() - serves).count();
    std::cout << "[ figures  ] 50 closing addresses, limit of " << kLimit << " descriptors: " << idle
              << " open in the session; " << failed << " failed attempts in "
              << std::chrono::duration<double>(attempting).count() << " s; at most "
              << halves[0].mostDescriptors << " open over the first " << kFailures / 2 << ", "
              << halves[1].mostDescriptors << " over the rest (of /dev/null at most " << halves[0].mostNulls
              << ", then " << halves[1].mostNulls << "); threads at most " << halves[0].mostThreads
              << ", then " << halves[1].mostThreads << "; resident " << halves[0].resident / 1024
              << " KiB after " << kFailures / 2 << ", " << halves[1].resident / 1024 << " KiB after "
              << failed << "; " << (back ? "a session " : "no session within ") << took
              << " s after the addresses serve (bound " << kRoundMsec / 1000.0
              << " s); at the most: " << halves[0].atMost << "; then " << halves[1].atMost << std::endl;
    // The hold keeps no more than its fixed count at any moment; while it places its copies, the
    // one they are duplicated from is open beside them. Beside the session's descriptors, an
    // attempt holds its own connections: the library's, its question's, and the race's pending
    // connects, started a quarter second apart within a connect's 5 s (a slow machine leaves
    // more of them pending at once than a quiet one).
    constexpr size_t kPlacing = 1;
    constexpr size_t kAttemptOwn = 2 + 5000 / AddressRace::StaggerMsec + 1;
    for (const Held& half : halves)
    {
        EXPECT_LE(half.mostNulls, idleNulls + kMostHeld + kPlacing);
        EXPECT_LE(half.mostDescriptors, idle + kMostHeld + kPlacing + kAttemptOwn);
    }
    EXPECT_LT(std::max(halves[0].mostDescriptors, halves[1].mostDescriptors), kLimit);
    EXPECT_EQ(occurrences(log(), "Too many open files"), 0);
    EXPECT_TRUE(back);
    ASSERT_GE(failed, kFailures);
    EXPECT_LE(halves[1].mostThreads, halves[0].mostThreads);
    if (kMemoryComparable)
    {
        EXPECT_LE(halves[1].resident, halves[0].resident + 1024 * 1024);
    }
}

} // namespace
