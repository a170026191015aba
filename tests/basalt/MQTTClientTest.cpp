#include "MQTTClient.h"

#include "ConnackStub.h"
#include "DescriptorHold.h"
#include "LogCapture.h"
#include "MemoryTests.h"
#include "MosquittoBroker.h"
#include "MqttFront.h"
#include "ProcessMemory.h"
#include "String.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
// One report of the client, as the listener received it.
struct Event
{
    std::string kind;
    std::string text; // topic or reason
    std::string payload;
    int number = 0; // QoS or message id
    bool retained = false;
};

// Records every report and lets the test wait, with a time-out, for the ones it expects.
class Recorder : public MQTTClientListener
{
public:
    void onConnected() override { add("connected"); }
    void onDisconnected() override { add("disconnected"); }
    void onSubscribed(const std::string& topic) override { add("subscribed", topic); }
    void onUnsubscribed(const std::string& topic) override { add("unsubscribed", topic); }
    void onMessageSent(int id) override { add("sent", "", "", id); }
    void onMessageDelivered(int id) override { add("delivered", "", "", id); }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override
    {
        add("received", topic, payload, qos, retained);
    }
    void onConnectFailed(const std::string& reason) override { add("connectFailed", reason); }
    void onSubscribeFailed(const std::string& topic) override { add("subscribeFailed", topic); }
    void onUnsubscribeFailed(const std::string& topic) override { add("unsubscribeFailed", topic); }
    void onMessageSendFailed(int id) override { add("sendFailed", "", "", id); }

    // Waits until count reports of the kind arrived (at most timeoutMs, scaled); returns the last
    // of them, or an event of no kind when fewer arrived.
    Event waitFor(const std::string& kind, int count = 1, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        Event last;
        if (!changed.wait_for(lock, scaled(std::chrono::milliseconds(timeoutMs)),
                              [&] { return countLocked(kind, &last) >= count; }))
            return Event{};
        return last;
    }

    int count(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(kind, nullptr);
    }

    std::vector<Event> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    void add(const std::string& kind, const std::string& text = "", const std::string& payload = "",
             int number = 0, bool retained = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(Event{kind, text, payload, number, retained});
        changed.notify_all();
    }

    int countLocked(const std::string& kind, Event* last)
    {
        int n = 0;
        for (const Event& event : events)
        {
            if (event.kind != kind)
                continue;
            ++n;
            if (last)
                *last = event;
        }
        return n;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// A client with its recorder, connected to the URL (and the connection confirmed).
struct Connected
{
    Recorder recorder;
    MQTTClient client{&recorder};

    explicit Connected(const std::string& url, const std::string& clientId)
    {
        client.setClientId(clientId);
        client.setUrl(url);
    }

    bool connect() { return client.connect() && recorder.waitFor("connected").kind == "connected"; }
};

// Runs the disabled test of this program in a process of its own, with the variable added to its
// environment and its output in the file, when one is given; its exit status (-1 when it did not end
// within the bound, scaled, and was killed).
int runInChild(const std::string& test, const std::string& variable, std::chrono::seconds bound,
               const std::string& output = "")
{
    std::vector<char*> environment{const_cast<char*>(variable.c_str())};
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    environment.push_back(nullptr);
    const std::string filter = "--gtest_filter=MQTTClientTest." + test;
    const char* argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!output.empty())
    {
        ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, bound,
                   std::chrono::milliseconds(10)))
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs DISABLED_DyingClient in a child process and gives its exit status.
int runDyingClient(const std::string& url)
{
    return runInChild("DISABLED_DyingClient", "MQTT_DYING_CLIENT_URL=" + url, std::chrono::seconds(20));
}

// The bytes of this process's heap in blocks mapped of their own: every block of 32 MiB or more,
// as the library's copy of a large message and its read buffer are.
size_t mappedBytes()
{
    return mallinfo2().hblkhd;
}

// Waits until the mapped bytes are at most `most`; the last reading.
size_t mappedOnceAtMost(size_t most)
{
    size_t now = 0;
    waitUntil(
        [&]
        {
            now = mappedBytes();
            return now <= most;
        },
        std::chrono::seconds(10));
    return now;
}

constexpr size_t kMiB = 1 << 20;

// Connects the client again until its session of that number is up, as its owner would: on a
// loaded machine an attempt may fail. At most three attempts; whether it is up.
bool reconnect(Connected& connected, int session)
{
    Recorder& recorder = connected.recorder;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int failed = recorder.count("connectFailed");
        if (!connected.client.connect())
            return false;
        waitUntil(
            [&]
            { return recorder.count("connected") >= session || recorder.count("connectFailed") > failed; },
            std::chrono::seconds(30));
        if (recorder.count("connected") >= session)
            return true;
    }
    return false;
}

std::string closedUrl()
{
    return "tcp://127.0.0.1:" + std::to_string(TcpPeer::closedPort());
}
} // namespace

TEST(MQTTClientTest, AFreshClientHasDefaultsAndRefusesOperations)
{
    Recorder recorder;
    MQTTClient client(&recorder);
    EXPECT_EQ("norva_mqtt_client", client.clientId());
    EXPECT_EQ("", client.url());
    EXPECT_EQ("", client.username());
    EXPECT_EQ("", client.password());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.publish("a", "b", 0, false));
    EXPECT_FALSE(client.subscribe("a", 0));
    EXPECT_FALSE(client.unsubscribe("a"));
    EXPECT_FALSE(client.disconnect(0));
    EXPECT_FALSE(client.wait(0));
    EXPECT_FALSE(client.wait(-1));
    EXPECT_TRUE(recorder.all().empty());

    client.setUsername("user");
    client.setPassword("secret");
    client.setClientId("id");
    client.setUrl("tcp://somewhere:1883");
    EXPECT_EQ("user", client.username());
    EXPECT_EQ("secret", client.password());
    EXPECT_EQ("id", client.clientId());
    EXPECT_EQ("tcp://somewhere:1883", client.url());
}

TEST(MQTTClientTest, ConnectsSubscribesPublishesAndReceives)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "client-a");
    ASSERT_TRUE(a.connect());
    EXPECT_TRUE(a.client.isConnected());

    ASSERT_TRUE(a.client.subscribe("test/#", 1));
    EXPECT_EQ("test/#", a.recorder.waitFor("subscribed").text);
    EXPECT_TRUE(a.client.wait(scaled(5000)));

    ASSERT_TRUE(a.client.publish("test/one", "hello", 1, false));
    const Event sent = a.recorder.waitFor("sent");
    EXPECT_EQ(sent.number, a.recorder.waitFor("delivered").number);
    EXPECT_GT(sent.number, 0);
    const Event received = a.recorder.waitFor("received");
    EXPECT_EQ("test/one", received.text);
    EXPECT_EQ("hello", received.payload);
    EXPECT_EQ(1, received.number);
    EXPECT_FALSE(received.retained);
    EXPECT_TRUE(a.client.wait(0)) << "the publication has completed";

    // A retained message reaches a later subscriber with its flag, payload bytes unchanged.
    const std::string binary("\x00\x01\xFF{}", 5);
    ASSERT_TRUE(a.client.publish("test/kept", binary, 1, true));
    a.recorder.waitFor("received", 2);
    Connected b(broker.url(), "client-b");
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(b.client.subscribe("test/kept", 0));
    const Event kept = b.recorder.waitFor("received");
    EXPECT_EQ(binary, kept.payload);
    EXPECT_TRUE(kept.retained);
    EXPECT_EQ(0, kept.number);

    ASSERT_TRUE(a.client.unsubscribe("test/#"));
    EXPECT_EQ("test/#", a.recorder.waitFor("unsubscribed").text);
    // A message published after it on a topic that a still takes shows that it has come, had it.
    ASSERT_TRUE(a.client.subscribe("after/#", 0));
    a.recorder.waitFor("subscribed", 2);
    ASSERT_TRUE(b.client.publish("test/one", "unheard", 0, false));
    ASSERT_TRUE(b.client.publish("after/one", "marker", 0, false));
    EXPECT_EQ("marker", a.recorder.waitFor("received", 3).payload);
    EXPECT_EQ(3, a.recorder.count("received"));
}

