// The service from end to end: the real binary, a real broker and loopback back-office
// endpoints; a device service is played by an MQTT peer.

#include "BackOfficePeer.h"
#include "ConnackStub.h"
#include "FailureLog.h"
#include "FakeBackOffice.h"
#include "MemoryTests.h"
#include "Occurrences.h"
#include "ServiceFixture.h"
#include "SettingValues.h"
#include "SmallFileSystem.h"
#include "String.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "TextCases.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

using Bytes = std::vector<uint8_t>;

const char* const kInfo = R"({"service":{"type":"backend","version":"0.0.34"}})";

// A reply of the R2038 layout: account, SAM id, response code, message, date, control, check.
Bytes closingReply(const std::string& account, const std::string& responseCode)
{
    std::string text = account;
    text.resize(10, ' ');
    Bytes bytes(text.begin(), text.end());
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})
        bytes.push_back(b);
    std::string rest = responseCode + "OK";
    rest.resize(22, ' ');
    rest += "20261214103000"
            "0000000";
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// A card blacklist of two cards under the header the store's reader expects.
Bytes blacklistBytes()
{
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
    bytes.resize(32, 0xEE);
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00})
        bytes.push_back(b);
    return bytes;
}

const char* const kR0038 =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000",
        "trnsctnClosingClassCd": "C", "closingDate": "20240131115959", "shiftStartTime": "20240131060000",
        "shiftEndTime": "20240131120000", "operatorId": "OP7", "data": [
        {"cashDeliveryTypeCd": "1", "cashQty": 3, "cashValue": 500, "cashTypeCd": "N", "physUnitNm": "BOX1"}]})";
const char* const kR0040 = R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "operatorId": "OP7",
                               "pwd": "B80A17BDEC2DEE79", "operatorCardNum": "1122334455667788"})";
const char* const kMM604 = R"({"agencyId": "AG1", "stationId": "ST2", "deviceId": "DEV9", "data": [
    {"lordPoint": "L1", "savePoint": "S1", "stationId": "ST2", "deviceId": "D1", "deviceClassCd": "TVM",
     "occurrenceDate": "20240131120000", "eventCd": "E001", "eventStatus": "1"}]})";

const char* const kR0005 =
    R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "samParamVer": 2, "lsamKeySetVer": 3,
        "frmwareVer": "FW1", "farePolicyVer": "FP2", "nlVer": "NL3", "langCd": "EL", "crrncyCd": "EUR",
        "dcmlPointCd": "2", "dateFormCd": "DM", "frstDeviceInstlYn": "Y"})";

// A reply of the R2005 layout (device set-up), response code "00", whose installation place
// holds the bytes given; its other fields are blank.
Bytes setUpReply(const std::string& place)
{
    Bytes bytes(374, ' ');
    bytes[18] = bytes[19] = '0';
    std::copy(place.begin(), place.end(), bytes.begin() + 54);
    return bytes;
}

std::string sendPayload(const std::string& code, const char* params)
{
    return json{{"messageId", code}, {"params", json::parse(params)}}.dump();
}

class ServiceTest : public BrokerSuite
{
protected:
    void SetUp() override
    {
        conf = Utils::combinePath(dir, "veltamc.conf");
        storage = Utils::combinePath(dir, "storage");
        json config = settings(broker->url(), base, velta.url(), drumo.url(), smc.url(), storage);
        config["mqtt"]["username"] = "device";
        config["mqtt"]["password"] = "secret";
        // The key under which "pwd" of kR0040 ("123456") is enciphered.
        config["backend"]["operatorPassKey"] = "12345678";
        writeJson(conf, config);
        peer = std::make_unique<MqttPeer>(broker->url());
        peer->subscribe(base + "/#");
        start();
    }

    void TearDown() override
    {
        service.reset();
        const std::string text = log();
        EXPECT_FALSE(sanitizerReport(text)) << text;
        peer.reset();
    }

    // Starts the service and waits until its first connection has been handled: until it
    // publishes its "config", which it does once it has subscribed. The retained "config" of an
    // earlier service on this base may come first and is passed over.
    void start(int waitMsec = kPatientMsec)
    {
        service = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
            Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"));
        ASSERT_TRUE(peer->nextLive(topic("config"), waitMsec))
            << "the service published no \"config\" within " << scaled(waitMsec) / 1000 << " s";
    }

    std::string log() const { return readText(Utils::combinePath(dir, "err.log")); }
    std::string out() const { return readText(Utils::combinePath(dir, "out.log")); }
    std::string topic(const std::string& relative) const { return base + "/" + relative; }

    // A call and its answer's payload.
    json call(const std::string& command, const std::string& id, const std::string& payload)
    {
        peer->publish(topic(command + "/request/" + id), payload);
        return peer->json(topic(command + "/response/" + id));
    }

    // A plain command and the payload of its answer on the given topic.
    json plain(const std::string& command, const std::string& payload, const std::string& answerTopic)
    {
        peer->publish(topic(command), payload);
        return peer->json(topic(answerTopic));
    }

    static json callError(int code, const std::string& text)
    {
        return {{"completed", false}, {"error", {{"code", code}, {"desc", text}}}};
    }

    std::string base = "test/veltamc";
    TempDir temp{"veltamc-service"};
    const std::string dir = temp.path;
    FailureLog::Source serviceLog{"veltamc standard error", [this] { return FailureLog::split(log()); }};
    std::string conf;
    std::string storage;
    FakeBackOffice velta;
    FakeBackOffice drumo;
    BackOfficePeer smc;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<ChildProcess> service;
};

TEST_F(ServiceTest, StartUpPublishesRetainedMessagesAfterSubscribing)
{
    EXPECT_EQ(out().rfind("veltamc v0.0.34 (", 0), 0u) << out();

    // A late device service sees the three retained messages, the secrets masked.
    MqttPeer late(broker->url(), "late-peer");
    late.subscribe(base + "/+");
    MqttPeer::Received info, status, config;
    ASSERT_TRUE(late.next(topic("info"), info));
    ASSERT_TRUE(late.next(topic("status"), status));
    ASSERT_TRUE(late.next(topic("config"), config));
    EXPECT_TRUE(info.retained && status.retained && config.retained);
    EXPECT_EQ(info.payload, kInfo);
    EXPECT_EQ(
        json::parse(status.payload),
        json({{"velta-mc", true}, {"drumo-mc", true}, {"smc", true}, {"files", nullptr}, {"service", true}}));
    const json settings = json::parse(config.payload);
    EXPECT_EQ(settings["mqtt"]["password"], "******");
    EXPECT_EQ(settings["mqtt"]["username"], "device");
    EXPECT_EQ(settings["backend"]["veltaUrl"], velta.url());

    const std::string text = log();
    EXPECT_NE(text.find("Connecting to MQTT broker " + broker->url() + " (Client ID: veltamc_"),
              std::string::npos);
    EXPECT_EQ(occurrences(text, "Subsribed to topic : "), 12) << text;
    // The commands in key order, then the call wildcards; the retained messages follow.
    const std::vector<std::string> order = {
        "config/get",    "config/set", "download",   "files/get",   "files/list/get", "info/get",
        "log/level/set", "send",       "status/get", "+/request/+", "+/+/request/+",  "+/+/+/request/+"};
    size_t at = 0;
    for (const auto& command : order)
    {
        at = text.find("Subscribing to (QoS=0) : " + topic(command), at);
        EXPECT_NE(at, std::string::npos) << command;
    }
    EXPECT_LT(at, text.find("Sending message  (qos=0, retained=true ) : " + topic("info")));
}

