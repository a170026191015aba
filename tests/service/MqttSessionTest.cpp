// The service's MQTT session from end to end: the real binary against a real mosquitto of its
// own, reached directly or through a front that plays a broker's DISCONNECT, a cut or silent
// connection, or a broker that speaks only MQTT 3.1.1.

#include "MqttSession.h"
#include "ConnackStub.h"
#include "DroppingAddress.h"
#include "FailureLog.h"
#include "FakeBackOffice.h"
#include "FullBroker.h"
#include "LogCapture.h"
#include "MemoryTests.h"
#include "MqttFront.h"
#include "Occurrences.h"
#include "ProcessTable.h"
#include "ServiceFixture.h"
#include "SmallFileSystem.h"
#include "SocketTable.h"
#include "String.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

using Bytes = std::vector<uint8_t>;

const json kInfo = json::parse(R"({"service":{"type":"backend","version":"0.0.34"}})");

// What a 3.1.1 session logs each time a broker closed its question about MQTT 5 unanswered.
const std::string kThreeOneOneStays =
    "The MQTT 3.1.1 session stays; asked for MQTT 5, the broker: closed the "
    "connection without answering; asked again in ";

json callError(int code, const std::string& text)
{
    return {{"completed", false}, {"error", {{"code", code}, {"desc", text}}}};
}

// A card blacklist of the given number of cards: its answer takes about 45 bytes a card.
Bytes blacklist(size_t cards)
{
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
    bytes.resize(32, 0xEE);
    for (size_t i = 0; i < cards; ++i)
        for (uint8_t b : {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), uint8_t{0}, uint8_t{0},
                          static_cast<uint8_t>(i % 2 ? 0x80 : 0x00)})
            bytes.push_back(b);
    return bytes;
}

// The outages after which the service must find its broker's version again, however long.
const struct
{
    const char* name;
    int seconds;
} kOutages[] = {{"1 s", 1}, {"3 s", 3}, {"5 s", 5}, {"7 s", 7}, {"10 s", 10}};

// Lowers the process's limit of open descriptors to its lowest free one, so that the next
// descriptor it asks for is refused (EMFILE). Called again, it follows what the process closed.
void limitDescriptors(pid_t pid)
{
    const std::vector<int> open = ProcessTable::openDescriptors(pid);
    if (open.empty())
        return;
    int lowestFree = 0;
    while (std::find(open.begin(), open.end(), lowestFree) != open.end())
        ++lowestFree;
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
}

// The voluntary switches a second of the process's threads over the span.
double switchesPerSecond(pid_t pid, std::chrono::milliseconds span)
{
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = ProcessTable::threadSwitches(pid);
    std::this_thread::sleep_for(span);
    const uint64_t after = ProcessTable::threadSwitches(pid);
    // A thread that ended meanwhile takes its switches with it.
    const double switches = after > before ? static_cast<double>(after - before) : 0.0;
    return switches / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class MqttSessionTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        service.reset();
        const std::string text = log();
        EXPECT_FALSE(sanitizerReport(text)) << text;
        peer.reset();
    }

    // A fresh broker of the test, with lines of its own configuration.
    void useBroker(const std::string& extraConfig)
    {
        peer.reset();
        broker = std::make_unique<MosquittoBroker>(MosquittoBroker::Credentials{}, extraConfig);
    }

    // An archive in the storage before the start: fileId from its name, an empty text file or
    // the given blacklist, in an entry of that name (the file's id as served).
    void storeArchive(const std::string& fileId, const Bytes& cards = Bytes(),
                      const std::string& blacklistEntry = "FA307.300111")
    {
        const Bytes zip = cards.empty() ? FakeBackOffice::zipArchive({{fileId + ".FA790.3", Bytes()}})
                                        : FakeBackOffice::zipArchive({{blacklistEntry, cards}});
        const std::string name =
            FakeBackOffice::archiveName(fileId, cards.empty() ? "FA790" : "00000000000009", zip);
        Utils::makePath(storage);
        std::ofstream(Utils::combinePath(storage, name + ".dat"), std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    }

    // Starts the service on the URL (the broker's by default) and waits until it published its
    // live "config", which it does once it has subscribed.
    void start(const std::string& url = "", int keepAliveSec = 60)
    {
        if (!peer)
            connectPeer();
        launch(url, keepAliveSec);
        ASSERT_TRUE(awaitLiveConfig()) << "the service published no \"config\" within 30 s";
    }

    // Starts the service on the URL (the broker's by default) without waiting for anything.
    void launch(const std::string& url = "", int keepAliveSec = 60)
    {
        json config = settings(url.empty() ? broker->url() : url, base, "127.0.0.1:1", "127.0.0.1:1",
                               "127.0.0.1:1", storage);
        config["mqtt"]["keepAliveSec"] = keepAliveSec;
        writeJson(conf, config);
        // env runs the service in its own process, with the settings added to its environment.
        std::vector<std::string> command;
        if (!environment.empty())
            command.push_back("/usr/bin/env");
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {VELTAMC_BINARY, "-e"});
        if (!verbosity.empty())
            command.push_back(verbosity);
        command.insert(command.end(), {"-f", conf});
        service = std::make_unique<ChildProcess>(command, Utils::combinePath(dir, "out.log"),
                                                 Utils::combinePath(dir, "err.log"));
    }

    // A fresh peer on the broker, subscribed to everything under the base. The peer before it goes
    // first: sharing its client id, the fresh one would otherwise take its session over, and a
    // broker just resumed may still be ending the old connection when the fresh one subscribes.
    void connectPeer()
    {
        peer.reset();
        peer = std::make_unique<MqttPeer>(broker->url());
        peer->subscribe(base + "/#");
    }

    // Stops the broker for the seconds, starts it again on its port, and connects a fresh peer.
    void stopBrokerFor(int seconds)
    {
        peer.reset();
        broker->stop();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        ASSERT_TRUE(broker->start()) << broker->logText();
        connectPeer();
    }

    // Starts the service on the URL, then stops the broker for each of kOutages in turn: after
    // each the service is back with every subscription and answers. The number of sessions.
    int outlastOutages(const std::string& url)
    {
        start(url);
        int sessions = 1;
        EXPECT_TRUE(awaitSession(sessions)) << log();
        for (const auto& outage : kOutages)
        {
            SCOPED_TRACE(outage.name);
            stopBrokerFor(outage.seconds);
            if (HasFatalFailure())
                return sessions;
            EXPECT_TRUE(awaitSession(++sessions, 60000)) << log();
            EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
        }
        return sessions;
    }

    // Waits until the service's session of that number (1 the first) has every subscription.
    bool awaitSession(int number, int ms = 30000)
    {
        return awaitLogged("Subsribed to topic : " + topic("+/+/+/request/+"), number, ms);
    }

    // The protocol level of each session that the broker granted this service (5 MQTT 5,
    // 4 MQTT 3.1.1, 3 MQTT 3.1), restarts included, from the broker's log, which names them
    // "p5", "p2" and "p1".
    std::vector<int> brokerSessionLevels() const
    {
        const std::map<char, int> levelOf = {{'5', 5}, {'2', 4}, {'1', 3}};
        const std::string text = broker->logText();
        const std::string marker = " as " + norvaClientId() + " (p";
        std::vector<int> levels;
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        {
            const auto found = levelOf.find(text[at + marker.size()]);
            levels.push_back(found != levelOf.end() ? found->second : 0);
        }
        return levels;
    }

    std::string norvaClientId() const { return "veltamc_" + std::to_string(service->id()); }

    // The bytes of the service's connections to the broker that wait: written by the service and
    // not yet acknowledged by the broker's end, and arrived there but not yet read by the broker.
    struct Waiting
    {
        uint64_t unacknowledged = 0;
        uint64_t unread = 0;
    };
    Waiting bytesToTheBroker() const
    {
        Waiting waiting;
        std::set<unsigned> servicePorts;
        for (const SocketTable::Entry& entry : SocketTable::ownEntries(service->id()))
        {
            if (entry.state != SocketTable::kEstablished || entry.remotePort != broker->port())
                continue;
            waiting.unacknowledged += entry.txQueue;
            servicePorts.insert(entry.localPort);
        }
        for (const SocketTable::Entry& entry : SocketTable::tcpTable(service->id()))
        {
            if (entry.localPort == broker->port() && servicePorts.count(entry.remotePort) != 0)
                waiting.unread += entry.rxQueue;
        }
        return waiting;
    }

    // Gives the test and the service hosts of their own, in which the name has these addresses;
    // the reason it cannot, or empty text. The resolver must give them in this order.
    std::string useHosts(const std::string& name, const std::vector<std::string>& addresses)
    {
        const std::string hosts = Utils::combinePath(dir, "hosts");
        std::ofstream file(hosts);
        file << "127.0.0.1 localhost\n";
        for (const std::string& address : addresses)
            file << address << " " << name << "\n";
        file.close();
        const std::string bound = SmallFileSystem::bindOver(hosts, "/etc/hosts");
        if (!bound.empty())
            return "no hosts file of the test's own: " + bound;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
            return name + " does not resolve through the hosts file here";
        std::vector<std::string> resolved;
        for (const addrinfo* address = found; address; address = address->ai_next)
            resolved.push_back(::inet_ntoa(reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr));
        ::freeaddrinfo(found);
        if (resolved != addresses)
            return "the resolver here gives " + ::testing::PrintToString(resolved);
        return "";
    }

    // Waits until the broker granted the service more sessions than before, the last of them
    // MQTT 5, and the service announced each once.
    bool awaitMqtt5Session(size_t before, int ms)
    {
        return awaitMqtt5Grant(before, ms, [](int announced, int granted) { return announced == granted; });
    }

    // As awaitMqtt5Session where a front cuts connections while the service connects: a cut
    // between the broker's CONNACK and its relay ends a session that the service never heard
    // of. So the service announced more sessions than the count given, and none that the broker
    // did not grant.
    bool awaitMqtt5SessionThroughCuts(size_t before, int announced, int ms)
    {
        return awaitMqtt5Grant(
            before, ms, [announced](int now, int granted) { return now > announced && now <= granted; });
    }

    // Waits until the broker granted the service more sessions than before, the last of them
    // MQTT 5, and the service's announcements so far fit the grants so far.
    bool awaitMqtt5Grant(size_t before, int ms, const std::function<bool(int announced, int granted)>& fit)
    {
        return waitUntil(
            [&]
            {
                const std::vector<int> levels = brokerSessionLevels();
                return levels.size() > before && levels.back() == 5 &&
                       fit(occurrences(log(), "[Manager] MQTT Connected"), static_cast<int>(levels.size()));
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(50));
    }

    // Asks info/get until the service answers, for up to ms; whether it did.
    bool answeredWithin(int ms)
    {
        return waitUntil(
            [&]
            {
                // Each question has an id of its own, so that a late answer counts for none after it.
                const json answer = call("info/get", "ask" + std::to_string(++questions), "", 1000);
                return answer.is_object() && answer["data"] == kInfo;
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(0));
    }

    // Launches the service on the URL and asks info/get until it answers, for up to ms; whether it
    // did. The time from the launch to the answer is printed under the name given.
    bool answeredAfterLaunch(const std::string& url, int ms, const std::string& name)
    {
        const auto launched = std::chrono::steady_clock::now();
        launch(url);
        const bool answered = answeredWithin(ms);
        std::cout << "[ figures  ] " << name << ": answered "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           launched)
                         .count()
                  << " ms after the launch\n";
        return answered;
    }

    // Waits until the front saw these CONNECT levels; the levels it saw.
    static std::vector<int> awaitLevels(const MqttFront& front, const std::vector<int>& expected,
                                        int ms = 15000)
    {
        waitUntil([&] { return front.levels().size() >= expected.size(); }, std::chrono::milliseconds(ms));
        return front.levels();
    }

    // No connect anywhere asked MQTT 3.1.
    void expectNoMqtt31(const std::vector<int>& frontLevels = {})
    {
        const std::vector<int> levels = brokerSessionLevels();
        EXPECT_EQ(std::count(levels.begin(), levels.end(), 3), 0) << broker->logText();
        EXPECT_EQ(std::count(frontLevels.begin(), frontLevels.end(), 3), 0)
            << ::testing::PrintToString(frontLevels);
    }

    // Every session that the broker granted the service was announced once, and no connect
    // anywhere asked MQTT 3.1.
    void expectOneAnnouncementPerSessionAndNoMqtt31(const std::vector<int>& frontLevels = {})
    {
        expectNoMqtt31(frontLevels);
        EXPECT_EQ(occurrences(log(), "[Manager] MQTT Connected"),
                  static_cast<int>(brokerSessionLevels().size()))
            << broker->logText() << log();
    }

    // The attempt and the service's own question at the front are closed, the rest relayed: the
    // 3.1.1 session that follows is replaced by an MQTT 5 one once and ended cleanly, its will
    // never published.
    void expectReplacedOnceWithoutWill(MqttFront& front)
    {
        front.closeNextMqtt5(2);
        connectPeer();
        launch(front.url());
        // The replacement may come before the broker has confirmed the first session's subscriptions.
        ASSERT_TRUE(awaitLogged("[Manager] MQTT Connected", 2))
            << "front: " << ::testing::PrintToString(front.levels()) << "\n"
            << broker->logText() << log();
        ASSERT_TRUE(answeredWithin(15000)) << log();
        EXPECT_EQ(front.levels(), (std::vector<int>{5, 5, 4, 5, 5}));
        EXPECT_EQ(brokerSessionLevels(), (std::vector<int>{4, 5})) << broker->logText();
        const std::string text = log();
        EXPECT_EQ(occurrences(text,
                              "Replacing the MQTT 3.1.1 session with an MQTT 5 one: the broker answers an "
                              "MQTT 5 connect"),
                  1)
            << text;
        EXPECT_EQ(occurrences(text, "Failed to subscribe"), 0) << text;
        expectOneAnnouncementPerSessionAndNoMqtt31(front.levels());
        for (const auto& message : peer->all())
        {
            if (message.topic != topic("status"))
                continue;
            EXPECT_EQ(json::parse(message.payload, nullptr, false).value("service", false), true)
                << "no will: " << message.payload << "\n"
                << broker->logText() << log();
        }
    }

    // The time of the first line of the log text that holds what, in seconds since the start of
    // the service; -1 without such a line.
    static double loggedAt(const std::string& text, const std::string& what)
    {
        const size_t at = text.find(what);
        if (at == std::string::npos)
            return -1;
        const size_t line = text.rfind('\n', at);
        return std::stod(text.substr(text.find('[', line == std::string::npos ? 0 : line) + 1));
    }

    // A fresh service, and a fresh peer that has seen nothing of the one before.
    void restart(const std::string& url)
    {
        service.reset();
        peer.reset();
        start(url);
    }

    // Waits for a "config" that the service published now, not the broker's retained copy.
    bool awaitLiveConfig(int ms = 30000) { return peer->nextLive(topic("config"), ms); }

    // Waits until the service logged the text the number of times.
    bool awaitLogged(const std::string& text, int times, int ms = 30000)
    {
        return waitUntil([&] { return occurrences(log(), text) >= times; }, std::chrono::milliseconds(ms));
    }

    // Waits until the store lists the number of files.
    void awaitFiles(size_t files)
    {
        json listed;
        int i = 0;
        waitUntil(
            [&]
            {
                const json answer = call("files/list/get", "ready" + std::to_string(i++), "");
                listed = answer.is_object() ? answer["data"] : json();
                return listed.size() == files;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(250));
        ASSERT_EQ(listed.size(), files) << listed.dump() << log();
    }

    std::string log() const { return readText(Utils::combinePath(dir, "err.log")); }
    std::string topic(const std::string& relative) const { return base + "/" + relative; }

    json call(const std::string& command, const std::string& id, const std::string& payload, int ms = 10000)
    {
        peer->publish(topic(command + "/request/" + id), payload);
        return peer->json(topic(command + "/response/" + id), ms);
    }

    std::string base = "test/session";
    TempDir temp{"veltamc-session"};
    const std::string dir = temp.path;
    const std::string conf = Utils::combinePath(dir, "veltamc.conf");
    const std::string storage = Utils::combinePath(dir, "storage");
    FailureLog::Source serviceLog{"veltamc standard error", [this] { return FailureLog::split(log()); }};
    std::unique_ptr<MosquittoBroker> broker = std::make_unique<MosquittoBroker>();
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<ChildProcess> service;
    // The questions that answeredWithin asked so far.
    int questions = 0;
    // Settings ("NAME=value") added to the environment of the service that launch starts.
    std::vector<std::string> environment;
    // The verbosity flag of the service that launch starts; empty text for errors only.
    std::string verbosity = "-vvv";
};

// A host name of the test's own whose addresses share one port: the first of them drop every
// connect, close every connection after its CONNECT, or take it and never answer, in the order
// given; the last is a front of the broker. Every wait of it is bounded.
class BrokerHost
{
public:
    enum Kind
    {
        Drops,
        Closes,
        Silent,
    };

    BrokerHost(unsigned short brokerPort, const std::vector<Kind>& before)
        : serving(brokerPort, address(before.size()), 0)
    {
        for (size_t i = 0; i < before.size(); ++i)
        {
            if (before[i] == Drops)
                dropping.push_back(std::make_unique<DroppingAddress>(address(i), serving.port()));
            else
            {
                fronts.push_back(std::make_unique<MqttFront>(brokerPort, address(i), serving.port()));
                fronts.back()->closeNew(before[i] == Closes);
                fronts.back()->holdNew(before[i] == Silent);
            }
        }
    }

    // The addresses of the host in their order.
    std::vector<std::string> addresses() const
    {
        std::vector<std::string> all;
        for (size_t i = 0; i <= dropping.size() + fronts.size(); ++i)
            all.push_back(address(i));
        return all;
    }
    std::string url() const { return "tcp://broker.test:" + std::to_string(serving.port()); }

    MqttFront serving;

private:
    static std::string address(size_t index) { return "127.0.0." + std::to_string(20 + index); }

    std::vector<std::unique_ptr<DroppingAddress>> dropping;
    std::vector<std::unique_ptr<MqttFront>> fronts;
};

TEST_F(MqttSessionTest, WillIsPublishedWhenTheProcessIsKilled)
{
    start();
    peer->clear();
    service->kill(SIGKILL);
    // A sanitized process on a loaded machine can take seconds to be torn down.
    EXPECT_EQ(service->wait(30000), 128 + SIGKILL);
    MqttPeer::Received will;
    ASSERT_TRUE(peer->next(topic("status"), will));
    EXPECT_EQ(will.payload, R"({ "service": false })");

    MqttPeer late(broker->url(), "late-peer");
    late.subscribe(topic("status"));
    ASSERT_TRUE(late.next(topic("status"), will));
    EXPECT_TRUE(will.retained);
    EXPECT_EQ(will.payload, R"({ "service": false })");
}

TEST_F(MqttSessionTest, ReconnectsOnceAndResubscribesAfterBrokerRestart)
{
    start();
    peer.reset();
    broker->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_TRUE(broker->start());
    connectPeer();
    // A fresh broker holds nothing: these come from the service's new session.
    EXPECT_EQ(peer->json(topic("info"), 15000), kInfo) << log();
    EXPECT_EQ(call("info/get", "r1", ""), json({{"completed", true}, {"data", kInfo}}));

    ASSERT_TRUE(awaitSession(2)) << log();
    const std::string text = log();
    EXPECT_GE(occurrences(text, "[Manager] MQTT Disconnected"), 1);
    // One reconnect chain: attempts about every 2 s while the broker was away, one new session.
    EXPECT_LE(occurrences(text, "[Manager] MQTT Connection failed : "), 4) << text;
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Connected"), 2) << text;
    EXPECT_EQ(occurrences(text, "Subsribed to topic : " + topic("send")), 2);
}

TEST_F(MqttSessionTest, EveryEndOfTheSessionIsFollowedByReconnection)
{
    MqttFront front(broker->port());
    start(front.url(), 2);
    const struct
    {
        const char* name;
        std::function<void()> end;
        const char* logged;
    } cases[] = {
        {"packet too large", [&] { front.disconnectAll(0x95); },
         "The broker ended the session (reason 0x95, Packet too large)"},
        {"protocol error", [&] { front.disconnectAll(0x82); },
         "The broker ended the session (reason 0x82, Protocol error)"},
        {"server shutting down", [&] { front.disconnectAll(0x8B); },
         "The broker ended the session (reason 0x8B, Server shutting down)"},
        {"session taken over by a client of the same id",
         [&]
         {
             const std::string text = log();
             const size_t at = text.find("(Client ID: ");
             const std::string id = text.substr(at + 12, text.find(')', at) - at - 12);
             mqtt::async_client thief(broker->url(), id, mqtt::create_options(MQTTVERSION_5));
             mqtt::connect_options options;
             options.set_mqtt_version(MQTTVERSION_5);
             thief.connect(options)->wait_for(scaled(std::chrono::seconds(10)));
             thief.disconnect()->wait_for(scaled(std::chrono::seconds(10)));
         },
         // mosquitto closes the connection that was taken over, its DISCONNECT 0x8E sent or not.
         "[MQTTClient] "},
        {"lost socket", [&] { front.cutAll(); }, "Connection lost"},
        {"missed keep-alive", [&] { front.freezeAll(); }, "Connection lost"},
    };
    // The live "config" comes before the broker has acknowledged every subscription: each case
    // starts once the session before it is whole, so that its lines are not counted as the next.
    const std::string lastSubscription = "Subsribed to topic : " + topic("+/+/+/request/+");
    int sessions = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(awaitLogged(lastSubscription, sessions++)) << log();
        const std::string before = log();
        peer->clear();
        c.end();
        // Back with its subscriptions and its retained messages.
        ASSERT_TRUE(awaitLiveConfig()) << log();
        EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
        const std::string after = log().substr(before.size());
        // The new session's attempt and the session are named by lines of the client's own, which a
        // loose text takes too.
        const std::string named = "[MQTTClient] Connected to ";
        const int namings =
            named.rfind(c.logged, 0) == 0
                ? occurrences(after, named) + occurrences(after, "[MQTTClient] Connect attempt at ")
                : 0;
        // So are the answers written out shortly before the session was lost.
        const std::string written = "[MQTTClient] A message of ";
        const int writtenLines = written.rfind(c.logged, 0) == 0 ? occurrences(after, written) : 0;
        EXPECT_EQ(occurrences(after, c.logged) - namings - writtenLines, 1) << after;
        EXPECT_GE(occurrences(after, "[Manager] MQTT Disconnected"), 1) << after;
        EXPECT_EQ(occurrences(after, "[Manager] MQTT Connected"), 1) << after;
        EXPECT_EQ(occurrences(after, "Subsribed to topic : " + topic("send")), 1) << after;
    }
}