// The dying side of the will test, run by it in a process of its own: the client connects
// with a will, then the process ends without a word to the broker, as a crashed service would.
TEST(MQTTClientTest, DISABLED_DyingClient)
{
    const char* url = std::getenv("MQTT_DYING_CLIENT_URL");
    if (!url)
        GTEST_SKIP() << "run by TheRetainedWillIsPublishedWhenTheClientDies";
    Connected dying(url, "dying");
    dying.client.setWill("svc/status", "{ \"service\": false }", 1, true);
    std::_Exit(dying.connect() ? 0 : 1);
}

TEST(MQTTClientTest, TheRetainedWillIsPublishedWhenTheClientDies)
{
    MosquittoBroker broker;
    ASSERT_EQ(0, runDyingClient(broker.url()));

    Connected watcher(broker.url(), "watcher");
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.client.subscribe("svc/status", 1));
    const Event will = watcher.recorder.waitFor("received");
    EXPECT_EQ("svc/status", will.text);
    EXPECT_EQ("{ \"service\": false }", will.payload);
    EXPECT_TRUE(will.retained);
}

TEST(MQTTClientTest, ADisconnectIsReportedOnceAndLeavesNoWill)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "leaving");
    a.client.setWill("svc/status", "gone", 1, true);
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(a.client.disconnect(0));
    a.recorder.waitFor("disconnected");
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(200)));
    EXPECT_EQ(1, a.recorder.count("disconnected"));
    EXPECT_FALSE(a.client.isConnected());

    Connected watcher(broker.url(), "watcher");
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.client.subscribe("svc/status", 1));
    watcher.recorder.waitFor("subscribed");
    // A retained will comes as the subscription is answered, before anything published after it.
    ASSERT_TRUE(watcher.client.publish("svc/status", "marker", 0, false));
    EXPECT_EQ("marker", watcher.recorder.waitFor("received").payload)
        << "a clean disconnect publishes no will";
}

TEST(MQTTClientTest, CredentialsAreCheckedByTheBroker)
{
    MosquittoBroker broker(MosquittoBroker::Credentials{"device", "s3cret"});

    Connected good(broker.url(), "good");
    good.client.setUsername("device");
    good.client.setPassword("s3cret");
    EXPECT_TRUE(good.connect());

    Connected bad(broker.url(), "bad");
    bad.client.setUsername("device");
    bad.client.setPassword("wrong");
    ASSERT_TRUE(bad.client.connect());
    const std::string reason = bad.recorder.waitFor("connectFailed").text;
    EXPECT_TRUE(reason == "Bad user name or password" || reason == "Not authorized") << reason;
    EXPECT_FALSE(bad.client.isConnected());
    EXPECT_EQ(0, bad.recorder.count("connected"));
}

TEST(MQTTClientTest, RefusedConnectionsReportTheReasonOfTheReturnCode)
{
    const struct
    {
        int code;
        const char* reason;
    } cases[] = {
        {1, "Unacceptable protocol version"}, {2, "Identifier rejected"}, {3, "Service unavailable"},
        {4, "Bad user name or password"},     {5, "Not authorized"},      {7, "Unknown reason"},
    };
    // An MQTT 5 session gets the MQTT 5 reason code of the same refusal, with the same text; a
    // reason that MQTT 3.1.1 does not know is named by its MQTT 5 meaning.
    for (const bool mqtt5 : {false, true})
    {
        for (const auto& row : cases)
        {
            SCOPED_TRACE(std::to_string(row.code) + (mqtt5 ? " in MQTT 5" : " in MQTT 3.1.1"));
            ConnackStub stub(row.code);
            Connected client(stub.url(), "refused");
            client.client.setNoLocal(mqtt5);
            ASSERT_TRUE(client.client.connect());
            const std::string reason = mqtt5 && row.code == 7
                                           ? "Refused with MQTT 5 reason 0x07 (not an MQTT 5 reason code)"
                                           : row.reason;
            EXPECT_EQ(reason, client.recorder.waitFor("connectFailed").text);
            EXPECT_EQ(0, client.recorder.count("connected"));
            // One connect, in the version asked for: never followed by one of MQTT 3.1.
            EXPECT_EQ(stub.levels(), std::vector<int>{mqtt5 ? 5 : 4});
        }
    }

    {
        SCOPED_TRACE("MQTT 5 reasons that MQTT 3.1.1 does not know");
        for (const int reason : {0x01, 0x80, 0x9F})
        {
            ConnackStub stub(7, true, reason);
            Connected client(stub.url(), "refused");
            client.client.setNoLocal(true);
            ASSERT_TRUE(client.client.connect());
            const std::string text = client.recorder.waitFor("connectFailed").text;
            EXPECT_EQ(text.find("Unacceptable protocol version"), std::string::npos) << text;
            EXPECT_NE(text.find(String::format("MQTT 5 reason 0x%02X", reason)), std::string::npos) << text;
        }
    }

    // No address takes the connection: the library, handed the one address, fails, and the
    // client's own connect there tells why.
    Connected nobody(closedUrl(), "nobody");
    ASSERT_TRUE(nobody.client.connect());
    EXPECT_EQ("Connection refused by every address of 127.0.0.1 (1 tried)",
              nobody.recorder.waitFor("connectFailed").text);
    EXPECT_EQ(1, nobody.recorder.count("connectFailed"));
    // The address takes the connection and closes it: the library's failure.
    TcpPeer closing;
    closing.serve([](TcpPeer::Connection& connection) { connection.close(); });
    Connected closed("tcp://127.0.0.1:" + std::to_string(closing.port()), "closed");
    ASSERT_TRUE(closed.client.connect());
    EXPECT_EQ("Connection closed before the broker answered", closed.recorder.waitFor("connectFailed").text);
    EXPECT_THROW(closed.client.wait(-1), mqtt::exception) << "wait lets the failure through";

    EXPECT_EQ("Connection accepted", MQTTConnectListener::reason(0));
    EXPECT_EQ("Unknown reason", MQTTConnectListener::reason(-3));
}

TEST(MQTTClientTest, ARefusedUrlKeepsThePreviousClient)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "keeper");
    ASSERT_TRUE(a.connect());

    a.client.setUrl("bogus://127.0.0.1:1");
    LogCapture capture;
    EXPECT_FALSE(a.client.connect());
    // Written whatever the log switch: no attempt ends without a line.
    EXPECT_TRUE(
        LogCapture::contains(capture.stop(), "[MQTTClient] No connect to bogus://127.0.0.1:1 could start: "));
    EXPECT_TRUE(a.client.isConnected()) << "the previous client stays in place";
    EXPECT_TRUE(a.client.publish("still/here", "x", 0, false));
    a.recorder.waitFor("sent");
    EXPECT_EQ(0, a.recorder.count("connectFailed"));
    EXPECT_EQ(1, a.recorder.count("connected"));
}

TEST(MQTTClientTest, ASecondConnectReplacesTheClientWithTheCurrentSettings)
{
    MosquittoBroker broker;
    Connected a(closedUrl(), "replaced");
    ASSERT_TRUE(a.client.connect());
    a.client.setUrl(broker.url());
    ASSERT_TRUE(a.client.connect());
    a.recorder.waitFor("connected");
    EXPECT_TRUE(a.client.isConnected());
    ASSERT_TRUE(a.client.subscribe("x", 0));
    EXPECT_EQ("x", a.recorder.waitFor("subscribed").text);
}

TEST(MQTTClientTest, ALostConnectionIsReportedAndPublishingFailsUntilReconnected)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "survivor");
    ASSERT_TRUE(a.connect());

    broker.stop();
    a.recorder.waitFor("disconnected");
    EXPECT_EQ(1, a.recorder.count("disconnected"));
    EXPECT_FALSE(a.client.isConnected());
    EXPECT_FALSE(a.client.publish("lost", "x", 1, false));
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
    EXPECT_EQ(0, a.recorder.count("sendFailed"));

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(a.client.connect());
    EXPECT_EQ("connected", a.recorder.waitFor("connected", 2).kind);
    EXPECT_TRUE(a.client.publish("back", "x", 1, false));
    a.recorder.waitFor("sent");
    EXPECT_EQ(1, a.recorder.count("sent"));
}

