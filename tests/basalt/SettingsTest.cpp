/*
 * Exercises SettingStore's JSON and SQLite saving and loading, its map conversions, pruning and
 * log output against real files in a per-test TempDir. Save tests check the exact written text or
 * table, the file mode, and that the directory holds nothing but the target afterwards. Load tests
 * check which keys are added, overwritten or kept, since loading merges into what the store
 * already holds. Failures are forced with a forked child under a file-size limit, a missing
 * directory, an exclusively locked database and malformed JSON, and their log lines are read back
 * through LogCapture. The helpers in the anonymous namespace read and write files byte for byte
 * and build stores from key/value lists.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "Settings.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Failures show values as text rather than as bytes.
static void PrintTo(const Variant& value, std::ostream* out)
{
    *out << value.type() << " '" << value.toString() << "'";
}

namespace
{
// The names in a directory, sorted.
std::vector<std::string> namesIn(const TempDir& dir)
{
    // Used after saves to prove that no temporary or backup file was left beside the target;
    // sorting makes the comparison independent of directory iteration order.
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(dir.path))
    {
        result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::string readText(const std::string& path)
{
    // Binary mode keeps the bytes exact, with no newline translation, so whole-text comparisons
    // are byte comparisons.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

mode_t modeOf(const std::string& path)
{
    struct stat info;
    EXPECT_EQ(0, stat(path.c_str(), &info));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a regular file with owner read/write compares equal to 0600.
    return info.st_mode & 07777;
}

SettingStore storeOf(const std::vector<std::pair<std::string, Variant>>& entries)
{
    SettingStore store;
    for (const auto& entry : entries)
    {
        // Assigns through operator[], so a later duplicate key overwrites an earlier one.
        store[entry.first] = entry.second;
    }
    return store;
}

// Expected form of a/b=1 and c="x": the slash makes a nested object, keys come out sorted, each
// level is indented by four spaces and there is no trailing newline.
const char* const kSixLines = "{\n"
                              "    \"a\": {\n"
                              "        \"b\": 1\n"
                              "    },\n"
                              "    \"c\": \"x\"\n"
                              "}";
} // namespace

TEST(SettingStoreJsonTest, SaveWritesTheExactTextWithOwnerOnlyMode)
{
    TempDir dir("settings");
    const SettingStore store = storeOf({{"a/b", Variant(1)}, {"c", Variant("x")}});
    ASSERT_TRUE(store.saveJSON(dir / "s.json"));
    EXPECT_EQ(kSixLines, readText(dir / "s.json"));
    // A new file must come out 0600, and the directory check proves any intermediate file was
    // renamed or removed.
    EXPECT_EQ(0600u, modeOf(dir / "s.json"));
    EXPECT_EQ(std::vector<std::string>{"s.json"}, namesIn(dir));
}

TEST(SettingStoreJsonTest, SaveReplacesAnExistingFileWholeAndTightensItsMode)
{
    TempDir dir("settings");
    // The 500 leading spaces make the old file longer than the new text, so a save that wrote in
    // place without truncating would leave old bytes at the end.
    writeText(dir / "s.json", std::string(500, ' ') + "{\"old\": true}");
    // The wider 0644 mode checks that saving tightens an existing file's permissions rather than
    // keeping them.
    chmod((dir / "s.json").c_str(), 0644);

    ASSERT_TRUE(storeOf({{"a/b", Variant(1)}, {"c", Variant("x")}}).saveJSON(dir / "s.json"));
    EXPECT_EQ(kSixLines, readText(dir / "s.json"));
    EXPECT_EQ(0600u, modeOf(dir / "s.json"));

    // A smaller store saved over the same path must replace the whole text: the a group from the
    // previous save disappears.
    ASSERT_TRUE(storeOf({{"c", Variant("x")}}).saveJSON(dir / "s.json"));
    EXPECT_EQ("{\n    \"c\": \"x\"\n}", readText(dir / "s.json"));
    EXPECT_EQ(std::vector<std::string>{"s.json"}, namesIn(dir));
}

TEST(SettingStoreJsonTest, FailedWriteLeavesTheOldFileWhole)
{
    TempDir dir("settings");
    const std::string path = dir / "s.json";
    ASSERT_TRUE(storeOf({{"keep", Variant("me")}}).saveJSON(path));
    const std::string before = readText(path);

    // A child whose file-size limit cuts the write short after 16 bytes: the save must fail
    // and must not have touched the file that was there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Only the child lowers its limits, so the parent's later file writes are unaffected.
    if (child == 0)
    {
        // Ignoring SIGXFSZ turns an over-limit write into a failed call instead of killing the
        // process, so saveJSON gets to return a result.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 16 bytes; the 100-character value makes the text far
        // longer than that.
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        const SettingStore big = storeOf({{"k", Variant(std::string(100, 'v'))}});
        // _exit skips the child's exit handlers and gtest teardown; status 0 means the save
        // returned false.
        _exit(big.saveJSON(path) ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the cut-short save reported success";
    // The parent then checks the original text is byte-identical and no partial or temporary file
    // remains.
    EXPECT_EQ(before, readText(path));
    EXPECT_EQ(std::vector<std::string>{"s.json"}, namesIn(dir));
}

TEST(SettingStoreJsonTest, CompositionErrorsThrowBeforeTheFileIsTouched)
{
    TempDir dir("settings");
    writeText(dir / "s.json", "{}");
    // Key a holds a plain value while a/b needs a to be an object, so composing the tree throws
    // nlohmann's type_error.
    const SettingStore clash = storeOf({{"a", Variant(1)}, {"a/b", Variant(2)}});
    EXPECT_THROW(clash.saveJSON(dir / "s.json"), json::type_error);
    // A Map-typed Variant whose text is not JSON makes composing throw parse_error.
    const SettingStore badMap = storeOf({{"m", Variant("{oops", Variant::Map)}});
    EXPECT_THROW(badMap.saveJSON(dir / "s.json"), json::parse_error);
    // Both throws happen before anything is written, so the placeholder text survives.
    EXPECT_EQ("{}", readText(dir / "s.json"));
}

TEST(SettingStoreJsonTest, SaveThroughALinkReplacesItsTarget)
{
    TempDir dir("settings");
    writeText(dir / "real.json", "{}");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    ASSERT_TRUE(storeOf({{"a/b", Variant(1)}, {"c", Variant("x")}}).saveJSON(dir / "link.json"));
    // The link must stay a link and its target must receive the new text, so the save follows the
    // link instead of replacing it with a regular file.
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(kSixLines, readText(dir / "real.json"));
}

TEST(SettingStoreJsonTest, SaveIntoAMissingDirectoryFailsWithItsLogLine)
{
    TempDir dir("settings");
    const std::string path = dir / "missing/s.json";
    bool saved = true;
    // capture returns the lines logged while the lambda runs; the expected line ends with the
    // system's text for a missing directory entry.
    const auto lines = LogCapture::capture([&] { saved = storeOf({{"k", Variant(1)}}).saveJSON(path); });
    EXPECT_FALSE(saved);
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] saveJSON(): could not open file '" + path +
                                                "': No such file or directory."));
}

TEST(SettingStoreJsonTest, ValuesComeBackByTheirJsonForm)
{
    TempDir dir("settings");
    const std::string path = dir / "s.json";
    const SettingStore saved = storeOf({{"d", Variant(100.0)},
                                        {"e", Variant(1e20)},
                                        {"i", Variant(60)},
                                        {"n", Variant(-5)},
                                        {"b", Variant(true)},
                                        {"z", Variant()},
                                        {"mqtt/password", Variant("{x")},
                                        {"t", Variant("tab\there \"q\" caf\xc3\xa9")}});
    ASSERT_TRUE(saved.saveJSON(path));
    const std::string text = readText(path);
    // Doubles keep a fraction or exponent (100.0, 1e+20) so they are not read back as integers.
    EXPECT_NE(std::string::npos, text.find("\"d\": 100.0,"));
    EXPECT_NE(std::string::npos, text.find("\"e\": 1e+20,"));
    // The password key is nested under mqtt, and its text starting with a brace stays a plain
    // string.
    EXPECT_NE(std::string::npos, text.find("\"password\": \"{x\""));
    // Tab and quotes are written as JSON escapes while the UTF-8 bytes pass through unchanged.
    EXPECT_NE(std::string::npos, text.find("\"t\": \"tab\\there \\\"q\\\" caf\xc3\xa9\""));

    SettingStore loaded;
    ASSERT_TRUE(loaded.loadJSON(path));
    EXPECT_EQ(Variant(100.0), loaded.get("d"));
    EXPECT_EQ(Variant(1e20), loaded.get("e"));
    // A non-negative JSON integer comes back unsigned, so 60 saved as int compares equal to
    // Variant(60u); -5 stays signed.
    EXPECT_EQ(Variant(60u), loaded.get("i"));
    EXPECT_EQ(Variant(-5), loaded.get("n"));
    EXPECT_EQ(Variant(true), loaded.get("b"));
    EXPECT_EQ(Variant(), loaded.get("z"));
    // A null value still counts as an existing key after loading.
    EXPECT_TRUE(loaded.exists("z"));
    EXPECT_EQ(Variant("{x"), loaded.get("mqtt/password"));
    EXPECT_EQ(saved.get("t"), loaded.get("t"));
    // A second save of what was loaded gives the same text.
    ASSERT_TRUE(loaded.saveJSON(path));
    EXPECT_EQ(text, readText(path));
}

TEST(SettingStoreJsonTest, EmptyStoreIsWrittenAsNull)
{
    TempDir dir("settings");
    ASSERT_TRUE(SettingStore().saveJSON(dir / "s.json"));
    // With no keys the composed document is null, and it is written as the bare word.
    EXPECT_EQ("null", readText(dir / "s.json"));
    SettingStore store = storeOf({{"k", Variant(1)}});
    // Loading a null document adds nothing and leaves existing keys, so k survives.
    ASSERT_TRUE(store.loadJSON(dir / "s.json"));
    EXPECT_EQ(std::vector<std::string>{"k"}, store.keys());
}

TEST(SettingStoreJsonTest, LoadingAddsOverExistingKeysWithoutSizes)
{
    TempDir dir("settings");
    writeText(dir / "s.json", R"({"a":{"b":1},"l":[true,"x"],"e":[]})");
    SettingStore store = storeOf({{"a/b", Variant(0)}, {"z", Variant(5)}});
    ASSERT_TRUE(store.loadJSON(dir / "s.json"));
    // Loading merges: a/b is overwritten, z is kept, arrays flatten to index keys l/0 and l/1, and
    // the empty array e adds no key; unlike set with a Map, no _size key is created.
    EXPECT_EQ((std::vector<std::string>{"a/b", "l/0", "l/1", "z"}), store.keys());
    // The JSON integer 1 comes back unsigned.
    EXPECT_EQ(Variant(1u), store.get("a/b"));
    EXPECT_EQ(Variant(true), store.get("l/0"));
    EXPECT_EQ(Variant("x"), store.get("l/1"));
    EXPECT_EQ(Variant(5), store.get("z"));
}

TEST(SettingStoreJsonTest, LoadReadsOneValueAndIgnoresWhatFollows)
{
    TempDir dir("settings");
    writeText(dir / "s.json", "{\"k\": 1} trailing text");
    SettingStore store;
    // Loading stops after the first complete JSON value, so the trailing text is not an error.
    EXPECT_TRUE(store.loadJSON(dir / "s.json"));
    EXPECT_EQ(Variant(1u), store.get("k"));
}

TEST(SettingStoreJsonTest, LoadFailures)
{
    TempDir dir("settings");
    SettingStore store = storeOf({{"k", Variant(1)}});
    // Empty text, a cut-off document, a comment and a bare word all make loadJSON throw
    // parse_error rather than return false.
    for (const char* text : {"", "{\"k\": ", "{\"k\": 2 /* no comments */}", "nope"})
    {
        SCOPED_TRACE(text);
        writeText(dir / "bad.json", text);
        EXPECT_THROW(store.loadJSON(dir / "bad.json"), json::parse_error);
        // After each throw the store still holds its earlier value.
        EXPECT_EQ(Variant(1), store.get("k"));
    }

    bool loaded = true;
    // A missing file is the failure that returns false and logs instead of throwing; its message
    // carries no system error text.
    const auto lines = LogCapture::capture([&] { loaded = store.loadJSON(dir / "missing.json"); });
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] loadJSON(): could not open file '" +
                                                (dir / "missing.json") + "'."));
}

