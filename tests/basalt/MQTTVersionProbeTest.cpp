#include "MQTTVersionProbe.h"

#include "RaceSchedule.h"

#include "MosquittoBroker.h"
#include "MqttFront.h"
#include "Occurrences.h"
#include "TcpPeer.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Answer = MQTTVersionProbe::Answer;
using Bytes = std::vector<uint8_t>;

// The probe's CONNECT: "MQTT" level 5, clean start, keep-alive 10 s, no properties, no client id.
const Bytes kConnect = {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00};

std::string urlOf(const TcpPeer& peer, const std::string& scheme = "tcp://")
{
    return scheme + peer.host() + ":" + std::to_string(peer.port());
}

TEST(MQTTVersionProbeTest, TellsEveryAnswerOfABrokerApart)
{
    const struct
    {
        const char* name;
        std::function<void(TcpPeer::Connection&)> broker;
        Answer answer;
    } cases[] = {
        {"closed after the CONNECT", [](TcpPeer::Connection& c) { c.close(); }, Answer::ClosedUnanswered},
        {"reset after the CONNECT", [](TcpPeer::Connection& c) { c.reset(); }, Answer::ClosedUnanswered},
        {"a CONNACK of 3.1.1 refusing the version",
         [](TcpPeer::Connection& c) {
             c.send(Bytes{0x20, 0x02, 0x00, 0x01});
         },
         Answer::RefusesMqtt5},
        {"a CONNACK of 3.1.1 refusing the user",
         [](TcpPeer::Connection& c) {
             c.send(Bytes{0x20, 0x02, 0x00, 0x05});
         },
         Answer::TakesMqtt5},
        {"an MQTT 5 CONNACK refusing the version",
         [](TcpPeer::Connection& c) {
             c.send(Bytes{0x20, 0x03, 0x00, 0x84, 0x00});
         },
         Answer::RefusesMqtt5},
        {"an MQTT 5 CONNACK refusing the user",
         [](TcpPeer::Connection& c) {
             c.send(Bytes{0x20, 0x03, 0x00, 0x87, 0x00});
         },
         Answer::TakesMqtt5},
        {"an MQTT 5 CONNACK with properties of 200 bytes",
         [](TcpPeer::Connection& c)
         {
             Bytes connack = {0x20, 0xCB, 0x01, 0x00, 0x00, 0xC8, 0x01};
             connack.resize(connack.size() + 200, 0x00);
             c.send(connack);
         },
         Answer::TakesMqtt5},
        {"silent", [](TcpPeer::Connection& c) { c.silence(1000); }, Answer::Unclear},
        {"not MQTT", [](TcpPeer::Connection& c) { c.send("HTTP/1.1 400 Bad Request\r\n\r\n"); },
         Answer::Unclear},
        {"a CONNACK cut short",
         [](TcpPeer::Connection& c) {
             c.send(Bytes{0x20, 0x03, 0x00});
         },
         Answer::Unclear},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        Bytes connect;
        TcpPeer peer;
        peer.serve(
            [&](TcpPeer::Connection& connection)
            {
                const Bytes received = connection.receive(kConnect.size());
                {
                    std::lock_guard<std::mutex> guard(lock);
                    connect = received;
                }
                c.broker(connection);
                connection.waitClosed(1000);
            });
        EXPECT_EQ(MQTTVersionProbe::ask(urlOf(peer), 300), c.answer);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(connect, kConnect);
    }

    EXPECT_EQ(MQTTVersionProbe::ask("tcp://127.0.0.1:" + std::to_string(TcpPeer::closedPort()), 300),
              Answer::Unreached);
    TcpPeer full;
    full.stopAnswering();
    EXPECT_EQ(MQTTVersionProbe::ask(urlOf(full), 300), Answer::Unreached) << "no handshake within the time";
    EXPECT_EQ(MQTTVersionProbe::ask("tcp://no-such-host.invalid:1883", 300), Answer::Unreached);
}