struct CommandCase
{
    const char* name;
    const char* command;
    const char* payload;
    const char* plainTopic;
    const char* plainAnswer; // JSON; "<none>" for no answer
    const char* callAnswer;
};

TEST_F(ServiceTest, AnswersEachCommandPlainlyAndAsCall)
{
    const std::string status = R"({"drumo-mc":true,"files":null,"service":true,"smc":true,"velta-mc":true})";
    const std::string noFiles = R"({"code":104,"desc":"No files found"})";
    const std::vector<CommandCase> cases = {
        {"info", "info/get", "", "info", kInfo, nullptr},
        {"status", "status/get", "", "status", status.c_str(), nullptr},
        {"files list of an empty store", "files/list/get", "", "files/list", "null", nullptr},
        {"files get selecting nothing", "files/get", "5", "error", noFiles.c_str(),
         R"({"completed":false,"error":{"code":104,"desc":"No files found"}})"},
        {"files get of an empty store", "files/get", "", "error", noFiles.c_str(),
         R"({"completed":false,"error":{"code":104,"desc":"No files found"}})"},
        {"unknown command", "foo/bar", "", "error", R"({"code":100,"desc":"Unsupported command"})",
         R"({"completed":false,"error":{"code":100,"desc":"Unsupported command"}})"},
        {"log level never answers", "log/level/set", "debug", "log/level/set/response/x", "<none>", "<none>"},
    };
    int id = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool silent = std::string(c.plainAnswer) == "<none>";
        const int wait = silent ? 1500 : 10000;
        if (std::string(c.command) != "foo/bar")
        {
            peer->publish(topic(c.command), c.payload);
            const std::string answer = peer->payload(topic(c.plainTopic), wait);
            EXPECT_EQ(silent ? answer : json::parse(answer).dump(), c.plainAnswer);
        }
        const std::string callId = std::to_string(++id);
        peer->publish(topic(std::string(c.command) + "/request/" + callId), c.payload);
        const std::string answer = peer->payload(topic(std::string(c.command) + "/response/" + callId), wait);
        if (c.callAnswer && std::string(c.callAnswer) == "<none>")
            EXPECT_EQ(answer, "<none>");
        else if (c.callAnswer)
            EXPECT_EQ(answer, c.callAnswer);
        else
            EXPECT_EQ(json::parse(answer), json({{"completed", true}, {"data", json::parse(c.plainAnswer)}}));
    }
    // A call does not touch the retained message of its command.
    MqttPeer late(broker->url(), "late-peer");
    late.subscribe(topic("info"));
    MqttPeer::Received info;
    ASSERT_TRUE(late.next(topic("info"), info));
    EXPECT_TRUE(info.retained);
    EXPECT_NE(log().find("Setting Log level to : 3"), std::string::npos);
}

TEST_F(ServiceTest, RefusesMalformedRequestsWithTheirReason)
{
    struct Case
    {
        const char* name;
        const char* command;
        const char* payload;
        const char* desc; // the start of the text
    };
    const Case cases[] = {
        {"send without payload", "send", "", "Malformed JSON object"},
        {"send empty object", "send", "{}", "Malformed JSON object"},
        {"send empty array", "send", "[]", "Malformed JSON object"},
        {"send without messageId", "send", R"({"params":{}})", "JSON attribute not found : messageId"},
        {"send without params", "send", R"({"messageId":"R0040"})", "JSON attribute not found : params"},
        {"send numeric messageId", "send", R"({"messageId":5,"params":{}})",
         "[json.exception.type_error.302]"},
        {"send params missing a member", "send", R"({"messageId":"R0040","params":{}})",
         "JSON attribute not found : servAcctId"},
        {"download empty", "download", "{}", "Malformed JSON object"},
        {"download without samId", "download", R"({"servAccntId":"A"})", "JSON attribute not found : samId"},
        {"files get numeric fileId", "files/get", R"({"fileId":5})", "[json.exception.type_error.302]"},
    };
    int id = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const json answer = call(c.command, std::to_string(++id), c.payload);
        EXPECT_EQ(answer["completed"], false);
        EXPECT_EQ(answer["error"]["code"], 104);
        EXPECT_EQ(answer["error"].value("desc", "").rfind(c.desc, 0), 0u) << answer.dump();

        const json plainAnswer = plain(c.command, c.payload, "error");
        EXPECT_EQ(plainAnswer, answer["error"]);
    }
    EXPECT_NE(log().find("[Manager] ERROR: (104) Malformed JSON object"), std::string::npos);
}

TEST_F(ServiceTest, AnswersCommandsInTheOrderSent)
{
    // A send held up by a silent endpoint, then quick commands: all answered in order.
    call("config/set", "short", json{{"backend", {{"recvTimeoutMsec", kSilenceMsec}}}}.dump());
    peer->publish(topic("send/request/slow"), sendPayload("R0040", kR0040));
    for (int i = 1; i <= 30; ++i)
        peer->publish(topic("info/get/request/" + std::to_string(i)), "");
    ASSERT_NE(peer->payload(topic("info/get/response/30")), "<none>");

    std::vector<std::string> answered;
    for (const auto& message : peer->all())
        if (message.topic.find("/response/") != std::string::npos &&
            message.topic.find("config/set") == std::string::npos)
            answered.push_back(message.topic.substr(message.topic.rfind('/') + 1));
    ASSERT_EQ(answered.size(), 31u);
    EXPECT_EQ(answered[0], "slow");
    for (int i = 1; i <= 30; ++i)
        EXPECT_EQ(answered[static_cast<size_t>(i)], std::to_string(i));
}

TEST_F(ServiceTest, DeeplyNestedPayloadsAreNotJsonToTheService)
{
    // Payload lines this long would hold the console up for seconds: keep them out of the log.
    // Received payloads are logged on arrival, so the new level must be in force first: the
    // answer to a later command proves that.
    peer->publish(topic("log/level/set"), "warning");
    ASSERT_NE(call("info/get", "level", "")["completed"], nullptr);
    // 30,000 nested arrays: valid JSON, but no walk over it may recurse that deep.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    EXPECT_EQ(call("send", "deep", deep), callError(104, "Malformed JSON object"));
    const json config = call("config/set", "deep", deep);
    EXPECT_EQ(config["completed"], true) << "nothing to set: the settings as they are";
    EXPECT_EQ(config["data"]["mqtt"]["base"], base);
    EXPECT_EQ(log().find(deep), std::string::npos);
}

