// The rounds of connects of the real binary against a real mosquitto, through a host name of the
// test's own whose addresses drop the connect, refuse it, take it and never answer, close it, or
// serve: each connect goes to one address, a silent address costs its connect time-out once in a
// round, the next round follows the name's new addresses, and a url change waits for its round.

#include "DroppingAddress.h"
#include "FailureLog.h"
#include "MqttFront.h"
#include "Occurrences.h"
#include "ServiceFixture.h"
#include "SmallFileSystem.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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
            port = fronts.back()->port();
            fronts.back()->holdNew(kinds[i] == Kind::Silent);
            fronts.back()->closeNew(kinds[i] == Kind::Closes);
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
    std::vector<std::unique_ptr<DroppingAddress>> dropping;
    unsigned short sharedPort = 0;
};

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
        std::ofstream file(hostsFile, std::ios::trunc);
        file << "127.0.0.1 localhost\n";
        for (const auto& name : names)
            for (const std::string& address : name.second)
                file << address << " " << name.first << "\n";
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
// third serves MQTT 5. The question after the closed connect races the round's addresses: the
// serving one answers while the silent one still holds its question, and the next connect goes
// there on MQTT 5, well before the silent address's time-out would let a walk in series reach it.
TEST_F(MqttRoundTest, TheQuestionRacesTheRoundsAddresses)
{
    Addresses addresses(broker.port(), {Kind::Closes, Kind::Silent, Kind::Serves}, 20);
    const std::string unusable = useHosts({{"broker.test", addresses.numeric}});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    launch(addresses.urlOf("broker.test"));
    EXPECT_TRUE(answeredWithin(static_cast<int>(scaled(std::chrono::milliseconds(4000)).count()))) << log();
    std::cout << "[ figures  ] a closing, a silent and a serving address: answered " << msecSinceLaunch()
              << " ms after the launch\n";
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "asked again, the broker: takes MQTT 5 (at " + addresses.addressUrl(2) + ")"),
              1)
        << text;
    EXPECT_EQ(occurrences(text, "3.1.1"), 0) << text;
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

} // namespace
