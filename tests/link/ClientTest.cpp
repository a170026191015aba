/*
 * Tests Backend::Client against local peers. A BackOfficePeer plays one scripted Action per
 * request (a reply, a malformed or slow frame, silence or a close) and records the requests it got
 * and their connection numbers. A TcpPeer gives raw socket access for byte-level checks. Most
 * tests call tranceive, which sends, retries on a new connection and receives, and then check its
 * result, the reply, the connection state, the stats counters and the log lines caught by
 * LogCapture. Frames as built here are 0x4D, a 2-byte type, a 4-byte length of what follows, the
 * body and a 2-byte CRC.
 */
#include "Client.h"

#include "BackOfficePeer.h"
#include "Log.h"
#include "LogCapture.h"
#include "String.h"
#include "TcpPeer.h"
#include "Waits.h"
#include "XMLMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace
{

using Backend::Client;
using Backend::Message;
using Clock = std::chrono::steady_clock;
using Peer = BackOfficePeer;

// A wait that is meant to run out.
const int Timeout = 300;
// A wait for a reply that comes: only a stalled machine reaches it.
const int Patient = scaled(30000);

std::vector<unsigned char> bytes(std::string hex)
{
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return String::fromHex(hex);
}

// A binary request with version "1" and revision "0", as the log lines later show, carrying the
// given payload.
std::shared_ptr<const Message> request(const std::string& code,
                                       const std::vector<unsigned char>& payload = {})
{
    return std::make_shared<Message>(Message::BinaryRequest, code, "1", "0", Buffer(payload));
}

// A 63-byte reply payload, so its frame is 7 + 11 + 63 + 2 = 83 bytes, the figure the received
// counter and the drip test rely on.
std::vector<unsigned char> r2038()
{
    const std::string text = "ACCOUNT001" + std::string(8, '\x11') + "00OK                  20240131102030" +
                             "0000000" + std::string(2, '\0');
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Each test gets a client whose URL points at its own peer, with a connect time-out of 5000 ms.
class ClientTest : public ::testing::Test
{
protected:
    Client client{"VELTA-MC"};
    Peer peer;

    void SetUp() override
    {
        client.setUrl(peer.url());
        client.setConnectTimeout(5000);
    }
};

TEST(ClientFrameTest, FramesTheBodyByteForByte)
{
    TcpPeer peer;
    Client client("SMC");
    client.setAddress(peer.host());
    client.setPort(peer.port());
    // connect and send return an Error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(client.connect());
    const auto connection = peer.accept();
    ASSERT_TRUE(connection);
    EXPECT_FALSE(client.send(*request("R0005")));
    // The frame is 0x4D, then type 0x03F3 (1011), then a length of 0x0D, which is the 13 bytes
    // after the 7-byte header. Body and CRC follow, 20 bytes in all, which is what stats().sent
    // counts.
    EXPECT_EQ(String::toHex(connection->receive(20)), "4D03F30000000D5230303035313000004ADC61D4");
    EXPECT_EQ(client.stats().sent, 20u);
}

TEST(ClientFrameTest, RawReadsTakeBytesAndBigEndianIntegers)
{
    TcpPeer peer;
    Client client("SMC");
    client.setUrl(peer.host() + ":" + std::to_string(peer.port()));
    ASSERT_FALSE(client.connect());
    const auto connection = peer.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(bytes("4D 03F4 00100002 CAFE 01")));
    // read takes one byte and readInt reads big-endian, so 00 10 00 02 gives 0x00100002.
    EXPECT_EQ(client.read(), 0x4D);
    EXPECT_EQ(client.readInt(2), 0x03F4u);
    EXPECT_EQ(client.readInt(4), 0x00100002u);
    EXPECT_EQ(client.readBuf(2).data(), bytes("CAFE"));
    connection->close();
    // The byte sent before the close can still be read; the next read finds the stream ended and
    // throws ConnectionBroken.
    EXPECT_EQ(client.readInt(1), 1u);
    try
    {
        client.readInt(4);
        ADD_FAILURE() << "no exception";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(error, Error::ConnectionBroken);
    }
}

TEST_F(ClientTest, ExchangeKeepsTheConnectionForTheNextOne)
{
    peer.script(Peer::reply("R2038", r2038()));
    peer.script(Peer::reply("R2040", r2038()));
    std::shared_ptr<Message> reply;
    // The first attempt succeeds even with 3 retries allowed. This overload fills reply with a new
    // message; the reference overload below fills a Message the caller made.
    ASSERT_EQ(client.tranceive(request("R0038"), reply, Patient, 3), Error::None);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), "R2038");
    EXPECT_EQ(reply->type(), Message::BinaryResponse);
    EXPECT_EQ(reply->payload().data(), r2038());
    EXPECT_TRUE(client.isConnected());

    Message second(Message::BinaryResponse);
    ASSERT_EQ(client.tranceive(*request("R0040"), second, Patient, 3), Error::None);
    EXPECT_EQ(second.id(), "R2040");
    // Both exchanges ran on the one connection.
    EXPECT_EQ(peer.connections(), 1);

    const std::vector<Peer::Request> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, 1011);
    EXPECT_EQ(requests[0].code(), "R0038");
    EXPECT_TRUE(requests[0].crcValid);
    const uint64_t frame = 7 + 11 + r2038().size() + 2;
    // Each request frame is 20 bytes and each reply 83, so after two exchanges sent is 40 and
    // received is 166.
    EXPECT_EQ(client.stats().sent, 2u * 20);
    EXPECT_EQ(client.stats().received, 2u * frame);
    EXPECT_EQ(client.stats().errors, 0u);
    EXPECT_EQ(client.stats().toJson().dump(),
              "{\"errors\":0,\"received\":" + std::to_string(2 * frame) + ",\"sent\":40}");
}