// A broker that stops reading (stopped: its connections stay, their windows close) while a large
// answer goes out, two more calls waiting: the service sees the session's end within 3.5
// keep-alives while the broker is still stopped, ends the calls with their lines, and is back in
// a session within 30 s of the broker's resumption. The broker is stopped as the first answer is
// about to go out, so that its bytes wait for it, and the stall is seen held once the service's
// socket holds bytes that the broker does not acknowledge and takes no more. A held stall costs
// nothing: meanwhile the service's threads switch no more than twice as often as those of the
// idle service, over a span in which the held bytes did not change.
//
// The stall rule ends the session 1.5 keep-alives after the broker last acknowledged a byte. The
// library's own keep-alive ends it 1.5 keep-alives after a ping that went unanswered; a ping
// that went out before the socket filled (a slow machine, whose answers take longer than a
// keep-alive to make) may come first, and is let do so only before the stall rule's time.
TEST_F(MqttSessionTest, ABrokerThatStopsReadingDuringAnAnswerEndsTheSession)
{
    using SteadyClock = std::chrono::steady_clock;
    constexpr int kKeepAliveSec = 10;
    constexpr std::chrono::milliseconds kSpan(3000);
    constexpr int kSpans = 5;
    storeArchive("FA307", blacklist(1000000));
    start("", kKeepAliveSec);
    awaitFiles(1);
    const pid_t pid = service->id();
    const double idleSwitches = switchesPerSecond(pid, kSpan);
    for (int i = 0; i < 3; ++i)
        peer->publish(topic("files/get/request/stall" + std::to_string(i)), "");
    ASSERT_TRUE(
        awaitLogged("Sending message  (qos=0, retained=false) : " + topic("files/get/response/stall0"), 1))
        << log();
    ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
    const auto stopped = SteadyClock::now();
    // The bytes that the broker has not acknowledged, and since when they have stayed the same;
    // the session's end, which takes them all, is no acknowledgement.
    uint64_t unacknowledged = 0;
    auto unchangedSince = stopped;
    const auto look = [&]
    {
        const uint64_t now = bytesToTheBroker().unacknowledged;
        const bool same = now == unacknowledged;
        if (!same && now > 0)
            unchangedSince = SteadyClock::now();
        unacknowledged = now;
        return same;
    };
    // Held: the service's socket holds bytes that the broker does not acknowledge, and no more of
    // them than half a second before, as the socket has no room for more.
    const bool held = waitUntil([&] { return look() && unacknowledged > 0; }, std::chrono::seconds(30),
                                std::chrono::milliseconds(500));
    const Waiting heldBytes = bytesToTheBroker();
    // The socket may still grow its buffer and take more: the switches are counted over a span
    // that ends with the bytes as they began.
    double heldSwitches = 0;
    for (int span = 0; held && span < kSpans; ++span)
    {
        look();
        heldSwitches = switchesPerSecond(pid, kSpan);
        if (look())
            break;
    }
    const bool ended =
        held && waitUntil(
                    [&]
                    {
                        look();
                        return occurrences(log(), "[Manager] MQTT Disconnected") >= 1;
                    },
                    std::chrono::milliseconds(kKeepAliveSec * 3500), std::chrono::milliseconds(100));
    const auto endedAt = SteadyClock::now();
    const auto seconds = [&](SteadyClock::time_point at)
    { return std::chrono::duration<double>(at - stopped).count(); };
    std::cout << "[ figures  ] keep-alive " << kKeepAliveSec << " s; held: " << heldBytes.unacknowledged
              << " bytes unacknowledged, " << heldBytes.unread
              << " unread by the broker; the last change of them " << seconds(unchangedSince)
              << " s after the stop, the session's end " << (ended ? "seen " : "not seen within ")
              << seconds(endedAt) << " s after it; thread switches a second: idle " << idleSwitches
              << ", during the held stall " << heldSwitches << std::endl;
    ::kill(broker->pid(), SIGCONT);
    const auto resumed = SteadyClock::now();
    ASSERT_TRUE(held) << "the stopped broker held no byte of the answers\n" << log();
    ASSERT_TRUE(ended) << log();
    EXPECT_LE(heldSwitches, 2 * idleSwitches);
    ASSERT_TRUE(awaitSession(2, scaled(30000))) << log();
    const double backAfter = std::chrono::duration<double>(SteadyClock::now() - resumed).count();
    std::cout << "[ figures  ] back in a session " << backAfter << " s after the broker resumed" << std::endl;
    // The test's own peer may have lost its session to the stopped broker too.
    connectPeer();
    EXPECT_EQ(call("info/get", "back", "", scaled(10000))["data"], kInfo) << log();
    // The answer held ends with its line; the calls waiting behind it have ended too, as the
    // manager, which handles one command at a time, answered info/get after them.
    const std::string text = log();
    const int stallLines = occurrences(text, "No acknowledgement from the broker's side for ");
    std::cout << "[ figures  ] ended by " << (stallLines > 0 ? "the stall rule" : "the library's keep-alive")
              << std::endl;
    EXPECT_LE(stallLines, 1) << text;
    if (stallLines == 0)
    {
        // A session that the stall rule should have ended by then: the bytes stayed the same for
        // 1.5 keep-alives, and the look after, a second at most, and its line.
        const auto stallRuleDue = unchangedSince + std::chrono::milliseconds(kKeepAliveSec * 1500 + 2000);
        EXPECT_LT(endedAt, stallRuleDue) << "ended " << seconds(endedAt) << " s after the stop, without the "
                                         << "stall rule's line\n"
                                         << text;
    }
    EXPECT_GE(occurrences(text, "Message send failed"), 1) << text;
}