TEST(MQTTClientTest, ConcurrentPublishersSurviveReconnects)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "busy");
    ASSERT_TRUE(a.connect());

    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t)
        publishers.emplace_back(
            [&]
            {
                while (!done)
                {
                    accepted += a.client.publish("busy/topic", "payload", 0, false) ? 1 : 0;
                    a.client.isConnected();
                    try
                    {
                        a.client.wait(0);
                    }
                    catch (const mqtt::exception&)
                    {
                        // A publish cut off by the reconnect failed, and wait passes that on.
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    for (int round = 0; round < 8; ++round)
    {
        EXPECT_TRUE(a.client.connect());
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
    }
    // The last client connects while the publishers go on, and they get through to it.
    const int before = accepted;
    waitUntil([&] { return accepted != before; }, std::chrono::seconds(10), std::chrono::milliseconds(10));
    done = true;
    for (std::thread& publisher : publishers)
        publisher.join();
    EXPECT_GT(accepted.load(), before);
}

TEST(MQTTClientTest, LogsItsOwnLinesOnlyWhenEnabled)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "talkative");
    LogCapture capture;
    ASSERT_TRUE(a.connect());
    a.client.setLogEnabled(true);
    ASSERT_TRUE(a.client.subscribe("t", 2));
    a.recorder.waitFor("subscribed");
    ASSERT_TRUE(a.client.publish("t", "data", 0, true));
    a.recorder.waitFor("received");
    const std::vector<std::string> lines = capture.stop();
    EXPECT_FALSE(LogCapture::contains(lines, "Connecting to")) << "logging was off";
    EXPECT_TRUE(LogCapture::contains(lines, "[MQTTClient] Subscribing to 't' (qos=2)"));
    EXPECT_TRUE(LogCapture::contains(lines, "[MQTTClient] Retained  = yes"));
    // Without a masking function a payload shows by its size only, sent and received.
    EXPECT_EQ(LogCapture::count(lines, "[MQTTClient] Data      = '(4 bytes)'"), 2);
    EXPECT_FALSE(LogCapture::contains(lines, "'data'"));
    EXPECT_TRUE(LogCapture::contains(lines, "[MQTTClient] New message received."));
}

TEST(MQTTClientTest, ABurstOfPublishesWaitsForRoomInsteadOfFailing)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "burst");
    ASSERT_TRUE(a.connect());
    // The library holds about a hundred messages; this many at once overflows it many times.
    const int messages = 3000;
    int accepted = 0;
    for (int i = 0; i < messages; ++i)
        accepted += a.client.publish("burst", std::to_string(i), 0, false) ? 1 : 0;
    EXPECT_EQ(accepted, messages);
    EXPECT_EQ(a.recorder.waitFor("sent", messages, 30000).kind, "sent");
}

TEST(MQTTClientTest, ShowsPayloadsThroughItsOwnersMask)
{
    MosquittoBroker broker;
    Connected a(broker.url(), "masked");
    a.client.setPayloadMask([](const std::string& payload) { return std::string(payload.size(), '#'); });
    a.client.setLogEnabled(true);
    ASSERT_TRUE(a.connect());
    LogCapture capture;
    ASSERT_TRUE(a.client.subscribe("t", 0));
    a.recorder.waitFor("subscribed");
    ASSERT_TRUE(a.client.publish("t", "secret", 0, false));
    a.recorder.waitFor("received");
    const std::vector<std::string> lines = capture.stop();
    EXPECT_EQ(LogCapture::count(lines, "[MQTTClient] Data      = '######'"), 2);
    EXPECT_FALSE(LogCapture::contains(lines, "secret"));
}

TEST(MQTTMemoryPersistenceTest, StoresConcatenatedBuffersByKey)
{
    MQTTMemoryPersistence store;
    store.open("id", "tcp://x:1");
    const std::string ab = "ab";
    const std::string cd = "cd";
    store.put("k2", {mqtt::string_view(ab.data(), 2), mqtt::string_view(cd.data(), 2)});
    EXPECT_EQ("abcd", store.get("k2"));
    store.put("k2", {mqtt::string_view(cd.data(), 1)});
    EXPECT_EQ("c", store.get("k2")) << "a second put replaces the value";
    store.put("k1", {});
    EXPECT_EQ("", store.get("k1"));
    EXPECT_TRUE(store.contains_key("k1"));
    EXPECT_FALSE(store.contains_key("k3"));
    const mqtt::string_collection keys = store.keys();
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ("k1", keys[0]) << "keys come in ascending order";
    EXPECT_EQ("k2", keys[1]);

    store.remove("k1");
    EXPECT_FALSE(store.contains_key("k1"));
    EXPECT_THROW(store.remove("k1"), mqtt::persistence_exception);
    try
    {
        store.get("k1");
        ADD_FAILURE() << "get of a missing key must throw";
    }
    catch (const mqtt::persistence_exception& e)
    {
        EXPECT_EQ(-2, e.get_return_code());
    }
    store.clear();
    EXPECT_TRUE(store.keys().empty());
    store.close();
}

TEST(MQTTClientTest, NoLocalKeepsTheClientsOwnPublicationsFromItsSubscriptions)
{
    MosquittoBroker broker;
    Connected self(broker.url(), "self");
    self.client.setNoLocal(true);
    ASSERT_TRUE(self.connect());
    ASSERT_TRUE(self.client.subscribe("t/#", 0));
    self.recorder.waitFor("subscribed");
    Connected other(broker.url(), "other");
    ASSERT_TRUE(other.connect());

    ASSERT_TRUE(self.client.publish("t/own", "mine", 0, false));
    ASSERT_TRUE(other.client.publish("t/peer", "theirs", 0, false));
    // The broker handles the two in order: once the peer's is in, the own one was dropped.
    ASSERT_EQ("t/peer", self.recorder.waitFor("received").text);
    ASSERT_TRUE(self.client.publish("t/own", "again", 0, false));
    ASSERT_TRUE(other.client.publish("t/peer", "last", 0, false));
    EXPECT_EQ("last", self.recorder.waitFor("received", 2).payload);
    for (const Event& event : self.recorder.all())
        EXPECT_NE("t/own", event.text) << event.payload;
}

TEST(MQTTClientTest, ABrokerWithoutMqtt5IsAskedAgainWithMqtt311)
{
    ConnackStub old(0, false);
    Connected client(old.url(), "old-broker");
    client.client.setNoLocal(true);
    LogCapture capture;
    ASSERT_TRUE(client.client.connect());
    EXPECT_EQ(client.recorder.waitFor("connectFailed").text.rfind("Code 1: ", 0), 0u);
    EXPECT_TRUE(client.client.settleVersion());
    EXPECT_FALSE(client.client.speaksMqtt5());
    ASSERT_TRUE(client.connect()) << "the next connect speaks 3.1.1";
    // The library gives the code of this answer to an MQTT 5 one with reason 0x01 too: the broker
    // is asked which it gave.
    EXPECT_EQ(old.levels(), (std::vector<int>{5, 5, 4}));
    EXPECT_TRUE(LogCapture::contains(capture.stop(), "[MQTTClient] The broker refuses MQTT 5"));
}

TEST(MQTTClientTest, TakesTheBrokersMaximumPacketSizeAndSendsNothingLarger)
{
    MosquittoBroker broker(MosquittoBroker::Credentials{}, "max_packet_size 1000");
    Connected client(broker.url(), "limited");
    client.client.setNoLocal(true);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.client.maxPacketSize(), 1000u);
    // A QoS 0 packet of topic "t/x": 1 type byte, 2 length bytes, 2 + 3 topic bytes, 1 byte of
    // properties' length, then the payload: 991 bytes of payload make 1000.
    EXPECT_EQ(client.client.unpublishable("t/x", 991), "");
    EXPECT_EQ(client.client.unpublishable("t/x", 992),
              "a message of 992 bytes is larger than the broker takes (at most 991 bytes on this topic, in "
              "packets of 1000 bytes)");
    EXPECT_FALSE(client.client.publish("t/x", std::string(992, 'a'), 0, false));
    ASSERT_TRUE(client.client.publish("t/x", std::string(991, 'a'), 0, false));
    // The broker answers packets in their order: one that refused the message would have ended
    // the session before it answers a subscription asked after it.
    ASSERT_TRUE(client.client.subscribe("t/after", 0));
    client.recorder.waitFor("subscribed");
    EXPECT_EQ(client.recorder.count("disconnected"), 0) << broker.logText();
}