TEST(SettingStoreJsonTest, ArraysKeepTheirIndexOrder)
{
    TempDir dir("settings");
    // Twelve elements put l/10 and l/11 between l/1 and l/2 in plain string order, so the saved
    // array must follow numeric index order instead.
    writeText(dir / "in.json", R"({"l":[0,1,2,3,4,5,6,7,8,9,10,11]})");
    SettingStore store;
    ASSERT_TRUE(store.loadJSON(dir / "in.json"));
    ASSERT_TRUE(store.saveJSON(dir / "out.json"));
    SettingStore again;
    ASSERT_TRUE(again.loadJSON(dir / "out.json"));
    EXPECT_EQ(json::parse(R"({"l":[0,1,2,3,4,5,6,7,8,9,10,11]})"), json::parse(readText(dir / "out.json")));
}

TEST(SettingStoreFormTest, AutoPicksTheFormByExtension)
{
    TempDir dir("settings");
    const SettingStore store = storeOf({{"k", Variant(1)}});
    const struct
    {
        const char* name;
        bool saved;
        const char* firstBytes;
    } cases[] = {
        {"x.json", true, "{"},
        {"x.db", true, "SQLite format 3"},
        {"x.sqlite", true, "SQLite format 3"},
        {"x.sqlite3", true, "SQLite format 3"},
        {"x.jsondb", true, "SQLite format 3"},
        {"x.conf", false, nullptr},
        {"x", false, nullptr},
    };
    // FileTypeAuto picks JSON or SQLite from the extension; an unknown extension or none makes
    // save return false without creating a file, and load of such a name fails too.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.saved, store.save(dir / c.name, SettingStore::FileTypeAuto));
        if (c.firstBytes != nullptr)
        {
            // rfind at position 0 checks that the text starts with the expected bytes: the JSON
            // brace or the SQLite file header.
            EXPECT_EQ(0u, readText(dir / c.name).rfind(c.firstBytes, 0));
            SettingStore loaded;
            EXPECT_TRUE(loaded.load(dir / c.name));
            EXPECT_EQ(std::vector<std::string>{"k"}, loaded.keys());
        }
        else
        {
            EXPECT_FALSE(fs::exists(dir / c.name));
            SettingStore loaded;
            EXPECT_FALSE(loaded.load(dir / c.name));
        }
    }
    // An explicit type overrides the extension: .conf is written as JSON and .bin as SQLite.
    EXPECT_TRUE(store.save(dir / "forced.conf", SettingStore::FileTypeJSON));
    EXPECT_EQ("{\n    \"k\": 1\n}", readText(dir / "forced.conf"));
    EXPECT_TRUE(store.save(dir / "forced.bin", SettingStore::FileTypeSQLite));
    SettingStore loaded;
    EXPECT_TRUE(loaded.load(dir / "forced.bin", SettingStore::FileTypeSQLite));
    // Read back from SQLite, k compares equal to Variant(1), the value exactly as saved.
    EXPECT_EQ(Variant(1), loaded.get("k"));
}