TEST_F(ServiceTest, LogLevelTakesNamesAndNumbers)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"debug", 3},
        {"\"warning\"", 1},
        {"3", 3},
        {"2.9", 2},
        {"loud", 2},
        {"-1", -1},
        // Numbers beyond the int range are clamped to it before they convert.
        {"1e300", 2147483647},
        {"-1e300", -2147483647 - 1},
        {"18446744073709551615", 2147483647},
        {"-9223372036854775808", -2147483647 - 1},
        {"\"error\"", 0},
    };
    for (const auto& c : cases)
        peer->publish(topic("log/level/set/request/x"), c.first);
    // A command after them: answered once they have all been handled.
    ASSERT_NE(call("info/get", "after", "")["completed"], nullptr);
    const std::string text = log();
    size_t at = 0;
    for (const auto& c : cases)
    {
        at = text.find("Setting Log level to : " + std::to_string(c.second) + "\n", at);
        EXPECT_NE(at, std::string::npos) << c.first;
    }
    EXPECT_EQ(peer->payload(topic("log/level/set/response/x"), 500), "<none>");
}

TEST_F(ServiceTest, FullQueueRefusesCommandsBeyondOneHundredWithAnError)
{
    // Long enough for all 150 commands to arrive while the send waits, even under sanitizers.
    call("config/set", "slow", R"({"backend":{"recvTimeoutMsec":15000}})");
    // A send held up by the silent endpoint, then 150 commands while it waits.
    peer->publish(topic("send/request/busy"), sendPayload("R0040", kR0040));
    ASSERT_TRUE(velta.waitRequests(1, 30000)) << log();
    for (int i = 1; i <= 150; ++i)
        peer->publish(topic("info/get/request/" + std::to_string(i)), "");
    // The 50 beyond the queue are answered at once with an error, the others after the send.
    for (int i = 101; i <= 150; ++i)
        EXPECT_EQ(peer->json(topic("info/get/response/" + std::to_string(i))),
                  callError(103, "Failed to store message in queue"))
            << i;
    ASSERT_NE(peer->payload(topic("info/get/response/100"), 45000), "<none>");
    EXPECT_EQ(occurrences(log(), "] Failed to store message in queue"), 50);
}

TEST_F(ServiceTest, SendGoesToTheEndpointOfItsCode)
{
    velta.answer("R0040", "R2040", closingReply("ACCT1", "00"));
    drumo.answer("R0038", "R2038", closingReply("SA1", "00"));
    smc.script(BackOfficePeer::replyXml("20240131102030<AFC/>", 3084));

    const json r2040 = call("send", "v", sendPayload("R0040", kR0040));
    ASSERT_EQ(r2040["completed"], true) << r2040.dump();
    EXPECT_EQ(r2040["data"]["messageId"], "R2040");
    EXPECT_EQ(r2040["data"]["params"]["servAcctId"], "ACCT1");
    EXPECT_EQ(r2040["data"]["params"]["samId"], "0102030405060708");
    EXPECT_EQ(r2040["data"]["params"]["responseMsg"], "OK");

    const json r2038 = call("send", "d", sendPayload("R0038", kR0038));
    EXPECT_EQ(r2038["data"]["messageId"], "R2038") << r2038.dump();

    const json mm = call("send", "s", sendPayload("MM604", kMM604));
    EXPECT_EQ(mm["data"]["messageId"], "MMxxx") << mm.dump();

    // The bytes each endpoint received: its own code, framed with a valid CRC.
    ASSERT_EQ(velta.requests().size(), 1u);
    EXPECT_EQ(velta.requests()[0].code(), "R0040");
    EXPECT_TRUE(velta.requests()[0].crcValid);
    ASSERT_EQ(drumo.requests().size(), 1u);
    EXPECT_EQ(drumo.requests()[0].code(), "R0038");
    ASSERT_EQ(smc.requests().size(), 1u);
    EXPECT_EQ(smc.requests()[0].type, 3083);
    EXPECT_NE(smc.requests()[0].text().find("DEV9"), std::string::npos);

    // Plainly, the decoded reply goes to "received" with its members in wire order.
    velta.answer("R0040", "R2040", closingReply("ACCT1", "00"));
    peer->publish(topic("send"), sendPayload("R0040", kR0040));
    const std::string received = peer->payload(topic("received"));
    EXPECT_EQ(received.rfind(
                  R"({"messageId":"R2040","params":{"servAcctId":"ACCT1","samId":"0102030405060708",)", 0),
              0u)
        << received;
    // The operator password travels to the endpoint but never into the log.
    EXPECT_EQ(log().find("B80A17BDEC2DEE79"), std::string::npos);
}

// A text of a reply is served in UTF-8 as the table of texts gives it, as a text of a file is.
TEST_F(ServiceTest, TextFieldsOfAReplyAreServedInUtf8AsTheTableOfTextsGives)
{
    int id = 0;
    for (const texttest::TextCase& c : texttest::textCases())
    {
        SCOPED_TRACE(c.name);
        velta.answer("R0005", "R2005", setUpReply(c.bytes));
        const json reply = call("send", std::to_string(++id), sendPayload("R0005", kR0005));
        ASSERT_EQ(reply["completed"], true) << reply.dump();
        EXPECT_EQ(reply["data"]["params"]["instlLocNm"], c.served) << reply.dump();
    }
}

TEST_F(ServiceTest, SendReportsSilentAndRefusingEndpoints)
{
    // The fake answers nothing it was not told to: a read time-out.
    call("config/set", "short", json{{"backend", {{"recvTimeoutMsec", kSilenceMsec}}}}.dump());
    EXPECT_EQ(call("send", "1", sendPayload("R0040", kR0040)), callError(106, "Receive timeout"));
    // Unknown code: routed to VELTA-MC and refused by the builder.
    EXPECT_EQ(call("send", "2", sendPayload("R9999", "{}")), callError(100, "Request not supported"));

    const std::string closed = "127.0.0.1:" + std::to_string(TcpPeer::closedPort());
    const json changed = call("config/set", "3", json{{"backend", {{"drumoUrl", closed}}}}.dump());
    EXPECT_EQ(changed["data"]["backend"]["drumoUrl"], closed);
    // The connection reports a refused connect as refused or broken, by where it failed.
    const json refused = call("send", "4", sendPayload("R0038", kR0038));
    EXPECT_EQ(refused["completed"], false);
    const int code = refused["error"].value("code", 0);
    EXPECT_TRUE(code == 101 || code == 102) << refused.dump();
    EXPECT_EQ(plain("send", sendPayload("R0038", kR0038), "error"), refused["error"]);

    const json status = call("status/get", "5", "");
    EXPECT_EQ(status["data"]["drumo-mc"], false);
    EXPECT_EQ(status["data"]["velta-mc"], true);
}