TEST(MQTTClientTest, TopicsThatABrokerMustRefuseAreNeverPublished)
{
    const struct
    {
        std::string topic;
        const char* fault;
    } cases[] = {
        {"", "the topic is empty"},
        {std::string(65536, 'a'), "the topic is longer than 65535 bytes"},
        {"files/FA307#1", "the topic holds a wildcard ('+' or '#')"},
        {"files/+", "the topic holds a wildcard ('+' or '#')"},
        {std::string("files/a\0b", 9), "the topic holds the control character U+0000"},
        {"files/a\nb", "the topic holds the control character U+000A"},
        {"files/\x7f", "the topic holds the control character U+007F"},
        {"files/\xc2\x85", "the topic holds the control character U+0085"},
        {"files/\xef\xbf\xbf", "the topic holds the non-character U+FFFF"},
        {"files/\xef\xb7\x90", "the topic holds the non-character U+FDD0"},
        {"files/\xff", "the topic is not UTF-8 (byte 0xFF at offset 6)"},
        {"files/\xc3", "the topic is not UTF-8 (byte 0xC3 at offset 6)"},
        {"files/\xc0\xaf", "the topic holds an overlong form of U+002F"},
        {"files/\xed\xa0\x80", "the topic holds the surrogate U+D800"},
        {"files/\xf4\x90\x80\x80", "the topic holds a code point above U+10FFFF"},
        {"files/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
        {std::string(65535, 'a'), ""},
    };
    MosquittoBroker broker;
    Connected client(broker.url(), "topics");
    ASSERT_TRUE(client.connect());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.topic.substr(0, 20));
        EXPECT_EQ(client.client.unpublishable(c.topic, 1), c.fault);
        EXPECT_EQ(client.client.publish(c.topic, "x", 0, false), c.fault[0] == '\0');
    }
    // None of them cost the session.
    ASSERT_TRUE(client.client.subscribe("ok", 0));
    EXPECT_EQ("subscribed", client.recorder.waitFor("subscribed").kind);
    EXPECT_EQ(client.recorder.count("disconnected"), 0) << broker.logText();
}

namespace
{
// The bytes of a code point as UTF-8 writes it, surrogates and code points past U+10FFFF included.
std::string utf8(uint32_t c)
{
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    std::string bytes;
    const int length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    for (int k = length - 1; k > 0; --k)
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | ((c >> (6 * (length - 1 - k))) & 0x3F)));
    const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    bytes.insert(bytes.begin(), static_cast<char>(lead[length] | (c >> (6 * (length - 1)))));
    return bytes;
}

std::string hex(uint32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", c);
    return text;
}
} // namespace

// Each class of code point that MQTT lets a receiver treat as malformed, at its edges: the first
// and the last code point of the class are refused, their neighbours outside it go, and a real
// broker takes every one of those without ending the session.
TEST(MQTTClientTest, TopicCodePointsAreJudgedAtTheEdgesOfEveryRefusedClass)
{
    const std::string control = "the topic holds the control character ";
    const std::string nonCharacter = "the topic holds the non-character ";
    const std::string surrogate = "the topic holds the surrogate ";
    struct Case
    {
        std::string text;
        std::string fault;
    };
    std::vector<Case> cases;
    for (uint32_t c : {0x0000u, 0x001Fu, 0x007Fu, 0x009Fu})
        cases.push_back({utf8(c), control + hex(c)});
    for (uint32_t c : {0xD800u, 0xDFFFu})
        cases.push_back({utf8(c), surrogate + hex(c)});
    for (uint32_t c : {0xFDD0u, 0xFDEFu})
        cases.push_back({utf8(c), nonCharacter + hex(c)});
    for (uint32_t plane = 0; plane <= 16; ++plane)
    {
        for (uint32_t c : {(plane << 16) | 0xFFFEu, (plane << 16) | 0xFFFFu})
            cases.push_back({utf8(c), nonCharacter + hex(c)});
        cases.push_back({utf8((plane << 16) | 0xFFFDu), ""});
        if (plane > 0)
            cases.push_back({utf8(plane << 16), ""});
    }
    for (uint32_t c : {0x0020u, 0x007Eu, 0x00A0u, 0xD7FFu, 0xE000u, 0xFDCFu, 0xFDF0u})
        cases.push_back({utf8(c), ""});
    cases.push_back({utf8(0x110000), "the topic holds a code point above U+10FFFF"});
    // The code points at the edges of two, three and four bytes go in their shortest form; the
    // same code point written with more bytes is an overlong form.
    for (const Case& c :
         std::vector<Case>{{"\xc2\x80", control + "U+0080"},
                           {"\xc1\xbf", "the topic holds an overlong form of U+007F"},
                           {"\xdf\xbf", ""},
                           {"\xe0\xa0\x80", ""},
                           {"\xe0\x9f\xbf", "the topic holds an overlong form of U+07FF"},
                           {"\xf0\x90\x80\x80", ""},
                           {"\xf0\x8f\xbf\xbf", "the topic holds an overlong form of U+FFFF"},
                           {"\xc0\x80", "the topic holds an overlong form of U+0000"},
                           {"\x80", "the topic is not UTF-8 (byte 0x80 at offset 2)"},
                           {"\xf8\x88\x80\x80\x80", "the topic is not UTF-8 (byte 0xF8 at offset 2)"},
                           {"\xe2\x82", "the topic is not UTF-8 (byte 0xE2 at offset 2)"}})
        cases.push_back(c);

    MosquittoBroker broker;
    Connected client(broker.url(), "edges");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.client.subscribe("t/#", 0));
    ASSERT_EQ("subscribed", client.recorder.waitFor("subscribed").kind);
    int published = 0;
    for (const Case& c : cases)
    {
        const std::string topic = "t/" + c.text;
        SCOPED_TRACE(::testing::PrintToString(topic));
        EXPECT_EQ(client.client.unpublishable(topic, 1), c.fault);
        const bool sent = client.client.publish(topic, "x", 0, false);
        EXPECT_EQ(sent, c.fault.empty());
        published += sent ? 1 : 0;
    }
    // Every topic that went came back through the broker, and the session stayed.
    EXPECT_EQ(client.recorder.waitFor("received", published).kind, "received") << broker.logText();
    EXPECT_EQ(client.recorder.count("received"), published);
    EXPECT_EQ(client.recorder.count("disconnected"), 0) << broker.logText();
}

TEST(MQTTClientTest, ABrokersDisconnectIsReportedWithItsReason)
{
    MosquittoBroker broker;
    MqttFront front(broker.port());
    Connected client(front.url(), "told");
    client.client.setNoLocal(true);
    ASSERT_TRUE(client.connect());
    LogCapture capture;
    front.disconnectAll(0x8B);
    EXPECT_EQ("disconnected", client.recorder.waitFor("disconnected").kind);
    EXPECT_TRUE(LogCapture::contains(
        capture.stop(), "[MQTTClient] The broker ended the session (reason 0x8B, Server shutting down)"));
    EXPECT_FALSE(client.client.isConnected());
    ASSERT_TRUE(client.client.connect());
    EXPECT_EQ("connected", client.recorder.waitFor("connected", 2).kind);
}