// Two answers of 30 MB taken whole raise the allocator's mapping threshold, so that the copies of
// a third of the same size land in the heap. The broker is restarted, so that the session's
// sockets start small, and stopped as the third answer goes out: the session ends (by the stall
// rule, or by the library's keep-alive) while the answer is still written, or after it lay whole
// in the stopped broker's sockets. 10 s after the reconnect the resident size is back within
// 16 MiB of what it was before the answer; the allocator would keep the given-up copy otherwise.
// An answer given up is named by its failed send, one written out whole by the session's loss.
TEST_F(MqttSessionTest, AnAnswerLostWithItsSessionGivesItsMemoryBackAndIsNamed)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    using SteadyClock = std::chrono::steady_clock;
    constexpr uint64_t kMiB = 1 << 20;
    constexpr int kKeepAliveSec = 10;
    // About 45 bytes a card: answers of 30 MB, below the allocator's largest mapping threshold.
    storeArchive("FA307", blacklist(666000));
    start("", kKeepAliveSec);
    awaitFiles(1);
    const pid_t pid = service->id();
    const uint64_t idle = ProcessMemory::of(pid).rss;
    for (int i = 0; i < 2; ++i)
    {
        const json taken = call("files/get", "whole" + std::to_string(i), "", scaled(60000));
        ASSERT_TRUE(taken.is_object() && taken["completed"] == true) << log();
    }
    ASSERT_TRUE(!kMemoryComparable ||
                residentOnceAtMost(pid, idle + 16 * kMiB, scaled(std::chrono::seconds(10))) <=
                    idle + 16 * kMiB)
        << "the earlier answers were not given back";
    stopBrokerFor(0);
    ASSERT_TRUE(awaitSession(2, 60000)) << log();
    const uint64_t before = ProcessMemory::of(pid).rss;
    const std::string lost = topic("files/get/response/lost");
    peer->publish(topic("files/get/request/lost"), "");
    ASSERT_TRUE(awaitLogged("Sending message  (qos=0, retained=false) : " + lost, 1)) << log();
    ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
    const auto stopped = SteadyClock::now();
    const bool ended = awaitLogged("[Manager] MQTT Disconnected", 2, kKeepAliveSec * 3500);
    const double endedAfter = std::chrono::duration<double>(SteadyClock::now() - stopped).count();
    ::kill(broker->pid(), SIGCONT);
    ASSERT_TRUE(ended) << log();
    ASSERT_TRUE(awaitSession(3, scaled(30000))) << log();
    const uint64_t after = kMemoryComparable
                               ? residentOnceAtMost(pid, before + 16 * kMiB, scaled(std::chrono::seconds(10)))
                               : ProcessMemory::of(pid).rss;
    const std::string text = log();
    const bool givenUp = occurrences(text, "Message send failed") >= 1;
    std::cout << "[ figures  ] idle resident " << idle / 1024 << " KiB, before the third answer "
              << before / 1024 << " KiB, 10 s after the reconnect " << after / 1024
              << " KiB; the session ended " << endedAfter << " s after the stop, the answer "
              << (givenUp ? "given up" : "written out whole") << std::endl;
    if (kMemoryComparable)
    {
        EXPECT_LE(after, before + 16 * kMiB);
    }
    if (!givenUp)
    {
        EXPECT_EQ(occurrences(text, "bytes on " + lost + " was written out "), 1) << text;
    }
    connectPeer();
    EXPECT_EQ(call("info/get", "back", "", scaled(10000))["data"], kInfo) << log();
}

// An answer that the library wrote out whole into the socket of a broker stopped as it went out,
// and that the library's keep-alive then lost with the session, is named by a line with its topic
// and size; the retained messages of the session, which the next one publishes again, are not.
TEST_F(MqttSessionTest, AnAnswerWrittenOutJustBeforeTheSessionWasLostIsNamed)
{
    constexpr int kKeepAliveSec = 2;
    start("", kKeepAliveSec);
    ASSERT_TRUE(awaitSession(1)) << log();
    const std::string answered = topic("info/get/response/unread");
    peer->publish(topic("info/get/request/unread"), "");
    ASSERT_TRUE(awaitLogged("Sending message  (qos=0, retained=false) : " + answered, 1)) << log();
    ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
    const bool lost = awaitLogged("[Manager] MQTT Disconnected", 1, scaled(kKeepAliveSec * 5000));
    ::kill(broker->pid(), SIGCONT);
    ASSERT_TRUE(lost) << log();
    ASSERT_TRUE(awaitSession(2, scaled(30000))) << log();
    const std::string text = log();
    const std::string prefix = "[MQTTClient] A message of ";
    const size_t tail = text.find(" bytes on " + answered + " was written out ");
    ASSERT_NE(tail, std::string::npos) << text;
    const size_t start = text.rfind(prefix, tail);
    ASSERT_NE(start, std::string::npos) << text;
    const std::string rest = text.substr(tail, text.find('\n', tail) - tail);
    EXPECT_NE(rest.find(" s before the session was lost: the broker may not have read it"), std::string::npos)
        << rest;
    EXPECT_EQ(text.substr(start + prefix.size(), tail - start - prefix.size()),
              std::to_string(json({{"completed", true}, {"data", kInfo}}).dump().size()));
    EXPECT_EQ(occurrences(text, "bytes on " + topic("status") + " was written out"), 0) << text;
    EXPECT_EQ(occurrences(text, "bytes on " + topic("config") + " was written out"), 0) << text;
}

// A local process that connects to the waker's port before the waker's own client and holds the
// connection silent gets not a byte: its connection is closed and named with its address and what
// it sent, and the service serves as usual. The test's peer outlives the restarts, so a live
// "config" may be one that an earlier, killed start published: the session of this start is
// awaited in its own log instead.
TEST_F(MqttSessionTest, AStrangerOnTheWakersPortThatSendsNothingIsNamed)
{
    constexpr int kMostStarts = 20;
    connectPeer();
    int stranger = -1;
    for (int starts = 0; stranger < 0 && starts < kMostStarts; ++starts)
    {
        service.reset();
        launch();
        stranger = SocketTable::connectBeforeTheWaker(service->id(), {});
    }
    if (stranger < 0)
        GTEST_SKIP() << "the waker's client connected first at each of " << kMostStarts << " starts";
    sockaddr_in own{};
    socklen_t length = sizeof(own);
    ASSERT_EQ(::getsockname(stranger, reinterpret_cast<sockaddr*>(&own), &length), 0);
    const std::string named = "[MQTTClient] The MQTT library's waker closed a connection to its port from "
                              "another local process (127.0.0.1:" +
                              std::to_string(ntohs(own.sin_port)) + "), which sent nothing";
    ASSERT_TRUE(awaitSession(1)) << log();
    EXPECT_TRUE(awaitLogged(named, 1)) << log();
    uint8_t byte = 0;
    pollfd closed{stranger, POLLIN, 0};
    const ssize_t got =
        ::poll(&closed, 1, scaled(10000)) == 1 ? ::recv(stranger, &byte, 1, MSG_DONTWAIT) : -1;
    ::close(stranger);
    EXPECT_EQ(got, 0) << "the stranger's connection is closed without a byte";
    EXPECT_EQ(call("info/get", "served", "")["data"], kInfo) << log();
    EXPECT_EQ(occurrences(log(), "cannot be woken"), 0) << log();
}

// The service's broker connection cut while an answer goes out, eight times, the service
// reconnecting each time: what the library held of each cut session is freed with it. 10 s after
// the last reconnect the resident size is within 16 MiB of the idle service's, and the peak over
// the run stays within twice the answer and 32 MiB above it. The first cut of each four falls 100 ms
// after the answer is handed over, mostly while the library still queues it: destroying the ended
// client would drop that queued command without freeing its copy of the payload (+1 answer a cut,
// for good). The others fall once 8 MiB of the answer have reached the broker. When the library
// sees such a cut by reading rather than by a failed write (a race that it often loses), it gives
// the answer up but frees its copy only later, and the next answer must wait for that (+1 answer
// at the next one's peak, or after the last cut).
TEST_F(MqttSessionTest, ASessionCutDuringAnAnswerLetsItsMessagesGo)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    constexpr uint64_t kMiB = 1 << 20;
    constexpr int kCuts = 8;
    MqttFront front(broker->port());
    // Answers above 32 MiB, which the allocator always maps of their own and unmaps when freed.
    storeArchive("FA307", blacklist(1500000));
    start(front.url());
    awaitFiles(1);
    const pid_t pid = service->id();
    const ProcessMemory idle = ProcessMemory::of(pid);
    ProcessMemory::resetPeak(pid);
    // An answer is written, its size logged, just before the library is handed it.
    const auto sizesWritten = [](const std::string& text)
    {
        const std::string written = "[MQTT] Payload : (";
        std::vector<uint64_t> sizes;
        for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + 1))
        {
            const size_t digits = at + written.size();
            const size_t end = text.find_first_not_of("0123456789", digits);
            if (end != digits && end != std::string::npos && text.compare(end, 7, " bytes)") == 0)
                sizes.push_back(std::stoull(text.substr(digits, end - digits)));
        }
        return sizes;
    };
    const auto answersWritten = [&] { return static_cast<int>(sizesWritten(log()).size()); };
    for (int cut = 1; cut <= kCuts; ++cut)
    {
        const bool whileWritten = cut % 4 != 1;
        SCOPED_TRACE("cut " + std::to_string(cut) + (whileWritten ? ", while written" : ", while queued"));
        ASSERT_TRUE(awaitSession(cut, 60000)) << log();
        const uint64_t relayed = front.upstreamBytes();
        peer->publish(topic("files/get/request/cut" + std::to_string(cut)), "");
        ASSERT_TRUE(waitUntil([&] { return answersWritten() >= cut; }, std::chrono::seconds(30))) << log();
        if (whileWritten)
            ASSERT_TRUE(waitUntil([&] { return front.upstreamBytes() >= relayed + 8 * kMiB; },
                                  std::chrono::seconds(30), std::chrono::milliseconds(1)))
                << log();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        front.cutAll();
    }
    ASSERT_TRUE(awaitSession(kCuts + 1, 60000)) << log();
    const std::string text = log();
    const std::vector<uint64_t> shown = sizesWritten(text);
    ASSERT_FALSE(shown.empty()) << text;
    const uint64_t answerBytes = shown.front();
    const uint64_t after =
        kMemoryComparable ? residentOnceAtMost(pid, idle.rss + 16 * kMiB, scaled(std::chrono::seconds(10)))
                          : ProcessMemory::of(pid).rss;
    const uint64_t peak = ProcessMemory::of(pid).hwm;
    std::cout << "[ figures  ] idle resident " << idle.rss / 1024 << " KiB; " << kCuts
              << " cuts during answers of " << answerBytes << " bytes: peak " << peak / 1024
              << " KiB, resident 10 s after the last reconnect " << after / 1024 << " KiB" << std::endl;
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
    if (kMemoryComparable)
    {
        EXPECT_LE(after, idle.rss + 16 * kMiB);
        EXPECT_LE(peak, idle.rss + 2 * answerBytes + 32 * kMiB);
    }
}

// Two answers handed to the MQTT library while the broker's side reads nothing: the first is being
// written, and the second is still queued behind it, as the sockets between hold far less than the
// first. The session is then cut. The library frees a message that it still queued only by writing
// it out, so the client that holds it connects again: the queued answer goes out in the next
// session, and the resident size comes back within 16 MiB of the idle service's. A client
// destroyed instead would keep that copy for good, and the answer would never come.
TEST_F(MqttSessionTest, AnAnswerStillQueuedWhenTheSessionIsCutGoesOutInTheNextSession)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    constexpr uint64_t kMiB = 1 << 20;
    MqttFront front(broker->port());
    // Answers of about 40 and 24 MB: together within what the library may hold.
    storeArchive("FA307", blacklist(900000));
    storeArchive("FA308", blacklist(530000), "FA307.300112");
    start(front.url());
    awaitFiles(2);
    ASSERT_TRUE(awaitSession(1)) << log();
    const pid_t pid = service->id();
    const ProcessMemory idle = ProcessMemory::of(pid);
    front.pauseUpstream(true);
    const uint64_t relayed = front.upstreamBytes();
    peer->publish(topic("files/get/request/written"), "\"FA307.300111\"");
    peer->publish(topic("files/get/request/queued"), "\"FA307.300112\"");
    peer->publish(topic("info/get/request/behind"), "");
    // The manager answers one command at a time: once it sends the third answer, the library has
    // taken the second.
    ASSERT_TRUE(
        awaitLogged("Sending message  (qos=0, retained=false) : " + topic("info/get/response/behind"), 1))
        << log();
    // A read under way as reading paused may take one more piece, no more.
    ASSERT_LT(front.upstreamBytes() - relayed, kMiB) << "the broker's side took next to nothing";
    front.cutAll();
    front.pauseUpstream(false);
    ASSERT_TRUE(awaitSession(2, 60000)) << log();
    const json queued = peer->json(topic("files/get/response/queued"), 30000);
    EXPECT_EQ(queued.is_object() ? queued["completed"] : queued, true) << log();
    const uint64_t after = kMemoryComparable
                               ? residentOnceAtMost(pid, idle.rss + 16 * kMiB, std::chrono::seconds(10))
                               : ProcessMemory::of(pid).rss;
    std::cout << "[ figures  ] idle resident " << idle.rss / 1024 << " KiB; 10 s after the reconnect "
              << after / 1024 << " KiB" << std::endl;
    if (kMemoryComparable)
    {
        EXPECT_LE(after, idle.rss + 16 * kMiB);
    }
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
}