// One way a peer can get an exchange wrong: the action, the result tranceive should give, and the
// error count expected after it. Only the wrong frame type and the bad CRC count as errors; the
// other failures leave the counter at 0.
struct Misbehaviour
{
    const char* name;
    Peer::Action action;
    Error::Code result;
    uint64_t errors;

    // A short read time-out where the peer stays silent, else a patient one: a reply that
    // comes late must not turn into a time-out.
    int wait(int timeout) const { return result == Error::ReceiveTimeout ? timeout : Patient; }
};

// "time-out inside the length field" sends 5 of the 7 header bytes and stops. The two oversized
// lengths sit above the 1 MiB frame that AMegabyteFrameIsLoggedCutShort accepts.
std::vector<Misbehaviour> misbehaviours()
{
    return {
        {"wrong frame type", Peer::wrongType("R2038", r2038(), 1011), Error::MalformedResponse, 1},
        {"request type", Peer::wrongType("R2038", r2038(), 3083), Error::MalformedResponse, 1},
        {"bad CRC", Peer::badCrc("R2038", r2038()), Error::MalformedResponse, 1},
        {"first byte not M", Peer::badStart("R2038", r2038()), Error::MalformedResponse, 0},
        {"silence", Peer::silence(3 * Timeout), Error::ReceiveTimeout, 0},
        {"time-out inside the length field", Peer::raw(bytes("4D 03F4 0000")), Error::ReceiveTimeout, 0},
        {"close inside the length field", Peer::closeMidFrame("R2038", r2038(), 6), Error::ConnectionBroken,
         0},
        {"close in the body", Peer::closeMidFrame("R2038", r2038(), 30), Error::ConnectionBroken, 0},
        {"length below 2", Peer::raw(bytes("4D 03F4 00000001 0000")), Error::MalformedResponse, 0},
        {"oversized length", Peer::oversized(0xFFFFFFF0u), Error::MalformedResponse, 0},
        {"just over 1 MiB", Peer::oversized(1024 * 1024 + 1), Error::MalformedResponse, 0},
    };
}

