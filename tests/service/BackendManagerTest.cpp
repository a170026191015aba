// The back-office facade in-process: routing, logging, and the download with its hand-over to
// the store, against loopback endpoints and a real store on a temporary directory.

#include "Backend/link/Manager.h"

#include "BackOfficePeer.h"
#include "FakeBackOffice.h"
#include "LogCapture.h"
#include "Mqtt.h"
#include "OperatingFile.h"
#include "ServiceFixture.h"
#include "String.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servicetest;
using ordered_json = nlohmann::ordered_json;

namespace
{

using Bytes = std::vector<uint8_t>;

const char* const kR0038 =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000",
        "trnsctnClosingClassCd": "C", "closingDate": "20240131115959", "shiftStartTime": "20240131060000",
        "shiftEndTime": "20240131120000", "operatorId": "OP7", "data": []})";
const char* const kR0005 =
    R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "samParamVer": 2, "lsamKeySetVer": 3,
        "frmwareVer": "FW1", "farePolicyVer": "FP2", "nlVer": "NL3", "langCd": "EL", "crrncyCd": "EUR",
        "dcmlPointCd": "2", "dateFormCd": "DM", "frstDeviceInstlYn": "Y"})";
const char* const kMM604 = R"({"agencyId": "AG1", "stationId": "ST2", "deviceId": "DEV9", "data": []})";

// A card blacklist of one card; the version byte tells archives apart.
Bytes blacklist(uint8_t version)
{
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, version};
    bytes.resize(32, 0xEE);
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x80})
        bytes.push_back(b);
    return bytes;
}

FakeBackOffice::OfferedFile offered(const std::string& entry, uint8_t version,
                                    const std::string& fileId = "FA307")
{
    const Bytes zip = FakeBackOffice::zipArchive({{entry, blacklist(version)}});
    return {FakeBackOffice::archiveName(fileId, "00000000000009", zip), zip, 2, "00000000000009"};
}

class BackendManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storage = Utils::combinePath(dir, "storage");
        writeJson(Utils::combinePath(dir, "veltamc.conf"),
                  settings("tcp://127.0.0.1:1", "b", velta.url(), drumo.url(), smc.url(), storage));
        config = std::make_unique<norva::Config>(Utils::combinePath(dir, "veltamc.conf"));
    }

    void TearDown() override
    {
        manager.reset();
        config.reset();
    }

    void start() { manager = std::make_unique<Backend::Manager>(*config); }

    Error download(std::vector<std::shared_ptr<OperatingFile>>& files, std::string& control)
    {
        Error result;
        lines = LogCapture::capture(
            [&] { result = manager->downloadOperatingFiles(files, "ACC01", "0102030405060708", control); });
        return result;
    }

    // Waits until the store holds count files.
    bool storeHolds(size_t count, int ms = 30000)
    {
        return waitUntil([&] { return manager->fileStore().files().size() == count; },
                         std::chrono::milliseconds(ms));
    }

    int firstRequests(const std::string& code) const
    {
        int n = 0;
        for (const auto& request : velta.downloadRequests())
            n += request.code == code && request.newReqYn == "0";
        return n;
    }

    TempDir temp{"veltamc-facade"};
    const std::string dir = temp.path;
    std::string storage;
    FakeBackOffice velta;
    FakeBackOffice drumo;
    BackOfficePeer smc;
    std::unique_ptr<norva::Config> config;
    std::unique_ptr<Backend::Manager> manager;
    std::vector<std::string> lines;
};

