// The settings of the running service and the storage it holds: the real binary, a real broker,
// and more instances where the storage lock is shown.

#include "FailureLog.h"
#include "ServiceFixture.h"
#include "TempDir.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

const std::string kClosed = "127.0.0.1:1";
constexpr size_t kSettingsBound = 4 * 1024 * 1024;

// Settings of an instance: the test's broker, its own base and storage, no back office.
json settingsOf(const std::string& brokerUrl, const std::string& base, const std::string& storage)
{
    return settings(brokerUrl, base, kClosed, kClosed, kClosed, storage);
}

std::string inUse(const std::string& storage, pid_t pid)
{
    return "ERROR: Storage " + storage + " is in use by process " + std::to_string(pid) + "\n";
}

class SettingsServiceTest : public BrokerSuite
{
protected:
    void SetUp() override
    {
        peer = std::make_unique<MqttPeer>(broker->url());
        peer->subscribe("#");
    }

    void TearDown() override
    {
        instances.clear();
        for (const std::string& name : logs)
        {
            const std::string text = readText(name);
            EXPECT_FALSE(sanitizerReport(text)) << text;
        }
        peer.reset();
    }

    // Starts the binary with the settings file in the working folder, so that relative storage
    // paths land there; its standard error goes to <folder>/<name>.err.
    ChildProcess& launch(const std::string& conf, const std::string& folder, const std::string& name)
    {
        const std::string err = Utils::combinePath(folder, name + ".err");
        logs.push_back(err);
        sources.push_back(std::make_unique<FailureLog::Source>(name + " standard error", [err]
                                                               { return FailureLog::split(readText(err)); }));
        instances.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -e -vvv -f \"$3\"", "sh",
                                     folder, VELTAMC_BINARY, conf},
            Utils::combinePath(folder, name + ".out"), err));
        return *instances.back();
    }

    // Starts an instance with its settings and waits until it has published its "config".
    ChildProcess& start(const json& settings, const std::string& folder, const std::string& name)
    {
        const std::string conf = Utils::combinePath(folder, name + ".conf");
        writeJson(conf, settings);
        ChildProcess& instance = launch(conf, folder, name);
        awaitConfig(settings["mqtt"]["base"]);
        return instance;
    }

    void awaitConfig(const std::string& base)
    {
        if (peer->nextLive(base + "/config", kPatientMsec))
            return;
        std::string seen;
        for (const MqttPeer::Received& message : peer->all())
            seen += "\n  " + message.topic + " (" + std::to_string(message.payload.size()) + " bytes)";
        FAIL() << "no \"config\" on " << base << "; the peer received:" << seen;
    }

    json call(const std::string& base, const std::string& command, const std::string& id,
              const std::string& payload)
    {
        peer->publish(base + "/" + command + "/request/" + id, payload);
        return peer->json(base + "/" + command + "/response/" + id, kPatientMsec);
    }

    json settingsNow(const std::string& base, const std::string& id)
    {
        return call(base, "config/get", id, "")["data"];
    }

    static json callError(int code, const std::string& text)
    {
        return {{"completed", false}, {"error", {{"code", code}, {"desc", text}}}};
    }

    // A start of another instance on the storage, from its own folder: its run to the end.
    ProgramRun secondStart(const std::string& storage)
    {
        const std::string conf = Utils::combinePath(dir, "second.conf");
        writeJson(conf, settingsOf(broker->url(), "settings/second", storage));
        return runBinary({"-e", "-vvv", "-f", conf}, dir, 30000);
    }

    TempDir temp{"veltamc-settings"};
    const std::string dir = temp.path;
    std::unique_ptr<MqttPeer> peer;
    std::vector<std::string> logs;
    std::vector<std::unique_ptr<FailureLog::Source>> sources;
    std::vector<std::unique_ptr<ChildProcess>> instances;
};

// Waits until the lock file of the folder names the process.
bool locksWithin(const std::string& folder, pid_t pid, int ms)
{
    const std::string file = Utils::combinePath(folder, ".veltamc.lock");
    return waitUntil([&] { return readText(file) == std::to_string(pid) + "\n"; },
                     std::chrono::milliseconds(ms));
}

// The lock is taken on the folder where the settings, read as the service reads them, put the
// store, and nowhere else.
TEST_F(SettingsServiceTest, TheStorageLockedAtStartIsTheOneTheSettingsGive)
{
    struct Row
    {
        const char* name;
        // The settings file's text, from the folder the service runs in.
        std::string text;
        // The folder that is locked, and the one named in the file that is not.
        const char* locked;
        const char* named;
    };
    const json numeric = [&]
    {
        json settings = settingsOf(broker->url(), "settings/numeric", "unused");
        settings["backend"]["storagePath"] = 7;
        return settings;
    }();
    const std::vector<Row> rows = {
        {"text after the JSON: the defaults stand",
         settingsOf(broker->url(), "settings/text", "named").dump(4) + "x", "storage", "named"},
        {"a number: its text", numeric.dump(4), "7", "storage"},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string folder = Utils::combinePath(dir, "run" + std::to_string(++n));
        Utils::makePath(folder);
        const std::string conf = Utils::combinePath(folder, "veltamc.conf");
        std::ofstream(conf) << row.text;
        const ChildProcess& instance = launch(conf, folder, "first");
        const std::string locked = Utils::combinePath(folder, row.locked);
        ASSERT_TRUE(locksWithin(locked, instance.id(), 30000)) << readText(folder + "/first.err");
        EXPECT_FALSE(
            Utils::fileExists(Utils::combinePath(folder, std::string(row.named) + "/.veltamc.lock")));

        const ProgramRun second = secondStart(locked);
        EXPECT_EQ(second.status, 1) << second.out << second.err;
        EXPECT_NE(second.out.find(inUse(locked, instance.id())), std::string::npos)
            << second.out << second.err;
    }
}