TEST_F(ClientTest, FailedReceiveEndsTheAttemptAndClosesTheConnection)
{
    for (const Misbehaviour& m : misbehaviours())
    {
        SCOPED_TRACE(m.name);
        // A new peer and client for each case, so no connection or counter carries over.
        Peer peer;
        Client fresh("DRUMO-MC");
        fresh.setUrl(peer.url());
        peer.script(m.action);
        std::shared_ptr<Message> reply;
        const auto start = Clock::now();
        // With no retries, the one attempt's failure is the result.
        EXPECT_EQ(fresh.tranceive(request("R0038"), reply, m.wait(Timeout), 0), m.result);
        if (m.result == Error::ReceiveTimeout)
        {
            EXPECT_LT(Clock::now() - start, scaled(std::chrono::milliseconds(20 * Timeout)))
                << "bounded by the read time-out";
        }
        EXPECT_FALSE(reply);
        EXPECT_FALSE(fresh.isConnected());
        EXPECT_EQ(fresh.stats().errors, m.errors);
        // A rejected frame adds nothing to received.
        EXPECT_EQ(fresh.stats().received, 0u);
    }
}

TEST_F(ClientTest, RetriesRunOnANewConnection)
{
    for (const Misbehaviour& m : misbehaviours())
    {
        SCOPED_TRACE(m.name);
        Peer fresh;
        // The fixture's client is reused for each case, pointed at a new peer; the disconnect at
        // the end makes the next case connect afresh.
        client.setUrl(fresh.url());
        fresh.script(m.action);
        fresh.script(Peer::reply("R2038", r2038()));
        Message reply(Message::BinaryResponse);
        // The one time-out also bounds the retry's wait for its reply: long enough for that.
        EXPECT_EQ(client.tranceive(*request("R0038"), reply, m.wait(scaled(3000)), 1), Error::None);
        EXPECT_EQ(reply.id(), "R2038");
        const std::vector<Peer::Request> requests = fresh.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Connection numbers as the peer counts them: the failure on the first connection made the
        // client reconnect before sending again.
        EXPECT_EQ(requests[0].connection, 1);
        EXPECT_EQ(requests[1].connection, 2) << "the request is sent again on a new connection";
        EXPECT_EQ(requests[1].body, requests[0].body);
        client.disconnect();
    }
}

TEST_F(ClientTest, DripWithinTheTimeOutIsReadWhole)
{
    // 83 bytes, 10 ms apart: the whole frame arrives well within the time-out.
    peer.script(Peer::drip("R2038", r2038(), 10));
    std::shared_ptr<Message> reply;
    ASSERT_EQ(client.tranceive(request("R0038"), reply, Patient, 0), Error::None);
    EXPECT_EQ(reply->payload().data(), r2038());
    // A slow but steady reply costs no reconnect.
    EXPECT_EQ(peer.connections(), 1);
}