TEST(SettingStoreSqliteTest, RoundTripKeepsTextAndType)
{
    TempDir dir("settings");
    // The values cover the largest 64-bit unsigned number, a double with no exact binary form, a
    // null, text with SQL quote and statement characters, a Map and a Type made by casting 42;
    // each must come back with its text and type.
    const SettingStore saved = storeOf({{"i", Variant(60)},
                                        {"u", Variant(18446744073709551615UL)},
                                        {"d", Variant(0.1)},
                                        {"b", Variant(false)},
                                        {"n", Variant()},
                                        {"s", Variant("it's \"quoted\"; DROP TABLE settings")},
                                        {"m", Variant(R"({"a":1})", Variant::Map)},
                                        {"odd", Variant("x", static_cast<Variant::Type>(42))}});
    ASSERT_TRUE(saved.saveSQLite(dir / "s.db"));
    EXPECT_EQ(0600u, modeOf(dir / "s.db"));

    // The loaded store starts with kept, which must survive because loading merges.
    SettingStore loaded = storeOf({{"kept", Variant(1)}});
    ASSERT_TRUE(loaded.loadSQLite(dir / "s.db"));
    for (const std::string& key : saved.keys())
    {
        SCOPED_TRACE(key);
        EXPECT_TRUE(loaded.exists(key));
        // Comparing through toMap compares whole Variants, text and type together.
        EXPECT_EQ(saved.toMap()[key], loaded.toMap()[key]);
    }
    EXPECT_EQ(Variant(1), loaded.get("kept"));

    SQLite::Database db(dir / "s.db");
    // One row per key, eight in all, with the type stored as an integer column; for i it is 2, the
    // code that the null-column test reads back as Variant::Int.
    EXPECT_EQ(8, db.execAndGet("SELECT COUNT(*) FROM settings").getInt());
    EXPECT_EQ(2, db.execAndGet("SELECT type FROM settings WHERE key = 'i'").getInt());
}