// A broker that takes an MQTT 5 connection and closes it without answering may be full,
// restarting or one of 3.1.1 only: the next attempt alone asks 3.1.1, and the one after it
// MQTT 5 again. Asked while the 3.1.1 session is up, it closes once more and nothing changes.
TEST(MQTTClientTest, ABrokerThatClosesOnAnMqtt5ConnectIsAskedWithMqtt311OnceAfterEachClose)
{
    MosquittoBroker broker;
    MqttFront old(broker.port(), true);
    Connected client(old.url(), "closed-on-5");
    client.client.setNoLocal(true);
    LogCapture capture;
    for (int session = 1; session <= 2; ++session)
    {
        SCOPED_TRACE(session);
        ASSERT_TRUE(client.client.connect());
        EXPECT_EQ("Connection closed before the broker answered",
                  client.recorder.waitFor("connectFailed", session).text);
        EXPECT_TRUE(client.client.settleVersion()) << "the broker, asked again, closes once more";
        EXPECT_FALSE(client.client.speaksMqtt5());
        ASSERT_TRUE(client.client.connect());
        EXPECT_EQ("connected", client.recorder.waitFor("connected", session).kind) << "relayed";
        EXPECT_TRUE(client.client.onFallback());
        EXPECT_TRUE(client.client.speaksMqtt5()) << "nothing is remembered";
        EXPECT_EQ(client.client.askVersion(), MQTTVersionProbe::Answer::ClosedUnanswered);
        EXPECT_FALSE(client.client.refusedMqtt5());
        ASSERT_TRUE(client.client.disconnect(0));
        client.recorder.waitFor("disconnected", session);
    }
    // Each time: the attempt, the client's own question, the session, the question while it is up.
    EXPECT_EQ(old.levels(), (std::vector<int>{5, 5, 4, 5, 5, 5, 4, 5}));
    const std::vector<std::string> text = capture.stop();
    EXPECT_TRUE(LogCapture::contains(text, "[MQTTClient] The broker closed an MQTT 5 connect without "
                                           "answering: the next connect alone uses 3.1.1"));
    EXPECT_FALSE(LogCapture::contains(text, "The broker refuses MQTT 5"));
}

// Only a CONNACK that refuses the protocol version is remembered: one of 3.1.1 with code 1, or of
// MQTT 5 with reason 0x84; a CONNACK with any other refusal (MQTT 5 reason 0x01 included), a
// connection that is refused, and a 3.1.1 attempt that fails leave MQTT 5 next.
TEST(MQTTClientTest, OnlyAnAnswerRefusingTheVersionIsRemembered)
{
    // What the client said of each attempt and answer shows with a failure.
    LogCapture capture;
    MosquittoBroker broker;
    // A stub must outlive the attempt: each case keeps its own.
    std::vector<std::unique_ptr<ConnackStub>> stubs;
    const auto stub = [&](int returnCode, bool speaksMqtt5, int mqtt5Reason = -1)
    {
        return [&stubs, returnCode, speaksMqtt5, mqtt5Reason] {
            return stubs.emplace_back(std::make_unique<ConnackStub>(returnCode, speaksMqtt5, mqtt5Reason))
                ->url();
        };
    };
    const struct
    {
        const char* name;
        std::function<std::string()> url;
        bool atOnce;
        bool remembered;
    } cases[] = {
        {"a CONNACK of 3.1.1 with return code 1", stub(0, false), true, true},
        {"an MQTT 5 CONNACK with reason 0x84", stub(1, true), true, true},
        {"an MQTT 5 CONNACK with reason 0x87", stub(5, true), false, false},
        // The library gives it the code of a 3.1.1 refusal of the version; asked, the broker tells.
        {"an MQTT 5 CONNACK with reason 0x01", stub(1, true, 0x01), false, false},
        {"a refused connection", closedUrl, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Connected client(c.url(), "judged");
        client.client.setNoLocal(true);
        ASSERT_TRUE(client.client.connect());
        SCOPED_TRACE("the attempt failed: " + client.recorder.waitFor("connectFailed").text);
        EXPECT_EQ(client.client.settleVersion(), c.atOnce);
        EXPECT_EQ(client.client.refusedMqtt5(), c.remembered);
        EXPECT_EQ(client.client.speaksMqtt5(), !c.remembered);
    }

    // The broker away behind a front that closes MQTT 5: the 3.1.1 attempt fails, and tells nothing.
    MqttFront old(broker.port(), true);
    broker.stop();
    Connected client(old.url(), "away");
    client.client.setNoLocal(true);
    ASSERT_TRUE(client.client.connect());
    SCOPED_TRACE("the MQTT 5 attempt failed: " + client.recorder.waitFor("connectFailed").text);
    ASSERT_TRUE(client.client.settleVersion());
    ASSERT_TRUE(client.client.connect());
    SCOPED_TRACE("the 3.1.1 attempt failed: " + client.recorder.waitFor("connectFailed", 2).text);
    EXPECT_FALSE(client.client.settleVersion());
    EXPECT_TRUE(client.client.speaksMqtt5());
    EXPECT_EQ(old.levels(), (std::vector<int>{5, 5, 4}));
}

// A connect that reaches no broker tells nothing of its version: MQTT 5 stays MQTT 5, and 3.1.1
// stays 3.1.1 for a broker that refused MQTT 5 in its answer.
TEST(MQTTClientTest, AnAttemptThatReachesNoBrokerLeavesTheVersionAsItWas)
{
    Connected nobody(closedUrl(), "nobody");
    nobody.client.setNoLocal(true);
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(nobody.client.connect());
        nobody.recorder.waitFor("connectFailed", attempt);
        EXPECT_FALSE(nobody.client.settleVersion());
        EXPECT_TRUE(nobody.client.speaksMqtt5());
    }

    auto old = std::make_unique<ConnackStub>(0, false);
    Connected client(old->url(), "old-broker");
    client.client.setNoLocal(true);
    ASSERT_TRUE(client.client.connect());
    client.recorder.waitFor("connectFailed");
    ASSERT_TRUE(client.client.settleVersion());
    ASSERT_FALSE(client.client.speaksMqtt5());
    // The stub goes, and its port with it: the connection is refused.
    old.reset();
    for (int attempt = 2; attempt <= 3; ++attempt)
    {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(client.client.connect());
        client.recorder.waitFor("connectFailed", attempt);
        EXPECT_FALSE(client.client.settleVersion());
        EXPECT_FALSE(client.client.speaksMqtt5());
    }
}

// A large message goes out at the broker's pace: the waker's wakes must reach the library, which
// alone writes a socket buffer a second and so leaves the broker's side idle for most of every
// second. The front sees the message's bytes come without a pause of half a second.
TEST(MQTTClientTest, ALargeMessageGoesOutAtTheBrokersPace)
{
    MosquittoBroker broker;
    MqttFront front(broker.port());
    Connected client(front.url(), "pace");
    ASSERT_TRUE(client.connect());
    front.countUpstreamPauses();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.client.publish("pace/large", std::string(64 << 20, 'a'), 0, false));
    ASSERT_EQ(client.recorder.waitFor("sent", 1, scaled(60000)).kind, "sent");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ figures  ] 64 MiB written out in " << seconds << " s, with " << front.upstreamPauses()
              << " pauses of 0.5 s or more" << std::endl;
    // A thread of a loaded machine may wait its turn now and then, never at every second.
    EXPECT_LE(front.upstreamPauses(), 2);
}

// A message that the library gives up as its session is cut while it writes it, it frees at once
// when a write failed, and only as a connection of one of its clients closes when it read of the
// end first: before the next session the waker is made anew, so that its copy goes. Which of
// the two the library sees first is a race, run eight times.
TEST(MQTTClientTest, AMessageGivenUpAsItsSessionIsCutIsFreedBeforeTheNextSession)
{
    if (!kMemoryComparable)
        GTEST_SKIP() << kMeasuresMemory;
    constexpr int kCuts = 8;
    MosquittoBroker broker;
    MqttFront front(broker.port());
    Connected client(front.url(), "cut-while-written");
    ASSERT_TRUE(client.connect());
    const size_t before = mappedBytes();
    for (int cut = 1; cut <= kCuts; ++cut)
    {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const uint64_t relayed = front.upstreamBytes();
        std::string failure;
        ASSERT_TRUE(client.client.publish("cut/large", std::string(40 * kMiB, 'a'), 0, false, &failure))
            << failure;
        // The library is writing it: part of it has come.
        ASSERT_TRUE(waitUntil([&] { return front.upstreamBytes() >= relayed + kMiB; },
                              std::chrono::seconds(10), std::chrono::milliseconds(1)));
        front.cutAll();
        ASSERT_EQ(client.recorder.waitFor("sendFailed", cut).kind, "sendFailed");
        ASSERT_TRUE(reconnect(client, cut + 1));
        const size_t after = mappedOnceAtMost(before + 8 * kMiB);
        EXPECT_LE(after, before + 8 * kMiB)
            << "mapped before " << before << ", after the next connect " << after;
    }
}