// The read time-out bounds each wait for bytes; a whole frame has the time-out plus its size at
// 1 KiB/s. A slow but steady link is read however long its frame takes, a drip is cut off.
TEST(ClientPaceTest, SteadyLinksAreReadAndDripsAreCutOff)
{
    using std::chrono::milliseconds;
    const int timeout = 1000;
    // Payload size that makes the whole frame the given size: a 7943-byte frame has a payload of
    // 7923.
    const auto frameOf = [](size_t bytes) { return std::vector<unsigned char>(bytes - 7 - 11 - 2, 'P'); };
    Peer::Action bodyDrip = Peer::drip("R2005", {}, 400);
    // The first 7 bytes, the header, come at once, and then the body drips.
    bodyDrip.dripAfter = 7;
    const struct
    {
        const char* name;
        Peer::Action action;
        Error::Code result;
        milliseconds atLeast;
        milliseconds below;
    } cases[] = {
        // 7,943 bytes in 64-byte pieces 40 ms apart (1.6 KB/s): about 5 s; its ceiling is 8.8 s.
        {"R0010 reply at 1.6 KB/s", Peer::paced("R2010", frameOf(7943), 64, 40), Error::None,
         milliseconds(4000), milliseconds(Patient)},
        // 16 KiB at 2 KB/s: about 8 s; its ceiling is 17 s.
        {"16 KiB chunk at 2 KB/s", Peer::paced("R2016", frameOf(16 * 1024), 64, 32), Error::None,
         milliseconds(7000), milliseconds(Patient)},
        // 20 bytes, one every 400 ms, would last 8 s: each byte comes within the time-out, so only
        // the ceiling of a frame whose length is not yet known (time-out + 9 ms) ends it.
        {"20-byte reply dripped", Peer::drip("R2005", {}, 400), Error::ReceiveTimeout, milliseconds(timeout),
         milliseconds(2500)},
        // The header at once gives the frame's 20 bytes: time-out + 20 ms.
        {"body dripped after the header", bodyDrip, Error::ReceiveTimeout, milliseconds(timeout),
         milliseconds(2500)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        Client client("VELTA-MC");
        client.setUrl(peer.url());
        peer.script(c.action);
        LogCapture capture;
        Message reply(Message::BinaryResponse);
        const auto start = Clock::now();
        // A read time-out of 1000 ms and no retries, so the elapsed time is that of one attempt.
        EXPECT_EQ(client.tranceive(*request("R0010"), reply, timeout, 0), c.result);
        const auto elapsed = Clock::now() - start;
        const std::vector<std::string> lines = capture.stop();
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, scaled(c.below));
        if (c.result == Error::None)
        {
            // received counts the whole frame, equal to the bytes the peer sent.
            EXPECT_EQ(client.stats().received, c.action.bytes.size());
            EXPECT_TRUE(client.isConnected());
        }
        else
        {
            EXPECT_TRUE(LogCapture::contains(lines, "ERROR: Receive failed : Receive timeout"));
            EXPECT_FALSE(client.isConnected());
        }
    }
}

// Bytes that follow a reply are no reply to the next request: they are dropped before it is sent.
TEST_F(ClientTest, BytesWaitingBeforeARequestAreDiscarded)
{
    // A whole well-formed reply frame of type 1012, so only where it arrives marks it as surplus.
    const std::vector<unsigned char> second = Peer::frame(1012, Peer::body("R2038", r2038()));
    const struct
    {
        const char* name;
        std::vector<unsigned char> surplus;
    } cases[] = {
        {"a second reply frame", second},
        {"garbage", {'j', 'u', 'n', 'k', 0x00, 0xFF, 0x4D}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer fresh;
        client.setUrl(fresh.url());
        Peer::Action twice = Peer::reply("R2038", r2038());
        // The surplus goes out with the first reply in the same action, so it is already waiting
        // when the second request is about to be sent.
        twice.bytes.insert(twice.bytes.end(), c.surplus.begin(), c.surplus.end());
        fresh.script(twice);
        fresh.script(Peer::reply("R2040", r2038()));
        fresh.script(Peer::reply("R2110", r2038()));

        LogCapture capture;
        std::shared_ptr<Message> reply;
        ASSERT_EQ(client.tranceive(request("R0038"), reply, Patient, 0), Error::None);
        EXPECT_EQ(reply->id(), "R2038");
        ASSERT_EQ(client.tranceive(request("R0040"), reply, Patient, 0), Error::None);
        EXPECT_EQ(reply->id(), "R2040");
        ASSERT_EQ(client.tranceive(request("R0110"), reply, Patient, 0), Error::None);
        EXPECT_EQ(reply->id(), "R2110");
        const std::vector<std::string> lines = capture.stop();
        // One warning, giving the surplus size, comes only before the second request; the third
        // finds nothing waiting.
        EXPECT_EQ(LogCapture::count(lines, "[Backend::Client::VELTA-MC] WARN: Discarded " +
                                               std::to_string(c.surplus.size()) +
                                               " bytes waiting on the connection"),
                  1);
        EXPECT_EQ(LogCapture::count(lines, "Sending message (attempt"), 3) << "no attempt failed";
        EXPECT_EQ(fresh.connections(), 1);
        client.disconnect();
    }
}

TEST_F(ClientTest, AMegabyteFrameIsLoggedCutShort)
{
    // The largest frame accepted: 1 MiB in all.
    const std::vector<unsigned char> payload(1024 * 1024 - 7 - 11 - 2, 'A');
    peer.script(Peer::reply("R2038", payload));
    LogCapture capture;
    std::shared_ptr<Message> reply;
    ASSERT_EQ(client.tranceive(request("R0038"), reply, Patient, 0), Error::None);
    EXPECT_EQ(reply->id(), "R2038");
    const std::vector<std::string> lines = capture.stop();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l)
                                   { return l.find("Received (type=1012)") != std::string::npos; });
    ASSERT_NE(line, lines.end());
    // The log line for a 1 MiB frame stays under 1200 characters.
    EXPECT_LT(line->size(), 1200u);
    // After the size comes the header: 4D, type 03F4 (1012), and length 0x000FFFF9, which is
    // 1048576 - 7.
    EXPECT_NE(line->find(": (1048576) 4D03F4000FFFF9"), std::string::npos) << *line;
    EXPECT_EQ(line->substr(line->size() - 19), "... (1048576 bytes)");
}