TEST(SettingStoreSqliteTest, SaveReplacesTheWholeTable)
{
    TempDir dir("settings");
    ASSERT_TRUE(storeOf({{"a", Variant(1)}, {"b", Variant(2)}}).saveSQLite(dir / "s.db"));
    // The second save leaves only c, so saveSQLite replaces the table's rows rather than adding to
    // them.
    ASSERT_TRUE(storeOf({{"c", Variant(3)}}).saveSQLite(dir / "s.db"));
    SettingStore loaded;
    ASSERT_TRUE(loaded.loadSQLite(dir / "s.db"));
    EXPECT_EQ(std::vector<std::string>{"c"}, loaded.keys());
}

TEST(SettingStoreSqliteTest, NullColumnsReadAsEmptyTextAndNullType)
{
    TempDir dir("settings");
    {
        SQLite::Database db(dir / "s.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        // Written by hand so that one row has a NULL value and another a NULL type.
        db.exec("INSERT INTO settings VALUES ('v', NULL, 2), ('t', 'x', NULL)");
    }
    SettingStore loaded;
    ASSERT_TRUE(loaded.loadSQLite(dir / "s.db"));
    // A NULL value reads as empty text with the stored type, and a NULL type reads as
    // Variant::Null while keeping the text.
    EXPECT_EQ(Variant("", Variant::Int), loaded.get("v"));
    EXPECT_EQ(Variant("x", Variant::Null), loaded.get("t"));
}

TEST(SettingStoreSqliteTest, FailuresAreLoggedAndReported)
{
    TempDir dir("settings");
    SettingStore store;
    bool result = true;
    auto lines = LogCapture::capture([&] { result = store.loadSQLite(dir / "missing.db"); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] loadSQLite(): "));
    // The failed load must not leave a database file behind.
    EXPECT_FALSE(fs::exists(dir / "missing.db"));

    {
        SQLite::Database db(dir / "empty.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE other (x)");
    }
    lines = LogCapture::capture([&] { result = store.loadSQLite(dir / "empty.db"); });
    EXPECT_FALSE(result);
    // The log line carries SQLite's own error text for the missing table.
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] loadSQLite(): no such table: settings"));

    lines = LogCapture::capture([&] { result = store.saveSQLite(dir / "missing/s.db"); });
    EXPECT_FALSE(result);
    // SQLite cannot create a file in a missing directory, so the save fails and logs.
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] saveSQLite(): "));
}

