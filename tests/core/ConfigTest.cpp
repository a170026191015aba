#include "Config.h"

#include "Helpers.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "Utils.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <type_traits>

namespace
{

// The settings file of a first start, byte for byte.
const char* const kDefaultFile = R"({
    "backend": {
        "cleanupIntervalHours": 12,
        "cleanupKeepFileCount": 2,
        "connTimeoutMsec": 2000,
        "drumoUrl": "drumo-mc.backoffice:10005",
        "numberOfRetries": 3,
        "operatorPassKey": "",
        "recvTimeoutMsec": 5000,
        "smcUrl": "smc.backoffice:10021",
        "stagePath": "./storage/stage",
        "storagePath": "./storage",
        "veltaUrl": "velta-mc.backoffice:10005"
    },
    "mqtt": {
        "base": "norva/veltamc",
        "keepAliveSec": 60,
        "password": "",
        "url": "localhost:1883",
        "username": ""
    }
})";

class ConfigTest : public ::testing::Test
{
protected:
    void TearDown() override { Helpers::setOperatorPassKey(""); }

    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    std::string read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Records every emission of both signals, in order.
    void watch(norva::Config& config)
    {
        config.mqttChanged.connect(
            [this](norva::Config::Mqtt mqtt)
            {
                events.push_back("mqtt");
                lastMqtt = mqtt;
            });
        config.backendChanged.connect(
            [this](norva::Config::Backend backend)
            {
                events.push_back("backend");
                lastBackend = backend;
            });
    }

    TempDir temp{"veltamc-config"};
    const std::string dir = temp.path;
    const std::string path = temp / "veltamc.conf";
    std::vector<std::string> events;
    norva::Config::Mqtt lastMqtt;
    norva::Config::Backend lastBackend;
};

// Runs the code on its own thread and ends the process if it does not return in time, so
// that a dead-lock fails the test instead of hanging it.
void runBounded(const std::function<void()>& code, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread(
        [code, done]
        {
            code();
            done->set_value();
        })
        .detach();
    if (finished.wait_for(limit) != std::future_status::ready)
    {
        ADD_FAILURE() << "did not finish in time";
        std::_Exit(1);
    }
    finished.get();
}

template <typename T, typename = void>
struct CanSet : std::false_type
{
};
template <typename T>
struct CanSet<T, std::void_t<decltype(std::declval<T&>().set(std::string(), Variant()))>> : std::true_type
{
};
template <typename T, typename = void>
struct CanGet : std::false_type
{
};
template <typename T>
struct CanGet<T, std::void_t<decltype(std::declval<const T&>().get(std::string()))>> : std::true_type
{
};
template <typename T, typename = void>
struct CanIndex : std::false_type
{
};
template <typename T>
struct CanIndex<T, std::void_t<decltype(std::declval<T&>()[std::string()])>> : std::true_type
{
};
template <typename T, typename = void>
struct CanMergeJson : std::false_type
{
};
template <typename T>
struct CanMergeJson<T, std::void_t<decltype(std::declval<T&>().fromJson(nlohmann::json()))>> : std::true_type
{
};
template <typename T, typename = void>
struct CanLoadFile : std::false_type
{
};
template <typename T>
struct CanLoadFile<T,
                   std::void_t<decltype(std::declval<T&>().load(std::string(), SettingStore::FileTypeJSON))>>
    : std::true_type
{
};

} // namespace