TEST_F(MqttSessionTest, AnAnswerLargerThanTheBrokerTakesIsRefusedAndTheSessionStays)
{
    useBroker("max_packet_size 100000");
    storeArchive("FA307", blacklist(5000));
    start();
    awaitFiles(1);

    const json answer = call("files/get", "big", "");
    ASSERT_TRUE(answer.is_object()) << log();
    ASSERT_EQ(answer["completed"], false) << answer.dump() << log();
    EXPECT_EQ(answer["error"]["code"], 104);
    const std::string desc = answer["error"]["desc"];
    EXPECT_EQ(desc.rfind("Answer not sent : a message of ", 0), 0u) << desc;
    EXPECT_NE(desc.find(" bytes on this topic, in packets of 100000 bytes)"), std::string::npos) << desc;

    // Plainly: nothing on the file's topic, an error naming the file.
    peer->publish(topic("files/get"), "");
    const json error = peer->json(topic("error"));
    EXPECT_EQ(error["code"], 104);
    EXPECT_EQ(error["desc"].get<std::string>().rfind("File FA307", 0), 0u) << error.dump();
    EXPECT_EQ(call("info/get", "after", "")["data"], kInfo) << log();
    for (const auto& message : peer->all())
        EXPECT_EQ(message.topic.find(topic("files/FA307")), std::string::npos) << message.topic;
    EXPECT_EQ(occurrences(log(), "[Manager] MQTT Disconnected"), 0) << log();
    EXPECT_EQ(occurrences(broker->logText(), "oversize"), 0) << broker->logText();

    // A 3.1.1 session is told no limit: the answer goes, the broker ends the session for it, and
    // the service comes back.
    MqttFront old(broker->port(), true);
    restart(old.url());
    awaitFiles(1);
    peer->publish(topic("files/get/request/unknown"), "");
    ASSERT_TRUE(awaitLiveConfig()) << log();
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
    EXPECT_EQ(occurrences(log(), "[MQTTClient] Connection lost"), 1) << log();
    EXPECT_EQ(occurrences(broker->logText(), "oversize packet"), 1) << broker->logText();
}

// Topics that a broker must refuse, and topics of the service's own commands, are never
// published: a plain answer on such a topic gives an error that names the file; the call form
// answers as usual. On MQTT 3.1.1 too, where the broker would return the service's own messages.
TEST_F(MqttSessionTest, NoAnswerGoesToATopicTheBrokerRefusesOrTheServiceServes)
{
    const std::vector<std::string> refused = {"A#1", "B+2", "get"};
    for (const std::string& id : refused)
        storeArchive(id);
    storeArchive("list");
    MqttFront old(broker->port(), true);
    for (const std::string& url : {broker->url(), old.url()})
    {
        SCOPED_TRACE(url);
        restart(url);
        awaitFiles(4);
        const json all = call("files/get", "all", "");
        ASSERT_EQ(all["data"].size(), 4u) << all.dump() << log();

        peer->clear();
        const size_t from = peer->all().size();
        peer->publish(topic("files/get"), "");
        ASSERT_EQ(peer->json(topic("files/list"))["fileId"], "list") << log();
        // Once a later call is answered, everything that the plain one caused has come.
        EXPECT_EQ(call("info/get", "q", "")["data"], kInfo);
        const auto received = peer->all();
        std::map<std::string, int> perTopic;
        for (size_t i = from; i < received.size(); ++i)
            ++perTopic[received[i].topic];
        const std::map<std::string, int> expected = {{topic("files/get"), 1},
                                                     {topic("files/list"), 1},
                                                     {topic("error"), 3},
                                                     {topic("info/get/request/q"), 1},
                                                     {topic("info/get/response/q"), 1}};
        EXPECT_EQ(perTopic, expected) << log();
        const std::string text = log();
        for (const std::string& id : refused)
            EXPECT_EQ(occurrences(text, "ERROR: (104) File " + id + " not published : the topic "), 1)
                << id << text;
        EXPECT_EQ(occurrences(text, "[Manager] MQTT Disconnected"), 0) << text;
    }
    // The attempt, the service's own question, the 3.1.1 session, the question once it is up.
    EXPECT_EQ(awaitLevels(old, {5, 5, 4, 5}), (std::vector<int>{5, 5, 4, 5}))
        << "the 3.1.1 front is reached by a fallback";
}

// A fileId comes from an archive entry's name and may hold any bytes. A plain "files/get" answers
// each file whose topic holds a code point that a broker may treat as malformed (a control
// character, a non-character, a surrogate, an overlong form, a code point past U+10FFFF) with an
// error naming it, and publishes every other file: the session stays up throughout.
TEST_F(MqttSessionTest, APlainFilesGetReportsEveryTopicABrokerMayRefuseAndPublishesTheOthers)
{
    const std::vector<std::string> refused = {
        "C\xc2\x80",     "C\xc2\x9f",         "N\xef\xb7\x90",     "N\xef\xb7\xaf", "N\xef\xbf\xbe",
        "N\xef\xbf\xbf", "N\xf0\x9f\xbf\xbe", "N\xf4\x8f\xbf\xbf", "S\xed\xa0\x80", "S\xed\xbf\xbf",
        "O\xc0\xaf",     "O\xe0\x9f\xbf",     "H\xf4\x90\x80\x80"};
    const std::vector<std::string> published = {"G\xc2\xa0",     "G\xef\xb7\x8f",     "G\xef\xb7\xb0",
                                                "G\xef\xbf\xbd", "G\xf0\x90\x80\x80", "G\xf4\x8f\xbf\xbd",
                                                "plain"};
    for (const std::string& id : refused)
        storeArchive(id);
    for (const std::string& id : published)
        storeArchive(id);
    start();
    awaitFiles(refused.size() + published.size());

    peer->clear();
    const size_t from = peer->all().size();
    peer->publish(topic("files/get"), "");
    for (const std::string& id : published)
    {
        json answer = peer->json(topic("files/" + id));
        EXPECT_EQ(answer.is_object() ? answer["fileId"] : answer, id) << log();
    }
    // Once a later call is answered, everything that the plain one caused has come.
    EXPECT_EQ(call("info/get", "after", "")["data"], kInfo) << log();
    const auto received = peer->all();
    std::map<std::string, int> perTopic;
    for (size_t i = from; i < received.size(); ++i)
    {
        // The store's start batch may end meanwhile and republish the status; a will would
        // publish "service" false there.
        if (received[i].topic == topic("status"))
        {
            const json status = json::parse(received[i].payload, nullptr, false);
            EXPECT_TRUE(status.is_object() && status.value("service", false))
                << "no will: " << received[i].payload;
        }
        else
            ++perTopic[received[i].topic];
    }
    std::map<std::string, int> expected = {{topic("files/get"), 1},
                                           {topic("error"), static_cast<int>(refused.size())},
                                           {topic("info/get/request/after"), 1},
                                           {topic("info/get/response/after"), 1}};
    for (const std::string& id : published)
        expected[topic("files/" + id)] = 1;
    EXPECT_EQ(perTopic, expected) << log();

    const std::string text = log();
    for (const std::string& id : refused)
        EXPECT_EQ(occurrences(text, "ERROR: (104) File " + String::printableName(id) +
                                        " not published : the topic holds "),
                  1)
            << ::testing::PrintToString(id) << text;
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Connected"), 1) << text;
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Disconnected"), 0) << text;
    EXPECT_EQ(occurrences(broker->logText(), "malformed"), 0) << broker->logText();
}

TEST_F(MqttSessionTest, ARequestWhoseReplyTheServiceWouldReceiveIsNotAnswered)
{
    MqttFront old(broker->port(), true);
    for (const std::string& url : {broker->url(), old.url()})
    {
        SCOPED_TRACE(url);
        restart(url);
        for (const char* request : {"x/request/request/", "x/response/request/"})
        {
            SCOPED_TRACE(request);
            peer->clear();
            const size_t from = peer->all().size();
            peer->publish(topic(request), "");
            // Once a later call is answered, everything that the request caused has come.
            EXPECT_EQ(call("info/get", "after", "")["data"], kInfo) << log();
            const auto all = peer->all();
            ASSERT_EQ(all.size() - from, 3u) << "only the request and the call: " << log();
            EXPECT_EQ(all[from].topic, topic(request));
        }
        const std::string text = log();
        EXPECT_EQ(occurrences(text, "Message not sent : " + topic("x/response/request/") +
                                        " (the topic is one that the service subscribes to (" +
                                        topic("+/+/request/+") + "))"),
                  2)
            << text;
    }
}

TEST_F(MqttSessionTest, AThreeOneOneBrokerServesAtStartAndAfterAConfigSet)
{
    MqttFront first(broker->port(), true);
    start(first.url());
    EXPECT_EQ(awaitLevels(first, {5, 5, 4, 5}), (std::vector<int>{5, 5, 4, 5}));
    EXPECT_EQ(call("info/get", "1", "")["data"], kInfo);

    MqttFront second(broker->port(), true);
    const json changed = call("config/set", "2", json{{"mqtt", {{"url", second.url()}}}}.dump(), 30000);
    ASSERT_EQ(changed["completed"], true) << changed.dump() << log();
    EXPECT_EQ(changed["data"]["mqtt"]["url"], second.url());
    EXPECT_EQ(awaitLevels(second, {5, 5, 4, 5}), (std::vector<int>{5, 5, 4, 5}));
    EXPECT_EQ(call("info/get", "3", "")["data"], kInfo);
    EXPECT_EQ(json::parse(readText(conf))["mqtt"]["url"], second.url());

    // Back to an MQTT 5 broker: MQTT 5 again.
    const json back = call("config/set", "4", json{{"mqtt", {{"url", broker->url()}}}}.dump(), 30000);
    ASSERT_EQ(back["completed"], true) << back.dump() << log();
    EXPECT_EQ(call("info/get", "5", "")["data"], kInfo);
}

TEST_F(MqttSessionTest, RetainedCommandsAreLoggedAndNotRun)
{
    start();
    // A retained publication reaches a present subscriber as a live one: it runs once.
    peer->publish(topic("config/set"), R"({"backend":{"numberOfRetries":5}})", true);
    ASSERT_EQ(peer->json(topic("config"))["backend"]["numberOfRetries"], 5) << log();
    peer->publish(topic("send"), R"({"messageId":"R0040","params":{}})", true);
    ASSERT_NE(peer->payload(topic("error")), "<none>");
    // Not empty: an empty retained publication only clears the stored one.
    peer->publish(topic("info/get/request/kept"), "{}", true);
    ASSERT_EQ(peer->json(topic("info/get/response/kept"))["data"], kInfo);
    json config = json::parse(readText(conf));
    config["backend"]["numberOfRetries"] = 1;
    writeJson(conf, config);

    // At the next start the broker hands the stored copies over: none of them runs.
    service->kill(SIGTERM);
    ASSERT_NE(service->wait(30000), -1);
    peer->clear();
    service = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
        Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"));
    ASSERT_TRUE(awaitLiveConfig()) << log();
    EXPECT_EQ(call("config/get", "now", "")["data"]["backend"]["numberOfRetries"], 1) << log();
    const std::string text = log();
    for (const char* command : {"config/set", "send", "info/get/request/kept"})
        EXPECT_EQ(occurrences(text, "[Manager] Retained command ignored : " + topic(command)), 1)
            << command << text;
    EXPECT_EQ(peer->payload(topic("error"), 0), "<none>");
    EXPECT_EQ(peer->payload(topic("info/get/response/kept"), 0), "<none>");
}

// How far above its idle size the service's memory may stay once it has handled a large
// request: what a request over the bound (up to 16 MiB) or a parsed one of 1 MiB leaves held
// would take several times this.
constexpr uint64_t kHeldBytes = 4 << 20;
// How long the service may take to give the memory back: it does so once idle.
constexpr std::chrono::seconds kGiveBack{15};

TEST_F(MqttSessionTest, APayloadOverOneMebibyteIsRefusedUnreadAndItsMemoryReturned)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    start();
    const size_t limit = 1 << 20;
    // One mebibyte is read: the request is judged by what it holds.
    const std::string fits =
        json{{"messageId", "R0040"}, {"params", {{"padding", std::string(limit - 45, 'x')}}}}.dump();
    ASSERT_EQ(fits.size(), limit);
    const json judged = call("send", "fits", fits, 30000);
    ASSERT_EQ(judged["completed"], false) << judged.dump().substr(0, 300);
    EXPECT_EQ(judged["error"]["desc"].get<std::string>().find("Payload too large"), std::string::npos);
    const uint64_t idle = ProcessMemory::of(service->id()).rss;
    int sessions = 1;
    ASSERT_TRUE(awaitSession(sessions)) << log();

    const struct
    {
        size_t bytes;
        const char* name;
        bool answered;
    } sizes[] = {
        {limit + 1, "one byte over", true},
        {16 * limit - 1024, "just under the 16 MiB that the service takes from an MQTT 5 broker", true},
        // The broker drops it for the service, which so never holds it.
        {24 * limit, "24 MiB", false},
    };
    for (const auto& size : sizes)
    {
        SCOPED_TRACE(size.name);
        const std::string payload = "{\"backend\":{\"a\":\"" + std::string(size.bytes - 20, 'y') + "\"}}";
        ASSERT_EQ(payload.size(), size.bytes);
        const std::string expected =
            "Payload too large : " + std::to_string(size.bytes) + " bytes (at most 1048576)";
        const int wait = size.answered ? 30000 : 2000;
        EXPECT_EQ(call("config/set", "big", payload, wait),
                  size.answered ? callError(104, expected) : "<none>");
        // A payload that arrived renews the session: the next command goes to the new one.
        if (size.answered)
        {
            ASSERT_TRUE(awaitSession(++sessions)) << log();
        }
        peer->publish(topic("config/set"), payload);
        EXPECT_EQ(peer->json(topic("error"), wait),
                  size.answered ? json({{"code", 104}, {"desc", expected}}) : json("<none>"));
        if (size.answered)
        {
            ASSERT_TRUE(awaitSession(++sessions)) << log();
        }
        // On a loaded machine the peer may still be taking its own echo of the large payload.
        const json settings = call("config/get", "after", "", 30000);
        ASSERT_TRUE(settings.is_object()) << settings.dump() << log();
        EXPECT_EQ(settings["data"]["backend"].count("a"), 0u);
        if (!kMemoryComparable)
            continue;
        // The memory is given back once the request has been handled and the session renewed.
        const uint64_t now = residentOnceAtMost(service->id(), idle + kHeldBytes, kGiveBack);
        EXPECT_LE(now, idle + kHeldBytes) << "idle " << idle << ", after " << now;
    }
}