TEST_F(ServiceTest, DownloadStoresABlacklistAndServesIt)
{
    const Bytes zip = FakeBackOffice::zipArchive({{"FA307.300111", blacklistBytes()}});
    const std::string name = FakeBackOffice::archiveName("FA307", "00000000000009", zip);
    velta.offerBlacklist("1", {name, zip, 2, "00000000000009"});
    velta.setControl("2000000");

    const json answer = call("download", "1", R"({"servAccntId":"ACC01","samId":"0102030405060708"})");
    ASSERT_EQ(answer["completed"], true) << answer.dump() << log();
    EXPECT_EQ(answer["data"]["downloadControl"], "0000000");
    ASSERT_EQ(answer["data"]["files"].size(), 1u) << answer.dump();
    const json entry = answer["data"]["files"][0];
    EXPECT_EQ(entry["description"], "Card Blacklist");
    const std::string fileId = entry["fileId"];

    // The batch republishes "status" with the new file.
    const json status = call("status/get", "2", "");
    EXPECT_EQ(status["data"]["files"], json({{fileId, entry["versionId"]}})) << status.dump();
    EXPECT_NE(log().find("[Manager] Files changed : 1 file(s)"), std::string::npos);

    EXPECT_EQ(call("files/list/get", "3", "")["data"], json::array({entry}));
    EXPECT_EQ(plain("files/list/get", "", "files/list"), json::array({entry}));

    const json contents = call("files/get", "4", json(fileId).dump());
    ASSERT_EQ(contents["data"].size(), 1u);
    EXPECT_EQ(contents["data"][0]["blIndentifer"], 16909060);
    EXPECT_EQ(contents["data"][0]["data"].size(), 2u);
    // Plainly, one message per file on files/<fileId>, members in the file's own order.
    const std::string published =
        plain("files/get", R"({"fileId":")" + fileId + "\"}", "files/" + fileId).dump();
    EXPECT_EQ(json::parse(published), contents["data"][0]);

    // A bare word is not JSON and selects every file; an array selects per element, and a file
    // that many elements name is answered once.
    EXPECT_EQ(plain("files/get", "FA307", "files/" + fileId), contents["data"][0]);
    const json repeated = json(std::vector<std::string>(100, fileId));
    EXPECT_EQ(call("files/get", "6", repeated.dump())["data"], contents["data"]);
    EXPECT_EQ(call("files/get", "8", json::array({"FA790", fileId, "FA307", fileId}).dump())["data"],
              contents["data"]);
    EXPECT_EQ(plain("files/get", repeated.dump(), "files/" + fileId), contents["data"][0]);
    // Commands run one after another: once a later call is answered, every message of the plain
    // one has come.
    EXPECT_EQ(call("files/list/get", "9", "")["completed"], true);
    EXPECT_EQ(peer->payload(topic("files/" + fileId), 500), "<none>");
    EXPECT_EQ(call("files/get", "7", json{{"fileId", fileId}, {"versionId", "x"}}.dump()),
              callError(104, "No files found"));

    // Nothing new to fetch: control "0000000" skips both stages.
    const json again = call("download", "5",
                            R"({"servAccntId":"ACC01","samId":"0102030405060708",)"
                            R"("downloadControl":"0000000"})");
    EXPECT_EQ(again["data"], json({{"downloadControl", "0000000"}, {"files", nullptr}}));
}

TEST_F(ServiceTest, APartialFileOfAKilledDownloadIsSweptAtTheNextStart)
{
    // A back office that sends the first of three chunks and then nothing.
    const Bytes chunk(100, 0x42);
    const Bytes whole(3 * chunk.size(), 0x42);
    const std::string name = FakeBackOffice::archiveName("FA605", "00000000000001", whole);
    BackOfficePeer stalling;
    stalling.script(FakeBackOffice::operatingFileReply(name, 3, 1, chunk));
    stalling.script(BackOfficePeer::silence(60000));
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    json config = json::parse(readText(conf));
    config["backend"]["veltaUrl"] = stalling.url();
    writeJson(conf, config);
    peer->clear();
    start();

    peer->publish(topic("download/request/1"), R"({"servAccntId":"ACC01","samId":"0102030405060708"})");
    ASSERT_TRUE(stalling.waitRequests(2, 30000)) << log();
    const std::string part = Utils::combinePath(storage, name + ".dat.part");
    ASSERT_TRUE(Utils::fileExists(part)) << log();
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    ASSERT_TRUE(Utils::fileExists(part)) << "the killed download left its partial file";

    peer->clear();
    start();
    EXPECT_FALSE(Utils::fileExists(part));
    EXPECT_EQ(occurrences(log(), "[Backend::Downloader] Removed partial download : " + name + ".dat.part"), 1)
        << log();
}

TEST_F(ServiceTest, AWriteThatFailsWhileDownloadingIsNamedAsALocalFault)
{
    // The storage folder becomes a small file system of its own, which a filler then fills.
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    SmallFileSystem disk(storage, "size=1m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to fill: " << disk.why();
    peer->clear();
    start();
    {
        std::ofstream filler(Utils::combinePath(storage, "filler"), std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()))
            filler.flush();
    }
    const Bytes zip = FakeBackOffice::zipArchive({{"FA307.300111", blacklistBytes()}});
    const std::string name = FakeBackOffice::archiveName("FA307", "00000000000009", zip);
    velta.offerBlacklist("1", {name, zip, 2, "00000000000009"});
    velta.setControl("2000000");
    const std::string part = Utils::combinePath(storage, name + ".dat.part");

    const json answer = call("download", "1", R"({"servAccntId":"ACC01","samId":"0102030405060708"})");

    EXPECT_EQ(answer["completed"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], 105) << answer.dump();
    EXPECT_EQ(occurrences(log(), "[Backend::Downloader] ERROR: Could not write file : " + part +
                                     " (No space left on device)"),
              1)
        << log();
    EXPECT_EQ(occurrences(log(), "Could not read file"), 0);
    EXPECT_EQ(occurrences(log(), "CRC is invalid"), 0);
    EXPECT_FALSE(Utils::fileExists(Utils::combinePath(storage, name + ".dat")));
}