TEST_F(BackendManagerTest, RoutesEachCodeToAnEndpointOfItsOwnInstance)
{
    start();
    EXPECT_EQ(manager->getClient("R0038")->name(), "DRUMO-MC");
    EXPECT_EQ(manager->getClient("MM685")->name(), "SMC");
    EXPECT_EQ(manager->getClient("R3519")->name(), "VELTA-MC");

    // A second facade routes to its own clients, not to those of the first one made.
    manager.reset();
    FakeBackOffice otherDrumo;
    config->setJson({{"backend", {{"drumoUrl", otherDrumo.url()}}}});
    start();
    otherDrumo.answer("R0038", "R2038", Bytes(63, ' '));
    ordered_json reply;
    EXPECT_EQ(manager->tranceive("R0038", ordered_json::parse(kR0038), reply), Error::None);
    EXPECT_EQ(reply["messageId"], "R2038");
    EXPECT_EQ(otherDrumo.requests().size(), 1u);
    EXPECT_TRUE(drumo.requests().empty());
    EXPECT_EQ(manager->getClient("R0038"), manager->getClient("R0321"));
}

TEST_F(BackendManagerTest, TranceiveOutcomes)
{
    start();
    ordered_json reply = {{"untouched", true}};
    // An unknown code: both routing warnings, then the refusal.
    lines = LogCapture::capture([&] { EXPECT_EQ(manager->tranceive("R9999", {}, reply), 100); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::Manager] WARN: Client not set for messageId : R9999"));
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::Manager] WARN: Defaulting to VELTA-MC"));
    EXPECT_TRUE(
        LogCapture::contains(lines, "[Backend::Manager] Requested messageId is not supported : R9999"));
    EXPECT_EQ(reply, ordered_json({{"untouched", true}}));
    // A code of any length from the caller is logged cut.
    lines = LogCapture::capture([&] { manager->tranceive(std::string(5000, 'R'), {}, reply); });
    EXPECT_TRUE(LogCapture::contains(
        lines, "Requested messageId is not supported : " + std::string(1024, 'R') + "... (5000 bytes)"));
    EXPECT_EQ(LogCapture::count(lines, std::string(1025, 'R')), 0);

    // A silent endpoint: the read time-out, the reply left alone.
    config->setJson({{"backend", {{"recvTimeoutMsec", kSilenceMsec}}}});
    EXPECT_EQ(manager->tranceive("R0005", ordered_json::parse(kR0005), reply), Error::ReceiveTimeout);
    EXPECT_EQ(reply, ordered_json({{"untouched", true}}));
    config->setJson({{"backend", {{"recvTimeoutMsec", kPatientMsec}}}});

    // A reply without a decoder still carries "params", as null.
    velta.answer("R0005", "R2999", Bytes(4, ' '));
    EXPECT_EQ(manager->tranceive("R0005", ordered_json::parse(kR0005), reply), Error::None);
    EXPECT_EQ(reply.dump(), R"({"messageId":"R2999","params":null})");

    // An XML request reaches the SMC endpoint.
    smc.script(BackOfficePeer::replyXml("20240131102030<AFC/>", 3084));
    EXPECT_EQ(manager->tranceive("MM604", ordered_json::parse(kMM604), reply), Error::None);
    EXPECT_EQ(reply["messageId"], "MMxxx");
    ASSERT_EQ(smc.requests().size(), 1u);

    // Encoder failures reach the caller.
    EXPECT_THROW(manager->tranceive("R0005", ordered_json::object(), reply), std::runtime_error);
}

TEST_F(BackendManagerTest, StatusProbesEachEndpoint)
{
    config->setJson({{"backend", {{"smcUrl", "127.0.0.1:" + std::to_string(TcpPeer::closedPort())}}}});
    start();
    const Backend::Manager::Status status = manager->status();
    EXPECT_TRUE(status.velta);
    EXPECT_TRUE(status.drumo);
    EXPECT_FALSE(status.smc);
}

// A port that the socket cannot carry is not wrapped into one it can: the endpoint's own port plus
// 65,536 would reach the endpoint itself. The client keeps its endpoint, as for a URL without a port.
TEST_F(BackendManagerTest, APortTheSocketCannotCarryIsNeverWrapped)
{
    start();
    Backend::Client& client = *manager->getClient("MM604");
    const std::string wrapped = "127.0.0.1:" + std::to_string(smc.port() + 65536);
    const auto logged = LogCapture::capture([&] { manager->connect(client, wrapped); });
    EXPECT_TRUE(LogCapture::contains(
        logged, "[Backend::Manager] ERROR: Url does not have correct format : <address>:<port>"));
    EXPECT_FALSE(LogCapture::contains(logged, "Connected  to SMC"));
    EXPECT_EQ(client.port(), smc.port());
}