// A request just within the bound is parsed whole on the MQTT thread that received it, and its
// JSON takes many times its size there. Once handled, the service's memory comes back near where
// it was: given back at the next idle moment, from the one heap that every thread shares (the
// free top of a thread's own heap is never given back on request). The array shows the shared
// heap: parsed in a heap of the MQTT thread's own, most of it would stay resident.
TEST_F(MqttSessionTest, ALargeParsedRequestGivesItsMemoryBack)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    start();
    const size_t limit = 1 << 20;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Groups of one-letter members under two-letter ones, none of them a setting.
    std::string nested = "{";
    for (size_t outer = 0; outer < letters.size() * letters.size(); ++outer)
    {
        std::string group = std::string(outer == 0 ? "" : ",") + "\"" + letters[outer / letters.size()] +
                            letters[outer % letters.size()] + "\":{";
        for (size_t inner = 0; inner < letters.size(); ++inner)
            group += std::string(inner == 0 ? "" : ",") + "\"" + letters[inner] + "\":0";
        if (nested.size() + group.size() + 2 > limit)
            break;
        nested += group + "}";
    }
    nested += "}";
    std::string array = R"({"many":[0)";
    while (array.size() + 4 < limit)
        array += ",0";
    array += "]}";

    // A first small request sets up once what every request needs.
    ASSERT_EQ(call("config/set", "small", R"({"extra":{"a":0}})", 30000)["completed"], true) << log();
    const uint64_t idle = ProcessMemory::of(service->id()).rss;
    for (const std::string* payload : {&nested, &array})
    {
        SCOPED_TRACE(payload->size());
        EXPECT_EQ(call("config/set", "large", *payload, 30000)["completed"], true);
        if (!kMemoryComparable)
            continue;
        const uint64_t now = residentOnceAtMost(service->id(), idle + kHeldBytes, kGiveBack);
        EXPECT_LE(now, idle + kHeldBytes) << "idle " << idle << ", after " << now;
    }
}

// Through a 3.1.1 broker, which takes no receive limit, a larger payload does arrive: it is
// refused like any other, and the session is renewed, so that the MQTT library lets go of it.
TEST_F(MqttSessionTest, ASessionThatReceivedMoreThanItsLimitIsRenewed)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    MqttFront old(broker->port(), true);
    start(old.url());
    ASSERT_TRUE(awaitSession(1)) << log();
    const uint64_t idle = ProcessMemory::of(service->id()).rss;
    const size_t bytes = (16 << 20) + 1024;
    const std::string payload = "{\"backend\":{\"a\":\"" + std::string(bytes - 20, 'y') + "\"}}";
    peer->clear();
    // A sanitized build takes long over a message this large.
    EXPECT_EQ(call("config/set", "huge", payload, 60000),
              callError(104, "Payload too large : " + std::to_string(bytes) + " bytes (at most 1048576)"));
    ASSERT_TRUE(awaitLiveConfig()) << log();
    // The live "config" may come before the broker has answered the new session's subscriptions.
    ASSERT_TRUE(awaitSession(2)) << log();
    EXPECT_EQ(call("info/get", "after", "")["data"], kInfo);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "[Manager] Renewing the MQTT session to release a message of 16778240 bytes"),
              1)
        << text;
    EXPECT_EQ(occurrences(text, "Failed to subscribe"), 0) << text;
    // Each session asks MQTT 5 first and is served on 3.1.1 after the broker closed it.
    const std::vector<int> levels = old.levels();
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 4), 2) << ::testing::PrintToString(levels) << text;
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 3), 0) << ::testing::PrintToString(levels);
    if (!kMemoryComparable)
        return;
    const uint64_t now = residentOnceAtMost(service->id(), idle + kHeldBytes, kGiveBack);
    EXPECT_LE(now, idle + kHeldBytes) << "idle " << idle << ", after " << now;
}

// One MQTT version per broker: an MQTT 5 broker that was away, for however long, is asked with
// MQTT 5 again, and each session is announced once. The broker is stopped and started again on
// its port; while it is away the connection is refused.
TEST_F(MqttSessionTest, AnMqtt5BrokerIsAskedWithMqtt5AfterEveryOutage)
{
    const int sessions = outlastOutages(broker->url());
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>(static_cast<size_t>(sessions), 5)) << broker->logText();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Connected"), sessions) << text;
    EXPECT_EQ(occurrences(text, "The broker refuses MQTT 5"), 0) << text;
}

// A broker that closes the connection on an MQTT 5 connect is served on MQTT 3.1.1 after each of
// its outages and a takeover of the client id too: each session asks MQTT 5 first, never 3.1,
// and nothing of it is remembered as a refusal.
TEST_F(MqttSessionTest, AThreeOneOneOnlyBrokerIsServedAcrossOutages)
{
    MqttFront old(broker->port(), true);
    int sessions = outlastOutages(old.url());
    {
        SCOPED_TRACE("a takeover of the client id");
        mqtt::async_client thief(broker->url(), norvaClientId(), mqtt::create_options(MQTTVERSION_3_1_1));
        mqtt::connect_options options;
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        ASSERT_TRUE(thief.connect(options)->wait_for(scaled(std::chrono::seconds(10))));
        thief.disconnect()->wait_for(scaled(std::chrono::seconds(10)));
        ASSERT_TRUE(awaitSession(++sessions, 60000)) << log();
        EXPECT_EQ(call("info/get", "taken", "")["data"], kInfo) << log();
    }
    const std::vector<int> levels = old.levels();
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(std::vector<int>(levels.begin(), levels.begin() + 3), (std::vector<int>{5, 5, 4}));
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 3), 0) << ::testing::PrintToString(levels);
    // The thief's session under the same client id is among them.
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>(static_cast<size_t>(sessions) + 1, 4))
        << broker->logText();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Connected"), sessions) << text;
    EXPECT_EQ(occurrences(text, "The broker refuses MQTT 5"), 0) << text;
    EXPECT_EQ(occurrences(text, "Message not sent"), 0) << text;
}

// A broker that is full while the service starts (its connections held by other clients for 9 s)
// and again after a restart (6 s) takes the connection and closes it: the service serves on MQTT 5
// once there is room, never on a version that such a moment pinned.
TEST_F(MqttSessionTest, AFullBrokerIsServedOnMqtt5OnceFreedAtStartAndAfterARestart)
{
    useBroker("max_connections 3");
    connectPeer();
    auto full = std::make_unique<FullBroker>(broker->port());
    ASSERT_TRUE(full->fill()) << broker->logText();
    launch();
    // Full for 9 s, and until the service has been turned away at least once.
    const auto filled = std::chrono::steady_clock::now();
    EXPECT_TRUE(awaitLogged("[Manager] MQTT Connection failed : ", 1)) << broker->logText() << log();
    std::this_thread::sleep_until(filled + std::chrono::seconds(9));
    EXPECT_TRUE(brokerSessionLevels().empty()) << broker->logText();
    // Room for the service's session and one more connection.
    full->free(2);
    ASSERT_TRUE(awaitMqtt5Session(0, 20000)) << broker->logText() << log();
    // The subscriptions of the new session may still be on their way.
    EXPECT_TRUE(answeredWithin(10000)) << log();

    const size_t before = brokerSessionLevels().size();
    full.reset();
    peer.reset();
    broker->stop();
    ASSERT_TRUE(broker->start()) << broker->logText();
    connectPeer();
    full = std::make_unique<FullBroker>(broker->port());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    full->free(2);
    ASSERT_TRUE(awaitMqtt5Session(before, 20000)) << broker->logText() << log();
    // The subscriptions of the new session may still be on their way.
    EXPECT_TRUE(answeredWithin(10000)) << log();
    expectOneAnnouncementPerSessionAndNoMqtt31();
    EXPECT_EQ(occurrences(log(), "The broker refuses MQTT 5"), 0) << log();
}

// A full broker with a small packet limit: a session on MQTT 3.1.1, which is told no limit, would
// be ended for its retained messages. Once freed, the service answers, and keeps answering.
TEST_F(MqttSessionTest, AFullBrokerWithASmallPacketLimitAnswersEveryCallOnceFreed)
{
    useBroker("max_packet_size 300\nmax_connections 3");
    connectPeer();
    FullBroker full(broker->port());
    ASSERT_TRUE(full.fill()) << broker->logText();
    launch();
    std::this_thread::sleep_for(std::chrono::seconds(9));
    full.free(2);
    ASSERT_TRUE(answeredWithin(20000)) << broker->logText() << log();
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(call("info/get", "after" + std::to_string(i), "")["data"], kInfo) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(brokerSessionLevels().back(), 5) << broker->logText();
    expectOneAnnouncementPerSessionAndNoMqtt31();
}

// A proxy before a stopped broker takes each connection and closes it. After 5 s of it, and after
// 40 s of connections cut every 2 s, the service is on MQTT 5 again.
TEST_F(MqttSessionTest, AProxyThatClosesOrCutsConnectionsForAWhileLeavesTheServiceOnMqtt5)
{
    MqttFront front(broker->port());
    start(front.url());
    ASSERT_TRUE(awaitSession(1)) << log();
    size_t before = brokerSessionLevels().size();
    front.closeNew(true);
    front.cutAll();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    front.closeNew(false);
    ASSERT_TRUE(awaitMqtt5Session(before, 20000)) << broker->logText() << log();
    // The subscriptions of the new session may still be on their way.
    EXPECT_TRUE(answeredWithin(10000)) << log();

    int announced = 0;
    for (int cut = 0; cut < 20; ++cut)
    {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        before = brokerSessionLevels().size();
        announced = occurrences(log(), "[Manager] MQTT Connected");
        front.cutAll();
    }
    ASSERT_TRUE(awaitMqtt5SessionThroughCuts(before, announced, 20000)) << broker->logText() << log();
    // The subscriptions of the new session may still be on their way.
    EXPECT_TRUE(answeredWithin(10000)) << log();
    expectNoMqtt31(front.levels());
    EXPECT_LE(occurrences(log(), "[Manager] MQTT Connected"), static_cast<int>(brokerSessionLevels().size()))
        << broker->logText() << log();
    EXPECT_EQ(occurrences(log(), "The broker refuses MQTT 5"), 0) << log();
}

// A broker that serves only MQTT 3.1.1 and closes an MQTT 5 connect is answered soon after the
// start and after an outage; asked once its 3.1.1 session is up, it closes again, and the session
// stays.
TEST_F(MqttSessionTest, AThreeOneOneOnlyBrokerIsAnsweredSoonAtStartAndAfterAnOutage)
{
    MqttFront old(broker->port(), true);
    connectPeer();
    launch(old.url());
    ASSERT_TRUE(answeredWithin(15000)) << log();
    // The attempt and the question ask MQTT 5 (again, when a loaded machine ends one of them
    // otherwise than by the broker's close), then the 3.1.1 session comes, asked once it is up.
    const auto fallbackIn = [](const std::vector<int>& levels)
    { return static_cast<size_t>(std::find(levels.begin(), levels.end(), 4) - levels.begin()); };
    waitUntil(
        [&]
        {
            const std::vector<int> levels = old.levels();
            return fallbackIn(levels) + 1 < levels.size();
        },
        std::chrono::milliseconds(15000));
    const std::vector<int> first = old.levels();
    const size_t fallback = fallbackIn(first);
    ASSERT_LT(fallback + 1, first.size()) << ::testing::PrintToString(first);
    ASSERT_GE(fallback, 2u) << ::testing::PrintToString(first);
    EXPECT_EQ(std::count(first.begin(), first.begin() + static_cast<long>(fallback), 5),
              static_cast<long>(fallback))
        << ::testing::PrintToString(first);
    EXPECT_EQ(first[fallback + 1], 5) << ::testing::PrintToString(first);
    // The 3.1.1 attempt follows the closed MQTT 5 one, and the question between them, at once.
    const auto arrivals = old.arrivals();
    ASSERT_GT(arrivals.size(), fallback);
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[fallback] - arrivals[fallback - 2])
            .count(),
        scaled(1500));
    EXPECT_GE(occurrences(log(), "Reason: Connection closed before the broker answered"), 1) << log();
    EXPECT_EQ(occurrences(log(), "Connection timeout"), 0) << log();
    ASSERT_NO_FATAL_FAILURE(stopBrokerFor(3));
    ASSERT_TRUE(answeredWithin(15000)) << log();
    const std::vector<int> levels = old.levels();
    EXPECT_EQ(brokerSessionLevels(), (std::vector<int>{4, 4})) << broker->logText();
    expectOneAnnouncementPerSessionAndNoMqtt31(levels);
    EXPECT_EQ(occurrences(log(), "[Manager] MQTT Disconnected"), 1) << log();
    EXPECT_EQ(occurrences(log(), "Replacing the MQTT 3.1.1 session"), 0) << log();
}

// A session that came up on MQTT 3.1.1 because the broker closed its MQTT 5 connects is replaced
// by an MQTT 5 one as soon as the broker answers MQTT 5: ended cleanly (no will), logged with its
// reason, each session announced once.
TEST_F(MqttSessionTest, AThreeOneOneSessionIsReplacedOnceTheBrokerAnswersMqtt5)
{
    MqttFront front(broker->port());
    expectReplacedOnceWithoutWill(front);
}