TEST_F(ClientTest, ConnectionCloseRepliesEndTheExchangeAndTheConnection)
{
    struct Case
    {
        const char* name;
        Peer::Action action;
        const char* code;
        const char* line;
    };
    const Case cases[] = {
        {"R4010", Peer::r4010("Service closed"), "R4010",
         "ERROR: Received R4010 Connection Close (FAILURE). Disconnecting."},
        {"R4020", Peer::r4020(), "R4020", "Received R4020 Connection Close (SUCCESS). Disconnecting."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer.script(c.action);
        std::shared_ptr<Message> reply;
        LogCapture capture;
        // The close reply is handed back with Error::None, yet the client disconnects and makes no
        // retry despite 3 being allowed.
        EXPECT_EQ(client.tranceive(request("R0016"), reply, Patient, 3), Error::None);
        const std::vector<std::string> lines = capture.stop();
        EXPECT_EQ(reply->id(), c.code);
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(LogCapture::count(lines, "Sending message (attempt"), 1);
        EXPECT_TRUE(LogCapture::contains(lines, std::string("[Backend::Client::VELTA-MC] ") + c.line));
        EXPECT_TRUE(LogCapture::contains(lines, "Closing connection to : 127.0.0.1:"));
    }
    // Each case's close forces the next case to connect again, hence 2 connections.
    EXPECT_EQ(peer.connections(), 2);
}

TEST(ClientRetryTest, UnreachableServerGivesTheLastAttemptsError)
{
    Client client("VELTA-MC");
    client.setAddress("127.0.0.1");
    client.setPort(TcpPeer::closedPort());
    LogCapture capture;
    std::shared_ptr<Message> reply;
    // 3 retries give 4 attempts, each reconnecting and failing to send, and the last attempt's
    // error is returned.
    EXPECT_EQ(client.tranceive(request("R0005"), reply, Timeout, 3), Error::ConnectionBroken);
    const std::vector<std::string> lines = capture.stop();
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_TRUE(LogCapture::contains(lines, "Sending message (attempt " + std::to_string(attempt) +
                                                    " of 4) : R0005 (ver: 1, rev: 0)"));
    EXPECT_EQ(LogCapture::count(lines, "WARN: Client disconnected. Reconnecting."), 4);
    EXPECT_EQ(LogCapture::count(lines, "ERROR: Send failed : Connection broken"), 4);
}

TEST(ClientRetryTest, RetriesBelowZeroMakeExactlyOneAttempt)
{
    // Any negative count, the most negative int among them, gives exactly one attempt.
    for (int retries : {-1, -2, -1000, std::numeric_limits<int>::min()})
    {
        SCOPED_TRACE(retries);
        Client client("VELTA-MC");
        client.setAddress("127.0.0.1");
        client.setPort(TcpPeer::closedPort());
        LogCapture capture;
        Message reply;
        EXPECT_EQ(client.tranceive(*request("R0005"), reply, Timeout, retries), Error::ConnectionBroken);
        EXPECT_EQ(LogCapture::count(capture.stop(), "Sending message (attempt"), 1);
    }
}

TEST_F(ClientTest, StuckPeerCannotBlockASendForEver)
{
    // The peer never reads, so the socket buffers fill and the write times out.
    TcpPeer stuck;
    client.setUrl(stuck.host() + ":" + std::to_string(stuck.port()));
    auto message = std::make_shared<Backend::XMLMessage>();
    message->setId("MM604");
    message->multiInfo().push_back({{"blob", std::string(16 * 1024 * 1024, 'x')}});
    std::shared_ptr<Message> reply;
    // The frame lines of a 16 MiB body are left out of this one.
    Log::setLevel(Log::Warning);
    const auto start = Clock::now();
    EXPECT_EQ(client.tranceive(message, reply, Timeout, 0), Error::ConnectionBroken);
    // Without a write time-out the send would wait for ever; the bound leaves room for building
    // and printing the 16 MiB document in a sanitized build on a loaded machine.
    EXPECT_LT(Clock::now() - start, scaled(std::chrono::seconds(90)));
    // Puts the level back to Debug for the tests that follow.
    Log::setLevel(Log::Debug);
    EXPECT_FALSE(client.isConnected()) << "a partial frame never stays in the stream";
    // sent stays 0, because only a frame written whole is counted.
    EXPECT_EQ(client.stats().sent, 0u);
}

TEST_F(ClientTest, FrameLinesShowSecretsAsStars)
{
    // R2508 carries its change password at payload offset 38.
    std::vector<unsigned char> payload(97, ' ');
    const std::vector<unsigned char> secret = bytes("1122334455667788");
    std::copy(secret.begin(), secret.end(), payload.begin() + 38);
    peer.script(Peer::reply("R2508", payload));

    // The request payload has the same secret at offset 18, marked sensitive for 8 bytes below.
    std::vector<unsigned char> requestPayload(26, 'A');
    std::copy(secret.begin(), secret.end(), requestPayload.begin() + 18);
    auto sent = std::make_shared<Message>(Message::BinaryRequest, "R0508", "1", "0", Buffer(requestPayload));
    sent->addSensitiveRange(18, 8);

    LogCapture capture;
    std::shared_ptr<Message> reply;
    ASSERT_EQ(client.tranceive(sent, reply, Patient, 0), Error::None);
    const std::vector<std::string> lines = capture.stop();

    const std::vector<unsigned char> sentFrame = Peer::frame(1011, sent->serialize().data());
    std::string sentHex = String::toHex(sentFrame);
    // The payload begins after 7 header bytes and 9 body bytes, so the secret's hex starts at
    // character 2 × 34 = 68 and covers 16 characters.
    sentHex.replace(2 * (7 + 9 + 18), 16, std::string(16, '*'));
    EXPECT_TRUE(LogCapture::contains(lines, "Sending (type=1011)  : (" + std::to_string(sentFrame.size()) +
                                                ") " + sentHex));

    const std::vector<unsigned char> body = Peer::body("R2508", payload);
    const std::vector<unsigned char> frame = Peer::frame(1012, body);
    std::string receivedHex = String::toHex(std::vector<unsigned char>(frame.begin(), frame.end() - 2));
    // The R2508 reply's secret is starred at payload offset 38 although the test marks no range on
    // it; the expected line ends in the CRC in lower case.
    receivedHex.replace(2 * (7 + 9 + 38), 16, std::string(16, '*'));
    const std::string crc =
        String::toLower(String::toHex(std::vector<unsigned char>(frame.end() - 2, frame.end())));
    EXPECT_TRUE(LogCapture::contains(lines, "Received (type=1012) : (" + std::to_string(frame.size()) + ") " +
                                                receivedHex + crc));
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("1122334455667788"), std::string::npos) << line;
}