// The addresses are raced as the connect races them: each within its own time, the first CONNACK
// taken at once, whatever an address before it does; without one, a close tells more than silence.
TEST(MQTTVersionProbeTest, RacesTheAddressesAndTakesTheFirstClearAnswer)
{
    using Script = std::function<void(TcpPeer::Connection&)>;
    // The time of each address, past which a silent one has said nothing.
    const int timeoutMs = scaled(1500);
    const Script silent = [timeoutMs](TcpPeer::Connection& c) { c.silence(timeoutMs + 200); };
    const Script closes = [](TcpPeer::Connection& c) { c.close(); };
    const Script takes = [](TcpPeer::Connection& c) { c.send(Bytes{0x20, 0x03, 0x00, 0x00, 0x00}); };
    const Script refuses = [](TcpPeer::Connection& c) { c.send(Bytes{0x20, 0x02, 0x00, 0x01}); };
    std::vector<Script> silentThenTakes(static_cast<size_t>(timeoutMs / RaceSchedule::StaggerMsec + 2),
                                        silent);
    silentThenTakes.push_back(takes);
    const struct
    {
        const char* name;
        std::vector<Script> addresses;
        Answer answer;
        // Whether the answer comes before the time of one address is up.
        bool soon;
    } cases[] = {
        {"a silent address before one that takes MQTT 5", {silent, takes}, Answer::TakesMqtt5, true},
        {"two silent before one that refuses MQTT 5", {silent, silent, refuses}, Answer::RefusesMqtt5, true},
        {"a closing address before one that answers", {closes, takes}, Answer::TakesMqtt5, true},
        {"a silent address before a closing one", {silent, closes}, Answer::ClosedUnanswered, false},
        {"silent only", {silent, silent}, Answer::Unclear, false},
        // The last is asked after the first's time is up: each address has a time of its own.
        {"silent ones for longer than one address's time, then one that takes MQTT 5", silentThenTakes,
         Answer::TakesMqtt5, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TcpPeer>> peers;
        std::vector<std::string> urls;
        for (const Script& script : c.addresses)
        {
            peers.push_back(std::make_unique<TcpPeer>());
            peers.back()->serve(
                [script, timeoutMs](TcpPeer::Connection& connection)
                {
                    connection.receive(kConnect.size());
                    script(connection);
                    connection.waitClosed(timeoutMs);
                });
            urls.push_back(urlOf(*peers.back()));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(MQTTVersionProbe::ask(urls, timeoutMs), c.answer);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (c.soon)
        {
            EXPECT_LT(took, timeoutMs) << "an address that never answers held the question";
        }
        else
        {
            EXPECT_GE(took, timeoutMs) << "the silent address had its whole time";
        }
        // Every address was asked, once; a peer's thread may take its connection late.
        for (const auto& peer : peers)
        {
            EXPECT_TRUE(peer->waitAccepted(1, 5000));
            EXPECT_EQ(peer->accepted(), 1);
        }
    }
}

// Two questions at once, from two threads: the second starts only once the first has ended, so
// the two take their time-outs one after the other. (The front sees a question's close only when
// its thread next looks, so its count of open questions can lag behind the first's end.)
TEST(MQTTVersionProbeTest, OneQuestionAtATime)
{
    MosquittoBroker broker;
    MqttFront front(broker.port());
    front.holdNew(true);
    const auto start = std::chrono::steady_clock::now();
    std::thread first([&] { EXPECT_EQ(MQTTVersionProbe::ask({front.url()}, 1000), Answer::Unclear); });
    ASSERT_TRUE(waitUntil([&] { return front.questionsOpen() == 1; }, std::chrono::seconds(1)));
    // Asked while the first question waits for its answer; it waits for its turn.
    EXPECT_EQ(MQTTVersionProbe::ask({front.url()}, 2000), Answer::Unclear);
    first.join();
    EXPECT_EQ(front.levels().size(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST(MQTTVersionProbeTest, AsksARealBrokerAtEveryPlainAddressForm)
{
    MosquittoBroker broker;
    const std::string address = broker.host() + ":" + std::to_string(broker.port());
    for (const std::string& url : {"tcp://" + address, "mqtt://" + address, address})
        EXPECT_EQ(MQTTVersionProbe::ask(url, 5000), Answer::TakesMqtt5) << url;
    EXPECT_EQ(MQTTVersionProbe::ask("ssl://" + address, 5000), Answer::Unclear) << "only plain TCP is asked";
    // Each probe was an MQTT 5 session of its own, ended by its DISCONNECT.
    const auto count = [&](const std::string& text) { return occurrences(broker.logText(), text); };
    waitUntil([&] { return count(" disconnected.") >= 3; }, std::chrono::seconds(10));
    EXPECT_EQ(count("(p5, c1, k10)"), 3) << broker.logText();
    EXPECT_EQ(count(" disconnected."), 3) << broker.logText();
}

// A client hands the MQTT library every address of the host name, in the resolver's order, and
// the probe asks them in that order.
TEST(MQTTVersionProbeTest, NamesEveryAddressOfThePlainTcpHost)
{
    using List = std::vector<std::string>;
    const struct
    {
        const char* url;
        List urls;
    } cases[] = {
        {"tcp://127.0.0.1:1883", {"tcp://127.0.0.1:1883"}},
        {"mqtt://127.0.0.1", {"tcp://127.0.0.1:1883"}},
        {"127.0.0.1:2000", {"tcp://127.0.0.1:2000"}},
        {"tcp://[::1]:1884", {"tcp://[::1]:1884"}},
        {"ssl://127.0.0.1:8883", {}},
        {"tcp://no-such-host.invalid:1883", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MQTTVersionProbe::addressUrls(c.url), c.urls) << c.url;
    EXPECT_EQ(MQTTVersionProbe::triedAddresses("::1"), List{"::1"});
}
} // namespace