// A connect asked while the one before is still under way starts with a fresh library client,
// also after a lost session whose messages the library still queues: the library takes no second
// connect from a client that is connecting. Two messages are handed over while the broker's side
// reads nothing, so that neither can be written out whole before the session is cut.
TEST(MQTTClientTest, AConnectAskedWhileTheLastIsUnderWayStartsAfresh)
{
    MosquittoBroker broker;
    MqttFront front(broker.port());
    Connected client(front.url(), "connecting-twice");
    ASSERT_TRUE(client.connect());
    front.pauseUpstream(true);
    for (const char* topic : {"twice/first", "twice/queued"})
        ASSERT_TRUE(client.client.publish(topic, std::string(16 * kMiB, 'a'), 0, false));
    front.holdNew(true);
    front.cutAll();
    ASSERT_EQ(client.recorder.waitFor("disconnected").kind, "disconnected");
    ASSERT_TRUE(client.client.connect());
    ASSERT_TRUE(client.client.connect()) << "a second connect while the first is held";
    front.pauseUpstream(false);
    front.holdNew(false);
    EXPECT_EQ(client.recorder.waitFor("connected", 2).kind, "connected");
}

// The library frees its read buffer, as large as the largest packet it read, only once no client
// of it is left: a connect after a disconnect of the client's own lets the ended client and the
// waker go first, also when the end's report starts that connect before disconnect has returned.
TEST(MQTTClientTest, AConnectThatOvertakesItsDisconnectStillLetsTheReadBufferGo)
{
    if (!kMemoryComparable)
        GTEST_SKIP() << kMeasuresMemory;
    MosquittoBroker broker;
    Connected client(broker.url(), "renewed");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.client.subscribe("renew/#", 0));
    ASSERT_EQ(client.recorder.waitFor("subscribed").kind, "subscribed");
    // On MQTT 3.1.1 the client receives its own publication.
    ASSERT_TRUE(client.client.publish("renew/large", std::string(40 * kMiB, 'a'), 0, false));
    ASSERT_EQ(client.recorder.waitFor("received", 1, 60000).kind, "received");
    const size_t received = mappedBytes();
    client.client.setDisconnectTakenHook(
        [&]
        {
            client.recorder.waitFor("disconnected");
            client.client.connect();
        });
    ASSERT_TRUE(client.client.disconnect(0));
    ASSERT_EQ(client.recorder.waitFor("connected", 2).kind, "connected");
    const size_t after = mappedOnceAtMost(received - 32 * kMiB);
    std::cout << "[ figures  ] mapped once the message was received " << received / 1024
              << " KiB, after the renewal " << after / 1024 << " KiB" << std::endl;
    EXPECT_LE(after, received - 32 * kMiB);
}

namespace
{
// Takes every free descriptor number below `end` for its life, each with a descriptor of /dev/null.
class TakenBelow
{
public:
    explicit TakenBelow(int end)
    {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; taken.push_back(fd))
        {
            if (fd >= end)
            {
                ::close(fd);
                break;
            }
        }
    }
    ~TakenBelow()
    {
        for (int fd : taken)
            ::close(fd);
    }
    TakenBelow(const TakenBelow&) = delete;
    TakenBelow& operator=(const TakenBelow&) = delete;

private:
    std::vector<int> taken;
};

// This process's descriptor of the TCP socket whose other end is the connection's.
int clientSideOf(const TcpPeer::Connection& connection)
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(connection.descriptor(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in own{};
        length = sizeof(own);
        if (fd != connection.descriptor() &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0 && own.sin_family == AF_INET &&
            own.sin_port == peer.sin_port)
            return fd;
    }
    return -1;
}

// Serves each connection of the peer as a broker its session, until cut holds (at most 30 s): its
// CONNECT read, taken is told of the connection, and the CONNECT accepted.
void serveSessions(TcpPeer& peer, const std::atomic<bool>& cut,
                   const std::function<void(TcpPeer::Connection&)>& taken = nullptr)
{
    peer.serve(
        [&cut, taken](TcpPeer::Connection& connection)
        {
            const std::vector<uint8_t> header = connection.receive(2, 5000);
            if (header.size() < 2 || connection.receive(header[1], 5000).size() < header[1])
                return;
            if (taken)
                taken(connection);
            connection.send(std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00});
            waitUntil([&] { return cut.load(); }, std::chrono::seconds(30));
        });
}
} // namespace

// The library's network thread looks the number of a failed attempt's socket up once more after
// it reported the failure, and ends the connect of whichever client holds that number by then: on
// a busy machine, the attempt made at once after, of the same client or of another once the
// failed one has gone. So the next attempt is not given that number, even as the lowest free one:
// the test takes every free number below it. The peer closes each connect of the library once its
// socket is found. The other client has had a session already, so that its waker, which the
// first connect of a client makes, takes no number then.
TEST(MQTTClientTest, TheAttemptAfterAFailedOneIsNotGivenItsSocketsNumber)
{
    TcpPeer closing;
    std::mutex lock;
    std::vector<int> sockets;
    closing.serve(
        [&](TcpPeer::Connection& connection)
        {
            // The address race's connection closes without a byte; the library's sends its CONNECT.
            if (connection.receive(1, 5000).empty())
                return;
            std::lock_guard<std::mutex> guard(lock);
            sockets.push_back(clientSideOf(connection));
        });
    const auto lastSocket = [&]
    {
        std::lock_guard<std::mutex> guard(lock);
        return sockets.empty() ? -1 : sockets.back();
    };
    TcpPeer serving;
    std::atomic<bool> cut{false};
    serveSessions(serving, cut);
    const auto urlOf = [](const TcpPeer& peer) { return "tcp://127.0.0.1:" + std::to_string(peer.port()); };
    Connected other(urlOf(serving), "other");
    ASSERT_TRUE(other.connect());
    cut = true;
    ASSERT_EQ(other.recorder.waitFor("disconnected").kind, "disconnected");
    other.client.setUrl(urlOf(closing));

    const struct
    {
        const char* name;
        bool sameClient;
    } cases[] = {
        {"the same client", true},
        {"another client, the failed one gone", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto failing = std::make_unique<Connected>(urlOf(closing), "renumbered");
        ASSERT_TRUE(failing->client.connect());
        ASSERT_EQ(failing->recorder.waitFor("connectFailed").text,
                  "Connection closed before the broker answered");
        const int failed = lastSocket();
        ASSERT_GE(failed, 0);
        if (!c.sameClient)
            failing.reset();
        Connected& next = c.sameClient ? *failing : other;
        const TakenBelow below(failed);
        ASSERT_TRUE(next.client.connect());
        ASSERT_EQ(next.recorder.waitFor("connectFailed", c.sameClient ? 2 : 1).text,
                  "Connection closed before the broker answered");
        EXPECT_NE(lastSocket(), failed);
    }
}

// The same look-up comes after a session whose socket broke as the library wrote to it: its
// writing thread closes the socket while the network thread, which found it broken too, is still
// to look its number up. So the connect made at once after a lost session is not given that
// number either, even as the lowest free one.
TEST(MQTTClientTest, TheAttemptAfterALostSessionIsNotGivenItsSocketsNumber)
{
    TcpPeer serving;
    std::mutex lock;
    std::vector<int> sockets;
    std::atomic<bool> cut{false};
    serveSessions(serving, cut,
                  [&](TcpPeer::Connection& connection)
                  {
                      std::lock_guard<std::mutex> guard(lock);
                      sockets.push_back(clientSideOf(connection));
                  });
    const auto socketOf = [&](size_t session)
    {
        std::lock_guard<std::mutex> guard(lock);
        return sockets.size() > session ? sockets[session] : -1;
    };
    Connected client("tcp://127.0.0.1:" + std::to_string(serving.port()), "renumbered");
    ASSERT_TRUE(client.connect());
    const int lost = socketOf(0);
    ASSERT_GE(lost, 0);
    cut = true;
    ASSERT_EQ(client.recorder.waitFor("disconnected").kind, "disconnected");
    cut = false;
    const TakenBelow below(lost);
    ASSERT_TRUE(client.client.connect());
    ASSERT_EQ(client.recorder.waitFor("connected", 2).kind, "connected");
    EXPECT_NE(socketOf(1), lost);
    cut = true;
}

namespace
{
// What the process holds: its descriptors (those of /dev/null, as the descriptor hold's, apart),
// its threads and its resident memory.
struct Holdings
{
    size_t descriptors = 0;
    size_t nulls = 0;
    // Listening sockets other than the peer's: the waker's peer listens until its client is in.
    size_t listening = 0;
    size_t threads = 0;
    uint64_t resident = 0;

    // What the process holds; a descriptor that another thread closes while the folder is read is
    // not held (its entry no longer reads). With a port, the sockets of the test's own peer
    // listening there (its listener and the connections it accepted, which it closes on its own
    // thread once it has seen their end) are not counted either.
    static Holdings now(unsigned short peerPort = 0)
    {
        Holdings held;
        std::error_code error;
        // A process at its limit cannot even open the folder.
        std::filesystem::directory_iterator descriptors("/proc/self/fd", error);
        if (error)
            held.descriptors = SIZE_MAX;
        for (const auto& entry : descriptors)
        {
            const int fd = std::stoi(entry.path().filename().string());
            if (peerPort != 0 && localPort(fd) == peerPort)
                continue;
            const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
            if (error)
                continue;
            ++held.descriptors;
            if (target == "/dev/null")
                ++held.nulls;
            int listens = 0;
            socklen_t length = sizeof listens;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &length) == 0 && listens != 0)
                ++held.listening;
        }
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        {
            (void)entry;
            ++held.threads;
        }
        held.resident = ProcessMemory::of().rss;
        return held;
    }

    // The local port of an IPv4 socket, 0 for any other descriptor.
    static unsigned short localPort(int fd)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET)
            return 0;
        return ntohs(address.sin_port);
    }

    std::string text() const
    {
        return std::to_string(descriptors) + " descriptors (" + std::to_string(nulls) + " of /dev/null), " +
               std::to_string(threads) + " threads, " + std::to_string(resident / 1024) + " KiB resident";
    }
};