TEST_F(ClientTest, RejectedFramesAreLoggedWithTheirReason)
{
    peer.script(Peer::wrongType("R2038", r2038(), 1011));
    peer.script(Peer::badCrc("R2038", r2038()));
    LogCapture capture;
    std::shared_ptr<Message> reply;
    // With 1 retry, the wrong type fails the first attempt and the bad CRC fails the second, so
    // the result is MalformedResponse and both count as errors.
    EXPECT_EQ(client.tranceive(request("R0038"), reply, Patient, 1), Error::MalformedResponse);
    const std::vector<std::string> lines = capture.stop();
    EXPECT_TRUE(LogCapture::contains(
        lines, "ERROR: Unexpected message type : expected=[1012, 3084, 2201] received=1011"));
    EXPECT_TRUE(LogCapture::contains(lines, "ERROR: CRC mismatch : expected="));
    EXPECT_EQ(LogCapture::count(lines, "ERROR: Receive failed : Malformed response"), 2);
    EXPECT_EQ(client.stats().errors, 2u);
}

TEST_F(ClientTest, XmlRepliesBecomeXmlMessages)
{
    peer.script(Peer::replyXml("20240131102030<AFC/>", 3084));
    peer.script(Peer::replyXml("20240131102031<AFC/>", 2201));
    for (int type : {3084, 2201})
    {
        SCOPED_TRACE(type);
        std::shared_ptr<Message> reply;
        ASSERT_EQ(client.tranceive(request("MM604"), reply, Patient, 0), Error::None);
        EXPECT_TRUE(std::dynamic_pointer_cast<Backend::XMLMessage>(reply));
        EXPECT_EQ(reply->type(), type);
        // XML replies get the id "MMxxx", and their payload is 14 bytes, the length of the leading
        // timestamp.
        EXPECT_EQ(reply->id(), "MMxxx");
        EXPECT_EQ(reply->payload().size(), 14u);
    }
    // messageFactory gives an XMLMessage for 3084, something other than an XMLMessage for 1012,
    // and still a message carrying an unknown type such as 4242.
    EXPECT_TRUE(std::dynamic_pointer_cast<Backend::XMLMessage>(Client::messageFactory(3084)));
    EXPECT_FALSE(std::dynamic_pointer_cast<Backend::XMLMessage>(Client::messageFactory(1012)));
    EXPECT_EQ(Client::messageFactory(4242)->type(), 4242);
}

