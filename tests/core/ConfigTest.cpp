/*
 * Tests the settings object with GoogleTest across its whole life: first start and loading a file
 * over built-in defaults, setting aside files that cannot be used, checks on each value at load
 * and on change, masking of secrets, change announcements per group, all-or-nothing changes, the
 * held storage folder, the size bound and concurrent readers. Each test gets a fresh temporary
 * folder from the fixture and writes or reads the settings file byte for byte. The fixture's watch
 * connects to both change signals and records their order in events, along with the last record
 * each signal carried. Log lines are gathered with LogCapture::capture and matched by substring,
 * so many expectations depend on exact log and exception text.
 */
#include "Config.h"

#include "Helpers.h"
#include "LogCapture.h"
#include "SettingValues.h"
#include "StorageLock.h"
#include "TempDir.h"
#include "Utils.h"
#include "Waits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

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
    // The cipher tests below show that the operator pass key reaches Helpers when a configuration
    // is built or changed. Resetting it here keeps the key of one test from deciding what encrypt
    // returns in the next.
    void TearDown() override { Helpers::setOperatorPassKey(""); }

    // The temporary stream truncates the file, and it closes at the end of the statement. A
    // following read or construction therefore sees every byte. Binary mode keeps the text exactly
    // as given.
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    // Returns the whole file as raw bytes, so exact comparisons with kDefaultFile include
    // indentation and the absence of a trailing newline.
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
        // The slots capture the fixture, which outlives every configuration built inside a test
        // body. Slots connected before watch run first, which AChangeIsAllOrNothing relies on.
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

    // Members are initialised in declaration order, so temp must come first: dir and path are
    // derived from it.
    TempDir temp{"veltamc-config"};
    const std::string dir = temp.path;
    const std::string path = temp / "veltamc.conf";
    // Signal names in order of emission. The tests expect "mqtt" before "backend" when one change
    // touches both groups.
    std::vector<std::string> events;
    // These stay default-constructed until a signal fires. The tests only read them after a change
    // has been announced.
    norva::Config::Mqtt lastMqtt;
    norva::Config::Backend lastBackend;
};

// Runs the code on its own thread and ends the process if it does not return in time, so
// that a dead-lock fails the test instead of hanging it.
void runBounded(const std::function<void()>& code, std::chrono::seconds limit = std::chrono::seconds(30))
{
    // The promise is shared so the detached thread can still set it after this function has given
    // up waiting.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The thread is detached because a thread that never returns cannot be joined; waiting on the
    // future is what bounds the time.
    std::thread(
        [code, done]
        {
            code();
            done->set_value();
        })
        .detach();
    if (finished.wait_for(scaled(limit)) != std::future_status::ready)
    {
        ADD_FAILURE() << "did not finish in time";
        // _Exit ends the process without destructors or exit handlers. A thread stuck on a lock
        // therefore cannot block shutdown, and the failure added above is the last thing reported.
        std::_Exit(1);
    }
    finished.get();
}