TEST(SettingStoreSqliteTest, LockedDatabaseKeepsThePreviousTable)
{
    TempDir dir("settings");
    ASSERT_TRUE(storeOf({{"old", Variant(1)}}).saveSQLite(dir / "s.db"));
    bool result = true;
    {
        SQLite::Database holder(dir / "s.db", SQLite::OPEN_READWRITE);
        // The exclusive transaction holds the lock through the whole save attempt.
        holder.exec("BEGIN EXCLUSIVE");
        // Waits out the 2000 ms busy time-out, then gives up.
        const auto lines = LogCapture::capture(
            [&] {
                result = storeOf({{"new", Variant(2)}}).saveSQLite(dir / "s.db");
            });
        EXPECT_TRUE(LogCapture::contains(lines, "[Settings] saveSQLite(): database is locked"));
        // Rolled back only after the save attempt has returned.
        holder.exec("ROLLBACK");
    }
    EXPECT_FALSE(result);
    SettingStore loaded;
    ASSERT_TRUE(loaded.loadSQLite(dir / "s.db"));
    // The failed save leaves the table exactly as the first save wrote it.
    EXPECT_EQ(std::vector<std::string>{"old"}, loaded.keys());
}

TEST(SettingStoreMapTest, GetGathersAndSetSpreads)
{
    SettingStore store = storeOf({{"a/b/c", Variant(1)}});
    // get of a group prefix composes the keys below it into a Map-typed Variant of compact JSON.
    EXPECT_EQ(Variant(R"({"b":{"c":1}})", Variant::Map), store.get("a"));
    EXPECT_EQ(Variant(R"({"c":1})", Variant::Map), store.get("a/b"));
    // A key with nothing stored under it gives a null Variant.
    EXPECT_TRUE(store.get("x").isNull());

    store.set("m", Variant(R"({"k":[1,2]})", Variant::Map));
    // set with a Map spreads it into flat keys, with arrays becoming index keys plus an m/k/_size
    // key.
    EXPECT_EQ((std::vector<std::string>{"a/b/c", "m/k/0", "m/k/1", "m/k/_size"}), store.keys());
    // Only Map type is spread; a String that merely starts with a brace stays one value.
    store.set("s", Variant("{not a map"));
    EXPECT_EQ(Variant("{not a map"), store.get("s"));
    // The _size key does not show up as a member, so the array composes back as [1,2].
    EXPECT_EQ(json::parse(R"({"a":{"b":{"c":1}},"m":{"k":[1,2]},"s":"{not a map"})"), store.toJson());
}

TEST(SettingStoreMapTest, MapConversions)
{
    SettingStore store = storeOf({{"k", Variant(9)}, {"only", Variant(1)}});
    VariantMap other;
    other["k"] = Variant(1);
    other["n"] = Variant(2);

    // merge only adds keys it lacks: k stays 9 although other holds 1, and n is added.
    store.merge(other);
    EXPECT_EQ(Variant(9), store.get("k"));
    EXPECT_EQ(Variant(2), store.get("n"));

    other["k"] = Variant(3);
    // fromMap overwrites the keys it holds (k becomes 3) but leaves the others, so only survives.
    store.fromMap(other);
    EXPECT_EQ(Variant(3), store.get("k"));
    EXPECT_EQ(Variant(1), store.get("only"));

    const VariantMap copy = store.toMap();
    EXPECT_EQ(store.keys(), copy.keys());

    // load of a std::map replaces the whole content.
    store.load(std::map<std::string, Variant>{{"fresh", Variant(true)}});
    EXPECT_EQ(std::vector<std::string>{"fresh"}, store.keys());
    // Like std::map, operator[] inserts a null entry for a missing key, so exists then reports it.
    EXPECT_TRUE(store["missing"].isNull());
    EXPECT_TRUE(store.exists("missing"));

    // fromJson overwrites fresh and adds nothing for the empty array l, leaving missing in place.
    store.fromJson(json::parse(R"({"fresh":false,"l":[]})"));
    EXPECT_EQ((std::vector<std::string>{"fresh", "missing"}), store.keys());
    EXPECT_EQ(Variant(false), store.get("fresh"));
}

// heldOf is the flattening of VariantMap::fromJson cut to the store's keys: the same values and
// types, the same winner where a whole key and a nested member name one key, and nothing else.
TEST(SettingStoreMapTest, HeldOfIsTheFlatteningCutToTheKeysTheStoreHolds)
{
    // Only the presence of these keys matters; they cover a nested key, an array length key, an
    // element, a null, a number and the empty key.
    const SettingStore store = storeOf({{"a/b", Variant(0)},
                                        {"l/_size", Variant(0)},
                                        {"l/1", Variant(0)},
                                        {"n", Variant(0)},
                                        {"t", Variant(0)},
                                        {"", Variant(0)}});
    const char* const documents[] = {
        R"({"a":{"b":1,"c":2},"a/b":-3,"l":[true,"x",null],"n":null,"t":1.5,"u":"y"})",
        R"({"a":{"b":{"deeper":1}},"l":{"1":"member"},"z":[[1],[2]]})",
        R"([1,2])",
        R"("bare")",
        R"({})",
    };
    for (const char* text : documents)
    {
        SCOPED_TRACE(text);
        // The expectation is built independently: flatten with VariantMap::fromJson, then erase
        // every key the store does not hold.
        VariantMap expected;
        expected.fromJson(json::parse(text));
        for (const std::string& key : expected.keys())
        {
            if (!store.exists(key))
                expected.erase(key);
        }
        EXPECT_EQ(expected, store.heldOf(json::parse(text)));
    }
    // In the first document the nested a.b and the literal key "a/b" both name a/b, and the
    // literal -3 wins.
    EXPECT_EQ(Variant(-3), store.heldOf(json::parse(documents[0]))["a/b"]);
    EXPECT_EQ(5u, store.heldOf(json::parse(documents[0])).size());
}

TEST(SettingStoreLogTest, PrintLogsATableWithTheSettingsPrefix)
{
    const auto lines = LogCapture::capture([] { storeOf({{"k", Variant("v")}}).print(); });
    const std::vector<std::string> expected = {
        "[Settings] +------------+------------+", "[Settings] | SETTING    | VALUE      |",
        "[Settings] +------------+------------+", "[Settings] | k          : v          |",
        "[Settings] +------------+------------+",
    };
    // Exactly five lines: three borders, the header and one row.
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NE(std::string::npos, lines[i].find("] " + expected[i]));
        // Each line must end with the expected text after "] ", so nothing trails the table;
        // whatever precedes that separator is not checked.
        EXPECT_EQ(lines[i].size(), lines[i].find(expected[i]) + expected[i].size());
    }

    const auto wide = LogCapture::capture([] { storeOf({{"fourteen-chars", Variant("50%s%n")}}).print(); });
    // The fourteen-character key widens only the setting column, and the value's % sequences are
    // printed as they stand, not used as a format.
    EXPECT_TRUE(LogCapture::contains(wide, "[Settings] | fourteen-chars : 50%s%n     |"));
    EXPECT_TRUE(LogCapture::contains(wide, "[Settings] +----------------+------------+"));
}