TEST_F(ClientTest, ReceiveGivesTypeAndBodyOfAFrame)
{
    peer.script(Peer::reply("R2038", r2038()));
    ASSERT_FALSE(client.connect());
    // This send overload wraps the serialized body in one frame of the given type.
    ASSERT_FALSE(client.send(1011, request("R0038")->serialize()));
    int type = 0;
    Buffer body;
    ASSERT_EQ(client.receive(type, body, Patient), Error::None);
    EXPECT_EQ(type, 1012);
    // receive hands back the frame type and the body without header and CRC.
    EXPECT_EQ(body.data(), Peer::body("R2038", r2038()));

    // Nothing else is scripted, so a 100 ms wait times out.
    EXPECT_EQ(client.receive(type, body, 100), Error::ReceiveTimeout);
    EXPECT_TRUE(client.isConnected()) << "receive alone leaves closing to its caller";
}

TEST_F(ClientTest, ProbeAlwaysLeavesTheConnectionClosed)
{
    ASSERT_FALSE(client.connect());
    // ping succeeds on an open connection and then closes it.
    EXPECT_TRUE(client.ping());
    EXPECT_FALSE(client.isConnected());

    Client unset("SMC");
    // No address set, so the probe fails.
    EXPECT_FALSE(unset.ping());
    unset.setAddress("127.0.0.1");
    EXPECT_FALSE(unset.ping()) << "port 0";

    Client refused("SMC");
    refused.setAddress("127.0.0.1");
    refused.setPort(TcpPeer::closedPort());
    EXPECT_FALSE(refused.ping());
}

