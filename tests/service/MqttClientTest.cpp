// The service's MQTT endpoint against a real broker: topics under the base, call replies, the
// ordered delivery of commands, JSON that never fails to be written, and masked log lines.

#include "Mqtt.h"

#include "LogCapture.h"
#include "ServiceFixture.h"
#include "String.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

class MqttClientTest : public BrokerSuite
{
protected:
    // The peer subscribes to every topic with "#", so it sees each message the client sends. The
    // client is set up here but not connected, so a test can attach its slots before calling
    // connect().
    void SetUp() override
    {
        peer = std::make_unique<MqttPeer>(broker->url());
        peer->subscribe("#");
        client = std::make_unique<MQTT::Client>();
        client->setClientId("client-under-test");
        client->setUrl(broker->url());
        client->setKeepAlive(30);
        client->setBase("norva/veltamc");
    }

    void connect()
    {
        ASSERT_TRUE(client->connect());
        // Success from connect() alone is not enough. The test also waits for the connected latch,
        // with the timeout stretched by scaled.
        ASSERT_TRUE(client->connected.latch.Wait(scaled(10000)));
    }

    // Subscribes and waits for the broker's confirmation.
    void subscribe(const std::string& topic)
    {
        // Drains counts left over from earlier subscriptions, so the Wait below returns only for
        // this subscription's confirmation.
        while (client->subscribed.latch.Try())
        {
        }
        client->subscribe(topic, 0);
        ASSERT_TRUE(client->subscribed.latch.Wait(scaled(5000)));
    }

    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<MQTT::Client> client;
};

TEST_F(MqttClientTest, TopicsAreJoinedToTheBaseWithOneSlash)
{
    struct Case
    {
        const char* base;
        const char* topic;
        const char* full;
    };
    // A trailing slash on the base and a leading slash on the topic merge into one slash. An empty
    // base leaves the topic unchanged.
    const Case cases[] = {
        {"norva/veltamc", "info", "norva/veltamc/info"},
        {"norva/veltamc/", "/info", "norva/veltamc/info"},
        {"", "info", "info"},
    };
    for (const auto& c : cases)
    {
        client->setBase(c.base);
        EXPECT_EQ(client->fullTopic(c.topic), c.full) << c.base << " + " << c.topic;
    }
}

TEST_F(MqttClientTest, PublishesRepliesUnderTheBase)
{
    connect();
    // A reply goes to base/command/response/id, and its payload holds completed and data.
    client->publishRPCOk("send", "42", 5);
    MqttPeer::Received reply;
    ASSERT_TRUE(peer->next("norva/veltamc/send/response/42", reply));
    EXPECT_EQ(reply.payload, R"({"completed":true,"data":5})");
    EXPECT_FALSE(reply.retained);

    client->publishRPCError("send", "43", 106, "Receive timeout");
    EXPECT_EQ(peer->payload("norva/veltamc/send/response/43"),
              R"({"completed":false,"error":{"cmd":"send","code":106,"desc":"Receive timeout"}})");

    // Ordered JSON keeps its members' order; plain JSON sorts them.
    client->publish("ordered", nlohmann::ordered_json{{"z", 1}, {"a", 2}}, 0, true);
    EXPECT_EQ(peer->payload("norva/veltamc/ordered"), R"({"z":1,"a":2})");
    // The late peer subscribes only after the publish, so it can receive the message only because
    // it was sent retained.
    MqttPeer late(broker->url(), "late-peer");
    late.subscribe("norva/veltamc/ordered");
    ASSERT_TRUE(late.next("norva/veltamc/ordered", reply));
    EXPECT_TRUE(reply.retained);
    client->publish("sorted", json{{"z", 1}, {"a", 2}}, 0, false);
    EXPECT_EQ(peer->payload("norva/veltamc/sorted"), R"({"a":2,"z":1})");
}

TEST_F(MqttClientTest, InvalidUtf8IsReplacedNotThrown)
{
    connect();
    // The two bytes \xff and \xfe are not valid UTF-8.
    const std::string strange = "FA307\xff\xfe.dat";
    // Invalid bytes are handled both in values and in object keys.
    EXPECT_NO_THROW(client->publish("files/list", json::array({{{"filename", strange}}}), 0, false));
    EXPECT_NO_THROW(client->publishRPCOk("files/get", "1", json{{strange, "v"}}));
    // Each of the two invalid bytes becomes the same three-byte replacement sequence.
    EXPECT_EQ(peer->payload("norva/veltamc/files/list"),
              "[{\"filename\":\"FA307\xEF\xBF\xBD\xEF\xBF\xBD.dat\"}]");
    EXPECT_EQ(peer->payload("norva/veltamc/files/get/response/1"),
              "{\"completed\":true,\"data\":{\"FA307\xEF\xBF\xBD\xEF\xBF\xBD.dat\":\"v\"}}");
}