// Detection traits: each specialisation is chosen only when its expression compiles for T, through
// std::void_t. Otherwise the false_type primary is used.
// SettingsAreReachableOnlyThroughTheLockedInterface uses these traits to check at compile time
// which members each class exposes.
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
    // The configuration is built and destroyed inside the capture, so the lines hold only what a
    // first start logs.
    auto lines = LogCapture::capture([&] { norva::Config config(path); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Loading default configuration"));
    // Keys come out sorted with four-space indentation. Any change to key names, defaults or
    // formatting changes this comparison.
    EXPECT_EQ(read(), kDefaultFile);
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone, since it holds secrets.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The printed table holds all sixteen keys; empty secrets stay empty.
    EXPECT_EQ(LogCapture::count(lines, "[Settings] | mqtt/"), 5);
    EXPECT_EQ(LogCapture::count(lines, "[Settings] | backend/"), 11);

    // A second configuration now loads the file just written, so these values come from the file
    // rather than from a first start.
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
    // The file lacks most keys, yet it is not rewritten: missing keys come from the defaults in
    // memory only.
    EXPECT_EQ(read(), text);
    EXPECT_EQ(config.mqtt().base, "site/7");
    EXPECT_EQ(config.mqtt().keepAliveSec, 60);
    EXPECT_EQ(config.backend().numberOfRetries, 3);
    // A group the settings do not define is kept and published unchanged.
    EXPECT_EQ(config.toJson()["extra"]["k"], "v");

    // A key that only the file knows is changed like any other.
    auto lines = LogCapture::capture([&] { config.setJson({{"extra", {{"k", "w"}}}}); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Setting configuration item : extra/k = w"));
    // Changing that key also saves the file, so the saved document carries the new value.
    EXPECT_EQ(nlohmann::json::parse(read())["extra"]["k"], "w");
}

TEST_F(ConfigTest, KeepsAFileThatCannotBeUsedAsInvalid)
{
    const std::string kept = path + ".invalid";
    // The cases are broken syntax, an empty file, a top-level array, a top-level string and deeply
    // nested unclosed arrays. None of them is a usable object.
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
        // Each pass leaves only its own text in the kept copy, so an earlier kept copy is replaced
        // rather than appended to or refused.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }

    // A path that opens but cannot be read is kept the same way.
    Utils::removePath(kept);
    Utils::deleteFile(path);
    ASSERT_TRUE(Utils::makePath(path));
    auto lines = LogCapture::capture([&] { norva::Config config(path); });
    EXPECT_TRUE(LogCapture::contains(lines, "[Config] Renamed config file " + path + " to " + kept));
    EXPECT_TRUE(Utils::pathExists(kept));
    // The directory has been moved aside, and a default file now stands at the path.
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
    // Even with the file left alone, the settings in memory fall back to the defaults.
    EXPECT_EQ(config.mqtt().base, "norva/veltamc");
}

TEST_F(ConfigTest, KeepsEveryEntryOfAPartlyBadFileThatComposes)
{
    struct Case
    {
        const char* name;
        nlohmann::json file;
        // Keys, written with slashes, that must each be reported as dropped; every other entry of
        // the file is kept.
        std::vector<std::string> dropped;
    };
    // Used at the end of the test to show that an array of this length loads as an array and
    // whole.
    nlohmann::json longArray = nlohmann::json::array();
    for (int i = 0; i < 70000; ++i)
        longArray.push_back(i);
    // Examples: "0" next to "name" at the top is dropped while "name" is kept. A plain 5 where the
    // mqtt group belongs is dropped while backend stays. An object under mqtt/url loses url/host
    // while mqtt/base is kept. In "list", member "0" is kept and "2147483648" is dropped.
    const Case cases[] = {
        {"a member named like an index at the top",
         {{"mqtt", {{"url", "tcp://x:1"}}}, {"0", "a"}, {"name", "b"}},
         {"0"}},
        {"a value where the group should be", {{"mqtt", 5}, {"backend", {{"smcUrl", "smc:1"}}}}, {"mqtt"}},
        {"a group below a setting",
         {{"mqtt", {{"url", {{"host", "x"}}}, {"base", "site/1"}}}},
         {"mqtt/url/host"}},
        {"members of an array beyond its largest index",
         {{"mqtt", {{"base", "site/2"}}}, {"list", {{"0", "a"}, {"2147483648", "b"}}}},
         {"list/2147483648"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string text = c.file.dump();
        write(text);
        std::unique_ptr<norva::Config> config;
        auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
        EXPECT_EQ(read(), text) << "the file is not rewritten";
        // Dropping single entries does not count as an unusable file, so no fallback to defaults
        // happens.
        EXPECT_FALSE(LogCapture::contains(lines, "Loading default configuration"));
        for (const std::string& key : c.dropped)
            EXPECT_TRUE(LogCapture::contains(lines, "[Config] Dropped config entry " + key + " :")) << key;
        // What is left composes: it can be published and saved.
        const nlohmann::json published = config->toJson();
        // Saving proves the remaining entries still form a valid document.
        EXPECT_TRUE(config->save());
        // save just rewrote the file; the case's own text is put back.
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
    // Dropping "0" leaves the mqtt url read from the file.
    EXPECT_EQ(norva::Config(path).mqtt().url, "tcp://x:1");
    write(cases[1].file.dump());
    // With the whole mqtt group dropped, its url falls back to the default while the backend group
    // from the file is used.
    norva::Config grouped(path);
    EXPECT_EQ(grouped.backend().smcUrl, "smc:1");
    EXPECT_EQ(grouped.mqtt().url, "localhost:1883");

    // A 70,000-element array loads whole.
    write(nlohmann::json{{"mqtt", {{"base", "site/3"}}}, {"list", longArray}}.dump());
    // The table of 70,000 entries is not what this looks at.
    Log::setLevel(Log::Warning);
    norva::Config listed(path);
    Log::setLevel(Log::Info);
    EXPECT_EQ(listed.mqtt().base, "site/3");
    const nlohmann::json list = listed.toJson()["list"];
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list, longArray);
}

// What a reader of the setting gets from the configuration: the record field of a known key,
// else the published value.
nlohmann::json readerValue(const norva::Config& config, const std::string& key)
{
    // Both records are copied once so that the map below holds plain values.
    const norva::Config::Mqtt mqtt = config.mqtt();
    const norva::Config::Backend backend = config.backend();
    // Keys with a record field are read from the record, which is what code using the settings
    // sees. Any other key, such as "extra/k" or a secret, is looked up in the published document.
    // For example "mqtt/base" gives mqtt.base, while "mqtt/password" gives the masked published
    // value.
    const std::map<std::string, nlohmann::json> fields = {
        {"mqtt/keepAliveSec", mqtt.keepAliveSec},
        {"mqtt/base", mqtt.base},
        {"backend/numberOfRetries", backend.numberOfRetries},
        {"backend/recvTimeoutMsec", backend.recvTimeoutMsec},
        {"backend/connTimeoutMsec", backend.connTimeoutMsec},
        {"backend/cleanupIntervalHours", backend.cleanupIntervalHours},
        {"backend/cleanupKeepFileCount", backend.cleanupKeepFileCount},
        {"backend/smcUrl", backend.smcUrl},
    };
    const auto field = fields.find(key);
    if (field != fields.end())
        return field->second;
    // The key uses slashes, as does a JSON pointer, so "/" + "backend/smcUrl" addresses
    // ["backend"]["smcUrl"].
    return config.toJson()[nlohmann::json::json_pointer("/" + key)];
}

TEST_F(ConfigTest, SettingsFilesKeepUsableValuesAndFallBackOnRefusedOnes)
{
    // Each row gives a key, the value written, whether it is accepted, an optional reason for
    // refusal and what a reader should get back.
    for (const settingvalues::Row& row : settingvalues::rows())
    {
        SCOPED_TRACE(row.name);
        nlohmann::json file = nlohmann::json::parse(kDefaultFile);
        // An unknown group is added so that each load also carries a key the settings do not
        // define.
        file["extra"]["k"] = "v";
        // Set in place: a merge patch would take a null as the removal of the key.
        file[nlohmann::json::json_pointer("/" + row.key)] = row.value;
        // The file is written indented, unlike the compact text of other tests, to show that
        // format does not matter for loading.
        const std::string text = file.dump(4);
        write(text);
        std::unique_ptr<norva::Config> config;
        auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
        // Fallback is detected from the log prefix alone, since some rows have no fixed reason.
        const bool fellBack = LogCapture::contains(lines, "[Config] Invalid config item " + row.key + " (");
        EXPECT_EQ(fellBack, !row.accepted);
        // When a row names its reason, the whole log line, including "default used", must match.
        if (row.reason)
        {
            EXPECT_TRUE(LogCapture::contains(lines, "[Config] Invalid config item " + row.key + " (" +
                                                        row.reason + ") : default used"));
        }
        const nlohmann::json defaults = nlohmann::json::parse(kDefaultFile);
        const nlohmann::json::json_pointer at("/" + row.key);
        if (row.accepted)
        {
            // What a reader gets may differ from what is stored, so it is compared with row.reads
            // rather than row.value.
            EXPECT_EQ(readerValue(*config, row.key), row.reads);
            // Kept as it came.
            EXPECT_EQ(config->toJson()[at], row.value);
        }
        else
        {
            // A refused value is replaced by its default in memory only; the file keeps the bad
            // value, as the check below shows.
            EXPECT_EQ(config->toJson()[at], defaults[at]);
        }
        EXPECT_EQ(read(), text) << "the file is not rewritten";
    }
}

TEST_F(ConfigTest, ConfigSetStoresUsableValuesAsTheyComeAndRefusesTheOthers)
{
    // Only an unknown group is in the file, so every row starts from defaults plus that group.
    write(R"({"extra": {"k": "v"}})");
    norva::Config config(path);
    watch(config);
    for (const settingvalues::Row& row : settingvalues::rows())
    {
        SCOPED_TRACE(row.name);
        // Snapshots are taken per row, because accepted rows change the settings for the rows
        // after them.
        const nlohmann::json before = config.toJson();
        const std::string fileBefore = read();
        events.clear();
        const nlohmann::json::json_pointer at("/" + row.key);
        try
        {
            config.setJson(settingvalues::documentOf(row));
            EXPECT_TRUE(row.accepted) << "no exception";
            EXPECT_EQ(readerValue(config, row.key), row.reads);
            EXPECT_EQ(config.toJson()[at], row.value);
            EXPECT_EQ(nlohmann::json::parse(read())[at], row.value);
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_FALSE(row.accepted) << e.what();
            // rfind at position 0 is a prefix test. It holds for every refusal, even where the row
            // gives no exact reason.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid configuration item : " + row.key + " (", 0), 0u)
                << e.what();
            if (row.reason)
            {
                EXPECT_EQ(e.what(), "Invalid configuration item : " + row.key + " (" + row.reason + ")");
            }
            // A refused change leaves the settings, the file and the signals untouched.
            EXPECT_EQ(config.toJson(), before);
            EXPECT_EQ(read(), fileBefore);
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(ConfigTest, MasksSecretsInJsonAndPrintButNotInUse)
{
    write(R"({"mqtt": {"password": "s3cret"}, "backend": {"operatorPassKey": "Pass8Key"}})");
    std::unique_ptr<norva::Config> config;
    auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
    // Neither secret may appear anywhere in the captured log.
    EXPECT_FALSE(LogCapture::contains(lines, "s3cret"));
    EXPECT_FALSE(LogCapture::contains(lines, "Pass8Key"));
    // The table shows each secret as the one mask; the published settings, by its characters.
    for (const std::string key : {"| mqtt/password ", "| backend/operatorPassKey "})
    {
        const auto row =
            std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(key) != std::string::npos; });
        ASSERT_NE(row, lines.end()) << key;
        // The table uses the same eight-character mask whatever the secret's length.
        EXPECT_NE(row->find(" : ******** "), std::string::npos) << *row;
    }

    const nlohmann::json published = config->toJson();
    // The published mask has one asterisk per character: "s3cret" has six, and "Pass8Key" has
    // eight.
    EXPECT_EQ(published["mqtt"]["password"], "******");
    EXPECT_EQ(published["backend"]["operatorPassKey"], "********");
    EXPECT_EQ(published["mqtt"]["base"], "norva/veltamc");
    // The record handed to users of the settings keeps the real password.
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
        // Log lines expected after "[Config] "; an empty list means no such line may appear.
        std::vector<std::string> logged;
    };
    // Cases run in order against one configuration, so each starts from the result of the one
    // before. The second case repeats 30, and so changes nothing. The third uses the slash form of
    // a key. The fourth touches both groups and expects mqtt announced first.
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
        // Values are kept as they come: an unsigned 2000 is another value than the signed one.
        {"an unsigned number equal to the signed default",
         {{"backend", {{"connTimeoutMsec", 2000}}}},
         {"backend"},
         {"Setting configuration item : backend/connTimeoutMsec = 2000"}},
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
        // The file is deleted before each case, so its existence afterwards shows whether this
        // change saved it.
        Utils::deleteFile(path);
        auto lines = LogCapture::capture([&] { config.setJson(c.changes); });
        // Only a change that saves leaves a file to read; saved ends up holding the file from the
        // last such case.
        if (!c.events.empty())
            saved = read();
        EXPECT_EQ(events, c.events);
        for (const std::string& line : c.logged)
            EXPECT_TRUE(LogCapture::contains(lines, "[Config] " + line)) << line;
        // The file is written exactly when something changed.
        EXPECT_EQ(Utils::fileExists(path), !c.events.empty());
        if (c.events.empty())
        {
            // A change of nothing, including a document that is not an object, produces no Config
            // log line at all.
            EXPECT_FALSE(LogCapture::contains(lines, "[Config]"));
        }
    }
    // The last records carried by the signals hold the values from the cases above.
    EXPECT_EQ(lastMqtt.keepAliveSec, 30);
    EXPECT_EQ(lastMqtt.base, "site/9");
    EXPECT_EQ(lastBackend.numberOfRetries, 5);
    EXPECT_EQ(lastBackend.connTimeoutMsec, 2000);

    const nlohmann::json file = nlohmann::json::parse(saved);
    EXPECT_EQ(file["mqtt"]["keepAliveSec"], 30);
    EXPECT_EQ(file["mqtt"]["base"], "site/9");
    EXPECT_EQ(file["backend"]["numberOfRetries"], 5);
    // Eight spaces and a trailing comma show the saved file is indented by four per level.
    // numberOfRetries is not the last key of backend, because operatorPassKey sorts after it.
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
            // The second change uses the slash form to address the pass key.
            config.setJson({{"backend/operatorPassKey", "ThreeKeyTripleDES24chars"}});
        });
    EXPECT_TRUE(LogCapture::contains(lines, "Setting configuration item : mqtt/password = ********"));
    EXPECT_TRUE(
        LogCapture::contains(lines, "Setting configuration item : backend/operatorPassKey = ********"));
    EXPECT_FALSE(LogCapture::contains(lines, "hunter22"));
    EXPECT_FALSE(LogCapture::contains(lines, "ThreeKey"));
    // One signal per change, in the order the changes were made.
    EXPECT_EQ(events, (std::vector<std::string>{"mqtt", "backend"}));
    EXPECT_EQ(lastMqtt.password, "hunter22");
    // Published in eight asterisks, one per character of the new password.
    EXPECT_EQ(config.toJson()["mqtt"]["password"], "********");
    // The cipher now answers differently from the pass-key tests, which shows the key set here
    // reached it.
    EXPECT_EQ(Helpers::encrypt("123456"), "9802481EE6650F02");
    // The file keeps the secrets themselves.
    EXPECT_EQ(nlohmann::json::parse(read())["mqtt"]["password"], "hunter22");
}

TEST_F(ConfigTest, AChangeIsAllOrNothing)
{
    write(R"({"extra": {"k": "v"}})");
    norva::Config config(path);
    const std::string fileBefore = read();
    const nlohmann::json before = config.toJson();
    // The owner of the session tries the new settings; while it does, the file and the
    // settings are the previous ones.
    std::string fileDuringTrial;
    nlohmann::json settingsDuringTrial;
    // Connected before watch, so this slot is the first to hear of a change. It stands for the
    // owner of a session: it records what the file and settings look like during the trial, and
    // throws to refuse one url.
    config.mqttChanged.connect(
        [&](norva::Config::Mqtt mqtt)
        {
            fileDuringTrial = read();
            settingsDuringTrial = config.toJson();
            if (mqtt.url == "tcp://nowhere:1")
                throw std::runtime_error("Connection timeout");
        });
    watch(config);
    // Each document also asks for numberOfRetries 7, which must not survive the refusal. The first
    // is refused by the slot, the second by recvTimeoutMsec 0, and the third by its mqtt base.
    const std::vector<nlohmann::json> refused = {
        // The MQTT part does not connect.
        {{"mqtt", {{"url", "tcp://nowhere:1"}, {"username", "u"}}}, {"backend", {{"numberOfRetries", 7}}}},
        // One value of several cannot be used.
        {{"mqtt", {{"username", "u"}}}, {"backend", {{"numberOfRetries", 7}, {"recvTimeoutMsec", 0}}}},
        {{"backend", {{"numberOfRetries", 7}}}, {"extra", {{"k", 1}}}, {"mqtt", {{"base", "a/#"}}}},
    };
    const char* const messages[] = {
        "Invalid configuration item : mqtt/url, mqtt/username (Connection timeout)",
        "Invalid configuration item : backend/recvTimeoutMsec (below 1)",
        "Invalid configuration item : mqtt/base (",
    };
    for (size_t i = 0; i < refused.size(); ++i)
    {
        SCOPED_TRACE(refused[i].dump());
        events.clear();
        fileDuringTrial.clear();
        try
        {
            config.setJson(refused[i]);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()).rfind(messages[i], 0), 0u) << e.what();
        }
        // After each refusal the settings, the file and the backend record are exactly as before.
        EXPECT_EQ(config.toJson(), before);
        EXPECT_EQ(read(), fileBefore);
        EXPECT_EQ(config.backend().numberOfRetries, 3);
        // The trial of the first document refused it before the later slots heard of it.
        EXPECT_TRUE(events.empty());
        // Only the first document reaches the slot; the others are refused by their checks before
        // any announcement.
        if (i == 0)
        {
            EXPECT_EQ(fileDuringTrial, fileBefore);
            EXPECT_EQ(settingsDuringTrial, before);
        }
    }

    // A document whose session connects is stored whole, and saved after its trial.
    config.setJson({{"mqtt", {{"username", "u"}}}, {"backend", {{"numberOfRetries", 7}}}});
    // During the trial the file was still the old one, so saving happens only after the slot
    // returns.
    EXPECT_EQ(fileDuringTrial, fileBefore);
    EXPECT_EQ(events, (std::vector<std::string>{"mqtt", "backend"}));
    const nlohmann::json file = nlohmann::json::parse(read());
    EXPECT_EQ(file["mqtt"]["username"], "u");
    EXPECT_EQ(file["backend"]["numberOfRetries"], 7);
    EXPECT_EQ(config.mqtt().username, "u");
}