TEST(SettingStoreLogTest, PrintCutsALongValueInsteadOfWideningEveryLine)
{
    const std::string big(1024 * 1024, 'v');
    const auto lines = LogCapture::capture(
        [&] {
            storeOf({{"k", Variant(big)}, {"n", Variant(1)}}).print();
        });
    // Three borders, the header and two rows.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(
        LogCapture::contains(lines, "| k          : " + big.substr(0, 1024) + "... (1048576 bytes) |"));
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 1100u) << line.substr(0, 80);
}

TEST(SettingStoreLogTest, TextFormIsLiteralAndFormatFormFillsArguments)
{
    const auto lines = LogCapture::capture(
        []
        {
            // The std::string overload logs its text as it stands, % signs included.
            SettingStore::log(Log::Warning, std::string("100% %s literal"));
            // With arguments the text is a format and they are filled in.
            SettingStore::log(Log::Info, "value %d of %s", 7, "seven");
        });
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] 100% %s literal"));
    EXPECT_TRUE(LogCapture::contains(lines, "[Settings] value 7 of seven"));
}

TEST(SettingStorePruneTest, DropsWhatCannotBeComposedAndKeepsTheFirstKeysOfAClash)
{
    using Keys = std::vector<std::string>;
    struct Case
    {
        const char* name;
        nlohmann::json document;
        Keys first;
        Keys dropped;
    };
    // Each case gives the document to flatten, the keys listed as first, and the keys expected to
    // be dropped.
    const Case cases[] = {
        {"nothing clashes", {{"a", {{"b", 1}, {"c", "x"}}}, {"d", {1, 2}}}, {}, {}},
        {"a value and a group below it: the first in key order stays", {{"a", 1}, {"a/b", 2}}, {}, {"a/b"}},
        {"a value and a group below it: the group is first", {{"a", 1}, {"a/b", 2}}, {"a/b"}, {"a"}},
        {"an element and a member of one node", {{"x", {{"0", "e"}, {"k", "m"}}}}, {}, {"x/k"}},
        {"an index at the top beside groups", {{"0", "a"}, {"m", {{"n", 1}}}, {"z", 2}}, {"m/n"}, {"0"}},
        {"an index beyond the largest is a member",
         {{"x", {{"0", "e"}, {"2147483648", "m"}}}},
         {},
         {"x/2147483648"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SettingStore store;
        // fromJson flattens keys given whole, so a and a/b can both exist as flat keys even though
        // they cannot compose together.
        store.fromJson(c.document);
        const size_t before = store.keys().size();
        // pruneClashes returns the dropped keys; a key listed first wins its clash even when it
        // sorts later.
        EXPECT_EQ(store.pruneClashes(c.first), c.dropped);
        EXPECT_EQ(store.keys().size(), before - c.dropped.size());
        for (const std::string& key : c.dropped)
            EXPECT_FALSE(store.exists(key)) << key;
        // What remains must compose without throwing and flatten back to the same key list.
        EXPECT_NO_THROW(store.toJson());
        // What is left composes whole: flattened again it gives the same entries.
        SettingStore again;
        again.fromJson(store.toJson());
        EXPECT_EQ(again.keys(), store.keys());
    }
}

// The footprint is measured without composing: it must never be below what composing and
// saving really make, nor far above it.
TEST(SettingStorePruneTest, FootprintBoundsTheSavedTextWithoutComposingIt)
{
    nlohmann::json array = nlohmann::json::array();
    // 1000 elements give index keys of one to three digits.
    for (int i = 0; i < 1000; ++i)
        array.push_back(i);
    const std::vector<std::pair<const char*, nlohmann::json>> documents = {
        {"flat", {{"a", 1}, {"b", "text"}, {"c", 1.5}, {"d", true}, {"e", nullptr}}},
        {"nested", {{"a", {{"b", {{"c", {{"d", "x"}}}}}}}, {"e", {{"f", -3}}}}},
        {"an array", {{"l", array}}},
        {"arrays of objects", {{"l", {{{"k", 1}}, {{"k", 2}, {"m", "\n\u0001"}}}}}},
        {"a text that is a document", {{"s", "{\"a\":[1,2,{\"b\":null}]}"}}},
    };
    for (const auto& document : documents)
    {
        SCOPED_TRACE(document.first);
        SettingStore store;
        store.fromJson(document.second);
        // A budget of the largest size_t never refuses, so every key must be admitted.
        VariantMap::Footprint footprint(std::numeric_limits<size_t>::max());
        size_t keyBytes = 0;
        for (const std::string& key : store.keys())
        {
            EXPECT_EQ(footprint.admit(key, store.get(key)), VariantMap::Footprint::Admitted) << key;
            // held() must equal the sum of key lengths and value text lengths exactly.
            keyBytes += key.size() + store.get(key).toString().size();
        }
        const size_t saved = store.toJson().dump(4).size();
        EXPECT_GE(footprint.text(), saved);
        // text() must be at least the four-space-indented dump and no more than twice it plus 64.
        EXPECT_LE(footprint.text(), 2 * saved + 64);
        EXPECT_EQ(footprint.held(), keyBytes);
    }
    // Unnamed elements count as the nulls that composing writes, without being built.
    SettingStore sparse;
    sparse.set("a/2", Variant(7));
    VariantMap::Footprint three(std::numeric_limits<size_t>::max());
    EXPECT_EQ(three.admit("a/2", Variant(7)), VariantMap::Footprint::Admitted);
    // a/2 alone composes to an array padded with two nulls, and the footprint of that one key must
    // already cover them.
    EXPECT_EQ(sparse.toJson().dump(), R"({"a":[null,null,7]})");
    EXPECT_GE(three.text(), sparse.toJson().dump(4).size());
    VariantMap::Footprint wide(std::numeric_limits<size_t>::max());
    EXPECT_EQ(wide.admit("a/2147483647/2147483647", Variant(1)), VariantMap::Footprint::Admitted);
    // Two levels of index 2147483647 imply that many outer elements; the footprint must count more
    // than 12 bytes for each, about 25.8 billion bytes, without building them.
    EXPECT_GT(wide.text(), size_t(2147483647) * 2 * 6);
}

TEST(SettingStorePruneTest, DropsWhatWouldGoPastTheBudgetAndKeepsTheFirstKeys)
{
    SettingStore store;
    store.fromJson(nlohmann::json::parse(R"({"mqtt":{"url":"u"},"a/65535/65535":1,"b":[1,2,3],"z":"x"})"));
    const VariantMap::Pruned pruned = store.prune({"z"}, 4096);
    EXPECT_TRUE(pruned.clashes.empty());
    // The literal key a/65535/65535 would compose to tens of thousands of padded elements, far
    // over 4096 bytes, so it alone is dropped as over budget while the others fit.
    EXPECT_EQ(pruned.overBudget, std::vector<std::string>{"a/65535/65535"});
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b/0", "b/1", "b/2", "mqtt/url", "z"}));
    // The composed text of what is left fits the budget.
    EXPECT_LE(store.toJson().dump(4).size(), 4096u);

    // The first keys are admitted first: a budget that takes only one keeps it.
    SettingStore two;
    two.fromJson(nlohmann::json::parse(R"({"a":"aaaaaaaaaaaaaaaaaaaa","z":"zzzzzzzzzzzzzzzzzzzz"})"));
    // Two 20-character values do not both fit in 60 bytes; z, listed first, is admitted first, so
    // a is dropped.
    EXPECT_EQ(two.prune({"z"}, 60).overBudget, std::vector<std::string>{"a"});
    EXPECT_TRUE(two.exists("z"));
}