TEST_F(MqttClientTest, CommandsReachTheSlotInArrivalOrderOnOneThread)
{
    // The slot runs on the client's own thread, so the lock guards ids and threads against the
    // test thread reading them.
    std::mutex lock;
    std::vector<std::string> ids;
    std::set<std::thread::id> threads;
    // The slot is connected before connect(), so no early command can arrive unseen.
    client->messageReceived.connect(
        [&](const MQTT::Message& message)
        {
            std::lock_guard<std::mutex> guard(lock);
            ids.push_back(message.rpcId());
            threads.insert(std::this_thread::get_id());
        });
    connect();
    subscribe("+/+/request/+");

    // Outside the base: dropped before routing.
    peer->publish("elsewhere/info/get/request/0", "");
    const int count = 200;
    for (int i = 1; i <= count; ++i)
        peer->publish("norva/veltamc/info/get/request/" + std::to_string(i), "{}");
    waitUntil(
        [&]
        {
            std::lock_guard<std::mutex> guard(lock);
            return ids.size() >= static_cast<size_t>(count);
        },
        std::chrono::seconds(30));
    // Destroying the client ends its event thread, so the slot no longer runs while ids and
    // threads are read below.
    client.reset();
    // The count must be exact: the message outside the base is not counted, and no command is
    // repeated.
    ASSERT_EQ(ids.size(), static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i)
        EXPECT_EQ(ids[static_cast<size_t>(i - 1)], std::to_string(i));
    // Every command ran on the same thread, and that thread was not the test thread.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(MqttClientTest, ReceivedPayloadsAreMaskedInTheLogOnly)
{
    std::string handed;
    client->messageReceived.connect([&](const MQTT::Message& message) { handed = message.payload(); });
    connect();
    subscribe("config/set");
    const std::string payload = R"({"mqtt":{"password":"hunter2"},"amka":"12345","params":{"pin":"1234"}})";
    // Capture starts before the publish, so the lines written on receipt are included.
    LogCapture capture;
    while (client->messageReceived.latch.Try())
    {
    }
    peer->publish("norva/veltamc/config/set", payload);
    ASSERT_TRUE(client->messageReceived.latch.Wait(scaled(5000)));
    const auto lines = capture.stop();
    // The slot receives the payload unmasked. Only the log line is masked.
    EXPECT_EQ(handed, payload);
    EXPECT_FALSE(LogCapture::contains(lines, "hunter2"));
    // The masked line lists keys in sorted order, with amka before mqtt, and each secret value
    // becomes eight asterisks.
    EXPECT_TRUE(LogCapture::contains(lines,
                                     R"([MQTT] Payload : {"amka":"********","mqtt":{"password":"********"},)"
                                     R"("params":{"pin":"********"}})"));
    EXPECT_TRUE(LogCapture::contains(lines, "[MQTT] Command  : config/set"));
    EXPECT_TRUE(LogCapture::contains(lines, "[MQTT] Is RPC   : 0"));

    // A secret key is masked whether it sits at the top level as "mqtt/password" or nested, as
    // operatorPassKey is under backend.
    EXPECT_EQ(MQTT::Client::maskPayload(R"({"mqtt/password":"x","backend":{"operatorPassKey":"k"}})"),
              R"({"backend":{"operatorPassKey":"********"},"mqtt/password":"********"})");
    // Text that is not JSON shows by its size: broken JSON around a secret must not leak it.
    EXPECT_EQ(MQTT::Client::maskPayload("not json"), "(not JSON, 8 bytes)");
    // The closing braces are missing, so this does not parse even though it holds a secret value.
    const std::string broken = R"({"messageId":"R0040","params":{"pwd":"31415926")";
    EXPECT_EQ(MQTT::Client::maskPayload(broken), "(not JSON, " + std::to_string(broken.size()) + " bytes)");
    // A long payload is cut for the line, which names its full size.
    const std::string longText = json{{"text", std::string(5000, 'x')}}.dump();
    const std::string shown = MQTT::Client::maskPayload(longText);
    EXPECT_EQ(shown.substr(0, 9), R"({"text":")");
    // The line keeps the first String::kLogValueLimit characters and then names the full size in
    // bytes.
    EXPECT_EQ(shown, longText.substr(0, String::kLogValueLimit) + "... (" + std::to_string(longText.size()) +
                         " bytes)");
}

TEST_F(MqttClientTest, AMessageThatCannotGoOutIsLoggedWithItsTopic)
{
    // Never connected: the library has nowhere to put the message, and the line says so.
    const auto lines = LogCapture::capture([&] { client->publish("info", std::string("{}"), 0, true); });
    EXPECT_TRUE(LogCapture::contains(
        lines, "[MQTT] ERROR: Message not sent : norva/veltamc/info (there is no session with the broker)"));

    connect();
    const auto sent = LogCapture::capture(
        [&]
        {
            client->publish("info", std::string("{}"), 0, false);
            // This ASSERT returns only from the lambda, and the capture still ends.
            ASSERT_EQ(peer->payload("norva/veltamc/info"), "{}");
        });
    EXPECT_FALSE(LogCapture::contains(sent, "Message not sent"));

    // The session ended: the library refuses the message, and the line names why.
    ASSERT_TRUE(client->disconnect());
    ASSERT_TRUE(client->disconnected.latch.Wait(10000));
    // After a clean disconnect, a publish is refused with the same message.
    const auto refused = LogCapture::capture([&] { client->publish("info", std::string("{}"), 0, false); });
    EXPECT_TRUE(LogCapture::contains(
        refused,
        "[MQTT] ERROR: Message not sent : norva/veltamc/info (there is no session with the broker)"));
}

TEST_F(MqttClientTest, DestroyedWhileEventsArrive)
{
    // Events keep coming while the client goes: its event thread ends, nothing runs after.
    std::atomic<int> seen{0};
    // seen is atomic because the slot increments it on the client's thread while the test thread
    // reads it.
    client->messageReceived.connect([&](const MQTT::Message&) { ++seen; });
    connect();
    subscribe("+/+/request/+");
    // The sender keeps publishing while the client is destroyed, so events are still arriving
    // during teardown.
    std::thread sender(
        [&]
        {
            for (int i = 0; i < 100; ++i)
                peer->publish("norva/veltamc/info/get/request/" + std::to_string(i), "");
        });
    // Polls every millisecond until at least one command has arrived, so the client is destroyed
    // mid-stream.
    waitUntil([&] { return seen > 0; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    client.reset();
    sender.join();
    const int atEnd = seen;
    // After a pause, an unchanged count shows that no slot ran after the client was destroyed.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
    EXPECT_EQ(seen, atEnd);
}

} // namespace