// A config/set of the storage takes the new folder's lock before anything is stored; a folder
// held by another instance, or where nothing can be written, is refused and the old folder stays
// held; an accepted one lets the old folder go.
TEST_F(SettingsServiceTest, AConfigSetOfTheStorageTakesTheNewFolderAndLetsTheOldOneGo)
{
    const std::string base = "settings/a";
    const std::string first = Utils::combinePath(dir, "first");
    const std::string other = Utils::combinePath(dir, "other");
    const std::string moved = Utils::combinePath(dir, "moved");
    const ChildProcess& service = start(settingsOf(broker->url(), base, first), dir, "a");
    const ChildProcess& holder = start(settingsOf(broker->url(), "settings/b", other), dir, "b");
    const std::string conf = Utils::combinePath(dir, "a.conf");
    const std::string fileBefore = readText(conf);

    struct Refusal
    {
        const char* name;
        std::string folder;
        // The whole reason, or its beginning when it ends in the system's text.
        std::string reason;
        bool whole;
    };
    const Refusal refusals[] = {
        {"held by another instance", other, "in use by process " + std::to_string(holder.id()) + ")", true},
        {"a folder that takes no file", "/proc", "folder cannot be written : ", false},
        {"below a plain file", conf + "/storage", "folder cannot be made)", true},
    };
    int n = 0;
    for (const Refusal& refusal : refusals)
    {
        SCOPED_TRACE(refusal.name);
        const std::string id = std::to_string(++n);
        const json answer =
            call(base, "config/set", id, json{{"backend", {{"storagePath", refusal.folder}}}}.dump());
        const std::string expected = "Invalid configuration item : backend/storagePath (" + refusal.reason;
        if (refusal.whole)
            EXPECT_EQ(answer, callError(104, expected));
        else
        {
            EXPECT_EQ(answer.value("completed", true), false) << answer.dump();
            EXPECT_EQ(answer["error"].value("desc", "").rfind(expected, 0), 0u) << answer.dump();
        }
        EXPECT_EQ(settingsNow(base, "after" + id)["backend"]["storagePath"], first);
        EXPECT_EQ(readText(conf), fileBefore);
    }
    ProgramRun second = secondStart(first);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find(inUse(first, service.id())), std::string::npos) << second.out << second.err;

    const json accepted =
        call(base, "config/set", "move", json{{"backend", {{"storagePath", moved}}}}.dump());
    EXPECT_EQ(accepted.value("completed", false), true) << accepted.dump();
    EXPECT_EQ(accepted["data"]["backend"]["storagePath"], moved);
    EXPECT_TRUE(locksWithin(moved, service.id(), 0));
    second = secondStart(moved);
    EXPECT_NE(second.out.find(inUse(moved, service.id())), std::string::npos) << second.out << second.err;
    // The old folder is free: another instance runs there.
    start(settingsOf(broker->url(), "settings/c", first), dir, "c");
    EXPECT_TRUE(locksWithin(first, instances.back()->id(), 0));
}

// The bound of what the settings save is 4 MiB whatever the file held at start: settings grown
// by config/set do not raise it at the next start.
TEST_F(SettingsServiceTest, TheSettingsBoundDoesNotGrowWithRestarts)
{
    const std::string base = "settings/bound";
    json settings = settingsOf(broker->url(), base, Utils::combinePath(dir, "storage"));
    settings["extra"] = {{"a", std::string(3000000, 'a')}, {"b", ""}, {"c", ""}};
    start(settings, dir, "bound");
    const std::string conf = Utils::combinePath(dir, "bound.conf");
    const json grown =
        call(base, "config/set", "grow", json{{"extra", {{"b", std::string(900000, 'b')}}}}.dump());
    ASSERT_EQ(grown.value("completed", false), true) << grown.dump().substr(0, 300);
    const json refusal =
        callError(104, "Invalid configuration item : extra/c (the settings would grow past " +
                           std::to_string(kSettingsBound) + " bytes)");
    const std::string past = json{{"extra", {{"c", std::string(900000, 'c')}}}}.dump();
    EXPECT_EQ(call(base, "config/set", "past", past), refusal);
    EXPECT_LE(readText(conf).size(), kSettingsBound);

    instances.clear();
    peer->clear();
    launch(conf, dir, "restarted");
    awaitConfig(base);
    EXPECT_EQ(call(base, "config/set", "again", past), refusal);
    EXPECT_LE(readText(conf).size(), kSettingsBound);
    EXPECT_EQ(settingsNow(base, "now")["extra"]["b"], std::string(900000, 'b'));
}