// The broker answers the question before the subscriptions of the 3.1.1 session: the session is
// ended only once they are answered, since the broker, failing to answer a closed connection,
// would drop the client before it reads the DISCONNECT and publish the will.
TEST_F(MqttSessionTest, AThreeOneOneSessionIsReplacedOnlyOnceItsSubscriptionsAreAnswered)
{
    MqttFront front(broker->port());
    front.holdUpstream(4, 1000);
    expectReplacedOnceWithoutWill(front);
}

// localhost may name ::1 before 127.0.0.1, while the MQTT library connects to 127.0.0.1: the
// service's own question goes there first, so a 3.1.1-only broker on 127.0.0.1 alone is served.
// Where the machine's localhost names 127.0.0.1 alone, the test names ::1 first in hosts of its own.
TEST_F(MqttSessionTest, ABrokerOnTheIpv4AddressOfLocalhostIsServed)
{
    const std::string hosts = Utils::combinePath(dir, "hosts");
    std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
    const std::string bound = SmallFileSystem::bindOver(hosts, "/etc/hosts");
    if (!bound.empty())
        GTEST_SKIP() << "no hosts file of the test's own: " << bound;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "localhost does not resolve here";
    const bool ipv6First = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    if (!ipv6First)
        GTEST_SKIP() << "the resolver here does not name ::1 first for localhost";
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    const bool hasIpv6 =
        probe != -1 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0;
    if (probe != -1)
        ::close(probe);
    if (!hasIpv6)
        GTEST_SKIP() << "no IPv6 loopback here";
    MqttFront old(broker->port(), true);
    const std::string url = "tcp://localhost:" + old.url().substr(old.url().rfind(':') + 1);
    connectPeer();
    launch(url);
    ASSERT_TRUE(answeredWithin(20000)) << log();
    expectOneAnnouncementPerSessionAndNoMqtt31(old.levels());
}

// The broker's host name gives two addresses that share a port, and the service tries them in the
// resolver's order: a first address that refuses the connection or closes it after the CONNECT
// never keeps it from the one that serves, and one that serves first is the one it stays on. Each
// is answered within 20 s on MQTT 5, and a line names the address that served. A time-out on a
// loaded machine may add attempts, never a 3.1.1 session: the question that follows a failed
// attempt goes where that attempt went.
TEST_F(MqttSessionTest, EveryAddressOfTheBrokersHostNameIsTriedInTheResolversOrder)
{
    const std::string first = "127.0.0.2";
    const std::string second = "127.0.0.4";
    const std::string unusable = useHosts("broker.test", {first, second});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    const struct
    {
        const char* name;
        bool servesFirst;
        // Whether the address that does not serve listens, only to close every connection.
        bool otherCloses;
    } cases[] = {
        {"dead first address", false, false},
        {"closing first address", false, true},
        {"serving first address", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MqttFront serving(broker->port(), c.servesFirst ? first : second, 0);
        std::unique_ptr<MqttFront> other;
        if (c.otherCloses)
        {
            other =
                std::make_unique<MqttFront>(broker->port(), c.servesFirst ? second : first, serving.port());
            other->closeNew(true);
        }
        service.reset();
        peer.reset();
        connectPeer();
        launch("tcp://broker.test:" + std::to_string(serving.port()));
        EXPECT_TRUE(answeredWithin(20000)) << log();
        // A loaded machine may time an attempt out and add MQTT 5 connects; none of it makes the
        // service ask 3.1.1 of the serving address. A closing address is asked 3.1.1 in each of its
        // turns, after its MQTT 5 connect and its question.
        const auto allMqtt5 = [](const std::vector<int>& levels)
        { return std::count(levels.begin(), levels.end(), 5) == static_cast<long>(levels.size()); };
        EXPECT_FALSE(serving.levels().empty());
        EXPECT_TRUE(allMqtt5(serving.levels())) << ::testing::PrintToString(serving.levels());
        if (other && c.servesFirst)
        {
            EXPECT_TRUE(allMqtt5(other->levels())) << ::testing::PrintToString(other->levels());
        }
        if (other && !c.servesFirst)
        {
            const std::vector<int> levels = other->levels();
            const long fallbacks = std::count(levels.begin(), levels.end(), 4);
            EXPECT_GE(fallbacks, 1) << ::testing::PrintToString(levels);
            EXPECT_EQ(std::count(levels.begin(), levels.end(), 5), 2 * fallbacks)
                << ::testing::PrintToString(levels);
        }
        const std::vector<int> sessions = brokerSessionLevels();
        EXPECT_FALSE(sessions.empty()) << broker->logText();
        EXPECT_TRUE(allMqtt5(sessions)) << broker->logText();
        const std::string text = log();
        EXPECT_GE(occurrences(text, "[MQTTClient] Connected to " + serving.url() + ", MQTT 5"), 1) << text;
        EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + serving.url() + ", MQTT 5"),
                  occurrences(text, "[MQTTClient] Connected to "))
            << text;
        expectOneAnnouncementPerSessionAndNoMqtt31(serving.levels());
    }
}

// The first address closes every connection, the second serves, and the first MQTT 5 attempt
// there times out, as on a loaded machine (the questions that come between are answered). The
// closing address has its question and its 3.1.1 connect, its own; the serving address is never
// asked 3.1.1: a time-out never brings a 3.1.1 session.
TEST_F(MqttSessionTest, AnAttemptThatTimesOutAtTheServingAddressLeavesTheVersionAsItWas)
{
    BrokerHost host(broker->port(), {BrokerHost::Closes});
    const std::string unusable = useHosts("broker.test", host.addresses());
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    host.serving.holdNext(1);
    connectPeer();
    launch(host.url());
    ASSERT_TRUE(answeredWithin(30000)) << log();
    const std::vector<int> sessions = brokerSessionLevels();
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), 5), static_cast<long>(sessions.size()))
        << broker->logText();
    EXPECT_GE(occurrences(log(), "Reason: Connection timeout"), 1) << log();
    expectOneAnnouncementPerSessionAndNoMqtt31(host.serving.levels());
    const std::vector<int> levels = host.serving.levels();
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 4), 0) << ::testing::PrintToString(levels);
    EXPECT_EQ(occurrences(log(), ", MQTT 3.1.1"),
              occurrences(log(), "[MQTTClient] Connect attempt at tcp://" + host.addresses().front() + ":" +
                                     std::to_string(host.serving.port()) + ", MQTT 3.1.1"))
        << log();
}

// A front that closes MQTT 5 connects until the 3.1.1 session that came up has asked three times,
// at growing pauses, then relays every version: the session is on MQTT 5 within 20 s of that.
TEST_F(MqttSessionTest, AThreeOneOneSessionAsksAgainUntilTheBrokerTakesMqtt5)
{
    MqttFront front(broker->port());
    front.closeMqtt5(true);
    connectPeer();
    launch(front.url());
    ASSERT_TRUE(answeredWithin(10000)) << log();
    ASSERT_TRUE(awaitLogged(kThreeOneOneStays, 3)) << log();
    const size_t before = brokerSessionLevels().size();
    front.closeMqtt5(false);
    ASSERT_TRUE(awaitMqtt5Session(before, 20000)) << broker->logText() << log();
    EXPECT_TRUE(answeredWithin(10000)) << log();
    EXPECT_EQ(brokerSessionLevels(), (std::vector<int>{4, 5})) << broker->logText();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Replacing the MQTT 3.1.1 session with an MQTT 5 one"), 1) << text;
    EXPECT_EQ(occurrences(text, "Failed to subscribe"), 0) << text;
    expectOneAnnouncementPerSessionAndNoMqtt31(front.levels());
}

// An MQTT 5 CONNACK with reason 0x01 refuses nothing of the version, although the MQTT library
// reports it with the code of a 3.1.1 refusal of the version: every attempt asks MQTT 5.
TEST_F(MqttSessionTest, AnMqtt5AnswerWithReasonOneIsAnotherFailure)
{
    ConnackStub stub(1, true, 0x01);
    launch(stub.url());
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "[Manager] MQTT Connection failed : ") >= 3; },
                          std::chrono::seconds(30)))
        << log();
    const std::vector<int> levels = stub.levels();
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 5), static_cast<long>(levels.size()))
        << ::testing::PrintToString(levels);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "The broker refuses MQTT 5"), 0) << text;
    EXPECT_EQ(occurrences(text, "3.1.1"), 0) << text;
}

// A broker's packet limit holds after its outage too: the session stays MQTT 5, where the broker
// names its limit, so the retained "config", larger than the limit, is never sent, and the broker
// never ends the session for it.
TEST_F(MqttSessionTest, ABrokersPacketLimitHoldsAfterItsOutage)
{
    useBroker("max_packet_size 300");
    connectPeer();
    launch();
    ASSERT_TRUE(awaitSession(1)) << log();
    ASSERT_NO_FATAL_FAILURE(stopBrokerFor(3));
    ASSERT_TRUE(awaitSession(2, 60000)) << log();
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
    EXPECT_EQ(brokerSessionLevels(), (std::vector<int>{5, 5})) << broker->logText();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Message not sent : " + topic("config") + " (a message of "), 2) << text;
    EXPECT_EQ(occurrences(text, " bytes on this topic, in packets of 300 bytes))"), 2) << text;
    EXPECT_EQ(occurrences(broker->logText(), "oversize"), 0) << broker->logText();
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Disconnected"), 1) << text;
}

// A connect that reaches no broker says nothing of its version: a service started while its
// broker is away keeps asking with MQTT 5, and gets it once the broker is there.
TEST_F(MqttSessionTest, AnAddressThatRefusesTheConnectionLeavesTheVersionAsItWas)
{
    peer.reset();
    broker->stop();
    launch();
    ASSERT_TRUE(awaitLogged("[Manager] MQTT Connection failed : ", 3, 60000)) << log();
    ASSERT_TRUE(broker->start());
    connectPeer();
    ASSERT_TRUE(awaitSession(1, 60000)) << log();
    EXPECT_EQ(call("info/get", "up", "")["data"], kInfo) << log();
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>{5}) << broker->logText();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "The broker refuses MQTT 5"), 0) << text;
    EXPECT_EQ(occurrences(text, "3.1.1"), 0) << text;
}

// A host name whose first addresses drop every connect: the service reaches the address that
// serves a quarter second per dropping address later, not a connect time-out later, at start and
// through a config/set of mqtt/url to such a host. The settings keep the host name.
TEST_F(MqttSessionTest, AnAddressThatDropsCostsAQuarterSecond)
{
    using Kind = BrokerHost::Kind;
    const struct
    {
        const char* name;
        std::vector<Kind> before;
        int withinMsec;
    } cases[] = {
        {"a dropping first address before a serving one", {Kind::Drops}, 3000},
        {"four dropping before a fifth", {Kind::Drops, Kind::Drops, Kind::Drops, Kind::Drops}, 5000},
        // More than one connect time-out of quarter seconds: every address still gets its turn.
        {"21 dropping before a 22nd", std::vector<Kind>(21, Kind::Drops), 15000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BrokerHost host(broker->port(), c.before);
        const std::string unusable = useHosts("broker.test", host.addresses());
        if (!unusable.empty())
            GTEST_SKIP() << unusable;
        service.reset();
        peer.reset();
        connectPeer();
        const auto launched = std::chrono::steady_clock::now();
        launch(host.url());
        EXPECT_TRUE(answeredWithin(c.withinMsec)) << log();
        const auto answered = std::chrono::steady_clock::now();
        const std::string text = log();
        std::cout << "[ figures  ] " << c.name << ": connected "
                  << loggedAt(text, "[MQTTClient] Connected to ") -
                         loggedAt(text, "Connecting to MQTT broker")
                  << " s after the connect began, answered "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(answered - launched).count()
                  << " ms after the launch\n";
        EXPECT_EQ(occurrences(text, "[MQTTClient] Connected to " + host.serving.url() + ", MQTT 5"), 1)
            << text;
        EXPECT_EQ(occurrences(text, "Connection timeout"), 0) << text;
        EXPECT_EQ(json::parse(readText(conf))["mqtt"]["url"], host.url());
    }

    // The service on the broker itself, moved by config/set to a host whose first two addresses drop.
    BrokerHost host(broker->port(), {Kind::Drops, Kind::Drops});
    ASSERT_EQ(useHosts("broker.test", host.addresses()), "");
    restart(broker->url());
    const auto asked = std::chrono::steady_clock::now();
    const json answer = call("config/set", "moved", json{{"mqtt", {{"url", host.url()}}}}.dump(), 30000);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer.value("completed", false), true) << answer.dump() << log();
    std::cout << "[ figures  ] config/set to a host whose first two addresses drop: answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(json::parse(readText(conf))["mqtt"]["url"], host.url());
    EXPECT_EQ(call("info/get", "moved", "")["data"], kInfo) << log();
    EXPECT_EQ(host.serving.levels(), std::vector<int>{5});
}