constexpr const char* kLimitedChild = "MQTT_LIMITED_CHILD";
constexpr rlim_t kDescriptorLimit = 64;
constexpr int kFailedAttempts = 1000;
const std::string kClosedBeforeAnswer = "Connection closed before the broker answered";

// Whether the process's descriptors stay within the count before the first attempt, the waker's
// (which the first attempt makes) and the hold's, and what it had at most.
struct DescriptorWatch
{
    size_t idle = 0;
    size_t most = 0;

    bool within(const Holdings& held)
    {
        most = std::max(most, held.descriptors);
        return held.descriptors <= idle + DescriptorHold::MostHeld;
    }
};
} // namespace

// The side of the limited-descriptors test run in a process of its own, under a limit of 64 open
// descriptors: a thousand connects that a peer closes after their CONNECT, then the same peer
// serves.
TEST(MQTTClientTest, DISABLED_FailingUnderALimit)
{
    if (!std::getenv(kLimitedChild))
        GTEST_SKIP() << "run by AThousandFailedAttemptsUnderALimitLeaveTheNextConnectFree";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = kDescriptorLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::atomic<bool> serves{false};
    TcpPeer peer;
    peer.serve(
        [&](TcpPeer::Connection& connection)
        {
            // The address race's connection closes without a byte.
            const std::vector<uint8_t> header = connection.receive(2, 5000);
            if (header.size() < 2 || !serves || connection.receive(header[1], 5000).size() < header[1])
                return;
            connection.send(std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00});
            connection.waitClosed(30000);
        });
    Connected client("tcp://127.0.0.1:" + std::to_string(peer.port()), "limited");
    const size_t nullsBefore = Holdings::now(peer.port()).nulls;
    DescriptorWatch watch;
    Holdings half;
    for (int attempt = 1; attempt <= kFailedAttempts; ++attempt)
    {
        ASSERT_TRUE(client.client.connect()) << "attempt " << attempt;
        const Event failed = client.recorder.waitFor("connectFailed", attempt);
        ASSERT_EQ(client.recorder.count("connectFailed"), attempt) << "attempt " << attempt << " did not end";
        ASSERT_EQ(failed.text, kClosedBeforeAnswer) << "attempt " << attempt;
        // The peer may not have seen the end of the race's connection yet: its side is not the client's.
        Holdings held;
        // Idle: what is not the hold's once the first attempt has made the waker and the waker's
        // client is in (its peer then closes its listening port).
        if (attempt == 1)
        {
            waitUntil(
                [&]
                {
                    held = Holdings::now(peer.port());
                    return held.listening == 0;
                },
                std::chrono::seconds(5));
            watch.idle = held.descriptors - (held.nulls - nullsBefore);
        }
        // A descriptor that a thread of the library or the waker closes a moment after the report
        // is not kept: what is judged is what stays.
        waitUntil(
            [&]
            {
                held = Holdings::now(peer.port());
                return watch.within(held);
            },
            std::chrono::seconds(2));
        ASSERT_TRUE(watch.within(held)) << "after attempt " << attempt << ": " << held.text() << ", at most "
                                        << watch.idle + DescriptorHold::MostHeld;
        if (attempt == kFailedAttempts / 2)
            half = held;
    }
    const Holdings full = Holdings::now(peer.port());
    std::cout << "[ figures  ] under a limit of " << kDescriptorLimit << " descriptors: after "
              << kFailedAttempts / 2 << " failed attempts " << half.text() << "; after " << kFailedAttempts
              << " " << full.text() << "; at most " << watch.most << " descriptors, idle " << watch.idle
              << std::endl;
    EXPECT_LE(full.threads, half.threads);
    if (kMemoryComparable)
    {
        EXPECT_LE(full.resident, half.resident + 2 * kMiB) << "what one more failed attempt costs";
    }
    serves = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.client.connect());
    ASSERT_EQ(client.recorder.waitFor("connected").kind, "connected")
        << "no session once the peer serves: "
        << client.recorder.waitFor("connectFailed", kFailedAttempts + 1).text;
    std::cout << "[ figures  ] a session "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s after the peer serves, at the first attempt" << std::endl;
    EXPECT_EQ(client.recorder.count("connectFailed"), kFailedAttempts);
}

// The descriptor numbers that a failed attempt's socket may have had are held until the next
// attempt ends (TheAttemptAfterAFailedOneIsNotGivenItsSocketsNumber), never more than the hold's
// fixed count: a thousand failed attempts under a limit of 64 open descriptors keep the process
// within its idle descriptors and that count after each, its threads and memory as they were
// halfway, and once the peer serves, the next attempt takes the session.
TEST(MQTTClientTest, AThousandFailedAttemptsUnderALimitLeaveTheNextConnectFree)
{
    TempDir folder("limited");
    const std::string output = folder.path + "/output";
    const int status = runInChild("DISABLED_FailingUnderALimit", std::string(kLimitedChild) + "=1",
                                  std::chrono::seconds(240), output);
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    for (std::string line; std::getline(text, line);)
    {
        if (line.rfind("[ figures  ]", 0) == 0)
            std::cout << line << std::endl;
    }
    EXPECT_EQ(status, 0) << text.str();
}