// config/set answers with the settings as they are: a document that changes nothing (not an
// object, keys the settings do not hold, values as they are) is answered as config/get is, and
// nothing is written.
TEST_F(SettingsServiceTest, AConfigSetThatChangesNothingAnswersTheSettingsAsTheyAre)
{
    const std::string base = "settings/same";
    start(settingsOf(broker->url(), base, Utils::combinePath(dir, "storage")), dir, "same");
    const std::string conf = Utils::combinePath(dir, "same.conf");
    const std::string fileBefore = readText(conf);
    const json before = settingsNow(base, "before");
    json many = {{"mqtt", {{"nope", 1}}}, {"many", json::array()}};
    for (int i = 0; i < 200000; ++i)
        many["many"].push_back(i % 10);
    struct Row
    {
        const char* name;
        std::string payload;
    };
    const Row rows[] = {
        {"an array", "[1,2,3]"},
        {"a string", "\"mqtt\""},
        {"text that is not JSON", "mqtt/base"},
        {"no payload", ""},
        {"keys the settings do not hold", R"({"nope":1,"mqtt":{"nope":2,"base/x":3}})"},
        {"200,000 keys the settings do not hold", many.dump()},
        {"the values the settings hold", before.dump()},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string id = std::to_string(++n);
        EXPECT_EQ(call(base, "config/set", id, row.payload), json({{"completed", true}, {"data", before}}));
        peer->publish(base + "/config/set", row.payload);
        EXPECT_EQ(peer->json(base + "/config", kPatientMsec), before);
    }
    EXPECT_EQ(readText(conf), fileBefore);
    EXPECT_EQ(readText(Utils::combinePath(dir, "same.err")).find("Saving configuration."), std::string::npos);
}

// A secret shows in the log as one fixed mask, whatever its length, empty included: in the
// settings table at start, in the line of each config/set that changes it and in every logged
// payload, the received request and the published settings alike. The answers mask it by its
// characters.
TEST_F(SettingsServiceTest, ASecretShowsOneMaskInTheLogWhateverItsLength)
{
    const std::string base = "settings/secret";
    const std::string atStart = "StartKeySixteen!";
    json settings = settingsOf(broker->url(), base, Utils::combinePath(dir, "storage"));
    settings["backend"]["operatorPassKey"] = atStart;
    start(settings, dir, "secret");
    const std::vector<std::string> secrets = {"", "k", "ThreeKeyTripleDES24chars", std::string(40, 'z')};
    int n = 0;
    for (const std::string& secret : secrets)
    {
        SCOPED_TRACE(secret.size());
        const json answer = call(base, "config/set", std::to_string(++n),
                                 json({{"backend", {{"operatorPassKey", secret}}}}).dump());
        EXPECT_EQ(answer["data"]["backend"]["operatorPassKey"], std::string(secret.size(), '*'));
    }
    // The last answer is published after its lines: a call that changes nothing follows it.
    settingsNow(base, "after");

    const std::string log = readText(Utils::combinePath(dir, "secret.err"));
    for (const std::string& secret : secrets)
    {
        if (secret.size() > 1)
        {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
    EXPECT_EQ(log.find(atStart), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    int tableRows = 0;
    int setLines = 0;
    int payloads = 0;
    while (std::getline(lines, line))
    {
        if (line.find("| backend/operatorPassKey ") != std::string::npos)
        {
            ++tableRows;
            EXPECT_NE(line.find(" : ******** "), std::string::npos) << line;
        }
        if (line.find("[Config] Setting configuration item : backend/operatorPassKey = ") !=
            std::string::npos)
        {
            ++setLines;
            EXPECT_EQ(line.substr(line.find(" = ") + 3), "********") << line;
        }
        if (line.find("Payload") != std::string::npos &&
            line.find("\"operatorPassKey\"") != std::string::npos)
        {
            ++payloads;
            EXPECT_NE(line.find("\"operatorPassKey\":\"********\""), std::string::npos) << line;
        }
        // Wherever asterisks show beside the secret's name, they are the one mask.
        const bool namesTheSecret = line.find("operatorPassKey") != std::string::npos;
        for (size_t at = namesTheSecret ? line.find('*') : std::string::npos; at != std::string::npos;
             at = line.find('*', at))
        {
            const size_t end = line.find_first_not_of('*', at);
            const size_t run = (end == std::string::npos ? line.size() : end) - at;
            EXPECT_EQ(run, 8u) << line;
            at += run;
        }
    }
    EXPECT_EQ(tableRows, 1);
    EXPECT_EQ(setLines, static_cast<int>(secrets.size()));
    // Each request, and each answer with its retained copy of the settings.
    EXPECT_GE(payloads, 3 * static_cast<int>(secrets.size()));
}

} // namespace