// An IPv6 address is taken from its brackets with the port after them, and connected to; without
// brackets its colons would make another host of it ("::1:10005" read as host 1), so it is not.
TEST_F(BackendManagerTest, AnIpv6AddressInBracketsIsConnectedTo)
{
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof loopback;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
    const std::string url = "[::1]:" + std::to_string(ntohs(loopback.sin6_port));
    start();
    Backend::Client& client = *manager->getClient("MM604");

    auto logged = LogCapture::capture([&] { manager->connect(client, url); });
    EXPECT_TRUE(LogCapture::contains(logged, "[Backend::Manager] Connected  to SMC        : " + url));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.addresss(), "::1");
    EXPECT_EQ(client.port(), ntohs(loopback.sin6_port));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, scaled(2000)), 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(accepted, -1);
    // The same address again keeps the connection: the peer's text matches the host's.
    manager->connect(client, url);
    char byte = 0;
    EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), -1) << "the first connection was closed";
    EXPECT_EQ(errno, EAGAIN);

    logged = LogCapture::capture([&] { manager->connect(client, "::1:" + url.substr(url.rfind(':') + 1)); });
    EXPECT_TRUE(LogCapture::contains(
        logged, "[Backend::Manager] ERROR: Url does not have correct format : <address>:<port>"));
    EXPECT_EQ(client.addresss(), "::1");
    EXPECT_TRUE(client.isConnected());
    ::close(accepted);
    ::close(listener);
}