// The question about MQTT 5 goes where the session is: after a closed MQTT 5 attempt, to the
// address that closed it; in a 3.1.1 session, to the address of the session. Each case ends on
// the version that the front allows within 30 s.
TEST_F(MqttSessionTest, TheVersionIsAskedWhereTheSessionIs)
{
    using Kind = BrokerHost::Kind;
    const struct
    {
        const char* name;
        Kind first;
        // Whether the front of the broker relays MQTT 5 once the 3.1.1 session is up.
        bool relaysMqtt5Later;
    } cases[] = {
        {"the first address drops, the second serves 3.1.1 only", Kind::Drops, false},
        {"a 3.1.1 session on the second address, the first closing; then MQTT 5", Kind::Closes, true},
        {"a 3.1.1 session on the second address, the first dropping; then MQTT 5", Kind::Drops, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        service.reset();
        // A broker of the case's own, whose log holds the sessions of this case alone.
        useBroker("");
        BrokerHost host(broker->port(), {c.first});
        const std::string unusable = useHosts("broker.test", host.addresses());
        if (!unusable.empty())
            GTEST_SKIP() << unusable;
        host.serving.closeMqtt5(true);
        connectPeer();
        const auto launched = std::chrono::steady_clock::now();
        launch(host.url());
        ASSERT_TRUE(answeredWithin(30000)) << log();
        const auto onFallback = std::chrono::steady_clock::now();
        EXPECT_EQ(brokerSessionLevels(), std::vector<int>{4}) << broker->logText();
        std::cout << "[ figures  ] " << c.name << ": on 3.1.1 after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(onFallback - launched).count()
                  << " ms\n";
        if (c.relaysMqtt5Later)
        {
            host.serving.closeMqtt5(false);
            ASSERT_TRUE(awaitMqtt5Session(1, 30000)) << broker->logText() << log();
            std::cout << "[ figures  ] " << c.name << ": on MQTT 5 "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - onFallback)
                             .count()
                      << " ms after the front relayed it\n";
            EXPECT_TRUE(answeredWithin(10000)) << log();
        }
        expectOneAnnouncementPerSessionAndNoMqtt31(host.serving.levels());
    }
}

// The question after a closed MQTT 5 attempt goes to the address of that attempt. The first
// address takes the connection and never answers; the second is a broker of 3.1.1 only, which
// closes every MQTT 5 connect. The silent address costs its time-out, the second closes the
// question too, and a 3.1.1 session follows there.
TEST_F(MqttSessionTest, TheQuestionGoesToTheAddressOfTheAttempt)
{
    BrokerHost host(broker->port(), {BrokerHost::Silent});
    const std::string unusable = useHosts("broker.test", host.addresses());
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    host.serving.closeMqtt5(true);
    connectPeer();
    ASSERT_TRUE(answeredAfterLaunch(host.url(), 30000, "a silent address before a broker of 3.1.1 only"))
        << log();
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>{4}) << broker->logText();
    const std::string text = log();
    EXPECT_GE(occurrences(text, "asked again, the broker: closed the connection without answering"), 1)
        << text;
    expectOneAnnouncementPerSessionAndNoMqtt31(host.serving.levels());
}

// An address that takes the connection and never answers MQTT costs a connect its time-out, and
// is named once, as a warning: the session comes from the next address within 10 s.
TEST_F(MqttSessionTest, AnAddressThatTakesTheConnectionButNeverAnswersIsNamed)
{
    verbosity = "-v";
    BrokerHost host(broker->port(), {BrokerHost::Silent});
    const std::string unusable = useHosts("broker.test", host.addresses());
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    connectPeer();
    ASSERT_TRUE(answeredAfterLaunch(host.url(), 10000, "a silent address before a serving one")) << log();
    const std::string silent =
        "tcp://" + host.addresses().front() + ":" + std::to_string(host.serving.port());
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "[MQTTClient] " + silent +
                                    " took the connection and gave no MQTT answer within 5 s"),
              1)
        << text;
    EXPECT_EQ(occurrences(text, "took the connection and gave no MQTT answer"), 1) << text;
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>{5}) << broker->logText();
}

// A 3.1.1 session asks about MQTT 5 at its own address only. The first address of the host first
// closes every connection, then serves another broker that takes MQTT 5; the session is on the
// second, a broker of 3.1.1 only. Asked again and again, that broker closes the question, and the
// session stays where it is.
TEST_F(MqttSessionTest, TheQuestionOfASessionGoesToTheSessionsOwnAddress)
{
    MosquittoBroker other;
    MqttFront elsewhere(other.port(), "127.0.0.20", 0);
    elsewhere.closeNew(true);
    MqttFront own(broker->port(), "127.0.0.21", elsewhere.port());
    own.closeMqtt5(true);
    const std::string unusable = useHosts("broker.test", {"127.0.0.20", "127.0.0.21"});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    connectPeer();
    launch("tcp://broker.test:" + std::to_string(own.port()));
    ASSERT_TRUE(answeredWithin(30000)) << log();
    ASSERT_EQ(brokerSessionLevels(), std::vector<int>{4}) << broker->logText();
    elsewhere.closeNew(false);
    const int before = occurrences(log(), kThreeOneOneStays);
    // The questions after 2 s and 4 s, or later ones, come after the change.
    EXPECT_TRUE(awaitLogged(kThreeOneOneStays, before + 2, 30000)) << log();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Replacing the MQTT 3.1.1 session"), 0) << text;
    EXPECT_EQ(occurrences(other.logText(), " as " + norvaClientId()), 0) << other.logText();
    EXPECT_EQ(brokerSessionLevels(), std::vector<int>{4}) << broker->logText();
}

// A question about MQTT 5 never starts while another runs, and one whose session ends stops at
// once without a line about that session. The front holds the question of a 3.1.1 session
// unanswered, then the session is cut and the front closes MQTT 5 again: the reconnection asks a
// question of its own.
TEST_F(MqttSessionTest, OneQuestionAtATimeAndNoneAboutAnEndedSession)
{
    MqttFront front(broker->port());
    front.closeMqtt5(true);
    connectPeer();
    launch(front.url());
    ASSERT_TRUE(answeredWithin(15000)) << log();
    ASSERT_TRUE(awaitLogged("asked again in 2 s", 1)) << log();
    front.closeMqtt5(false);
    front.holdNew(true);
    ASSERT_TRUE(waitUntil([&] { return front.questionsOpen() == 1; }, std::chrono::seconds(10))) << log();
    front.closeMqtt5(true);
    front.holdNew(false);
    const auto cut = std::chrono::steady_clock::now();
    front.cutRelayed();
    ASSERT_TRUE(waitUntil([&] { return front.questionsOpen() == 0; }, std::chrono::seconds(3))) << log();
    std::cout << "[ figures  ] the question of the ended session stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut)
                     .count()
              << " ms after the cut\n";
    ASSERT_TRUE(awaitLogged("[Manager] MQTT Connected", 2)) << log();
    ASSERT_TRUE(answeredWithin(15000)) << log();
    EXPECT_EQ(front.mostQuestionsAtOnce(), 1);
    const std::string text = log();
    const size_t ended = text.find("[Manager] MQTT Disconnected");
    const size_t next = text.find("[Manager] MQTT Connected", ended);
    ASSERT_NE(next, std::string::npos) << text;
    EXPECT_EQ(occurrences(text.substr(ended, next - ended), "The MQTT 3.1.1 session stays"), 0) << text;
    expectOneAnnouncementPerSessionAndNoMqtt31(front.levels());
}

// A renewal that ends a 3.1.1 session while the session's question waits unanswered asks its own
// question only once that one has stopped: the ended session's question stops at its next look
// (at most 50 ms), or else holds the turn until its time-out, and the renewal's question waits
// for it. The front counts a question as open until the service has closed it, however late the
// front's threads see the close. Three renewals.
TEST_F(MqttSessionTest, ARenewalAsksOnlyOnceTheEndedSessionsQuestionHasStopped)
{
    constexpr int kRenewals = 3;
    MqttFront front(broker->port());
    front.closeMqtt5(true);
    start(front.url());
    const std::string large = "{\"backend\":{\"a\":\"" + std::string(2 << 20, 'y') + "\"}}";
    for (int renewal = 1; renewal <= kRenewals; ++renewal)
    {
        SCOPED_TRACE("renewal " + std::to_string(renewal));
        ASSERT_TRUE(awaitSession(renewal, 60000)) << log();
        front.holdQuestions(true);
        ASSERT_TRUE(waitUntil([&] { return front.questionsOpen() == 1; }, std::chrono::seconds(30))) << log();
        const int asked = front.questionsAsked();
        peer->publish(topic("config/set/request/large" + std::to_string(renewal)), large);
        ASSERT_TRUE(waitUntil([&] { return front.questionsAsked() > asked; }, std::chrono::seconds(30)))
            << log();
        // The renewal's question times out; the next one is closed, and 3.1.1 serves again.
        front.holdQuestions(false);
    }
    ASSERT_TRUE(awaitSession(kRenewals + 1, 60000)) << log();
    EXPECT_EQ(front.mostQuestionsAtOnce(), 1);
    EXPECT_EQ(occurrences(log(), "Renewing the MQTT session to release a message of"), kRenewals) << log();
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
}

// A broker address that the service cannot connect with, in the settings file, is refused at
// start with an error line (the service runs here with errors alone in its log) that names the
// key and why; the default takes its place.
TEST_F(MqttSessionTest, AUrlTheServiceCannotUseIsNamedAndTheDefaultTakesItsPlace)
{
    const std::string port = std::to_string(broker->port());
    const struct
    {
        const char* name;
        std::string url;
        std::string why;
    } cases[] = {
        {"TLS", "ssl://127.0.0.1:" + port, "the scheme ssl:// is not plain TCP"},
        {"WebSocket", "ws://127.0.0.1:" + port, "the scheme ws:// is not plain TCP"},
        {"a port out of range", "127.0.0.1:70000", "the port 70000 is out of range (1 to 65535)"},
        {"an unclosed bracket", "tcp://[::1:" + port, "the host [::1:" + port + " has no closing bracket"},
        {"an empty host", "tcp://:" + port, "no host"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        service.reset();
        launch(c.url);
        const std::string line = "[Config] Invalid config item mqtt/url (" + c.why + ") : default used";
        ASSERT_TRUE(awaitLogged(line, 1, 10000)) << log();
        ASSERT_TRUE(awaitLogged("[Manager] Connecting to MQTT broker localhost:1883 (", 1, 10000)) << log();
        EXPECT_EQ(occurrences(log(), "Connecting to MQTT broker " + c.url), 0) << log();
        // The file keeps what the operator wrote.
        EXPECT_EQ(json::parse(readText(conf))["mqtt"]["url"], c.url);
    }
    // The line is an error: it is written where only errors are.
    verbosity = "";
    service.reset();
    launch(cases[0].url);
    EXPECT_TRUE(awaitLogged("[Config] Invalid config item mqtt/url (" + cases[0].why + ")", 1, 10000))
        << log();
}

// Each failed connect says what failed: a host name that does not resolve, every address
// refusing, an MQTT 5 refusal by its MQTT 5 meaning, and a time-out as "Connection timeout".
TEST_F(MqttSessionTest, TheLinesSayWhatFailed)
{
    ConnackStub reasonOne(1, true, 0x01);
    ConnackStub rateExceeded(1, true, 0x9F);
    DroppingAddress dropping("127.0.0.20", 0);
    const std::string unusable = useHosts("broker.test", {"127.0.0.20", "127.0.0.21", "127.0.0.22"});
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    const std::string closedPort = std::to_string(TcpPeer::closedPort());
    const struct
    {
        const char* name;
        std::string url;
        std::string reason;
    } cases[] = {
        {"a host name that does not resolve", "tcp://nowhere.test:1883",
         "Host name cannot be resolved: nowhere.test ("},
        {"every address refusing", "tcp://broker.test:" + closedPort,
         "Connection refused by every address of broker.test (3 tried)"},
        {"an MQTT 5 reason 0x01", reasonOne.url(), "Code 1: MQTT 5 reason 0x01 (no refusal of the version)"},
        {"an MQTT 5 reason 0x9F", rateExceeded.url(),
         "Refused with MQTT 5 reason 0x9F (Connection rate exceeded)"},
        {"no address answering", "tcp://127.0.0.20:" + std::to_string(dropping.port()),
         "Connection timeout (no address of 127.0.0.20 answered: 1 tried, each for up to 5000 ms)"},
        // Local reasons, each as the system names it.
        {"a link-local address without its zone", "tcp://[fe80::5]:" + closedPort,
         "Invalid argument (no connection to any address of fe80::5: 1 tried)"},
        {"no route for TCP", "tcp://224.0.0.1:" + closedPort,
         "Network is unreachable (no connection to any address of 224.0.0.1: 1 tried)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        service.reset();
        launch(c.url);
        ASSERT_TRUE(awaitLogged("[Manager] MQTT Connection failed : " + c.reason, 2, 30000)) << log();
        const std::string text = log();
        EXPECT_EQ(occurrences(text, "Unacceptable protocol version"), 0) << text;
        EXPECT_EQ(occurrences(text, "Unknown reason"), 0) << text;
        if (c.reason.rfind("Connection timeout", 0) != 0)
        {
            EXPECT_EQ(occurrences(text, "Connection timeout"), 0) << text;
        }
        if (c.reason.rfind("Connection refused", 0) != 0)
        {
            EXPECT_EQ(occurrences(text, "MQTT Connection failed : Connection refused"), 0) << text;
        }
    }

    // A sanitizer's runtime opens descriptors of its own to look at memory: with none free it
    // reports faults that are its own, so this row runs in the plain build only.
    if (kMemoryComparable)
    {
        SCOPED_TRACE("no descriptor left");
        service.reset();
        const std::string url = "tcp://127.0.0.1:" + closedPort;
        launch(url);
        ASSERT_TRUE(awaitLogged("[Manager] MQTT Connection failed : Connection refused", 1, 30000)) << log();
        const std::string reason = "[Manager] MQTT Connection failed : Too many open files (no connection to "
                                   "any address of 127.0.0.1: 1 "
                                   "tried)";
        // The next descriptor that the service would take is beyond its limit from now on.
        EXPECT_TRUE(waitUntil(
            [&]
            {
                limitDescriptors(service->id());
                return occurrences(log(), reason) >= 1;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100)))
            << log();
    }

    {
        SCOPED_TRACE("no IPv6 address here");
        // A network of the test's own, where the loopback interface is down: no address to
        // connect from.
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network of the test's own: " << std::strerror(errno);
        service.reset();
        launch("tcp://[::1]:1883");
        EXPECT_TRUE(awaitLogged("[Manager] MQTT Connection failed : Cannot assign requested address (no "
                                "connection to any address of ::1: 1 tried)",
                                2, 30000))
            << log();
        EXPECT_EQ(occurrences(log(), "MQTT Connection failed : Connection refused"), 0) << log();
    }
}

// A start with files in the storage: the store's first batch comes while the session is still
// being made, and its status waits for the session, which publishes it with the files.
TEST_F(MqttSessionTest, NothingIsPublishedBeforeTheSessionIsUp)
{
    for (const char* fileId : {"FA701", "FA790", "FA801"})
        storeArchive(fileId);
    peer.reset();
    broker->stop();
    launch();
    ASSERT_TRUE(awaitLogged("Files changed : 3 file(s)", 1, 60000)) << log();
    ASSERT_TRUE(broker->start());
    connectPeer();
    ASSERT_TRUE(awaitSession(1, 60000)) << log();
    const json status = call("status/get", "files", "")["data"];
    EXPECT_EQ(status["files"].size(), 3u) << status.dump();
    EXPECT_EQ(occurrences(log(), "Message not sent"), 0) << log();

    // A normal start with the files: the batch and the session race, no message is lost to it.
    restart(broker->url());
    ASSERT_TRUE(awaitLogged("Files changed : 3 file(s)", 1)) << log();
    ASSERT_TRUE(awaitSession(1)) << log();
    EXPECT_EQ(occurrences(log(), "Message not sent"), 0) << log();
}

// A payload over the bound renews the session, and the commands behind it wait for the new
// session. The manager waits for it no longer than a connect may take: here the broker does not
// answer the new connect, and a command that the manager holds is then handled without a session,
// its answer logged as not sent with the reason.
TEST_F(MqttSessionTest, ARenewedSessionHoldsTheManagerNoLongerThanTheConnectTimeOut)
{
    MqttFront front(broker->port());
    start(front.url());
    int sessions = 1;
    ASSERT_TRUE(awaitSession(sessions)) << log();
    const std::string large = "{\"backend\":{\"a\":\"" + std::string(2 << 20, 'y') + "\"}}";
    const std::string tooLarge =
        "Payload too large : " + std::to_string(large.size()) + " bytes (at most 1048576)";
    // A back-office address whose handshake never completes keeps the manager on a change of it
    // for the connect time-out: the commands sent meanwhile are queued behind it.
    TcpPeer stalled;
    stalled.stopAnswering();
    int change = 0;
    const auto queueBehindAChange = [&](const std::string& id)
    {
        const json backend = {{"veltaUrl", "127.0.0.1:" + std::to_string(stalled.port())},
                              {"connTimeoutMsec", 1500 + change++}};
        peer->publish(topic("config/set/request/busy" + id), json{{"backend", backend}}.dump());
        peer->publish(topic("config/set/request/large" + id), large);
        peer->publish(topic("info/get/request/" + id), "");
    };

    queueBehindAChange("behind");
    EXPECT_EQ(peer->json(topic("config/set/response/largebehind"), 30000), callError(104, tooLarge)) << log();
    EXPECT_EQ(peer->json(topic("info/get/response/behind"), 30000)["data"], kInfo) << log();
    ASSERT_TRUE(awaitSession(++sessions)) << log();

    // The new connect is taken and never answered.
    front.holdNew(true);
    const size_t from = log().size();
    queueBehindAChange("held");
    const std::string unsent = "[MQTT] ERROR: Message not sent : " + topic("info/get/response/held") +
                               " (there is no session with the broker)";
    ASSERT_TRUE(awaitLogged(unsent, 1, 60000)) << log();
    const std::string text = log().substr(from);
    const double waited =
        loggedAt(text, unsent) - loggedAt(text, "Renewing the MQTT session to release a message of");
    EXPECT_GE(waited, 4.5) << text;
    EXPECT_LE(waited, 5.0 + kWaitScale) << text;
    front.holdNew(false);
    ASSERT_TRUE(awaitSession(++sessions, 60000)) << log();
    EXPECT_EQ(call("info/get", "back", "")["data"], kInfo) << log();
}

// Any payload that an MQTT 5 broker delivers, up to the 16 MiB that the service takes from it,
// leaves the resident size within 4 MiB of where it was 15 s later: a payload over the bound
// renews the session, and the MQTT library, left without a client, lets go of the buffer that it
// read the payload into (and keeps otherwise for as long as the process runs).
TEST_F(MqttSessionTest, EveryPayloadTheBrokerDeliversGivesItsMemoryBack)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    // The address sanitizer keeps freed memory in quarantine unless told not to.
    if (!kMemoryComparable)
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                              ":quarantine_size_mb=0");
    }
    start();
    int sessions = 1;
    ASSERT_TRUE(awaitSession(sessions)) << log();
    const uint64_t before = ProcessMemory::of(service->id()).rss;
    const uint64_t margin = 4 << 20;
    // Just under 16 MiB a packet, with the topic and the packet's own bytes.
    const size_t bytes = (16 << 20) - 200;
    const std::string payload = "{\"backend\":{\"a\":\"" + std::string(bytes - 20, 'y') + "\"}}";
    const std::string tooLarge = "Payload too large : " + std::to_string(bytes) + " bytes (at most 1048576)";
    for (int i = 1; i <= 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(call("config/set", "huge" + std::to_string(i), payload, 60000), callError(104, tooLarge));
        ASSERT_TRUE(awaitSession(++sessions)) << log();
        const uint64_t now = residentOnceAtMost(service->id(), before + margin, std::chrono::seconds(15));
        EXPECT_LE(now, before + margin) << "before " << before << ", 15 s after " << now;
    }
    EXPECT_EQ(occurrences(log(), "[Manager] Renewing the MQTT session to release a message of " +
                                     std::to_string(bytes) + " bytes"),
              3);
}