TEST_F(ServiceTest, AVerifiedDownloadThatCannotTakeItsNameIsKeptAndServedAtTheNextStart)
{
    const Bytes zip = FakeBackOffice::zipArchive({{"FA307.300111", blacklistBytes()}});
    const std::string name = FakeBackOffice::archiveName("FA307", "00000000000009", zip);
    velta.offerBlacklist("1", {name, zip, 2, "00000000000009"});
    velta.setControl("2000000");
    // A folder holds the archive's name: the verified file cannot be renamed to it.
    const std::string archive = Utils::combinePath(storage, name + ".dat");
    ASSERT_TRUE(Utils::makePath(Utils::combinePath(archive, "in-the-way")));

    const json answer = call("download", "1", R"({"servAccntId":"ACC01","samId":"0102030405060708"})");

    EXPECT_EQ(answer["completed"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], 105) << answer.dump();
    EXPECT_EQ(occurrences(log(), "[Backend::Downloader] ERROR: Could not write file : " + archive +
                                     " (Is a directory)"),
              1)
        << log();
    // Kept under the size it was verified with.
    const std::string part = archive + "." + std::to_string(zip.size()) + ".part";
    EXPECT_EQ(Utils::readFile(part), zip) << "the verified file is kept";

    // Once the way is clear, the next start completes the file before its scan, and serves it.
    service->kill(SIGTERM);
    ASSERT_EQ(service->wait(30000), 128 + SIGTERM);
    Utils::removePath(archive);
    peer->clear();
    start();
    json listed;
    int n = 1;
    waitUntil(
        [&]
        {
            listed = call("files/list/get", std::to_string(++n), "")["data"];
            return !listed.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    ASSERT_EQ(listed.size(), 1u) << listed.dump() << log();
    EXPECT_EQ(listed[0]["description"], "Card Blacklist");
    const std::string text = log();
    const size_t completed = text.find("[Backend::Downloader] Completed partial download : " +
                                       Utils::getFilenameFromFilepath(part));
    EXPECT_NE(completed, std::string::npos) << text;
    EXPECT_LT(completed, text.find("[Backend::FileManager] Found 1 file(s)."));
    EXPECT_FALSE(Utils::fileExists(part));
    EXPECT_EQ(Utils::readFile(archive), zip);
}

TEST_F(ServiceTest, ConfigSetChangesSessionsAndRefusesBadValues)
{
    // A refused value changes nothing and is answered with the reason.
    const json refused = call("config/set", "1", R"({"mqtt":{"url":"nowhere://broker"}})");
    EXPECT_EQ(refused["completed"], false) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], 104);
    EXPECT_EQ(call("config/get", "2", "")["data"]["mqtt"]["url"], broker->url());

    // A back-office key: endpoints reconnected first, then the manager's line.
    call("config/set", "3", R"({"backend":{"recvTimeoutMsec":450}})");
    std::string text = log();
    const size_t reconnect = text.rfind("[Backend::Manager] Connecting to SMC");
    const size_t changed = text.find("[Manager] Backend configuration changed");
    ASSERT_NE(changed, std::string::npos);
    EXPECT_LT(reconnect, changed);

    // A new base: the old session ends cleanly, the new client answers under the new base.
    const std::string newBase = "moved/veltamc";
    peer->subscribe(newBase + "/#");
    peer->publish(topic("config/set/request/4"), json{{"mqtt", {{"base", newBase}}}}.dump());
    const json moved = peer->json(newBase + "/config/set/response/4");
    EXPECT_EQ(moved["data"]["mqtt"]["base"], newBase);
    EXPECT_EQ(peer->payload(newBase + "/info"), kInfo);
    peer->publish(newBase + "/info/get/request/5", "");
    EXPECT_NE(peer->payload(newBase + "/info/get/response/5"), "<none>");
    // The old session's will is not published, and the old client does not come back.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(2500)));
    for (const auto& message : peer->all())
        EXPECT_NE(message.payload, R"({ "service": false })") << message.topic;
    text = log();
    EXPECT_NE(text.find("[Manager] MQTT configuration changed"), std::string::npos);
    EXPECT_EQ(occurrences(text, "[Manager] MQTT Connected"), 2) << text;
    EXPECT_NE(readText(conf).find(newBase), std::string::npos);
}

TEST_F(ServiceTest, RefusedMqttSettingsLeaveTheOldSessionAnswering)
{
    const std::string closed = "tcp://127.0.0.1:" + std::to_string(TcpPeer::closedPort());
    ConnackStub refusing(5);
    // Takes the connection and never answers it.
    TcpPeer silent;
    struct Case
    {
        const char* name;
        json changes;
        const char* keys;
    };
    const Case cases[] = {
        {"a broker that refuses the session",
         {{"mqtt", {{"url", refusing.url()}}}},
         "mqtt/url (Not authorized"},
        {"a broker that never answers",
         {{"mqtt", {{"url", "tcp://127.0.0.1:" + std::to_string(silent.port())}}}},
         "mqtt/url"},
        {"an address whose host has no closing bracket",
         {{"mqtt", {{"url", "tcp://[::1"}}}},
         "mqtt/url (the host [::1 has no closing bracket)"},
        {"a broker address where nothing listens", {{"mqtt", {{"url", closed}}}}, "mqtt/url ("},
        {"a base topic with a trailing slash", {{"mqtt", {{"base", base + "/"}}}}, "mqtt/base ("},
    };
    const std::string fileBefore = readText(conf);
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        // A silent broker takes the whole trial bound to be refused.
        peer->publish(topic("config/set/request/" + id), c.changes.dump());
        const json refused = peer->json(topic("config/set/response/" + id), 30000);
        ASSERT_TRUE(refused.is_object()) << refused.dump() << log();
        ASSERT_EQ(refused["completed"], false) << refused.dump() << log();
        EXPECT_EQ(refused["error"]["code"], 104);
        const std::string desc = refused["error"].value("desc", "");
        EXPECT_EQ(desc.rfind(std::string("Invalid configuration item : ") + c.keys, 0), 0u) << desc;
        // The previous session answers, with the previous settings.
        EXPECT_EQ(call("info/get", "after" + id, "")["data"], json::parse(kInfo));
        const json settings = call("config/get", "check" + id, "")["data"];
        EXPECT_EQ(settings["mqtt"]["url"], broker->url());
        EXPECT_EQ(settings["mqtt"]["username"], "device");
        EXPECT_EQ(settings["mqtt"]["base"], base);
    }
    EXPECT_EQ(json::parse(readText(conf))["mqtt"], json::parse(fileBefore)["mqtt"]);

    // After a restart the service still reaches its broker.
    service.reset();
    peer->clear();
    start();
    EXPECT_EQ(call("info/get", "restarted", "")["data"], json::parse(kInfo));
}