TEST(BackendManagerLogTest, SensitiveKeysAndMessageTable)
{
    for (const char* key :
         {"amka", "pin", "changePasswd", "pwd", "internetReloadPasswd", "pwdHash", "pwdSalt", "hashedAmka",
          "hashedAmkaPin", "encAmka", "/data/0/amka", "params/pwd"})
    {
        EXPECT_TRUE(Backend::Manager::isSensitive(key)) << key;
    }
    for (const char* key : {"", "Amka", "amka/x", "pins", "servAcctId", "data/0"})
        EXPECT_FALSE(Backend::Manager::isSensitive(key)) << key;

    const auto lines = LogCapture::capture(
        [] {
            Backend::Manager::printMessage("R0517", {{"amka", "12345"}, {"pin", "1234"}, {"cardBal", 1000}});
        });
    ASSERT_EQ(lines.size(), 9u);
    auto row = [&](size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
    EXPECT_EQ(row(0), "+------------+------------+");
    EXPECT_EQ(row(1), "| R0517                   |");
    EXPECT_EQ(row(3), "| KEY        | VALUE      |");
    EXPECT_EQ(row(5), "| amka       : ********   |");
    EXPECT_EQ(row(6), "| pin        : ********   |");
    EXPECT_EQ(row(7), "| cardBal    : 1000       |");

    const auto empty =
        LogCapture::capture([] { Backend::Manager::printMessage("E", ordered_json::object()); });
    ASSERT_EQ(empty.size(), 7u);
    EXPECT_EQ(empty[5].substr(empty[5].find("] ") + 2), "|            : null       |");
}

// Widths count characters, not bytes; a value is cut at 1,024 characters, a masked one is the mask.
TEST(BackendManagerLogTest, TableCountsCharactersAndCutsLongValues)
{
    EXPECT_TRUE(Backend::Manager::isSensitive("params/encKeySetData"));
    // The answer's log line masks the key set too; the answer itself is left as it is.
    const std::string answer = R"({"completed":true,"data":{"params":{"encKeySetData":"A1B2"}}})";
    EXPECT_EQ(MQTT::Client::maskPayload(answer),
              R"({"completed":true,"data":{"params":{"encKeySetData":"********"}}})");
    const auto lines = LogCapture::capture(
        [] {
            Backend::Manager::printMessage("R2141",
                                           {{"amka", "Ωμ"}, {"name", "Ωμέγα"}, {"encKeySetData", "A1B2"}});
        });
    ASSERT_EQ(lines.size(), 9u);
    auto row = [&](size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
    EXPECT_EQ(row(0), "+----------------+------------+");
    EXPECT_EQ(row(1), "| R2141                       |");
    EXPECT_EQ(row(5), "| amka           : ********   |");
    EXPECT_EQ(row(6), "| name           : \"Ωμέγα\"    |");
    EXPECT_EQ(row(7), "| encKeySetData  : ********   |");

    const std::string huge(1024 * 1024, 'x');
    const auto wide = LogCapture::capture(
        [&] {
            Backend::Manager::printMessage("R2038", {{"blob", huge}, {"pin", huge}});
        });
    ASSERT_EQ(wide.size(), 8u);
    for (const std::string& line : wide)
        EXPECT_LT(line.size(), 1200u) << line.substr(0, 200);
    EXPECT_NE(wide[5].find(": \"xxx"), std::string::npos);
    EXPECT_NE(wide[5].find("... (1048578 bytes) |"), std::string::npos);
    // A masked value shows the one mask, not even its size.
    EXPECT_NE(wide[6].find(": ******** "), std::string::npos);
    EXPECT_EQ(wide[6].find("bytes)"), std::string::npos);
}

TEST_F(BackendManagerTest, DownloadHandsItsOwnBatchToTheStore)
{
    // Archives already on disk: the store's start-up batch is still busy while the download
    // runs, and its emission must not be taken for the download's answer.
    Utils::makePath(storage);
    for (int i = 0; i < 20; ++i)
    {
        const auto early = offered(String::format("FA307.5%05d", i), static_cast<uint8_t>(0x50 + i),
                                   String::format("FA%03d", 400 + i));
        std::ofstream(Utils::combinePath(storage, early.name + ".dat"), std::ios::binary)
            .write(reinterpret_cast<const char*>(early.content.data()),
                   static_cast<std::streamsize>(early.content.size()));
    }
    velta.offerBlacklist("1", offered("FA307.300111", 0x30));
    velta.setControl("2000000");
    start();

    std::vector<std::shared_ptr<OperatingFile>> files;
    std::string control;
    EXPECT_EQ(download(files, control), Error::None);
    EXPECT_EQ(control, "0000000");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->filename(), "FA307.300111");
}

TEST_F(BackendManagerTest, DownloadControlDecidesTheStages)
{
    start();
    std::vector<std::shared_ptr<OperatingFile>> files;

    // Seven '0': nothing fetched, nothing queued.
    std::string control = "0000000";
    EXPECT_EQ(download(files, control), Error::None);
    EXPECT_TRUE(velta.requests().empty());

    // Operating files first; then the blacklist stage follows the back office's control text,
    // not the caller's, and a '1' ends it.
    velta.setControl("1000000");
    control = "2000001";
    EXPECT_EQ(download(files, control), Error::None);
    EXPECT_EQ(control, "1000000");
    EXPECT_EQ(firstRequests("R0016"), 1);
    EXPECT_EQ(firstRequests("R0015"), 0);
    EXPECT_TRUE(files.empty());
}

TEST_F(BackendManagerTest, BlacklistStageIsBounded)
{
    // A back office that asks for the fixed blacklist again after every one.
    velta.offerBlacklist("1", offered("FA307.300111", 0x30));
    velta.setControl("2000000", "2000000");
    start();
    std::vector<std::shared_ptr<OperatingFile>> files;
    std::string control;
    EXPECT_EQ(download(files, control), Error::None);
    EXPECT_EQ(firstRequests("R0015"), Backend::Manager::MaxBlacklistRounds);
    EXPECT_EQ(control, "2000000");
}

TEST_F(BackendManagerTest, FilesBeforeAFailureStillReachTheStore)
{
    // The second file's name carries a CRC that its content does not have.
    auto broken = offered("FA307.400000", 0x40);
    broken.name = broken.name.substr(0, broken.name.rfind('.') + 1) + "0000";
    velta.offerFiles({offered("FA307.300111", 0x30), broken});
    start();
    std::vector<std::shared_ptr<OperatingFile>> files;
    std::string control;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(download(files, control), Error::MalformedResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(std::chrono::seconds(10)));
    EXPECT_TRUE(files.empty());
    ASSERT_TRUE(storeHolds(1));
    EXPECT_EQ(manager->fileStore().files()[0]->filename(), "FA307.300111");
}

TEST_F(BackendManagerTest, DestructorEndsTheStoreWhenItsQueueIsFull)
{
    start();
    // The store's worker is held inside a slot of its batch signal while the queue fills up.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    manager->fileStore().filesReady.connect(
        [&, released](Backend::FileManager::Files)
        {
            held = true;
            released.wait();
        });
    manager->fileStore().sendMsg(
        Backend::FileManager::DownloadedFiles{{}, manager->fileStore().newBatchNumber()});
    ASSERT_TRUE(
        waitUntil([&] { return held.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(10)));

    LogCapture capture;
    for (int i = 0; i < 101; ++i)
        manager->fileStore().sendMsg(Backend::FileManager::ScanFolder{Utils::combinePath(dir, "none"), 0});
    EXPECT_EQ(LogCapture::count(capture.lines(), "Failed to store message in queue"), 1);

    std::thread releaser(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            release.set_value();
        });
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    Backend::Manager* owned = manager.release();
    std::thread destroyer(
        [owned, &destroyed]
        {
            delete owned;
            destroyed.set_value();
        });
    const bool ended = done.wait_for(scaled(std::chrono::seconds(30))) == std::future_status::ready;
    releaser.join();
    const std::vector<std::string> lines = capture.stop();
    if (!ended)
    {
        // The worker waits for ever: leave it, the test has failed.
        destroyer.detach();
        FAIL() << "the destructor did not end";
    }
    destroyer.join();
    EXPECT_EQ(LogCapture::count(lines, "Failed to store message in queue"), 2) << "the stop request too";
    EXPECT_TRUE(LogCapture::contains(lines, "Service stopped"));
}