TEST_F(ConfigTest, ASetStoragePathIsMadeOrRefused)
{
    norva::Config config(path);
    watch(config);
    const std::string made = temp / "a/b/storage";
    // Two missing parent levels are made along with the folder itself.
    config.setJson({{"backend", {{"storagePath", made}}}});
    struct stat info;
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(config.backend().storagePath, made);

    // Below a plain file no folder can be made.
    const std::string fileBefore = read();
    // The configuration file is a plain file, so no folder can exist below it.
    const std::string blocked = path + "/storage";
    events.clear();
    // The good numberOfRetries change in the same document is refused with the bad path.
    EXPECT_THROW(config.setJson({{"backend", {{"storagePath", blocked}, {"numberOfRetries", 9}}}}),
                 std::runtime_error);
    EXPECT_EQ(config.backend().storagePath, made);
    EXPECT_EQ(config.backend().numberOfRetries, 3);
    EXPECT_EQ(read(), fileBefore);
    EXPECT_TRUE(events.empty());

    // A folder that exists but takes no file, whoever asks (the service runs as root on some
    // devices, so permissions are not the case shown).
    try
    {
        // The folder exists, but nothing can be written in it, even by root.
        config.setJson({{"backend", {{"storagePath", "/proc"}}}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Invalid configuration item : backend/storagePath (folder cannot be written : ", 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(config.backend().storagePath, made);
    EXPECT_EQ(read(), fileBefore);
}

// The configuration that holds its storage: each folder is held by one configuration at a time,
// and a change of folder takes the new one before it is stored and lets the old one go after.
TEST_F(ConfigTest, TheHeldStorageFollowsEveryChangeOfFolder)
{
    const std::string first = temp / "first";
    const std::string second = temp / "second";
    const std::string third = temp / "third";
    write(nlohmann::json{{"backend", {{"storagePath", first}}}}.dump());
    // Exclusive use takes the storage folder for as long as the configuration lives.
    norva::Config config(path, norva::Config::StorageUse::Exclusive);
    const std::string otherPath = temp / "other.conf";
    std::ofstream(otherPath) << nlohmann::json{{"backend", {{"storagePath", second}}}}.dump();
    // A second configuration in the same process holds a different folder.
    norva::Config other(otherPath, norva::Config::StorageUse::Exclusive);
    watch(config);
    const std::string pid = std::to_string(getpid());
    // Taking a lock on a free folder succeeds and releases it at once, so an empty string means no
    // holder. Otherwise the InUse exception gives the holder's process id. Both configurations
    // live in this process, so a held folder always reports this pid.
    auto heldBy = [](const std::string& folder)
    {
        try
        {
            norva::StorageLock probe(folder);
            return std::string();
        }
        catch (const norva::StorageLock::InUse& e)
        {
            return e.pid();
        }
    };
    // A second exclusive configuration of the same file fails, because its folder is already held.
    EXPECT_THROW(norva::Config(path, norva::Config::StorageUse::Exclusive), norva::StorageLock::InUse);

    const std::string fileBefore = read();
    try
    {
        // The other configuration holds second, so the move is refused along with the
        // numberOfRetries change in the same document.
        config.setJson({{"backend", {{"storagePath", second}, {"numberOfRetries", 9}}}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid configuration item : backend/storagePath (in use by process " + pid + ")");
    }
    EXPECT_EQ(config.backend().storagePath, first);
    EXPECT_EQ(config.backend().numberOfRetries, 3);
    EXPECT_EQ(read(), fileBefore);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(heldBy(first), pid) << "the old folder stays held";

    // The same folder written another way is the folder already held.
    config.setJson({{"backend", {{"storagePath", first + "/."}}}});
    EXPECT_EQ(config.backend().storagePath, first + "/.");
    EXPECT_EQ(heldBy(first), pid);

    // The new folder is taken before storing, and first is released after.
    config.setJson({{"backend", {{"storagePath", third}}}});
    EXPECT_EQ(config.backend().storagePath, third);
    EXPECT_EQ(heldBy(third), pid);
    EXPECT_EQ(heldBy(first), "") << "the old folder is let go";
    EXPECT_EQ(heldBy(second), pid) << "the other configuration keeps its own";

    // A whole record moves the folder the same way.
    norva::Config::Backend record = config.backend();
    record.storagePath = second;
    // setBackend refuses a folder held elsewhere, just as setJson does.
    EXPECT_THROW(config.setBackend(record), std::runtime_error);
    EXPECT_EQ(config.backend().storagePath, third);
    record.storagePath = first;
    config.setBackend(record);
    EXPECT_EQ(heldBy(first), pid);
    EXPECT_EQ(heldBy(third), "");
}

TEST_F(ConfigTest, ARefusedChangeLetsGoOfTheFolderItTook)
{
    const std::string first = temp / "first";
    const std::string claimed = temp / "claimed";
    write(nlohmann::json{{"backend", {{"storagePath", first}}}}.dump());
    norva::Config config(path, norva::Config::StorageUse::Exclusive);
    // The refusal comes from the mqtt slot, after the backend checks have already taken the
    // claimed folder.
    config.mqttChanged.connect([](norva::Config::Mqtt) { throw std::runtime_error("no session"); });
    EXPECT_THROW(config.setJson({{"backend", {{"storagePath", claimed}}}, {"mqtt", {{"keepAliveSec", 30}}}}),
                 std::runtime_error);
    EXPECT_EQ(config.backend().storagePath, first);
    // The claimed folder can be locked again, so the refused change let it go, while first stays
    // held.
    EXPECT_NO_THROW(norva::StorageLock{claimed});
    EXPECT_THROW(norva::StorageLock{first}, norva::StorageLock::InUse);
}

// Whatever the file held at start, the settings never save more than 4 MiB: the bound of 16
// times the file plus 1 MiB would otherwise grow with each restart after a change.
TEST_F(ConfigTest, TheSettingsBoundStaysAt4MiBWhateverTheFileHeld)
{
    // 4 MiB is 4,194,304 bytes.
    const size_t bound = 4 * 1024 * 1024;
    // About 3,000,000 bytes at start. Sixteen times that plus 1 MiB is far above the cap, so the
    // bound is 4 MiB.
    write(nlohmann::json{{"extra", {{"a", std::string(3000000, 'a')}, {"b", ""}, {"c", ""}}}}.dump());
    const std::string refusal = "Invalid configuration item : extra/c (the settings would grow past " +
                                std::to_string(bound) + " bytes)";
    // On start 1, b at 900,001 bytes brings the file to about 3.9 MB, under the bound; c then adds
    // 900,000 and would pass it. On start 2 the file is already about 3.9 MB, and the bound must
    // still be 4 MiB, not larger.
    for (int start = 1; start <= 2; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start));
        norva::Config config(path);
        // A length that differs by start makes b a real change on both starts.
        config.setJson({{"extra", {{"b", std::string(900000 + start, 'b')}}}});
        try
        {
            config.setJson({{"extra", {{"c", std::string(900000, 'c')}}}});
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        EXPECT_LE(read().size(), bound);
        // The refused c keeps its empty value from the file.
        EXPECT_EQ(config.toJson()["extra"]["c"], "");
    }

    // A file that holds more is cut to the bound at start, after it has been kept aside.
    const std::string large = nlohmann::json{{"extra", {{"a", std::string(5000000, 'a')}}}}.dump();
    write(large);
    std::unique_ptr<norva::Config> config;
    const auto lines = LogCapture::capture([&] { config = std::make_unique<norva::Config>(path); });
    EXPECT_TRUE(
        LogCapture::contains(lines, "[Config] Dropped config entry extra/a : the settings would grow past " +
                                        std::to_string(bound) + " bytes"));
    EXPECT_LE(read().size(), bound);
    std::ifstream kept(path + ".invalid", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), large);
}

// A document of keys that the settings do not hold changes nothing, however many there are.
TEST_F(ConfigTest, KeysTheSettingsDoNotHoldChangeNothing)
{
    norva::Config config(path);
    watch(config);
    const std::string fileBefore = read();
    const nlohmann::json before = config.toJson();
    // One unknown key inside a known group and a top-level array of 100,000 numbers, none of them
    // held by the settings.
    nlohmann::json unknown = {{"mqtt", {{"nope", 1}}}, {"list", nlohmann::json::array()}};
    for (int i = 0; i < 100000; ++i)
        unknown["list"].push_back(i);
    const std::vector<std::string> lines = LogCapture::capture([&] { config.setJson(unknown); });
    // Unlike a loaded file, whose unknown keys are kept, a change made of such keys logs nothing
    // and stores nothing.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(config.toJson(), before);
    EXPECT_EQ(read(), fileBefore);
    EXPECT_TRUE(events.empty());
}

TEST_F(ConfigTest, ASetCannotGrowTheSettingsPastTheirBound)
{
    // Without a file to load, the settings may hold and save 1 MiB.
    norva::Config config(path);
    watch(config);
    const std::string fileBefore = read();
    try
    {
        // 2 << 20 is 2,097,152 bytes, twice the bound, so the whole document is refused, including
        // numberOfRetries.
        config.setJson({{"backend", {{"numberOfRetries", 4}}}, {"mqtt/username", std::string(2 << 20, 'u')}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid configuration item : mqtt/username (the settings would grow "
                  "past 1048576 bytes)");
    }
    EXPECT_EQ(read(), fileBefore);
    EXPECT_EQ(config.backend().numberOfRetries, 3);
    EXPECT_TRUE(events.empty());

    // 100,000 bytes fits within 1 MiB, so a long name alone is accepted.
    const std::string longName(100000, 'u');
    config.setJson({{"mqtt/username", longName}});
    EXPECT_EQ(config.mqtt().username, longName);
}

TEST_F(ConfigTest, RefusesAChangeThatCannotBeUsedAndKeepsEverything)
{
    struct Case
    {
        const char* name;
        nlohmann::json changes;
        const char* key;
    };
    // Each case must name the key that caused the refusal. The third pairs a bad value with a good
    // one to show that neither is stored.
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
    // With the folder gone, saving cannot succeed; the change must then be refused before it is
    // stored or announced.
    Utils::removePath(dir);
    try
    {
        config.setJson({{"backend", {{"smcUrl", "smc:2"}}}});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("backend/smcUrl"), std::string::npos) << e.what();
    }
    EXPECT_EQ(config.backend().smcUrl, "smc.backoffice:10021");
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
    // No line logs the secrets as changed, so the masks were taken as "no change".
    EXPECT_FALSE(LogCapture::contains(lines, "item : mqtt/password"));
    EXPECT_FALSE(LogCapture::contains(lines, "item : backend/operatorPassKey"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "mqtt");
    EXPECT_EQ(lastMqtt.password, "hunter22");
    EXPECT_EQ(config.mqtt().base, "site/3");
    EXPECT_EQ(nlohmann::json::parse(read())["mqtt"]["password"], "hunter22");
    // The cipher still answers as it does with the file's pass key, so the key was not replaced by
    // the mask.
    EXPECT_EQ(Helpers::encrypt("123456"), "BFCE30BF2B17F392");

    events.clear();
    // Masks whose lengths match the stored secrets change nothing and announce nothing.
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
    // Storing the records as they are is not a change and announces nothing.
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

    // A fresh load from the file gives records equal to those stored, so whole records are saved.
    norva::Config reloaded(path);
    EXPECT_EQ(reloaded.mqtt(), mqtt);
    EXPECT_EQ(reloaded.backend(), backend);
}

TEST_F(ConfigTest, SettingsAreReachableOnlyThroughTheLockedInterface)
{
    // The store underneath offers set, get, indexing, fromJson and load. The configuration offers
    // none of them, so every change goes through its own checked methods.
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
    // Starts in the shape the readers check: base is "b" followed by keepAliveSec.
    config.setJson({{"mqtt", {{"base", "b100"}, {"keepAliveSec", 100}}}});
    // Slots run without the lock, so they may read the configuration: new MQTT settings are
    // announced before they are stored.
    std::atomic<int> slotReads{0};
    config.mqttChanged.connect(
        [&](norva::Config::Mqtt announced)
        {
            // Calling config.mqtt inside the slot would dead-lock if slots ran under the lock;
            // runBounded turns that into a failure.
            const norva::Config::Mqtt stored = config.mqtt();
            EXPECT_EQ(stored.base, "b" + std::to_string(stored.keepAliveSec));
            // The stored value is still the previous one, since new settings are announced before
            // they are stored.
            EXPECT_NE(stored.keepAliveSec, announced.keepAliveSec);
            ++slotReads;
        });

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    // Each reader checks that base and keepAliveSec belong to the same change, both in the record
    // and in the published document. For example, a change to 7 must never show "b7" next to 6.
    auto reader = [&]
    {
        while (writing)
        {
            const norva::Config::Mqtt mqtt = config.mqtt();
            if (mqtt.base != "b" + std::to_string(mqtt.keepAliveSec))
                ++torn;
            const nlohmann::json json = config.toJson();
            // dump of the number 7 gives "7", so the expected base is "b7".
            if (json["mqtt"]["base"] != "b" + json["mqtt"]["keepAliveSec"].dump())
                ++torn;
        }
    };
    // Run under a time limit, so a dead-lock between the writer, the readers and the slot fails
    // the test instead of hanging it.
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
    // The slot ran once for each of the fifty changes.
    EXPECT_EQ(slotReads, 50);
}