TEST_F(ServiceTest, ConfigSetStoresUsableValuesAsTheyComeAndRefusesTheOthers)
{
    // A key that only the file has.
    service.reset();
    json file = json::parse(readText(conf));
    file["extra"]["k"] = "v";
    writeJson(conf, file);
    peer->clear();
    start();
    // An accepted base moves the session; the empty base answers at the top.
    peer->subscribe("config/#");
    std::string current = base;
    int n = 0;
    for (const settingvalues::Row& row : settingvalues::rows())
    {
        SCOPED_TRACE(row.name);
        const std::string id = std::to_string(++n);
        const std::string prefix = current.empty() ? "" : current + "/";
        peer->publish(prefix + "config/set/request/" + id, settingvalues::documentOf(row).dump());
        const bool moves = row.accepted && row.key == "mqtt/base";
        const std::string answerPrefix =
            moves ? (row.value.get<std::string>().empty() ? "" : row.value.get<std::string>() + "/") : prefix;
        const json answer = peer->json(answerPrefix + "config/set/response/" + id, kPatientMsec);
        ASSERT_TRUE(answer.is_object()) << answer.dump() << log();
        EXPECT_EQ(answer["completed"], row.accepted) << answer.dump();
        const json::json_pointer at("/" + row.key);
        if (row.accepted)
        {
            EXPECT_EQ(answer["data"][at], row.value);
            EXPECT_EQ(json::parse(readText(conf))[at], row.value);
        }
        else
        {
            EXPECT_EQ(answer["error"]["code"], 104);
            EXPECT_EQ(
                answer["error"].value("desc", "").rfind("Invalid configuration item : " + row.key + " (", 0),
                0u)
                << answer.dump();
        }
        if (moves)
            current = row.value.get<std::string>();
    }
}

TEST_F(ServiceTest, AMixedSetIsRefusedWholeAndTheFileWaitsForTheTrial)
{
    // Takes the connection and never answers it: the trial runs to its bound.
    TcpPeer silent;
    const std::string fileBefore = readText(conf);
    const json before = call("config/get", "before", "")["data"];
    const json changes = {{"mqtt", {{"url", "tcp://127.0.0.1:" + std::to_string(silent.port())}}},
                          {"backend", {{"numberOfRetries", 2}, {"smcUrl", "127.0.0.1:1"}}}};
    peer->publish(topic("config/set/request/mixed"), changes.dump());
    // While the new session is tried, the file holds the previous settings.
    const std::string trying =
        "[Manager] Connecting to MQTT broker tcp://127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(waitUntil([&] { return log().find(trying) != std::string::npos; }, std::chrono::seconds(30)))
        << log();
    int reads = 0;
    waitUntil(
        [&]
        {
            if (log().find("ERROR: MQTT settings refused") != std::string::npos)
                return true;
            EXPECT_EQ(readText(conf), fileBefore);
            ++reads;
            return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_GT(reads, 10);
    const json refused = peer->json(topic("config/set/response/mixed"), kPatientMsec);
    EXPECT_EQ(refused["completed"], false) << refused.dump() << log();
    EXPECT_EQ(refused["error"]["code"], 104);
    EXPECT_EQ(refused["error"].value("desc", "").rfind("Invalid configuration item : mqtt/url (", 0), 0u)
        << refused.dump();
    // Nothing of the document stands: not the back-office part either.
    EXPECT_EQ(readText(conf), fileBefore);
    EXPECT_EQ(call("config/get", "after", "")["data"], before);
    EXPECT_EQ(occurrences(log(), "[Manager] Backend configuration changed"), 0);
}

TEST_F(ServiceTest, ASetStoragePathIsMadeOrRefusedWithTheOldOneKept)
{
    const std::string made = Utils::combinePath(dir, "new/nested/storage");
    const json accepted = call("config/set", "1", json{{"backend", {{"storagePath", made}}}}.dump());
    EXPECT_EQ(accepted["completed"], true) << accepted.dump() << log();
    EXPECT_TRUE(std::filesystem::is_directory(made));

    // Below a plain file no folder can be made.
    const std::string fileBefore = readText(conf);
    const std::string blocked = conf + "/storage";
    EXPECT_EQ(call("config/set", "2", json{{"backend", {{"storagePath", blocked}}}}.dump()),
              callError(104, "Invalid configuration item : backend/storagePath (folder cannot be made)"));
    EXPECT_EQ(call("config/get", "3", "")["data"]["backend"]["storagePath"], made);
    EXPECT_EQ(readText(conf), fileBefore);
}

constexpr int kLargeSettingsMsec = 60000;

// Keys whose parts are array indexes would make the settings huge; what the store holds,
// publishes and saves stays within 16 times the file plus 1 MiB. Each row shows the process's
// peak and the saved file's size.
std::string indexParts(const std::string& head, int parts)
{
    std::string key = head;
    for (int i = 0; i < parts; ++i)
        key += "/65535";
    return key;
}

struct SizeRow
{
    const char* id;
    json entries;
    // Entries dropped at load, and the first of them; none when the file is kept as it is.
    size_t dropped;
    std::string firstDropped;
};

std::vector<SizeRow> sizeRows()
{
    json flat = json::object();
    for (int i = 1; i <= 200; ++i)
        flat["k" + std::to_string(i) + "/65535"] = 1;
    json longArray = json::array();
    for (int i = 0; i < 70000; ++i)
        longArray.push_back(i);
    return {
        {"OneKeyOf100IndexParts", {{indexParts("a", 100), 1}}, 1, indexParts("a", 100)},
        {"OneKeyOf300IndexParts", {{indexParts("a", 300), 1}}, 1, indexParts("a", 300)},
        // The first of them fits within 1 MiB.
        {"TwoHundredFlatKeysOfOneIndexPart", flat, 199, "k10/65535"},
        {"OneKeyOf20IndexPartsThenASet", {{indexParts("a", 20), 1}}, 1, indexParts("a", 20)},
        {"OneElementNamedAlone", {{"a/2", 7}}, 0, ""},
        {"ASavedArrayOf70000Elements", {{"l", longArray}}, 0, ""},
    };
}

class SettingsSizeTest : public ServiceTest, public ::testing::WithParamInterface<SizeRow>
{
};

// Each row shows the process's peak beside the peak of the same service on the settings alone,
// and the sizes of what it published and saved.
TEST_P(SettingsSizeTest, ASettingsFileCannotMakeTheServiceLarge)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const SizeRow& row = GetParam();
    // Once it answers, the service has loaded and published its settings.
    ASSERT_TRUE(call("config/get", "alone", "").is_object()) << log();
    const long baseline = static_cast<long>(ProcessMemory::of(service->id()).hwm / 1024);
    service.reset();
    json file = json::parse(readText(conf));
    file.update(row.entries);
    const std::string text = file.dump(4);
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
    peer->clear();
    // Sanitized, a table of 70,000 settings takes seconds to load, print and compose.
    start(kLargeSettingsMsec);
    if (HasFatalFailure())
        return;
    peer->publish(topic("config/get/request/get"), "");
    const std::string got = peer->payload(topic("config/get/response/get"), kLargeSettingsMsec);
    ASSERT_TRUE(json::accept(got)) << got.substr(0, 200) << log();
    const json settings = json::parse(got)["data"];
    // A known key set once more rewrites the file.
    peer->publish(topic("config/set/request/set"), R"({"backend":{"numberOfRetries":5}})");
    const json set = peer->json(topic("config/set/response/set"), kLargeSettingsMsec);
    ASSERT_EQ(set["completed"], true) << set.dump().substr(0, 200) << log();
    const long peak = static_cast<long>(ProcessMemory::of(service->id()).hwm / 1024);
    const std::string saved = readText(conf);
    std::cout << "[ figures  ] " << row.id << ": file " << text.size() << " bytes, peak " << peak
              << " KiB (settings alone " << baseline << " KiB), config/get " << got.size() << " bytes, saved "
              << saved.size() << " bytes" << std::endl;
    EXPECT_LE(saved.size(), 16 * text.size() + 1024 * 1024);
    EXPECT_LE(got.size(), 16 * text.size() + 1024 * 1024);
    // A sanitizer's allocator pads every block: its peak says little about the service's own.
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, baseline + 64 * 1024);
    }
    const std::string logged = log();
    EXPECT_EQ(static_cast<size_t>(occurrences(logged, "[Config] Dropped config entry ")), row.dropped);
    if (row.dropped > 0)
    {
        EXPECT_EQ(readText(conf + ".invalid"), text);
        EXPECT_NE(logged.find("[Config] Dropped config entry " + String::clip(row.firstDropped) +
                              " : the settings would grow past"),
                  std::string::npos);
    }
    else
    {
        EXPECT_FALSE(Utils::fileExists(conf + ".invalid"));
        for (auto entry = row.entries.begin(); entry != row.entries.end(); ++entry)
        {
            const json::json_pointer at("/" + entry.key());
            EXPECT_EQ(settings[at], entry.value()) << entry.key();
            EXPECT_EQ(json::parse(saved)[at], entry.value()) << entry.key();
        }
    }
    EXPECT_EQ(settings["mqtt"]["base"], base);
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsSizeTest, ::testing::ValuesIn(sizeRows()),
                         [](const ::testing::TestParamInfo<SizeRow>& info) { return info.param.id; });