// The file that cannot be read back fails; the file completed before it still reaches the
// store.
TEST_F(BackendManagerTest, AnUnreadableFileLeavesTheEarlierFilesToTheStore)
{
    const auto first = offered("FA307.300111", 0x30);
    const Bytes second = blacklist(0x40);
    const std::string secondName = FakeBackOffice::archiveName("FA308", "00000000000009", second);
    const std::string part = Utils::combinePath(storage, secondName + ".dat.part");
    const std::string folder = Utils::combinePath(dir, "a-folder");
    Utils::makePath(folder);
    BackOfficePeer peer;
    peer.script(FakeBackOffice::operatingFileReply(first.name, 1, 1, first.content));
    FakeBackOffice::scriptUnreadableFile(peer, secondName, second, 8, part, folder);
    norva::Config::Backend backend = config->backend();
    backend.veltaUrl = peer.url();
    config->setBackend(backend);
    start();

    std::vector<std::shared_ptr<OperatingFile>> files;
    std::string control;
    EXPECT_EQ(download(files, control), Error::MalformedResponse);
    EXPECT_TRUE(LogCapture::contains(lines, "ERROR: Could not read file : " + part));
    EXPECT_FALSE(Utils::fileExists(part));
    EXPECT_FALSE(Utils::isSymlink(part));
    ASSERT_TRUE(storeHolds(1));
    EXPECT_EQ(manager->fileStore().files()[0]->filename(), "FA307.300111");
}

} // namespace