TEST(ClientProbeTest, ProbeRestoresTheConfiguredConnectTimeOut)
{
    TcpPeer silent;
    silent.stopAnswering();
    Client client("SMC");
    client.setUrl(silent.host() + ":" + std::to_string(silent.port()));
    client.setConnectTimeout(1500);
    EXPECT_FALSE(client.ping());
    const auto start = Clock::now();
    // After the failed ping the connect waits at least 1000 ms, so the configured 1500 ms time-out
    // is back in force.
    EXPECT_EQ(client.connect(), Error::ConnectionRefused);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000)) << "not the probe's 200 ms";
}

TEST_F(ClientTest, ProbeWaitsForARunningExchange)
{
    peer.script(Peer::reply("R2038", r2038()));
    Peer::Action slow = Peer::reply("R2038", r2038());
    // The second reply comes after 300 ms of silence, which keeps the exchange running while ping
    // is called.
    slow.silenceMs = 300;
    peer.script(slow);
    std::shared_ptr<Message> reply;
    ASSERT_EQ(client.tranceive(request("R0038"), reply, Patient, 0), Error::None);

    auto exchange = std::async(std::launch::async,
                               [&]
                               {
                                   std::shared_ptr<Message> slowReply;
                                   return client.tranceive(request("R0038"), slowReply, Patient, 0);
                               });
    // Waits until the peer holds the second request, so the ping is sure to overlap the running
    // exchange.
    ASSERT_TRUE(peer.waitRequests(2));
    EXPECT_TRUE(client.ping());
    EXPECT_EQ(exchange.get(), Error::None) << "the probe did not cut the exchange off";
}

// Counters are copied under the lock, so another thread reads them while exchanges run.
TEST_F(ClientTest, CountersAreReadWhileExchangesRun)
{
    for (int i = 0; i < 20; ++i)
        peer.script(Peer::reply("R2038", r2038()));
    auto exchanges = std::async(std::launch::async,
                                [&]
                                {
                                    for (int i = 0; i < 20; ++i)
                                    {
                                        std::shared_ptr<Message> reply;
                                        // tranceive returns an Error that is true on failure,
                                        // which ends the loop early.
                                        if (client.tranceive(request("R0038"), reply, Patient, 0))
                                            return false;
                                    }
                                    return true;
                                });
    uint64_t last = 0;
    // Polls every 1 ms for up to 30 s and checks that sent never falls between two reads.
    ASSERT_TRUE(waitUntil(
        [&]
        {
            const Client::Stats now = client.stats();
            EXPECT_GE(now.sent, last);
            last = now.sent;
            return exchanges.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)));
    EXPECT_TRUE(exchanges.get());
    // 20 exchanges of 20-byte request frames give 400.
    EXPECT_EQ(client.stats().sent, 20u * 20);
}

TEST(ClientUrlTest, UrlSetsAddressAndPort)
{
    Client client("DRUMO-MC");
    // The port may be given in hex: 0x1F90 is 8080, and url() writes it back in decimal.
    client.setUrl("10.1.2.3:0x1F90");
    EXPECT_EQ(client.addresss(), "10.1.2.3");
    EXPECT_EQ(client.port(), 8080);
    EXPECT_EQ(client.url(), "10.1.2.3:8080");
    EXPECT_EQ(client.name(), "DRUMO-MC");

    LogCapture capture;
    client.setUrl("no-port");
    EXPECT_TRUE(LogCapture::contains(
        capture.stop(),
        "[Backend::Client::DRUMO-MC] ERROR: Url does not have correct format : <address>:<port>"));
    // A URL without a port is logged as an error and leaves the previous address and port in
    // place.
    EXPECT_EQ(client.url(), "10.1.2.3:8080");
}

} // namespace