// The session class in this process, with a real broker: what it hands its owner, and when.
class MqttSessionClassTest : public ::testing::Test
{
protected:
    norva::Config::Mqtt settings(const std::string& base) const
    {
        norva::Config::Mqtt mqtt;
        mqtt.url = broker.url();
        mqtt.base = base;
        mqtt.keepAliveSec = 60;
        return mqtt;
    }

    // Waits until the log holds the text: the broker has confirmed a subscription, say.
    static bool awaitLine(const LogCapture& capture, const std::string& text)
    {
        return waitUntil([&] { return LogCapture::contains(capture.lines(), text); },
                         std::chrono::seconds(30));
    }

    // Waits until the owner has been handed the number of commands.
    bool awaitCommands(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, scaled(std::chrono::seconds(30)),
                                [&] { return commands.size() >= count; });
    }

    // The owner that the manager is to the session: it subscribes its command on each session and
    // writes the manager's lines.
    norva::MqttSession::Owner recorder()
    {
        return {[this](MQTT::Client& client)
                {
                    owner.log(Log::Info, "MQTT Connected");
                    client.subscribe("cmd", 0);
                    std::lock_guard<std::mutex> lock(mutex);
                    ups.push_back(&client);
                },
                [this] { owner.log(Log::Info, "MQTT Disconnected"); },
                [this](const std::string& reason)
                { owner.log(Log::Info, "MQTT Connection failed : %s", reason.c_str()); },
                [this](const std::string& topic)
                { owner.log(Log::Info, "Subsribed to topic : %s", topic.c_str()); },
                [this](const MQTT::Message& message)
                {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        commands.push_back(message.topic());
                    }
                    arrived.notify_all();
                }};
    }

    std::vector<MQTT::Client*> upsSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ups;
    }

    MosquittoBroker broker;
    Basalt::Service owner{"Manager"};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MQTT::Client*> ups;
    std::vector<std::string> commands;
};

TEST_F(MqttSessionClassTest, StartReturnsOnceTheOwnerHasTheSessionAndRestoreReplacesOnlyOtherSettings)
{
    LogCapture capture;
    norva::MqttSession session(owner, recorder());
    session.start(settings("unit/a"));
    const std::shared_ptr<MQTT::Client> first = session.current();
    ASSERT_EQ(upsSoFar(), std::vector<MQTT::Client*>{first.get()});

    MqttPeer peer(broker.url());
    ASSERT_TRUE(awaitLine(capture, "[Manager] Subsribed to topic : unit/a/cmd"));
    peer.publish("unit/a/cmd", "{}");
    ASSERT_TRUE(awaitCommands(1));
    EXPECT_EQ(commands[0], "unit/a/cmd");

    session.restore(settings("unit/a"));
    EXPECT_EQ(session.current(), first);
    session.restore(settings("unit/b"));
    const std::shared_ptr<MQTT::Client> second = session.current();
    EXPECT_NE(second, first);
    EXPECT_EQ(upsSoFar(), (std::vector<MQTT::Client*>{first.get(), second.get()}));
    ASSERT_TRUE(awaitLine(capture, "[Manager] Subsribed to topic : unit/b/cmd"));
    peer.publish("unit/b/cmd", "{}");
    ASSERT_TRUE(awaitCommands(2));
    EXPECT_EQ(commands[1], "unit/b/cmd");

    const std::vector<std::string> lines = capture.stop();
    EXPECT_EQ(LogCapture::count(lines, "[Manager] Connecting to MQTT broker " + broker.url()), 2);
    EXPECT_EQ(LogCapture::count(lines, "[Manager] MQTT Connected"), 2);
}

// The manager's members outlive its session, so a hook that runs while the session goes must end
// before the session is gone.
TEST_F(MqttSessionClassTest, ASessionGoesOnlyOnceTheOwnersRunningHookHasEnded)
{
    std::promise<void> hookEntered;
    std::promise<void> release;
    std::atomic<bool> hookEnded{false};
    norva::MqttSession::Owner blocking = recorder();
    blocking.received = [&](const MQTT::Message&)
    {
        hookEntered.set_value();
        release.get_future().wait();
        hookEnded = true;
    };
    LogCapture capture;
    auto session = std::make_unique<norva::MqttSession>(owner, blocking);
    session->start(settings("unit/a"));
    MqttPeer peer(broker.url());
    ASSERT_TRUE(awaitLine(capture, "[Manager] Subsribed to topic : unit/a/cmd"));
    peer.publish("unit/a/cmd", "{}");
    ASSERT_EQ(hookEntered.get_future().wait_for(scaled(std::chrono::seconds(30))), std::future_status::ready);

    std::atomic<bool> endedBeforeTheSession{false};
    std::thread ending(
        [&]
        {
            session.reset();
            endedBeforeTheSession = hookEnded.load();
        });
    // However long the session waits here, the hook ends only when released.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
    ending.join();
    EXPECT_TRUE(endedBeforeTheSession);
}

// A broker that takes connections and never answers (a stopped one, whose queue the system fills:
// here a front that holds every new connection) after the session ended: each attempt of the
// service waits its 5 s, and meanwhile the service's threads switch no more than twice as often
// as those of the idle service. A connect is woken often only at its start.
TEST_F(MqttSessionTest, AttemptsThatABrokerNeverAnswersCostNoMoreThanTwiceTheIdleSwitches)
{
    constexpr std::chrono::milliseconds kSpan(3000);
    // Two attempts with their pauses, questions and time-outs.
    constexpr std::chrono::milliseconds kAttempts(15000);
    MqttFront front(broker->port());
    start(front.url());
    ASSERT_TRUE(awaitSession(1)) << log();
    const pid_t pid = service->id();
    const double idle = switchesPerSecond(pid, kSpan);
    front.holdNew(true);
    front.cutAll();
    ASSERT_TRUE(awaitLogged("[Manager] MQTT Disconnected", 1)) << log();
    ASSERT_TRUE(awaitLogged("[Manager] MQTT Connection failed", 1)) << log();
    const double attempts = switchesPerSecond(pid, kAttempts);
    const int failed = occurrences(log(), "[Manager] MQTT Connection failed");
    std::cout << "[ figures  ] thread switches a second: idle " << idle
              << ", during attempts that the broker "
              << "never answers " << attempts << " (" << failed << " attempts failed so far)" << std::endl;
    EXPECT_LE(attempts, 2 * idle) << log();
    EXPECT_GE(failed, 2) << log();
    front.holdNew(false);
    EXPECT_TRUE(awaitSession(2, scaled(30000))) << log();
}

// A front that takes every connect and closes it after its CONNECT, while the service may open no
// more than 64 descriptors: after each failed attempt it holds at most the descriptor hold's 16
// more than in its session, never runs out of descriptors, and once the front serves again it is
// back in a session within one round.
TEST_F(MqttSessionTest, FailedAttemptsUnderALimitOf64DescriptorsLeaveTheNextSessionFree)
{
    constexpr rlim_t kLimit = 64;
    constexpr size_t kMostHeld = 16;
    constexpr int kFailures = 20;
    MqttFront front(broker->port());
    start(front.url());
    // The session is counted whole, its last subscription taken, before the front cuts it.
    ASSERT_TRUE(awaitSession(1)) << log();
    const pid_t pid = service->id();
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    const size_t idle = ProcessTable::openDescriptors(pid).size();
    front.closeNew(true);
    front.cutAll();
    size_t most = 0;
    const std::string failure = "[Manager] MQTT Connection failed : ";
    const bool failed = waitUntil(
        [&]
        {
            most = std::max(most, ProcessTable::openDescriptors(pid).size());
            return occurrences(log(), failure) >= kFailures;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(50));
    front.closeNew(false);
    const auto serves = std::chrono::steady_clock::now();
    const bool back = awaitSession(2, scaled(30000));
    std::cout << "[ figures  ] limit of " << kLimit << " descriptors: " << idle
              << " open in the session, at most " << most << " over " << occurrences(log(), failure)
              << " failed attempts; " << (back ? "a session " : "no session within ")
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - serves).count()
              << " s after the front serves again" << std::endl;
    ASSERT_TRUE(failed) << log();
    // The attempt's or its question's connection may be open beside the hold.
    constexpr size_t kConnecting = 2;
    EXPECT_LE(most, idle + kMostHeld + kConnecting) << log();
    EXPECT_EQ(occurrences(log(), "Too many open files"), 0) << log();
    EXPECT_TRUE(back) << log();
}

} // namespace