TEST_F(ServiceTest, OneElementNamedAloneComposesToAnArrayOfNulls)
{
    service.reset();
    json file = json::parse(readText(conf));
    file["a/2"] = 7;
    writeJson(conf, file);
    peer->clear();
    start();
    EXPECT_EQ(call("config/get", "1", "")["data"]["a"], json::parse("[null,null,7]"));
}

TEST_F(ServiceTest, EveryConfigSetRepublishesTheRetainedConfig)
{
    peer->clear();
    call("config/set", "1", R"({"backend":{"numberOfRetries":2}})");
    json retained = peer->json(topic("config"));
    EXPECT_EQ(retained["backend"]["numberOfRetries"], 2) << retained.dump();
    EXPECT_EQ(retained["mqtt"]["password"], "******");

    peer->publish(topic("config/set"), R"({"backend":{"numberOfRetries":4}})");
    retained = peer->json(topic("config"));
    EXPECT_EQ(retained["backend"]["numberOfRetries"], 4) << retained.dump();
}

TEST_F(ServiceTest, PayloadsThatAreNotJsonAreLoggedBySizeOnly)
{
    const std::string broken = R"({"messageId":"R0040","params":{"pwd":"31415926")";
    EXPECT_EQ(call("send", "broken", broken), callError(104, "Malformed JSON object"));
    const std::string text = log();
    EXPECT_EQ(text.find("31415926"), std::string::npos);
    EXPECT_NE(text.find("[MQTT] Payload : (not JSON, " + std::to_string(broken.size()) + " bytes)"),
              std::string::npos)
        << text;
}