TEST_F(ConfigTest, FirstStartWritesTheDefaults)
{
    auto lines = LogCapture::capture([&] { norva::Config config(path); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Loading default configuration"));
    EXPECT_EQ(read(), kDefaultFile);
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The printed table holds all sixteen keys; empty secrets stay empty.
    EXPECT_EQ(LogCapture::count(lines, "[Settings] | mqtt/"), 5);
    EXPECT_EQ(LogCapture::count(lines, "[Settings] | backend/"), 11);

    norva::Config config(path);
    const norva::Config::Mqtt mqtt = config.mqtt();
    EXPECT_EQ(mqtt.url, "localhost:1883");
    EXPECT_EQ(mqtt.base, "norva/veltamc");
    EXPECT_EQ(mqtt.keepAliveSec, 60);
    const norva::Config::Backend backend = config.backend();
    EXPECT_EQ(backend.veltaUrl, "velta-mc.backoffice:10005");
    EXPECT_EQ(backend.smcUrl, "smc.backoffice:10021");
    EXPECT_EQ(backend.storagePath, "./storage");
    EXPECT_EQ(backend.stagePath, "./storage/stage");
    EXPECT_EQ(backend.numberOfRetries, 3);
    EXPECT_EQ(backend.recvTimeoutMsec, 5000);
    EXPECT_EQ(backend.connTimeoutMsec, 2000);
    EXPECT_EQ(backend.cleanupIntervalHours, 12);
    EXPECT_EQ(backend.cleanupKeepFileCount, 2);
}

TEST_F(ConfigTest, LoadsTheFileOverTheDefaultsWithoutRewritingIt)
{
    const std::string text = R"({"mqtt": {"base": "site/7"}, "extra": {"k": "v"}})";
    write(text);
    norva::Config config(path);
    EXPECT_EQ(read(), text);
    EXPECT_EQ(config.mqtt().base, "site/7");
    EXPECT_EQ(config.mqtt().keepAliveSec, 60);
    EXPECT_EQ(config.backend().numberOfRetries, 3);
    EXPECT_EQ(config.toJson()["extra"]["k"], "v");

    // A key that only the file knows is changed like any other.
    auto lines = LogCapture::capture([&] { config.setJson({{"extra", {{"k", "w"}}}}); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Setting configuration item : extra/k = w"));
    EXPECT_EQ(nlohmann::json::parse(read())["extra"]["k"], "w");
}

TEST_F(ConfigTest, KeepsAFileThatCannotBeUsedAsInvalid)
{
    const std::string kept = path + ".invalid";
    for (const std::string& text :
         std::vector<std::string>{"{ not json", "", "[1, 2]", "\"text\"", std::string(100, '[')})
    {
        SCOPED_TRACE(text);
        write(text);
        auto lines = LogCapture::capture([&] { norva::Config config(path); });
        EXPECT_TRUE(LogCapture::contains(lines, "[Config] ERROR: Invalid JSON format : "));
        EXPECT_TRUE(LogCapture::contains(lines, "[Config] Loading default configuration"));
        EXPECT_TRUE(LogCapture::contains(lines, "[Config] Renamed config file " + path + " to " + kept));
        EXPECT_EQ(read(), kDefaultFile);
        // The older copy is replaced by the newer one.
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }

    // A path that opens but cannot be read is kept the same way.
    Utils::removePath(kept);
    Utils::deleteFile(path);
    ASSERT_TRUE(Utils::makePath(path));
    auto lines = LogCapture::capture([&] { norva::Config config(path); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Renamed config file " + path + " to " + kept));
    EXPECT_TRUE(Utils::pathExists(kept));
    EXPECT_EQ(read(), kDefaultFile);
}

TEST_F(ConfigTest, NeverOverwritesAFileItCouldNotKeep)
{
    write("{ not json");
    // A directory in the way of the copy: the rename fails, and the file stays as it is.
    ASSERT_TRUE(Utils::makePath(path + ".invalid/full"));
    auto lines = LogCapture::capture([&] { norva::Config config(path); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] ERROR: Could not rename config file " + path));
    EXPECT_EQ(read(), "{ not json");
    norva::Config config(path);
    EXPECT_EQ(config.mqtt().base, "norva/veltamc");
}

TEST_F(ConfigTest, KeepsEveryEntryOfAPartlyBadFileThatComposes)
{
    struct Case
    {
        const char* name;
        nlohmann::json file;
        std::vector<std::string> dropped;
    };
    nlohmann::json longArray = nlohmann::json::array();
    for (int i = 0; i < 70000; ++i)
        longArray.push_back(i);
    const Case cases[] = {
        {"a member named like an index at the top",
         {{"mqtt", {{"url", "tcp://x:1"}}}, {"0", "a"}, {"name", "b"}},
         {"0"}},
        {"a value where the group should be", {{"mqtt", 5}, {"backend", {{"smcUrl", "smc:1"}}}}, {"mqtt"}},
        {"a group below a setting",
         {{"mqtt", {{"url", {{"host", "x"}}}, {"base", "site/1"}}}},
         {"mqtt/url/host"}},
        {"members of an array beyond its largest index",
         {{"mqtt", {{"base", "site/2"}}}, {"list", {{"0", "a"}, {"70000", "b"}}}},
         {"list/70000"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string text = c.file.dump();
        write(text);
        std::unique_ptr<norva::Config> config;
        auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
        EXPECT_EQ(read(), text) << "the file is not rewritten";
        EXPECT_FALSE(LogCapture::contains(lines, "Loading default configuration"));
        for (const std::string& key : c.dropped)
            EXPECT_TRUE(LogCapture::contains(lines, "[Config] Dropped config entry " + key + " :")) << key;
        // What is left composes: it can be published and saved.
        const nlohmann::json published = config->toJson();
        EXPECT_TRUE(config->save());
        write(text);
        if (c.file.contains("name"))
        {
            EXPECT_EQ(published["name"], "b");
        }
        if (c.file["mqtt"].is_object() && c.file["mqtt"].contains("base"))
        {
            EXPECT_EQ(config->mqtt().base, c.file["mqtt"]["base"]);
        }
    }
    // The working values are the file's.
    write(cases[0].file.dump());
    EXPECT_EQ(norva::Config(path).mqtt().url, "tcp://x:1");
    write(cases[1].file.dump());
    norva::Config grouped(path);
    EXPECT_EQ(grouped.backend().smcUrl, "smc:1");
    EXPECT_EQ(grouped.mqtt().url, "localhost:1883");

    // A 70,000-element array: the elements up to the largest index stay, later ones clash.
    write(nlohmann::json{{"mqtt", {{"base", "site/3"}}}, {"list", longArray}}.dump());
    // The table of 65,536 entries is not what this looks at.
    Log::setLevel(Log::Warning);
    norva::Config listed(path);
    Log::setLevel(Log::Info);
    EXPECT_EQ(listed.mqtt().base, "site/3");
    const nlohmann::json list = listed.toJson()["list"];
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 65536u);
    EXPECT_EQ(list[65535], 65535);
}

TEST_F(ConfigTest, LoadedEntriesOfTheWrongTypeOrRangeFallBackToTheirDefaults)
{
    write(R"({"mqtt": {"base": "a/#", "keepAliveSec": 0, "url": "tcp://broker:1883"},
              "backend": {"numberOfRetries": "lots", "cleanupIntervalHours": -1, "recvTimeoutMsec": 600000,
                          "connTimeoutMsec": 600001, "cleanupKeepFileCount": 4.5, "smcUrl": 7}})");
    std::unique_ptr<norva::Config> config;
    auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
    for (const char* key :
         {"mqtt/base", "mqtt/keepAliveSec", "backend/numberOfRetries", "backend/cleanupIntervalHours",
          "backend/connTimeoutMsec", "backend/cleanupKeepFileCount", "backend/smcUrl"})
        EXPECT_TRUE(LogCapture::contains(lines, std::string("[Config] Invalid config item ") + key + " ("))
            << key;
    EXPECT_FALSE(LogCapture::contains(lines, "Invalid config item mqtt/url"));
    EXPECT_FALSE(LogCapture::contains(lines, "Invalid config item backend/recvTimeoutMsec"));
    const norva::Config::Mqtt mqtt = config->mqtt();
    EXPECT_EQ(mqtt.base, "norva/veltamc");
    EXPECT_EQ(mqtt.keepAliveSec, 60);
    EXPECT_EQ(mqtt.url, "tcp://broker:1883");
    const norva::Config::Backend backend = config->backend();
    EXPECT_EQ(backend.numberOfRetries, 3);
    EXPECT_EQ(backend.cleanupIntervalHours, 12);
    EXPECT_EQ(backend.recvTimeoutMsec, 600000);
    EXPECT_EQ(backend.connTimeoutMsec, 2000);
    EXPECT_EQ(backend.cleanupKeepFileCount, 2);
    EXPECT_EQ(backend.smcUrl, "smc.backoffice:10021");
    EXPECT_EQ(config->toJson()["backend"]["smcUrl"], "smc.backoffice:10021");
}

TEST_F(ConfigTest, MasksSecretsInJsonAndPrintButNotInUse)
{
    write(R"({"mqtt": {"password": "s3cret"}, "backend": {"operatorPassKey": "Pass8Key"}})");
    std::unique_ptr<norva::Config> config;
    auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
    EXPECT_FALSE(LogCapture::contains(lines, "s3cret"));
    EXPECT_FALSE(LogCapture::contains(lines, "Pass8Key"));
    EXPECT_TRUE(LogCapture::contains(lines, "| mqtt/password "));
    EXPECT_TRUE(LogCapture::contains(lines, " : ******   "));
    EXPECT_TRUE(LogCapture::contains(lines, "| backend/operatorPassKey "));
    EXPECT_TRUE(LogCapture::contains(lines, " : ********   "));

    const nlohmann::json published = config->toJson();
    EXPECT_EQ(published["mqtt"]["password"], "******");
    EXPECT_EQ(published["backend"]["operatorPassKey"], "********");
    EXPECT_EQ(published["mqtt"]["base"], "norva/veltamc");
    EXPECT_EQ(config->mqtt().password, "s3cret");
    // The key reached the cipher at construction.
    EXPECT_EQ(Helpers::encrypt("123456"), "BFCE30BF2B17F392");
}

TEST_F(ConfigTest, AnnouncesChangesPerGroup)
{
    struct Case
    {
        const char* name;
        nlohmann::json changes;
        std::vector<std::string> events;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"keep-alive",
         {{"mqtt", {{"keepAliveSec", 30}}}},
         {"mqtt"},
         {"Setting configuration item : mqtt/keepAliveSec = 30", "Saving configuration."}},
        {"the same value again", {{"mqtt", {{"keepAliveSec", 30}}}}, {}, {}},
        {"a text equal to the stored one", {{"mqtt/base", "norva/veltamc"}}, {}, {}},
        {"both groups, whole keys and nested",
         {{"backend", {{"numberOfRetries", 5}}}, {"mqtt/base", "site/9"}},
         {"mqtt", "backend"},
         {"Setting configuration item : backend/numberOfRetries = 5",
          "Setting configuration item : mqtt/base = site/9"}},
        {"an unsigned number equal to the signed default",
         {{"backend", {{"connTimeoutMsec", 2000}}}},
         {},
         {}},
        {"an unknown key only", {{"nothing", {{"here", 1}}}}, {}, {}},
        {"not an object", nlohmann::json::array({1, 2}), {}, {}},
    };
    norva::Config config(path);
    watch(config);
    std::string saved;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        events.clear();
        Utils::deleteFile(path);
        auto lines = LogCapture::capture([&] { config.setJson(c.changes); });
        if (!c.events.empty())
            saved = read();
        EXPECT_EQ(events, c.events);
        for (const std::string& line : c.logged)
            EXPECT_TRUE(LogCapture::contains(lines, "[Config] " + line)) << line;
        // The file is written exactly when something changed.
        EXPECT_EQ(Utils::fileExists(path), !c.events.empty());
        if (c.events.empty())
        {
            EXPECT_FALSE(LogCapture::contains(lines, "[Config]"));
        }
    }
    EXPECT_EQ(lastMqtt.keepAliveSec, 30);
    EXPECT_EQ(lastMqtt.base, "site/9");
    EXPECT_EQ(lastBackend.numberOfRetries, 5);
    EXPECT_EQ(lastBackend.connTimeoutMsec, 2000);

    const nlohmann::json file = nlohmann::json::parse(saved);
    EXPECT_EQ(file["mqtt"]["keepAliveSec"], 30);
    EXPECT_EQ(file["mqtt"]["base"], "site/9");
    EXPECT_EQ(file["backend"]["numberOfRetries"], 5);
    EXPECT_NE(saved.find("\n        \"numberOfRetries\": 5,\n"), std::string::npos);
}

TEST_F(ConfigTest, NewSecretsAreLoggedMaskedAndTheKeyReachesTheCipher)
{
    norva::Config config(path);
    watch(config);
    auto lines = LogCapture::capture(
        [&]
        {
            config.setJson({{"mqtt", {{"password", "hunter22"}}}});
            config.setJson({{"backend/operatorPassKey", "ThreeKeyTripleDES24chars"}});
        });
    EXPECT_TRUE(LogCapture::contains(lines, "Setting configuration item : mqtt/password = ********"));
    EXPECT_TRUE(LogCapture::contains(lines, "Setting configuration item : backend/operatorPassKey = " +
                                                std::string(24, '*')));
    EXPECT_FALSE(LogCapture::contains(lines, "hunter22"));
    EXPECT_FALSE(LogCapture::contains(lines, "ThreeKey"));
    EXPECT_EQ(events, (std::vector<std::string>{"mqtt", "backend"}));
    EXPECT_EQ(lastMqtt.password, "hunter22");
    EXPECT_EQ(config.toJson()["mqtt"]["password"], "********");
    EXPECT_EQ(Helpers::encrypt("123456"), "9802481EE6650F02");
    // The file keeps the secrets themselves.
    EXPECT_EQ(nlohmann::json::parse(read())["mqtt"]["password"], "hunter22");
}

TEST_F(ConfigTest, RefusesValuesOfAnotherTypeOrOutOfRange)
{
    struct Case
    {
        nlohmann::json changes;
        const char* key;
    };
    const Case cases[] = {
        {{{"mqtt", {{"keepAliveSec", "0x1f"}}}}, "mqtt/keepAliveSec"},
        {{{"mqtt", {{"keepAliveSec", 0}}}}, "mqtt/keepAliveSec"},
        {{{"mqtt", {{"keepAliveSec", 65536}}}}, "mqtt/keepAliveSec"},
        {{{"mqtt", {{"keepAliveSec", 30.5}}}}, "mqtt/keepAliveSec"},
        {{{"mqtt", {{"url", 1883}}}}, "mqtt/url"},
        {{{"mqtt", {{"password", true}}}}, "mqtt/password"},
        {{{"backend", {{"recvTimeoutMsec", 0}}}}, "backend/recvTimeoutMsec"},
        {{{"backend", {{"recvTimeoutMsec", -1}}}}, "backend/recvTimeoutMsec"},
        {{{"backend", {{"connTimeoutMsec", 600001}}}}, "backend/connTimeoutMsec"},
        {{{"backend", {{"numberOfRetries", 2147483647}}}}, "backend/numberOfRetries"},
        {{{"backend", {{"numberOfRetries", -2}}}}, "backend/numberOfRetries"},
        {{{"backend", {{"numberOfRetries", "lots"}}}}, "backend/numberOfRetries"},
        // Text that reads as the stored number is still text.
        {{{"backend", {{"numberOfRetries", "3"}}}}, "backend/numberOfRetries"},
        {{{"backend", {{"numberOfRetries", "x"}}}}, "backend/numberOfRetries"},
        {{{"backend", {{"numberOfRetries", 18446744073709551615ull}}}}, "backend/numberOfRetries"},
        {{{"backend", {{"cleanupIntervalHours", -1}}}}, "backend/cleanupIntervalHours"},
        {{{"backend", {{"cleanupKeepFileCount", -1}}}}, "backend/cleanupKeepFileCount"},
        {{{"backend", {{"storagePath", nullptr}}}}, "backend/storagePath"},
        {{{"extra", {{"k", 5}}}}, "extra/k"},
    };
    write(R"({"extra": {"k": "v"}})");
    norva::Config config(path);
    watch(config);
    const nlohmann::json before = config.toJson();
    const std::string fileBefore = read();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.changes.dump());
        try
        {
            config.setJson(c.changes);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(
                std::string(e.what()).rfind(std::string("Invalid configuration item : ") + c.key + " (", 0),
                0u)
                << e.what();
        }
        EXPECT_EQ(config.toJson(), before);
        EXPECT_EQ(read(), fileBefore);
        EXPECT_TRUE(events.empty());
    }

    // The edges of each range are accepted.
    const nlohmann::json edges = {{"mqtt", {{"keepAliveSec", 65535}}},
                                  {"backend",
                                   {{"recvTimeoutMsec", 1},
                                    {"connTimeoutMsec", 600000},
                                    {"numberOfRetries", -1},
                                    {"cleanupIntervalHours", 0},
                                    {"cleanupKeepFileCount", 0}}}};
    config.setJson(edges);
    EXPECT_EQ(config.mqtt().keepAliveSec, 65535);
    EXPECT_EQ(config.backend().numberOfRetries, -1);
    EXPECT_EQ(config.backend().recvTimeoutMsec, 1);
    EXPECT_EQ(config.backend().connTimeoutMsec, 600000);
    config.setJson({{"backend", {{"numberOfRetries", 100}}}});
    EXPECT_EQ(config.backend().numberOfRetries, 100);
}

TEST_F(ConfigTest, BaseTopicMustBeLevelsWithoutWildcards)
{
    norva::Config config(path);
    for (const char* base : {"", "/norva", "norva/veltamc/", "norva//veltamc", "norva/+", "norva/#", "a#b"})
    {
        SCOPED_TRACE(base);
        EXPECT_THROW(config.setJson({{"mqtt", {{"base", base}}}}), std::runtime_error);
        EXPECT_EQ(config.mqtt().base, "norva/veltamc");
    }
    for (const char* base : {"site", "site/7/veltamc", "a b/c-d"})
    {
        config.setJson({{"mqtt", {{"base", base}}}});
        EXPECT_EQ(config.mqtt().base, base);
    }
}

TEST_F(ConfigTest, RefusedMqttSettingsAreRestoredAndSaved)
{
    norva::Config config(path);
    // A session owner that cannot use the new settings refuses them by throwing.
    config.mqttChanged.connect(
        [](norva::Config::Mqtt mqtt)
        {
            if (mqtt.url == "tcp://nowhere:1")
                throw std::runtime_error("Connection timeout");
        });
    watch(config);
    try
    {
        config.setJson({{"mqtt", {{"url", "tcp://nowhere:1"}, {"username", "u"}}},
                        {"backend", {{"numberOfRetries", 7}}}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Invalid configuration item : mqtt/url, mqtt/username (Connection timeout)");
    }
    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(config.mqtt().username, "");
    const nlohmann::json file = nlohmann::json::parse(read());
    EXPECT_EQ(file["mqtt"]["url"], "localhost:1883");
    EXPECT_EQ(file["mqtt"]["username"], "");
    // The back-office change of the same document stands and is announced.
    EXPECT_EQ(file["backend"]["numberOfRetries"], 7);
    EXPECT_EQ(config.backend().numberOfRetries, 7);
    EXPECT_EQ(events.back(), "backend");
}

TEST_F(ConfigTest, RefusesAChangeThatCannotBeUsedAndKeepsEverything)
{
    struct Case
    {
        const char* name;
        nlohmann::json changes;
        const char* key;
    };
    const Case cases[] = {
        {"text that cannot be written as JSON", {{"mqtt", {{"base", "\xFF"}}}}, "mqtt/base"},
        {"broker address the MQTT library refuses",
         {{"mqtt", {{"base", "site/1"}, {"url", "foo://broker:1883"}}}},
         "mqtt/url"},
        {"unwritable text beside a good change",
         {{"backend", {{"numberOfRetries", 9}, {"smcUrl", "\xC3"}}}},
         "backend/smcUrl"},
    };
    norva::Config config(path);
    watch(config);
    const std::string fileBefore = read();
    const nlohmann::json before = config.toJson();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            config.setJson(c.changes);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
        EXPECT_EQ(config.toJson(), before);
        EXPECT_EQ(read(), fileBefore);
        EXPECT_TRUE(events.empty());
    }

    // An address that the library accepts goes through.
    config.setJson({{"mqtt", {{"url", "tcp://broker:1883"}}}});
    EXPECT_EQ(config.mqtt().url, "tcp://broker:1883");
}

TEST_F(ConfigTest, RefusesAChangeThatCannotBeSaved)
{
    norva::Config config(path);
    watch(config);
    Utils::removePath(dir);
    try
    {
        config.setJson({{"mqtt", {{"base", "site/2"}}}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("mqtt/base"), std::string::npos) << e.what();
    }
    EXPECT_EQ(config.mqtt().base, "norva/veltamc");
    EXPECT_TRUE(events.empty());
}

TEST_F(ConfigTest, PublishedMasksSentBackChangeNoSecret)
{
    write(R"({"mqtt": {"password": "hunter22"}, "backend": {"operatorPassKey": "Pass8Key"}})");
    norva::Config config(path);
    watch(config);

    // get, edit, set: the secrets come back masked and stay as they were.
    nlohmann::json edited = config.toJson();
    edited["mqtt"]["base"] = "site/3";
    std::vector<std::string> lines = LogCapture::capture([&] { config.setJson(edited); });
    EXPECT_FALSE(LogCapture::contains(lines, "item : mqtt/password"));
    EXPECT_FALSE(LogCapture::contains(lines, "item : backend/operatorPassKey"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "mqtt");
    EXPECT_EQ(lastMqtt.password, "hunter22");
    EXPECT_EQ(config.mqtt().base, "site/3");
    EXPECT_EQ(nlohmann::json::parse(read())["mqtt"]["password"], "hunter22");
    EXPECT_EQ(Helpers::encrypt("123456"), "BFCE30BF2B17F392");

    events.clear();
    config.setJson({{"mqtt", {{"password", "********"}}}, {"backend", {{"operatorPassKey", "********"}}}});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(config.mqtt().password, "hunter22");

    // A new secret of another length is a change.
    config.setJson({{"mqtt", {{"password", "*****"}}}});
    EXPECT_EQ(config.mqtt().password, "*****");
}

TEST_F(ConfigTest, StoresWholeRecords)
{
    norva::Config config(path);
    watch(config);
    config.setMqtt(config.mqtt());
    config.setBackend(config.backend());
    EXPECT_TRUE(events.empty());

    norva::Config::Mqtt mqtt = config.mqtt();
    mqtt.keepAliveSec = 15;
    mqtt.username = "device";
    config.setMqtt(mqtt);
    norva::Config::Backend backend = config.backend();
    backend.recvTimeoutMsec = 7000;
    config.setBackend(backend);
    EXPECT_EQ(events, (std::vector<std::string>{"mqtt", "backend"}));
    EXPECT_EQ(lastMqtt, mqtt);
    EXPECT_EQ(lastBackend, backend);

    norva::Config reloaded(path);
    EXPECT_EQ(reloaded.mqtt(), mqtt);
    EXPECT_EQ(reloaded.backend(), backend);
}

TEST_F(ConfigTest, SettingsAreReachableOnlyThroughTheLockedInterface)
{
    EXPECT_TRUE(CanSet<SettingStore>::value);
    EXPECT_TRUE(CanGet<SettingStore>::value);
    EXPECT_TRUE(CanIndex<SettingStore>::value);
    EXPECT_TRUE(CanMergeJson<SettingStore>::value);
    EXPECT_TRUE(CanLoadFile<SettingStore>::value);
    EXPECT_FALSE(CanSet<norva::Config>::value);
    EXPECT_FALSE(CanGet<norva::Config>::value);
    EXPECT_FALSE(CanIndex<norva::Config>::value);
    EXPECT_FALSE(CanMergeJson<norva::Config>::value);
    EXPECT_FALSE(CanLoadFile<norva::Config>::value);
}

TEST_F(ConfigTest, ReadersSeeEachChangeWhole)
{
    norva::Config config(path);
    config.setJson({{"mqtt", {{"base", "b100"}, {"keepAliveSec", 100}}}});
    // Slots run after the lock is released, so they may read the configuration.
    std::atomic<int> slotReads{0};
    config.mqttChanged.connect(
        [&](norva::Config::Mqtt announced)
        {
            EXPECT_EQ(config.mqtt().base, announced.base);
            ++slotReads;
        });

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    auto reader = [&]
    {
        while (writing)
        {
            const norva::Config::Mqtt mqtt = config.mqtt();
            if (mqtt.base != "b" + std::to_string(mqtt.keepAliveSec))
                ++torn;
            const nlohmann::json json = config.toJson();
            if (json["mqtt"]["base"] != "b" + json["mqtt"]["keepAliveSec"].dump())
                ++torn;
        }
    };
    runBounded(
        [&]
        {
            std::thread first(reader);
            std::thread second(reader);
            for (int i = 1; i <= 50; ++i)
                config.setJson({{"mqtt", {{"base", "b" + std::to_string(i)}, {"keepAliveSec", i}}}});
            writing = false;
            first.join();
            second.join();
        });
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(slotReads, 50);
}