namespace
{
// Runs a repetition of a fault once to warm up, then 2n times more, and judges what the process
// holds after n and after 2n: one more repetition costs no descriptor, no thread and no memory.
// A repetition gives what did not come out as it should, or empty text.
void expectFlatOver(const char* fault, int n, const std::function<std::string(int)>& repeat)
{
    ASSERT_EQ(repeat(1), "") << fault << ", the first";
    Holdings half;
    for (int done = 1; done <= 2 * n; ++done)
    {
        ASSERT_EQ(repeat(done + 1), "") << fault << ", repetition " << done + 1;
        if (done == n)
            half = Holdings::now();
    }
    const Holdings full = Holdings::now();
    std::cout << "[ figures  ] " << fault << ": after " << n << " " << half.text() << "; after " << 2 * n
              << " " << full.text() << std::endl;
    // A connection whose end the peers of the test have not seen yet may still be open.
    constexpr size_t kClosing = 2;
    EXPECT_LE(full.descriptors, half.descriptors + kClosing);
    EXPECT_LE(full.threads, half.threads + kClosing);
    if (kMemoryComparable)
    {
        EXPECT_LE(full.resident, half.resident + 4 * kMiB);
    }
}

// Connects the client until its session of that number is up; what failed, or empty text.
std::string connectAgain(Connected& client, int session)
{
    if (!client.client.connect())
        return "no connect could start";
    return client.recorder.waitFor("connected", session).kind == "connected"
               ? ""
               : "no session " + std::to_string(session) + " after " +
                     std::to_string(client.recorder.count("connectFailed")) +
                     " failed attempts, the last: " + client.recorder.waitFor("connectFailed", 1, 0).text;
}
} // namespace

// The renewal: a session that the client ends itself is followed by a connect that lets the
// ended library client and the waker go first. Two hundred renewals.
TEST(MQTTClientTest, RenewalsHeldForLongCostNothingMoreEachTime)
{
    MosquittoBroker broker;
    Connected client(broker.url(), "renewed-often");
    ASSERT_TRUE(client.connect());
    expectFlatOver("renewals", 100,
                   [&](int renewal) -> std::string
                   {
                       if (!client.client.disconnect(0) ||
                           client.recorder.waitFor("disconnected", renewal).kind != "disconnected")
                           return "no end of session " + std::to_string(renewal);
                       return connectAgain(client, renewal + 1);
                   });
}

// The question: each MQTT 5 attempt that a broker of 3.1.1 only closes without an answer is
// followed by a question to the broker, and the next attempt asks 3.1.1. A hundred sessions,
// each after such a close and its question.
TEST(MQTTClientTest, QuestionsAfterClosedAttemptsHeldForLongCostNothingMoreEachTime)
{
    MosquittoBroker broker;
    MqttFront front(broker.port(), true);
    Connected client(front.url(), "asked-often");
    client.client.setNoLocal(true);
    int sessions = 0;
    expectFlatOver("questions after a closed MQTT 5 attempt", 50,
                   [&](int question) -> std::string
                   {
                       if (sessions > 0 &&
                           (!client.client.disconnect(0) ||
                            client.recorder.waitFor("disconnected", sessions).kind != "disconnected"))
                           return "no end of session " + std::to_string(sessions);
                       if (!client.client.connect() ||
                           client.recorder.waitFor("connectFailed", question).text != kClosedBeforeAnswer)
                           return "the MQTT 5 attempt was not closed";
                       const std::string failed = connectAgain(client, ++sessions);
                       return !failed.empty() || client.client.onFallback() ? failed : "no session on 3.1.1";
                   });
}

namespace
{
// The most bytes that the send buffer of a TCP socket grows to (the last of tcp_wmem).
size_t largestSendBuffer()
{
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, largest = 0;
    limits >> least >> initial >> largest;
    return largest;
}
} // namespace

// The same client connects again after a lost session in which the library still queued a message,
// and its waker is replaced, so that the library frees the message it was writing: the queued one
// reaches the broker in the next session, and only it. Two hundred cuts, two messages handed over
// before each while the broker's side reads nothing into a small buffer: the first larger than
// the client's socket can ever take, so that it is partly written and the second still queued
// when the session is cut. Where the library, writing on as the cut came, ended the first and
// then wrote the second onto the broken socket, it reports both given up before the session's
// end: that second message is lost, and said to be; none is lost unsaid.
TEST(MQTTClientTest, CutsWithAMessageStillQueuedHeldForLongCostNothingMoreEachTime)
{
    const size_t unwritten = 2 * largestSendBuffer() + kMiB;
    // Each of the two hundred cuts waits for a few things in turn.
    constexpr std::chrono::milliseconds kStep(2);
    ASSERT_GT(unwritten, kMiB) << "no send buffer limit in /proc/sys/net/ipv4/tcp_wmem";
    MosquittoBroker broker;
    Connected reader(broker.url(), "cut-reader");
    ASSERT_TRUE(reader.connect());
    ASSERT_TRUE(reader.client.subscribe("often/#", 0));
    ASSERT_EQ(reader.recorder.waitFor("subscribed").kind, "subscribed");
    MqttFront front(broker.port());
    front.receiveBuffer(64 * 1024);
    Connected client(front.url(), "cut-often");
    ASSERT_TRUE(client.connect());
    const auto arrived = [&](const std::string& topic)
    {
        const std::vector<Event> events = reader.recorder.all();
        return std::count_if(events.begin(), events.end(),
                             [&](const Event& e) { return e.kind == "received" && e.text == topic; });
    };
    // The queued messages that the library gave up as their session broke.
    int givenUpAsCut = 0;
    // Each cut before brought the broker the one message that it still queued, unless the library
    // said it gave that up as the session broke, and no other; each message handed over was
    // either written out or said to be given up.
    const auto onePerCut = [&](int cuts) -> std::string
    {
        const int expected = cuts - givenUpAsCut;
        waitUntil([&] { return arrived("often/queued") >= expected; }, std::chrono::seconds(10), kStep);
        const auto queued = arrived("often/queued");
        const int sent = client.recorder.count("sent");
        const int givenUp = client.recorder.count("sendFailed");
        if (queued == expected && sent == expected && arrived("often/cut") == 0 &&
            givenUp == cuts + givenUpAsCut)
            return "";
        return std::to_string(sent) + " messages went out and " + std::to_string(queued) +
               " of the queued and " + std::to_string(arrived("often/cut")) +
               " of the cut reached the broker over " + std::to_string(cuts) + " cuts; " +
               std::to_string(givenUp) + " were given up, " + std::to_string(givenUpAsCut) +
               " of the queued as their session broke";
    };
    expectFlatOver(
        "cuts with a message still queued", 100,
        [&](int cut) -> std::string
        {
            const std::string before = onePerCut(cut - 1);
            if (!before.empty())
                return before;
            front.pauseUpstream(true);
            const int givenUpBefore = client.recorder.count("sendFailed");
            for (const auto& [topic, bytes] : {std::pair("often/cut", unwritten), {"often/queued", 1024}})
            {
                std::string failure;
                if (!client.client.publish(topic, std::string(bytes, 'a'), 0, false, &failure))
                    return std::string(topic) + " was not handed over: " + failure;
            }
            // Cut once the first is being written (more than a keep-alive ping waits), so
            // that the second waits behind it.
            if (!waitUntil([&] { return front.unreadUpstream() > 16 * 1024; }, std::chrono::seconds(10),
                           kStep))
                return "the first message was not written";
            front.cutAll();
            const bool lost = client.recorder.waitFor("disconnected", cut).kind == "disconnected";
            front.pauseUpstream(false);
            if (!lost)
                return "the cut was not seen";
            if (client.recorder.count("sendFailed") - givenUpBefore == 2)
                ++givenUpAsCut;
            const std::string failed = connectAgain(client, cut + 1);
            if (!failed.empty())
                return failed;
            if (client.recorder.waitFor("sent", cut - givenUpAsCut).kind != "sent" && cut > givenUpAsCut)
                return "the queued message did not go out: " + onePerCut(cut);
            // The library frees the message it gave up once the replaced waker has gone.
            return waitUntil([&] { return client.client.heldBytes() == 0; }, std::chrono::seconds(10), kStep)
                       ? ""
                       : std::to_string(client.client.heldBytes()) + " bytes still counted as held";
        });
    if (!HasFatalFailure())
    {
        EXPECT_EQ(onePerCut(201), "");
        std::cout << "[ figures  ] " << givenUpAsCut
                  << " of 201 queued messages given up by the library as their session broke" << std::endl;
    }
}