TEST_F(ServiceTest, EveryCallOfABurstIsAnsweredOrItsLossLogged)
{
    // Lines per message would slow the burst down to the pace of the log.
    peer->publish(topic("log/level/set"), "warning");
    ASSERT_EQ(call("info/get", "level", "")["completed"], true);
    const int calls = 10000;
    const std::string prefix = topic("info/get/response/b");
    for (int i = 0; i < calls; ++i)
        peer->publish(topic("info/get/request/b" + std::to_string(i)), "");
    int answered = 0;
    waitUntil(
        [&]
        {
            answered = 0;
            for (const auto& message : peer->all())
                answered += message.topic.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            return answered >= calls;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    const std::string text = log();
    const int lost = occurrences(text, "[MQTT] ERROR: Message not sent : " + prefix) +
                     occurrences(text, "[MQTT] ERROR: Event queue full, event dropped");
    EXPECT_EQ(answered + lost, calls) << "answered " << answered << ", lost " << lost;
}

TEST_F(ServiceTest, AnUnusableSettingsFileIsKeptAsInvalid)
{
    service.reset();
    const std::string text = "{ not json";
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
    const std::string kept = conf + ".invalid";
    service = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
        Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"));
    // The defaults replace the file in one rename: once it reads as JSON, it is complete.
    waitUntil([&] { return json::accept(readText(conf)); }, std::chrono::seconds(30),
              std::chrono::milliseconds(50));
    service.reset();
    EXPECT_NE(log().find("[Config] Renamed config file " + conf + " to " + kept), std::string::npos) << log();
    EXPECT_EQ(readText(kept), text);
    EXPECT_EQ(json::parse(readText(conf))["mqtt"]["base"], "norva/veltamc");
}

TEST_F(ServiceTest, APartlyBadSettingsFileKeepsItsWorkingValues)
{
    service.reset();
    json settingsFile = json::parse(readText(conf));
    settingsFile["0"] = "a";
    settingsFile["name"] = "b";
    settingsFile["backend"]["numberOfRetries"] = "lots";
    const std::string text = settingsFile.dump();
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;
    peer->clear();
    start();
    const json settings = call("config/get", "1", "")["data"];
    EXPECT_EQ(settings["mqtt"]["url"], broker->url());
    EXPECT_EQ(settings["mqtt"]["base"], base);
    EXPECT_EQ(settings["name"], "b");
    EXPECT_FALSE(settings.contains("0"));
    EXPECT_EQ(settings["backend"]["numberOfRetries"], 3);
    const std::string logged = log();
    EXPECT_NE(logged.find("[Config] Dropped config entry 0 :"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[Config] Invalid config item backend/numberOfRetries (no number)"),
              std::string::npos);
    EXPECT_EQ(readText(conf), text);
}

} // namespace

// What one plain command caused: the messages after the peer's own request, from the index
// `from` of everything received, up to the answer of a later call.
std::map<std::string, int> causedBy(const std::vector<MqttPeer::Received>& all, size_t from,
                                    const std::string& request, const std::string& sentinel)
{
    std::map<std::string, int> perTopic;
    bool started = false;
    for (size_t i = from; i < all.size() && all[i].topic != sentinel; ++i)
    {
        if (started)
            ++perTopic[all[i].topic];
        started = started || all[i].topic == request;
    }
    return perTopic;
}

TEST_F(ServiceTest, AFileNamedLikeACommandIsAnsweredOnceAndNeverRunAsOne)
{
    // Archives whose fileIds are the command names under files/, and one of a plain name.
    const std::vector<std::string> ids = {"get", "list", "FA790"};
    service.reset();
    for (const std::string& id : ids)
    {
        const Bytes zip = FakeBackOffice::zipArchive({{id + ".FA790.3", Bytes()}});
        const std::string name = FakeBackOffice::archiveName(id, "FA790", zip);
        Utils::makePath(storage);
        std::ofstream(Utils::combinePath(storage, name + ".dat"), std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    }
    peer->clear();
    start();
    // The start-up scan runs beside the session: its batch republishes "status".
    json files;
    int i = 0;
    waitUntil(
        [&]
        {
            files = call("status/get", "scan" + std::to_string(i++), "")["data"]["files"];
            return files.size() == ids.size();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500));
    ASSERT_EQ(files.size(), ids.size()) << files.dump() << log();
    // The batch's "status" that lists them may reach the peer after the answer that did: it is
    // awaited, so that no call below counts it as its own.
    const auto statusListsAll = [&]
    {
        for (const MqttPeer::Received& message : peer->all())
            if (message.topic == topic("status") &&
                json::parse(message.payload, nullptr, false).value("files", json::object()).size() ==
                    ids.size())
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(statusListsAll, std::chrono::seconds(30))) << log();

    const std::vector<std::pair<const char*, std::string>> requests = {
        {"no payload: every file", ""}, {"the fileId get", "\"get\""}, {"an array of all", json(ids).dump()}};
    int n = 0;
    for (const auto& request : requests)
    {
        SCOPED_TRACE(request.first);
        const std::string sentinel = "after" + std::to_string(++n);
        std::map<std::string, int> expected;
        // The answer for "get" would land on the command's own topic: an error names the file.
        for (const std::string& id : ids)
            if (request.second != "\"get\"" || id == "get")
                expected[topic(id == "get" ? "error" : "files/" + id)] = 1;
        const size_t from = peer->all().size();
        peer->clear();
        peer->publish(topic("files/get"), request.second);
        MqttPeer::Received answer;
        // The peer's own request comes back to it first, on files/get as well.
        ASSERT_TRUE(peer->next(topic("files/get"), answer));
        for (const auto& expectedTopic : expected)
            ASSERT_TRUE(peer->next(expectedTopic.first, answer)) << expectedTopic.first << log();
        // An answer that came back to the service as a command was queued before this call,
        // so whatever it caused is published before this call's answer.
        ASSERT_EQ(call("info/get", sentinel, "")["data"], json::parse(kInfo)) << log();
        const std::map<std::string, int> perTopic =
            causedBy(peer->all(), from, topic("files/get"), topic("info/get/response/" + sentinel));
        expected[topic("info/get/request/" + sentinel)] = 1;
        EXPECT_EQ(perTopic, expected) << log();
    }
    EXPECT_EQ(occurrences(log(), "ERROR: ("), 3) << log();
    EXPECT_EQ(
        occurrences(log(),
                    "ERROR: (104) File get not published : the topic is one that the service subscribes to"),
        3)
        << log();
}

TEST_F(ServiceTest, ARequestWithAnEmptyLevelIsAnsweredOnItsOwnLevels)
{
    const struct
    {
        const char* request;
        const char* reply;
        json answer;
    } cases[] = {
        {"/info/get/request/y", "/info/get/response/y", callError(100, "Unsupported command")},
        {"info/get//request/y", "info/get//response/y", callError(100, "Unsupported command")},
        {"info//get/request/y", "info//get/response/y", callError(100, "Unsupported command")},
        // An empty call id: a plain command "info/get/request/", which no handler knows.
        {"info/get/request/", "error", {{"code", 100}, {"desc", "Unsupported command"}}},
        // Matched by none of the service's subscriptions: not answered.
        {"info/get/request//y", "info/get/response//y", "<none>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        peer->clear();
        peer->publish(topic(c.request), "");
        // A real call whose reply topic the empty level would reach if it were dropped.
        EXPECT_EQ(call("info/get", "y", ""), json({{"completed", true}, {"data", json::parse(kInfo)}}))
            << log();
        EXPECT_EQ(peer->json(topic(c.reply), 0), c.answer);
        EXPECT_EQ(peer->payload(topic("info/get/response/y"), 0), "<none>") << "a second answer";
        EXPECT_EQ(peer->payload(topic("error"), 0), "<none>");
    }
}

TEST_F(ServiceTest, ASecondStartOnHeldStorageEndsAtOnceAndTouchesNothing)
{
    const std::string held = readText(conf);
    // The holder clears both folders on its store's own thread, which may come to it after the
    // session is up: it starts again over folders of its own and is waited for until it has
    // removed them, so that the markers below can only be touched by the second start.
    const std::vector<std::string> folders = {Utils::combinePath(storage, "stage"),
                                              Utils::combinePath(storage, "export")};
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    for (const std::string& folder : folders)
        Utils::makePath(folder);
    peer->clear();
    start();
    waitUntil([&] { return std::none_of(folders.begin(), folders.end(), Utils::pathExists); },
              std::chrono::seconds(30));
    for (const std::string& folder : folders)
    {
        ASSERT_FALSE(Utils::pathExists(folder)) << "the holder did not clear " << folder << "\n" << log();
        Utils::makePath(folder);
        std::ofstream(Utils::combinePath(folder, "marker")) << "kept";
    }
    const std::string logged = log();
    const size_t at = logged.find("(Client ID: veltamc_");
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string pid = logged.substr(at + 20, logged.find(')', at) - at - 20);

    const ProgramRun second = runBinary({"-e", "-vvv", "-f", conf}, dir, 30000);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("ERROR: Storage " + storage + " is in use by process " + pid + "\n"),
              std::string::npos)
        << second.out << second.err;
    EXPECT_EQ(second.err.find("[Backend"), std::string::npos) << second.err;
    EXPECT_EQ(readText(conf), held);
    EXPECT_FALSE(Utils::fileExists(conf + ".invalid"));
    for (const char* folder : {"stage", "export"})
        EXPECT_EQ(readText(Utils::combinePath(storage, std::string(folder) + "/marker")), "kept") << folder;
    EXPECT_EQ(call("info/get", "still", "")["data"], json::parse(kInfo));

    // A holder killed outright leaves no lock behind.
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    peer->clear();
    start();
    EXPECT_EQ(call("info/get", "again", "")["data"], json::parse(kInfo));
}
