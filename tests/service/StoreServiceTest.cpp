// The store of the real binary: archives laid in its storage folder before it starts, or
// downloaded from a loopback back office, and what it serves and logs for them.

#include "CRC16.h"
#include "CopyChanges.h"
#include "DroppingAddress.h"
#include "FailureLog.h"
#include "FakeBackOffice.h"
#include "FolderEntries.h"
#include "MemoryTests.h"
#include "Occurrences.h"
#include "ServiceFixture.h"
#include "SmallFileSystem.h"
#include "String.h"
#include "TempDir.h"
#include "TextCases.h"
#include "Waits.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The regular files under a folder with their sizes.
std::map<std::string, uintmax_t> filesUnder(const std::string& folder)
{
    return entriesUnder(folder, true);
}

// A deflated archive of one file, made by the "zip" program in the folder.
Bytes deflated(const std::string& folder, const std::string& name, const Bytes& content)
{
    const std::string file = Utils::combinePath(folder, name);
    const std::string zip = Utils::combinePath(folder, "deflated.zip");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    int status = -1;
    Utils::execute({"zip", "-q", "-j", "-X", zip, file}, status);
    EXPECT_EQ(status, 0) << "zip failed";
    const Bytes bytes = Utils::readFile(zip);
    Utils::deleteFile(file);
    Utils::deleteFile(zip);
    return bytes;
}

// The archive that a writer's shell command makes in out.zip of the file FA605.p (64 zeros), run
// in a folder of its own under the folder given; empty, with a line, when the writer failed (when
// it is not installed, say).
Bytes madeByShell(const std::string& folder, const std::string& script)
{
    const std::string work = Utils::combinePath(folder, "writer-work");
    Utils::makePath(work);
    std::ofstream(Utils::combinePath(work, "FA605.p"), std::ios::binary)
        .write(std::string(64, '\0').data(), 64);
    int status = -1;
    const std::string said = Utils::execute({"sh", "-c", "cd \"$1\" && " + script, "sh", work}, status);
    const Bytes bytes = status == 0 ? Utils::readFile(Utils::combinePath(work, "out.zip")) : Bytes();
    Utils::removePath(work);
    if (status != 0)
        std::cout << "[ skipped  ] " << script << ": " << said << std::endl;
    return bytes;
}

// What Info-ZIP writes to a pipe: a data descriptor after the content, and in the local header
// the checksum and compressed size 0, the size given.
Bytes zippedToAPipe(const std::string& folder, const std::string& options = "")
{
    return madeByShell(folder, "zip -q -X " + options + " - FA605.p | cat > out.zip");
}

// The value in that many bytes, least significant first; bytes beyond its eight are 0.
void put(Bytes& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
}

// The local header of one empty entry "a", followed by that many central directory records of
// it (47 bytes each).
Bytes recordsOfOneEntry(uint64_t records)
{
    Bytes out;
    put(out, 0x04034b50, 4);
    put(out, 10, 2); // version needed
    put(out, 0, 12); // flags, method, time, date, checksum
    put(out, 0, 8);  // sizes
    put(out, 1, 2);  // name
    put(out, 0, 2);  // extra
    out.push_back('a');
    Bytes record;
    put(record, 0x02014b50, 4);
    put(record, 0x031E, 2);
    put(record, 10, 2);
    put(record, 0, 20); // flags, method, time, date, checksum, sizes
    put(record, 1, 2);  // name
    put(record, 0, 8);  // extra, comment, disk, internal attributes
    put(record, 0100644ull << 16, 4);
    put(record, 0, 4); // offset of the local header
    record.push_back('a');
    const uint64_t directory = out.size();
    out.reserve(directory + records * record.size() + 200);
    for (uint64_t i = 0; i < records; ++i)
        out.insert(out.end(), record.begin(), record.end());
    return out;
}

// A zip64 archive whose central directory holds that many records of one empty entry "a", all of
// its one local header; its zip64 locator names the disk given, and an empty archive's end record
// follows it.
Bytes recordsBehindALocator(uint32_t locatorDisk, uint64_t records)
{
    Bytes out = recordsOfOneEntry(records);
    const uint64_t directory = out.size() - records * 47;
    const uint64_t end64 = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8); // disks
    put(out, records, 8);
    put(out, records, 8);
    put(out, end64 - directory, 8);
    put(out, directory, 8);
    put(out, 0x07064b50, 4);
    put(out, locatorDisk, 4);
    put(out, end64, 8);
    put(out, 1, 4);
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, 0xFFFFFFFFFFFFFFFFull, 8); // entries
    put(out, 0xFFFFFFFF, 4);            // offset
    put(out, 0, 2);                     // comment
    const Bytes empty = ZipWriter::build({});
    out.insert(out.end(), empty.begin(), empty.end());
    return out;
}

class StoreServiceTest : public BrokerSuite
{
protected:
    void SetUp() override
    {
        conf = Utils::combinePath(dir, "veltamc.conf");
        setStorage(Utils::combinePath(dir, "storage"));
        peer = std::make_unique<MqttPeer>(broker->url(), "store-peer");
        peer->subscribe(base + "/#");
    }

    void TearDown() override
    {
        service.reset();
        const std::string text = log();
        EXPECT_FALSE(sanitizerReport(text)) << text;
        peer.reset();
    }

    void setStorage(const std::string& folder)
    {
        storage = folder;
        Utils::makePath(storage);
        writeJson(conf, settings(broker->url(), base, velta.url(), drumo.url(), drumo.url(), storage));
    }

    // Lays an archive of the entries into the storage folder; returns its path.
    std::string lay(const std::string& fileId, const Bytes& zip) const
    {
        return layVersion(fileId, "00000000000001", zip);
    }

    // Lays an archive of that version into the storage folder; returns its path.
    std::string layVersion(const std::string& fileId, const std::string& versionId, const Bytes& zip) const
    {
        const std::string path =
            Utils::combinePath(storage, FakeBackOffice::archiveName(fileId, versionId, zip) + ".dat");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
        return path;
    }

    // Starts the service, in the test's folder.
    void launch()
    {
        service = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
            Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"), dir);
    }

    // Starts the service and waits until it has subscribed (it publishes its "config" then).
    void start()
    {
        launch();
        ASSERT_TRUE(peer->nextLive(base + "/config", 60000)) << "the service published no live \"config\"";
    }

    std::string log() const { return readText(Utils::combinePath(dir, "err.log")); }

    // Waits until the service has logged the text, for up to 60 s (scaled) after its log last
    // grew: a large batch on a loaded machine is waited for while it goes on, one that stands
    // still is not, and no wait outlasts 100 s (scaled). Each look reads only what was written
    // since the one before, as the log of a large batch runs to many MiB.
    bool logged(const std::string& text) const
    {
        using namespace std::chrono;
        std::ifstream in;
        const auto start = steady_clock::now();
        auto grew = start;
        std::string seen;
        for (;;)
        {
            if (!in.is_open())
                in.open(Utils::combinePath(dir, "err.log"), std::ios::binary);
            const std::string added = readNew(in);
            if (!added.empty())
            {
                // The text may straddle what was read before and what was read now.
                seen = seen.substr(seen.size() - std::min(seen.size(), text.size())) + added;
                if (seen.find(text) != std::string::npos)
                    return true;
                grew = steady_clock::now();
            }
            const auto now = steady_clock::now();
            if (now - grew >= scaled(seconds(60)) || now - start >= scaled(seconds(100)))
                return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    // What the stream has gained since it was last read; it can be read again once more is there.
    static std::string readNew(std::ifstream& in)
    {
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.clear();
        return added;
    }

    // Starts the service and waits until its start-up batch has ended: the export report's count,
    // which comes a few lines after its heading, has been written.
    void startWithBatch()
    {
        start();
        ASSERT_TRUE(logged("[Backend::FileManager]  Exported          : "))
            << "the start-up batch did not end";
    }

    json call(const std::string& command, const std::string& id, const std::string& payload)
    {
        peer->publish(base + "/" + command + "/request/" + id, payload);
        return peer->json(base + "/" + command + "/response/" + id, 60000);
    }

    // The description of every file the service lists, by file name.
    std::map<std::string, std::string> listed()
    {
        const json answer = call("files/list/get", "list", "");
        std::map<std::string, std::string> kinds;
        for (const auto& file : answer["data"])
            kinds[file["filename"]] = file["description"];
        return kinds;
    }

    int count(const std::string& what) const { return occurrences(log(), what); }

    // The memory of the service once it has started on an empty storage folder; it is stopped
    // then.
    ProcessMemory idleMemory()
    {
        start();
        EXPECT_TRUE(logged("Found 0 file(s).")) << log();
        const ProcessMemory idle = ProcessMemory::of(service->id());
        service.reset();
        peer->clear();
        return idle;
    }

    // Starts the service with the verbosity given, in the test's folder.
    void launchWith(const std::string& verbosity)
    {
        service = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELTAMC_BINARY, "-e", verbosity, "-f", conf},
            Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"), dir);
    }

    // An ext4 file system of its own on the storage folder, in an image of that many MiB made with
    // the options given (4 KiB blocks, no blocks kept for root); null, with why, when none can be.
    std::unique_ptr<SmallFileSystem> ext4(int mebibytes, const std::vector<std::string>& options,
                                          std::string& why)
    {
        const std::string image = Utils::combinePath(dir, "ext4.img");
        std::ofstream(image).close();
        std::filesystem::resize_file(image, static_cast<uint64_t>(mebibytes) << 20);
        std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0"};
        mkfs.insert(mkfs.end(), options.begin(), options.end());
        mkfs.push_back(image);
        int status = -1;
        const std::string made = Utils::execute(mkfs, status);
        if (status != 0)
        {
            why = "no ext4 image could be made: " + made;
            return nullptr;
        }
        auto disk = std::make_unique<SmallFileSystem>(storage, SmallFileSystem::Image{image, "ext4"});
        if (!disk->ready())
        {
            why = "no ext4 image could be mounted: " + disk->why();
            return nullptr;
        }
        return disk;
    }

    // Takes the storage folder's free room down to that many bytes with a file of its own.
    void leaveFree(uint64_t bytes) const
    {
        struct statvfs fs;
        ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        ASSERT_GT(free, bytes) << "the file system is too small";
        const int fd = ::open(Utils::combinePath(storage, "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free - bytes)), 0);
        ::close(fd);
    }

    uint64_t freeBytes() const
    {
        struct statvfs fs;
        EXPECT_EQ(statvfs(storage.c_str(), &fs), 0);
        return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    // Whether the start-up batch kept the archive, with the reason given.
    bool kept(const std::string& archive, const std::string& reason) const
    {
        return count("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) + " (" +
                     reason) == 1;
    }

    std::string base = "test/veltamc-store";
    TempDir temp{"veltamc-store-service"};
    const std::string dir = temp.path;
    FailureLog::Source serviceLog{"veltamc standard error", [this] { return FailureLog::split(log()); }};
    std::string conf;
    std::string storage;
    FakeBackOffice velta;
    FakeBackOffice drumo;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<ChildProcess> service;
};

TEST_F(StoreServiceTest, EveryEntryIsServedAsTheKindItsPathInsideTheArchiveNames)
{
    // The storage folder's own name holds a code; the entries' names look like options and
    // patterns, one name comes twice, the larger last, and one holds a byte that is not UTF-8.
    setStorage(Utils::combinePath(dir, "FA307-store"));
    const Bytes zeros(64, 0);
    const std::string archive = lay("FA701", ZipWriter::build({
                                                 {"FA701.000001", zeros},
                                                 {"-FA605.a", zeros},
                                                 {"FA606*.b", zeros},
                                                 {"FA607[1]?.d", zeros},
                                                 {"sub\\FA612.c", zeros},
                                                 {"FA790.1", Bytes(10, 0)},
                                                 {"FA790.1", zeros},
                                                 {"-x", bytesOf("not a kind")},
                                                 {"FA606\x80 e", zeros},
                                             }));
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA701.000001", "Fare Policy Framework"},
                                                            {"-FA605.a", "Fare Set"},
                                                            {"FA606*.b", "Profile Parameter"},
                                                            {"FA606\xEF\xBF\xBD e", "Profile Parameter"},
                                                            {"FA607[1]?.d", "Discount"},
                                                            {"FA612.c", "SUBURBAN Station"},
                                                            {"FA790.1", "Multi-language information"}}))
        << log();
    EXPECT_TRUE(Utils::fileExists(archive));
    // The name is written as its bytes; only the JSON answer shows the byte replaced.
    size_t asBytes = 0;
    for (const auto& file : filesUnder(Utils::combinePath(storage, "stage")))
        asBytes += Utils::getFilenameFromFilepath(file.first) == "FA606\x80 e" ? 1 : 0;
    EXPECT_EQ(asBytes, 1u);
    EXPECT_EQ(count("[Backend::FileManager] ERROR"), 0) << log();
    EXPECT_EQ(count("[FileParser] WARN: No parser for file : -x"), 1) << log();
    EXPECT_EQ(count("command"), 0) << log();
}

// The service waits 30 s for a download's files to be unpacked before it answers; a sanitized
// build takes several times as long a file, so there it gets as many fewer.
TEST_F(StoreServiceTest, ADownloadOfTwoThousandEntriesIsAnsweredWithItsFiles)
{
    const int files = 2000 / kWaitScale;
    std::vector<std::pair<std::string, Bytes>> entries;
    for (int i = 0; i < files; ++i)
        entries.push_back({String::format("FA307/T%04d", i), bytesOf(String::format("%04d;one line\n", i))});
    const Bytes zip = FakeBackOffice::zipArchive(entries);
    const std::string name = FakeBackOffice::archiveName("FA307", "00000000000009", zip);
    // A chunk carries at most 65535 bytes.
    velta.offerBlacklist("1", {name, zip, static_cast<int>(zip.size() / 60000 + 1), "00000000000009"});
    velta.setControl("2000000");
    start();

    const json answer = call("download", "1", R"({"servAccntId":"ACC01","samId":"0102030405060708"})");

    ASSERT_EQ(answer["completed"], true) << answer.dump().substr(0, 500) << log();
    ASSERT_TRUE(answer["data"]["files"].is_array()) << answer.dump().substr(0, 500);
    EXPECT_EQ(answer["data"]["files"].size(), static_cast<size_t>(files));
    EXPECT_EQ(answer["data"]["files"][0]["description"], "Card Blacklist");
    EXPECT_EQ(count("[Backend::FileManager]  Extracted         : " + std::to_string(files) + " file(s)"), 1)
        << log();
}

TEST_F(StoreServiceTest, AReportThatWouldTakeTheReserveIsStoppedAndItsFileStillServed)
{
    SmallFileSystem disk(storage, "size=24m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 1 MiB of 5-byte cards: a report of about 9 MiB, more than the disk keeps above 16 MiB.
    Bytes cards = {0, 0, 0, 7, 1, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    cards.resize(32 + (1u << 20), 0);
    const Bytes zip = FakeBackOffice::zipArchive({{"FA307.000001", cards}});
    lay("FA307", zip);
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA307.000001", "Card Blacklist"}})) << log();
    const std::string report = Utils::combinePath(storage, "export/FA307.000001.22222222222222.txt");
    EXPECT_EQ(count("ERROR: Could not write file : " + report + " (No space left on device)"), 1) << log();
    EXPECT_FALSE(Utils::fileExists(report));
    struct statvfs fs;
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 16u << 20);
}

TEST_F(StoreServiceTest, ArchivesKeptForALocalFaultSayWhich)
{
    SmallFileSystem disk(storage, "size=2m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    std::string text;
    while (text.size() < 2260024)
        text += String::format("%06zu;Please take your ticket and change.\n", text.size());
    text.resize(2260024);
    const std::string big = lay("FA790", deflated(dir, "FA790.000001", bytesOf(text)));
    const std::string longName(300, 'n');
    const std::string named = lay("FA605", ZipWriter::build({{longName, bytesOf("x")}}));
    startWithBatch();

    // 2 MiB less the 16 MiB kept free leaves no room for either; the line says so.
    struct statvfs fs;
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    const std::string reserve =
        String::format(" blocks free, %lu of them kept in reserve)", (16ul << 20) / fs.f_frsize);
    EXPECT_EQ(count("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(big) +
                    " (No space left on device: 2260024 bytes listed and 1 folder(s) need "),
              1)
        << log();
    EXPECT_EQ(count(reserve), 2) << log();

    // With room, the first is unpacked; the second's file cannot be made under its name.
    service.reset();
    ASSERT_TRUE(disk.remount("size=64m"));
    startWithBatch();
    EXPECT_EQ(count("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(named) +
                    " (File name too long: " + longName + ")"),
              1)
        << log();
    EXPECT_EQ(count("No space left"), 0) << log();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.000001", "Multi-language information"}}));
    EXPECT_TRUE(Utils::fileExists(big));
    EXPECT_TRUE(Utils::fileExists(named));
}

TEST_F(StoreServiceTest, AnArchiveOfManyOneByteFilesIsKeptForTheBlocksItNeedsAndTheReserveHolds)
{
    SmallFileSystem disk(storage, "size=64m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 13,000 bytes listed; as files, 13,000 blocks, and the copy's folder 64 for their 13,000
    // entries of 20 bytes: about 51 MiB where 48 MiB lie above the reserve.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 13000; ++i)
        entries.push_back({String::format("FA307.%06d", i), bytesOf("x")});
    const std::string many = lay("FA307", ZipWriter::build(entries));
    lay("FA605", ZipWriter::build({{"FA605.000001", Bytes(64, 0)}}));
    struct statvfs fs;
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    startWithBatch();

    EXPECT_EQ(
        count(String::format("ERROR: Could not unpack archive : %s (No space left on device: 13000 bytes "
                             "listed and 1 folder(s) need 13064 blocks of %lu bytes, ",
                             Utils::getFilenameFromFilepath(many).c_str(), fs.f_frsize)),
        1)
        << log();
    EXPECT_EQ(count(String::format(" blocks free, %lu of them kept in reserve)", (16ul << 20) / fs.f_frsize)),
              1)
        << log();
    EXPECT_EQ(count("[Backend::FileManager]  Failed to extract : 1 file(s)"), 1) << log();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.000001", "Fare Set"}})) << log();
    EXPECT_TRUE(Utils::fileExists(many));
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 16u << 20);
}

// A partial download left in the storage folder is completed at start, before the store's scan,
// only when whole: its size is the one its name carries and its content matches the CRC. A file
// cut by two bytes whose content still matches the CRC is not; one of an older service, whose
// size is not known, is kept and not served.
TEST_F(StoreServiceTest, APartialDownloadIsCompletedAtStartOnlyWhenWhole)
{
    const auto partial =
        [&](const std::string& fileId, const Bytes& named, const Bytes& content, const std::string& suffix)
    {
        const std::string path = Utils::combinePath(
            storage, FakeBackOffice::archiveName(fileId, "00000000000001", named) + ".dat" + suffix);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    };
    const Bytes zeros(64, 0);
    const Bytes whole = ZipWriter::build({{"FA790.1", zeros}});
    const std::string completed =
        partial("FA790", whole, whole, "." + std::to_string(whole.size()) + ".part");
    // A real archive, cut by two bytes from a file whose CRC is its own.
    const Bytes cutContent = ZipWriter::build({{"FA701.000001", zeros}});
    const Bytes uncut = FakeBackOffice::withUnchangedCrc(cutContent);
    const std::string cut = partial("FA701", uncut, cutContent, "." + std::to_string(uncut.size()) + ".part");
    const Bytes older = ZipWriter::build({{"FA605.a", zeros}});
    const std::string kept = partial("FA605", older, older, ".part");
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.1", "Multi-language information"}}))
        << log();
    const auto name = [](const std::string& path) { return Utils::getFilenameFromFilepath(path); };
    const std::string archive = completed.substr(0, completed.rfind(".dat") + 4);
    EXPECT_EQ(Utils::readFile(archive), whole);
    EXPECT_FALSE(Utils::fileExists(completed));
    const std::string text = log();
    const size_t completion =
        text.find("[Backend::Downloader] Completed partial download : " + name(completed));
    EXPECT_NE(completion, std::string::npos) << text;
    const size_t scan = text.find("[Backend::FileManager] Found 1 file(s).");
    EXPECT_NE(scan, std::string::npos) << text;
    EXPECT_LT(completion, scan) << text;

    EXPECT_FALSE(Utils::fileExists(cut));
    EXPECT_FALSE(Utils::fileExists(cut.substr(0, cut.rfind(".dat") + 4)));
    EXPECT_EQ(count("[Backend::Downloader] Removed partial download : " + name(cut) + " (" +
                    std::to_string(cutContent.size()) + " of the " + std::to_string(uncut.size()) +
                    " bytes announced)"),
              1)
        << text;

    EXPECT_EQ(Utils::readFile(kept), older);
    EXPECT_FALSE(Utils::fileExists(kept.substr(0, kept.size() - 5)));
    EXPECT_EQ(count("[Backend::Downloader] Partial download kept : " + name(kept) +
                    " (its size is not known, so it may not be whole)"),
              1)
        << text;
}

TEST_F(StoreServiceTest, StorageFoldersNamedWithWildcardsBlanksOrALeadingDashAreServed)
{
    const Bytes zip = ZipWriter::build({{"FA605.a", Bytes(64, 0)}});
    // An absolute folder, and one given relative to the service's working folder.
    const std::pair<std::string, std::string> folders[] = {
        {Utils::combinePath(dir, "st[1] ?*/x y"), ""},
        {Utils::combinePath(dir, "-st [2]*"), "-st [2]*"},
    };
    for (const auto& folder : folders)
    {
        SCOPED_TRACE(folder.first);
        setStorage(folder.first);
        lay("FA605", zip);
        if (!folder.second.empty())
            writeJson(conf,
                      settings(broker->url(), base, velta.url(), drumo.url(), drumo.url(), folder.second));
        startWithBatch();

        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
        EXPECT_EQ(count("[Backend::FileManager] ERROR"), 0) << log();
        service.reset();
    }
}

TEST_F(StoreServiceTest, AKillInTheMiddleOfAnEntryLeavesNoCopyAndTheNextStartServesItWhole)
{
    // 255 MiB of zeros deflate to about 255 KiB: the service writes the entry for a while.
    const uintmax_t size = 255u << 20;
    const std::string content = Utils::combinePath(dir, "FA790.000001");
    std::ofstream(content).close();
    std::filesystem::resize_file(content, size);
    const std::string zip = Utils::combinePath(dir, "large.zip");
    int status = -1;
    Utils::execute({"zip", "-q", "-j", "-X", zip, content}, status);
    ASSERT_EQ(status, 0) << "zip failed";
    Utils::deleteFile(content);
    lay("FA790", Utils::readFile(zip));
    const std::string stage = Utils::combinePath(storage, "stage");

    // Killed once its file is half written.
    launch();
    std::string half;
    waitUntil(
        [&]
        {
            for (const auto& file : filesUnder(stage))
            {
                if (file.second > 0 && file.second < size)
                    half = file.first;
            }
            return !half.empty();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0));
    service->kill(SIGKILL);
    ASSERT_EQ(service->wait(30000), 128 + SIGKILL);
    ASSERT_FALSE(half.empty()) << "no half-written file seen\n" << log();

    // The half lies beside the place of the copy, and nothing is written after the end.
    const auto atEnd = filesUnder(stage);
    for (const auto& file : atEnd)
        EXPECT_NE(file.first.find(".part/"), std::string::npos) << file.first;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(filesUnder(stage), atEnd);

    startWithBatch();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.000001", "Multi-language information"}}))
        << log();
    const auto whole = filesUnder(stage);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole.begin()->second, size);
    EXPECT_EQ(whole.begin()->first.find(".part"), std::string::npos) << whole.begin()->first;
    EXPECT_EQ(count("[Backend::FileManager] ERROR"), 0) << log();
}

constexpr uint64_t kMiB = 1u << 20;

// However many archives a batch brings, it holds the paths of one at a time.
TEST_F(StoreServiceTest, AStartBatchOfSixLargeListingsStaysWithinItsBoundOfMemory)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const ProcessMemory idle = idleMemory();
    // 4,100 names of 4,000 bytes: a listing of some 34 MiB each.
    const Bytes zip = ZipWriter::longNames(4100, 4000);
    for (int i = 0; i < 6; ++i)
        lay(String::format("B%02d", i), zip);
    startWithBatch();

    EXPECT_EQ(count("[Backend::FileManager]  Processed         : 6 file(s)"), 1) << log();
    EXPECT_EQ(count("[Backend::FileManager]  Extracted         : 24600 file(s)"), 1) << log();
    EXPECT_EQ(count("[Backend::FileManager] ERROR"), 0) << log();
    const uint64_t peak = ProcessMemory::of(service->id()).hwm;
    const uint64_t after = residentOnceAtMost(service->id(), idle.rss + 16 * kMiB, std::chrono::seconds(10));
    std::cout << "[ figures  ] idle peak " << idle.hwm / 1024 << " KiB, idle resident " << idle.rss / 1024
              << " KiB; six archives: peak " << peak / 1024 << " KiB, resident after " << after / 1024
              << " KiB" << std::endl;
    // A sanitizer's allocator keeps what is freed: its figures say little of the service's own.
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, idle.hwm + 64 * kMiB);
        EXPECT_LE(after, idle.rss + 16 * kMiB);
    }
}

// "files/list/get" called over a store of that many files.
class LargeListTest : public StoreServiceTest, public ::testing::WithParamInterface<int>
{
};

// A "files/list/get" of a large store: 187 bytes an entry here, 9.35 MB at 50,000 files. It is
// written and handed over as a "files/get" answer is: the peak stays within twice the answer plus
// 32 MiB above the resident size before the call (a JSON value per entry first took 109 MiB above
// it at 50,000 files, 217 MiB at 100,000). Its text and copies are large blocks, which the
// allocator may keep: 10 s after the answer the resident size is back within 16 MiB of what it
// was before it.
TEST_P(LargeListTest, PeaksWithinTwiceItsAnswerAndGivesItsMemoryBack)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const int files = GetParam();
    // A sanitizer's figures are not compared: one store of the table shows that the list is whole.
    if (!kMemoryComparable && files > 50000)
        GTEST_SKIP() << "its memory is not compared in this build";
    std::vector<ZipEntry> entries;
    for (int i = 0; i < files; ++i)
        entries.push_back({String::format("L%06d.FA790.3", i), Bytes()});
    lay("FA790", ZipWriter::build(entries));
    startWithBatch();
    const pid_t pid = service->id();
    const ProcessMemory before = ProcessMemory::of(pid);
    ProcessMemory::resetPeak(pid);

    peer->publish(base + "/files/list/get/request/large", "");
    MqttPeer::Received received;
    ASSERT_TRUE(peer->next(base + "/files/list/get/response/large", received, 120000)) << log();

    const uint64_t peak = ProcessMemory::of(pid).hwm;
    const json answer = json::parse(received.payload);
    ASSERT_EQ(answer["completed"], true) << received.payload.substr(0, 500);
    EXPECT_EQ(answer["data"].size(), static_cast<size_t>(files));
    const uint64_t answerBytes = received.payload.size();
    const uint64_t after =
        kMemoryComparable ? residentOnceAtMost(pid, before.rss + 16 * kMiB, scaled(std::chrono::seconds(10)))
                          : ProcessMemory::of(pid).rss;
    std::cout << "[ figures  ] " << files << " files: an answer of " << answerBytes
              << " bytes, resident before " << before.rss / 1024 << " KiB, peak " << peak / 1024
              << " KiB (bound " << (before.rss + 2 * answerBytes + 32 * kMiB) / 1024 << " KiB), 10 s after "
              << after / 1024 << " KiB" << std::endl;
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, before.rss + 2 * answerBytes + 32 * kMiB);
        EXPECT_LE(after, before.rss + 16 * kMiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, LargeListTest, ::testing::Values(50000, 100000),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return "Of" + std::to_string(info.param) + "Files"; });

// The zip64 locator of the first archive names a disk that libzip reads as this one; the
// empty archive's end record after it gives a directory that a reader of one disk would take.
TEST_F(StoreServiceTest, AnArchiveWhoseEndRecordsNameAnotherDiskIsKeptUnread)
{
    const ProcessMemory idle = idleMemory();
    lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    const struct
    {
        uint32_t disk;
        std::string reason;
    } cases[] = {
        {0xFFFFFFFF,
         "its end records name another disk (zip64 end locator names disk 0xFFFFFFFF of 1; zip64 end "
         "record names disk 0x00000000, directory on disk 0x00000000))"},
        // Read as before: its directory is measured, and too large to be read.
        {0, "central directory of 47000000 bytes, more than the 16777216 bytes read)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.disk);
        const std::string archive = lay("FA701", recordsBehindALocator(c.disk, 1000000));
        startWithBatch();

        EXPECT_TRUE(kept(archive, c.reason)) << log();
        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
        EXPECT_TRUE(Utils::fileExists(archive));
        const uint64_t peak = ProcessMemory::of(service->id()).hwm;
        std::cout << "[ figures  ] disk field " << c.disk << ": peak " << peak / 1024 << " KiB, idle peak "
                  << idle.hwm / 1024 << " KiB" << std::endl;
        if (kMemoryComparable)
        {
            EXPECT_LE(peak, idle.hwm + 16 * kMiB);
        }
        service.reset();
        Utils::deleteFile(archive);
    }
}

// 13,000 folders named without a slash, folders by their Unix mode or their DOS attribute: each
// takes a block and an inode, and the copy's folder 51 blocks for their entries of 16 bytes. On
// 64 MiB the blocks run short first, on 80 MiB the inodes.
TEST_F(StoreServiceTest, FoldersByTheirAttributesTakeTheirRoomAndTheReserveHolds)
{
    SmallFileSystem disk(storage, "size=64m,nr_inodes=16000");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 13000; ++i)
    {
        entries.push_back({String::format("d%05d", i), {}});
        entries.back().mode = i % 2 == 0 ? 040755 : 0;
    }
    ZipOptions dos;
    dos.dosAttributes = 0x10;
    const std::string folders = lay("FA701", ZipWriter::build(entries, dos));
    lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    const struct
    {
        const char* options;
        std::string reason;
        // The inodes that the reserve keeps: 16 MiB's share of the disk.
        uint64_t reserveInodes;
    } cases[] = {
        {"size=64m,nr_inodes=16000",
         "No space left on device: 0 bytes listed and 13001 folder(s) need 13051 blocks of ", 4000},
        {"size=80m,nr_inodes=16000", "No space left on device: 13001 inodes needed, ", 3200},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(disk.remount(c.options));
        startWithBatch();

        EXPECT_TRUE(kept(folders, c.reason)) << log();
        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
        EXPECT_TRUE(Utils::fileExists(folders));
        struct statvfs fs;
        ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
        EXPECT_GE(static_cast<uint64_t>(fs.f_favail), c.reserveInodes);
        EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 16 * kMiB);
        service.reset();
    }
}

// A FIFO, a link to a device or a folder named as an archive or as a whole download is never
// opened: each is named once with what it is and left in place, the clean-up does not count it,
// and the start goes on to serve the archives beside it and to answer.
TEST_F(StoreServiceTest, WhatIsNotARegularFileIsNamedLeftInPlaceAndTheStartGoesOn)
{
    using std::filesystem::file_type;
    const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
    const auto zero = [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); };
    const auto folder = [](const std::string& path) { ASSERT_TRUE(Utils::makePath(path)); };
    const Bytes older = ZipWriter::build({{"FA605.0", Bytes(64, 0)}});
    // The oldest version of the fileId that the two good archives share.
    const std::string archive = FakeBackOffice::archiveName("FA605", "00000000000000", older) + ".dat";
    struct Case
    {
        const char* name;
        std::string entry;
        std::function<void(const std::string&)> make;
        file_type type;
        std::string line;
    };
    const std::string partial = archive + "." + std::to_string(older.size()) + ".part";
    const Case cases[] = {
        {"a FIFO archive", archive, fifo, file_type::fifo,
         "[Backend::FileManager] WARN: Not a regular file, left in place : " + archive + " (a FIFO)"},
        {"a link to /dev/zero named as an archive", archive, zero, file_type::symlink,
         "[Backend::FileManager] WARN: Not a regular file, left in place : " + archive +
             " (a link to a character device)"},
        {"a folder named as an archive", archive, folder, file_type::directory,
         "[Backend::FileManager] WARN: Not a regular file, left in place : " + archive + " (a folder)"},
        {"a FIFO whole download", partial, fifo, file_type::fifo,
         "[Backend::Downloader] Partial download kept : " + partial + " (a FIFO, not a regular file)"},
    };
    int folderNumber = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        setStorage(Utils::combinePath(dir, "storage" + std::to_string(++folderNumber)));
        layVersion("FA605", "00000000000001", ZipWriter::build({{"FA790.1", Bytes(64, 0)}}));
        layVersion("FA605", "00000000000002", ZipWriter::build({{"FA790.2", Bytes(64, 0)}}));
        const std::string entry = Utils::combinePath(storage, c.entry);
        c.make(entry);
        startWithBatch();

        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.1", "Multi-language information"},
                                                                {"FA790.2", "Multi-language information"}}))
            << log();
        EXPECT_EQ(count(c.line), 1) << log();
        EXPECT_EQ(std::filesystem::symlink_status(entry).type(), c.type);
        EXPECT_EQ(count("[Backend::FileManager] | FA605   |          2 |       0 |      0 |"), 1) << log();
        EXPECT_EQ(call("info/get", "info", "")["data"]["service"]["type"], "backend") << log();
        service.reset();
    }
}

// On ext4 every folder takes a block of its own at once: 9,000 empty folders take 35 MiB, and
// the copy's folder 36 blocks for their 9,001 entries of 16 bytes.
TEST_F(StoreServiceTest, OnExt4EveryEmptyFolderTakesABlock)
{
    const std::string image = Utils::combinePath(dir, "ext4.img");
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 64 * kMiB);
    int status = -1;
    const std::string made = Utils::execute({"mkfs.ext4", "-q", "-F", "-b", "4096", image}, status);
    if (status != 0)
        GTEST_SKIP() << "no ext4 image could be made: " << made;
    SmallFileSystem disk(storage, SmallFileSystem::Image{image, "ext4"});
    if (!disk.ready())
        GTEST_SKIP() << "no ext4 image could be mounted: " << disk.why();
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 9000; ++i)
        entries.push_back({String::format("d%04d/", i), {}});
    entries.push_back({"FA605.a", Bytes(64, 0)});
    const std::string archive = lay("FA605", ZipWriter::build(entries));
    startWithBatch();

    EXPECT_TRUE(kept(archive,
                     "No space left on device: 64 bytes listed and 9001 folder(s) need 9037 blocks of 4096 "
                     "bytes, "))
        << log();
    EXPECT_TRUE(Utils::fileExists(archive));
    struct statvfs fs;
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 16 * kMiB);
}

// Every partial download left in the storage folder is named once at start with what became of
// it: completed, removed on proof that it is not whole, or kept with the reason, a size field
// that is not a count among them.
TEST_F(StoreServiceTest, EveryPartialDownloadIsNamedAtStartWithWhatBecameOfIt)
{
    const Bytes zeros(64, 0);
    const Bytes whole = ZipWriter::build({{"FA790.1", zeros}});
    const Bytes other = ZipWriter::build({{"FA605.a", zeros}});
    const std::string size = std::to_string(whole.size());
    const auto named = [&](const std::string& fileId)
    { return FakeBackOffice::archiveName(fileId, "00000000000001", whole) + ".dat"; };
    const std::string kept = "Partial download kept : ";
    struct Case
    {
        std::string name;
        Bytes content;
        bool left; // still there after the start
        std::string line;
    };
    std::vector<Case> cases = {
        {named("FA790") + "." + size + ".part", whole, false, "Completed partial download : "},
        {named("FA701") + "." + std::to_string(whole.size() + 2) + ".part", whole, false,
         "Removed partial download : "},
        {named("FA606") + ".part", whole, true, kept},
        {named("FA607") + ".part", other, false, "Removed partial download : "},
        {named("FA612") + ".-1.part", whole, true, kept},
        {named("FA307") + ".0x10.part", whole, true, kept},
        {named("FA308") + "." + std::string(20, '1') + ".part", whole, true, kept},
        {"notes.part", whole, true, kept},
    };
    const std::string reasons[] = {
        "",
        " (" + size + " of the " + std::to_string(whole.size() + 2) + " bytes announced)",
        " (its size is not known, so it may not be whole)",
        " (CRC is invalid)",
        " (its size field \"-1\" is not a count)",
        " (its size field \"0x10\" is not a count)",
        " (its size field of 20 digits is not a count of a file's bytes)",
        " (its name is not that of a partial download)",
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        Case& c = cases[i];
        c.line = "[Backend::Downloader] " + c.line + c.name + reasons[i];
        std::ofstream(Utils::combinePath(storage, c.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.content.data()),
                   static_cast<std::streamsize>(c.content.size()));
    }
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.1", "Multi-language information"}}))
        << log();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::fileExists(Utils::combinePath(storage, c.name)), c.left);
        EXPECT_EQ(count(c.line), 1) << log();
    }
    EXPECT_EQ(count("[Backend::Downloader] Completed partial download : ") +
                  count("[Backend::Downloader] Removed partial download : ") +
                  count("[Backend::Downloader] " + kept),
              static_cast<int>(cases.size()))
        << log();
}

} // namespace

// Files whose names differ only in bytes that are not UTF-8 are told apart in every text that
// names them: a plain "files/get" gives each one an error of its own, and the store's lines show
// the bytes escaped. Beside them, a valid name holding U+FFFD, which their texts used to show, is
// published.
TEST_F(StoreServiceTest, NamesThatDifferOnlyInBytesThatAreNotUtf8AreToldApartInEveryText)
{
    struct Case
    {
        std::string fileId;
        std::string shown;
    };
    const std::vector<Case> bad = {
        {"FA790\x80", "FA790\\x80"}, {"FA790\x81", "FA790\\x81"}, {"FA790\xFF", "FA790\\xFF"}};
    const std::vector<Case> valid = {{"FA790\xEF\xBF\xBD", "FA790\xEF\xBF\xBD"}, {"FA790", "FA790"}};
    std::vector<std::string> shownArchives;
    for (const std::vector<Case>* cases : {&bad, &valid})
    {
        for (const Case& c : *cases)
        {
            const std::string name = Utils::getFilenameFromFilepath(
                lay(c.fileId, FakeBackOffice::zipArchive({{c.fileId + ".FA790.3", Bytes()}})));
            shownArchives.push_back(c.shown + name.substr(c.fileId.size()));
        }
    }
    startWithBatch();
    ASSERT_EQ(call("files/list/get", "list", "")["data"].size(), 5u) << log();

    peer->publish(base + "/files/get", "");
    std::set<std::string> descs;
    for (size_t i = 0; i < bad.size(); ++i)
    {
        const json error = peer->json(base + "/error");
        ASSERT_TRUE(error.is_object()) << error.dump() << log();
        EXPECT_EQ(error["code"], 104);
        descs.insert(error["desc"].get<std::string>());
    }
    for (const Case& c : valid)
        EXPECT_EQ(peer->json(base + "/files/" + c.fileId)["fileId"], c.fileId) << log();
    EXPECT_EQ(call("files/list/get", "after", "")["completed"], true);

    ASSERT_EQ(descs.size(), bad.size()) << log();
    auto desc = descs.begin();
    for (const Case& c : bad)
    {
        SCOPED_TRACE(c.shown);
        const std::string named = "File " + c.shown + " not published : the topic is not UTF-8 (byte 0x";
        EXPECT_EQ(desc->rfind(named, 0), 0u) << *desc;
        EXPECT_EQ(count("ERROR: (104) " + *desc + "\n"), 1) << log();
        EXPECT_EQ(count("[FileParser] Parsing FA790 : " + c.shown + ".FA790.3\n"), 1) << log();
        ++desc;
    }
    for (const std::string& shown : shownArchives)
    {
        SCOPED_TRACE(shown);
        EXPECT_EQ(count("[Backend::FileManager] Processing file : " + shown + "\n"), 1) << log();
        EXPECT_EQ(count("[Backend::FileManager] Extracting file : " + shown + "\n"), 1) << log();
    }
    EXPECT_EQ(count("ERROR: (104)"), 3) << log();
    // Not one line of the log holds a byte that is not UTF-8.
    const std::string text = log();
    EXPECT_NO_THROW(json(text).dump()) << text;
}

namespace
{

// An archive of one empty entry whose central directory holds that many records of 47 bytes, all
// of that entry; its end record gives the directory the size given, that many bytes after the
// first record's start, and a count: the records modulo 65,536 unless given.
Bytes recordsPastTheirEnd(uint64_t records, uint32_t directorySize, uint32_t on = 0, int announced = -1)
{
    Bytes out = recordsOfOneEntry(records);
    const uint64_t directory = out.size() - records * 47;
    const uint64_t count = announced < 0 ? records & 0xFFFF : static_cast<uint64_t>(announced);
    put(out, 0x06054b50, 4);
    put(out, 0, 4); // disks
    put(out, count, 2);
    put(out, count, 2);
    put(out, directorySize, 4);
    put(out, directory + on, 4);
    put(out, 0, 2); // comment
    return out;
}

// The open-file limit of the test and of the programs it starts, for as long as it lives.
class OpenFileLimit
{
public:
    explicit OpenFileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &before);
        rlimit limit = before;
        limit.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &before); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    rlimit before{};
};

} // namespace

// On ext4 a folder of many long names takes blocks beyond their bytes. With 24 MiB free, the
// room asked for beforehand counts the entries' names and overhead and keeps the archive; with 30
// MiB it fits that count, the file system's own free blocks run into the reserve while the copy is
// written, and the copy goes. Either way the reserve holds and the small archive beside is served
// and reported.
TEST_F(StoreServiceTest, OnExt4AFolderOfManyLongNamesTakesItsRoomAndTheReserveHolds)
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 60000; ++i)
        entries.push_back({String::format("FA701.%0194d", i), {}});
    const Bytes many = ZipWriter::build(entries);
    entries.clear();
    const struct
    {
        uint64_t free;
        std::string reason;
        // How the line ends: the room counted beforehand, or the file system's own count.
        std::string end;
    } cases[] = {
        {24 * kMiB,
         "No space left on device: 0 bytes listed and 1 folder(s) need 3047 blocks of 4096 bytes, ",
         " blocks free, 4096 of them kept in reserve)"},
        {30 * kMiB, "No space left on device: ", " blocks of 4096 bytes free, 4096 of them kept in reserve)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.free / kMiB);
        std::string why;
        const auto disk = ext4(96, {"-N", "100000", "-I", "128", "-O", "^has_journal"}, why);
        if (!disk)
            GTEST_SKIP() << why;
        const std::string archive = lay("FA701", many);
        lay("FA790", ZipWriter::build({{"FA790.1", Bytes(64, 0)}}));
        leaveFree(c.free);
        startWithBatch();

        EXPECT_TRUE(kept(archive, c.reason)) << log();
        EXPECT_EQ(count(c.end), 1) << log();
        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.1", "Multi-language information"}}))
            << log();
        EXPECT_EQ(count("[Backend::FileManager]  Exported          : 1 of 1 file(s)"), 1) << log();
        EXPECT_TRUE(Utils::fileExists(archive));
        EXPECT_GE(freeBytes(), 16 * kMiB);
        std::cout << "[ figures  ] " << c.free / kMiB << " MiB free before, " << freeBytes() / 1024
                  << " KiB after" << std::endl;
        service.reset();
    }
}

// 64 MiB of ext4 with 40,000 inodes and 36 MiB free: a 19.3 MB file beside 20,000 empty files
// with 250-byte names, whose folder takes 1,270 blocks by their names alone.
TEST_F(StoreServiceTest, OnExt4ALargeFileBesideAFolderOfLongNamesIsKeptAndTheReserveHolds)
{
    std::string why;
    const auto disk = ext4(64, {"-N", "40000"}, why);
    if (!disk)
        GTEST_SKIP() << why;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 20000; ++i)
        entries.push_back({String::format("FA701.%0244d", i), {}});
    ZipEntry large{"FA790.000001", Bytes(19300000, 'x')};
    large.deflated = true;
    entries.push_back(large);
    const std::string archive = lay("FA701", ZipWriter::build(entries));
    entries.clear();
    lay("FA790", ZipWriter::build({{"FA790.1", Bytes(64, 0)}}));
    leaveFree(36 * kMiB);
    startWithBatch();

    EXPECT_TRUE(kept(archive,
                     "No space left on device: 19300000 bytes listed and 1 folder(s) need 5982 blocks of "
                     "4096 bytes, "))
        << log();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA790.1", "Multi-language information"}}))
        << log();
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_GE(freeBytes(), 16 * kMiB);
}

// An entry 1,500 folders deep under an open-file limit of 1,024: served at the first start, its
// copy cleared at the next, and served again.
TEST_F(StoreServiceTest, ADeepTreeIsClearedAtTheNextStartAndServedAgain)
{
    std::string deep;
    for (int i = 0; i < 1500; ++i)
        deep += "d/";
    lay("FA605", ZipWriter::build({{deep + "FA605.a", Bytes(64, 0)}}));
    const OpenFileLimit limit(1024);
    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE(run);
        startWithBatch();
        EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
        EXPECT_EQ(count("ERROR"), 0) << log();
        service.reset();
    }
    EXPECT_EQ(count("[Backend::FileManager] Clearing staging folder : "), 1) << log();
}

// What cannot be cleared of the stage (here a file system mounted in it) is named at start.
TEST_F(StoreServiceTest, AStageThatCannotBeClearedIsNamed)
{
    const std::string stage = Utils::combinePath(storage, "stage");
    const std::string held = Utils::combinePath(stage, "held");
    ASSERT_TRUE(Utils::makePath(held));
    SmallFileSystem disk(held, "size=1m");
    if (!disk.ready())
        GTEST_SKIP() << "no file system to mount in the stage: " << disk.why();
    lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    startWithBatch();

    EXPECT_EQ(count("[Backend::FileManager] ERROR: Could not clear folder : " + stage +
                    " (Device or resource busy)"),
              1)
        << log();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
}

// Whatever stands in the lock file's place other than a regular file of the folder's own, the
// service does not start and says why; a file outside the storage folder stays as it was, even one
// that the lock file is a hard link of, and a dangling link's target is not made.
TEST_F(StoreServiceTest, TheLockFileIsNeverFollowedNorOpenedUnlessRegular)
{
    const std::string outside = Utils::combinePath(dir, "outside.txt");
    std::ofstream(outside) << "kept as it is\n";
    const std::string nowhere = Utils::combinePath(dir, "nowhere.txt");
    struct Case
    {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::string instead;
    };
    const Case cases[] = {
        {"a link to a file outside",
         [&](const std::string& p) { return symlink(outside.c_str(), p.c_str()) == 0; },
         "a link, not a regular file"},
        {"a dangling link", [&](const std::string& p) { return symlink(nowhere.c_str(), p.c_str()) == 0; },
         "a link, not a regular file"},
        {"a hard link to a file outside",
         [&](const std::string& p) { return link(outside.c_str(), p.c_str()) == 0; },
         "a hard link (2 links), not a file of its own"},
        {"a folder", [](const std::string& p) { return Utils::makePath(p); }, "a folder, not a regular file"},
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
         "a FIFO, not a regular file"},
        {"a device",
         [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "a character device, not a regular file"},
    };
    int folderNumber = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        setStorage(Utils::combinePath(dir, "storage" + std::to_string(++folderNumber)));
        const std::string lock = Utils::combinePath(storage, ".veltamc.lock");
        if (!c.make(lock))
        {
            std::cout << "[ skipped  ] " << c.name << ": " << std::strerror(errno) << std::endl;
            continue;
        }
        struct stat made;
        ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
        const ProgramRun run = runBinary({"-e", "-vvv", "-f", conf}, dir, 30000);

        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("ERROR: Storage " + storage + " cannot be locked : .veltamc.lock is " +
                               c.instead + "\n"),
                  std::string::npos)
            << run.out << run.err;
        EXPECT_EQ(run.err.find("[Backend"), std::string::npos) << run.err;
        EXPECT_EQ(readText(outside), "kept as it is\n");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
        // The lock file's place holds what the case put there.
        struct stat after;
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, made.st_ino);
        EXPECT_EQ(after.st_mode, made.st_mode);
    }
}

// A dangling link and a link loop named as an archive, a partial download or a whole one: each is
// named once at start, and the archive beside them is served.
TEST_F(StoreServiceTest, EveryLinkThatLeadsNowhereIsNamedOnceAtStart)
{
    const Bytes zip = ZipWriter::build({{"FA790.1", Bytes(64, 0)}});
    const std::string archive = FakeBackOffice::archiveName("FA790", "00000000000001", zip) + ".dat";
    layVersion("FA605", "00000000000001", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    struct Case
    {
        std::string name;
        std::string line;
    };
    std::vector<Case> cases;
    for (const char* kind : {"a dangling link", "a link loop"})
    {
        const std::string tag = kind == std::string("a dangling link") ? "D" : "L";
        const std::string dat = tag + archive;
        const std::string part = tag + archive + ".part";
        const std::string whole = tag + archive + "." + std::to_string(zip.size()) + ".part";
        cases.push_back({dat, "[Backend::FileManager] WARN: Not a regular file, left in place : " + dat +
                                  " (" + kind + ")"});
        for (const std::string& name : {part, whole})
            cases.push_back({name, "[Backend::Downloader] Partial download kept : " + name + " (" + kind +
                                       ", not a regular file)"});
    }
    for (const Case& c : cases)
    {
        const std::string path = Utils::combinePath(storage, c.name);
        const std::string target =
            c.line.find("dangling") != std::string::npos ? Utils::combinePath(dir, "gone") : path;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count(c.line), 1) << log();
        EXPECT_EQ(count("left in place : " + c.name + " ") + count("Partial download kept : " + c.name + " "),
                  1)
            << log();
        EXPECT_EQ(std::filesystem::symlink_status(Utils::combinePath(storage, c.name)).type(),
                  std::filesystem::file_type::symlink);
    }
}

// Names without the five fields of an archive's name, or with a CRC field that is not hexadecimal,
// are kept unread, even when their content's CRC-16 is 0000, which such a name used to expect.
TEST_F(StoreServiceTest, ANameNotOfTheArchiveFormIsKeptUnreadAndNamedSo)
{
    Bytes zeroCrc = ZipWriter::build({{"FA605.b", Bytes(64, 0)}});
    const uint16_t crc = CRC16::xmodem(0xFFFF, zeroCrc);
    zeroCrc.push_back(static_cast<uint8_t>(crc >> 8));
    zeroCrc.push_back(static_cast<uint8_t>(crc & 0xFF));
    ASSERT_EQ(CRC16::xmodem(0xFFFF, zeroCrc), 0);
    lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    const std::map<std::string, std::string> cases = {
        {"FA605.dat", "its name lacks the five fields of an archive's name"},
        {"FA605.ZZZZ.dat", "its name lacks the five fields of an archive's name"},
        {"FA605.00000000000002.20261201.20261130.ZZZZ.dat", "its CRC field \"ZZZZ\" is not hexadecimal"},
    };
    for (const auto& c : cases)
        std::ofstream(Utils::combinePath(storage, c.first), std::ios::binary)
            .write(reinterpret_cast<const char*>(zeroCrc.data()),
                   static_cast<std::streamsize>(zeroCrc.size()));
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(count("[Backend::FileManager] WARN: Not an archive's name, kept unread : " + c.first +
                        " (" + c.second + ")\n"),
                  1)
            << log();
        EXPECT_TRUE(Utils::fileExists(Utils::combinePath(storage, c.first)));
    }
    EXPECT_EQ(count("CRC mismatch"), 0) << log();
    EXPECT_EQ(count("[Backend::FileManager]  CRC Errors        : 3 file(s)"), 1) << log();
}

// An end record that gives a directory of 10, 3 or 1 bytes before 2,000,000 records of 47, or one
// of 20 bytes that holds no record and announces one: kept unread at every start before libzip
// reads on past those bytes, within 60 s and 64 MiB above the idle peak; the good archive beside
// it is served. With its true size, the directory is too large to read.
TEST_F(StoreServiceTest, ADirectoryWhoseRecordsRunPastItsSizeIsKeptUnreadAtEveryStart)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const ProcessMemory idle = idleMemory();
    lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    const uint64_t records = 2000000;
    const struct
    {
        Bytes zip;
        std::string reason;
        int starts;
    } cases[] = {
        {recordsPastTheirEnd(records, 10), "its central directory of 10 bytes ends inside record 1)", 2},
        {recordsPastTheirEnd(records, 3), "its central directory of 3 bytes is smaller than one record)", 2},
        {recordsPastTheirEnd(records, 1), "its central directory of 1 bytes is smaller than one record)", 2},
        {recordsPastTheirEnd(records, 20, 1, 1),
         "its central directory of 20 bytes is smaller than one record)", 1},
        {recordsPastTheirEnd(records, static_cast<uint32_t>(records * 47)),
         "central directory of 94000000 bytes, more than the 16777216 bytes read)", 1},
    };
    for (const auto& c : cases)
    {
        const std::string archive = lay("FA701", c.zip);
        for (int run = 1; run <= c.starts; ++run)
        {
            SCOPED_TRACE(c.reason + " start " + std::to_string(run));
            const auto begun = std::chrono::steady_clock::now();
            startWithBatch();
            const auto took = std::chrono::steady_clock::now() - begun;

            EXPECT_TRUE(kept(archive, c.reason)) << log();
            EXPECT_EQ(count("Not a readable ZIP archive"), 0) << log();
            EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.a", "Fare Set"}})) << log();
            EXPECT_TRUE(Utils::fileExists(archive));
            const uint64_t peak = ProcessMemory::of(service->id()).hwm;
            std::cout << "[ figures  ] " << c.reason << " start " << run << ": batch ended "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the start, peak " << peak / 1024 << " KiB, idle peak " << idle.hwm / 1024
                      << " KiB" << std::endl;
            EXPECT_LE(took, scaled(std::chrono::seconds(60)));
            if (kMemoryComparable)
            {
                EXPECT_LE(peak, idle.hwm + 64 * kMiB);
            }
            service.reset();
            Utils::deleteFile(Utils::combinePath(dir, "err.log"));
        }
        Utils::deleteFile(archive);
    }
}

// With one "-v", the level that adds warnings to errors, a partial download removed or kept at
// start and every archive kept unserved are shown.
TEST_F(StoreServiceTest, WhatBecomesOfPartialsAndKeptArchivesIsShownFromTheWarningLevel)
{
    const Bytes zip = ZipWriter::build({{"FA790.1", Bytes(64, 0)}});
    const std::string named = FakeBackOffice::archiveName("FA790", "00000000000001", zip) + ".dat";
    const std::string removed = named + "." + std::to_string(zip.size() + 2) + ".part";
    const std::string keptPart = named + ".part";
    for (const std::string& name : {removed, keptPart})
        std::ofstream(Utils::combinePath(storage, name), std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    std::ofstream(Utils::combinePath(storage, "FA605.dat")) << "x";
    Bytes bad = zip;
    bad.back() ^= 1;
    const std::string badCrc = Utils::getFilenameFromFilepath(lay("FA701", zip));
    std::ofstream(Utils::combinePath(storage, badCrc), std::ios::binary)
        .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    launchWith("-v");

    for (const std::string& line :
         {"[Backend::Downloader] Removed partial download : " + removed + " (",
          "[Backend::Downloader] Partial download kept : " + keptPart + " (",
          std::string("[Backend::FileManager] WARN: Not an archive's name, kept unread : FA605.dat ("),
          std::string("[Backend::FileManager] ERROR: CRC mismatch : expected="),
          "[Backend::FileManager] WARN: Archive kept unread : " + badCrc +
              " (its content does not match the CRC-16 of its name)"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
    EXPECT_EQ(count("EXTRACTION COMPLETE"), 0) << log();
}

// What ordinary writers make fills its directory to the byte and is served: the "zip" program to
// a file and to a pipe, Python's zipfile with and without zip64 fields, deflated and stored, and
// to a pipe, and Java's "jar" (data descriptors with the local header's fields all 0).
TEST_F(StoreServiceTest, ArchivesOfOrdinaryWritersAreServed)
{
    const std::string python =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', sys.argv[3] == 'd' and zipfile.ZIP_DEFLATED "
        "or zipfile.ZIP_STORED) as z:\n"
        "    with z.open(sys.argv[2], 'w', force_zip64=sys.argv[4] == '64') as f:\n"
        "        f.write(bytes(64))\n";
    const auto pythonZip = [&](const std::string& name, const std::string& method, const std::string& zip64)
    {
        const std::string path = Utils::combinePath(dir, "python.zip");
        int status = -1;
        const std::string said = Utils::execute({"python3", "-c", python, path, name, method, zip64}, status);
        const Bytes bytes = status == 0 ? Utils::readFile(path) : Bytes();
        Utils::deleteFile(path);
        if (status != 0)
            std::cout << "[ skipped  ] python3: " << said << std::endl;
        return bytes;
    };
    const Bytes zeros(64, 0);
    const struct
    {
        const char* writer;
        Bytes zip;
    } cases[] = {
        {"zip", deflated(dir, "FA605.z", zeros)},
        {"zipfile, deflated", pythonZip("FA605.d", "d", "")},
        {"zipfile, stored, zip64", pythonZip("FA605.s", "s", "64")},
        {"zipfile, deflated, zip64", pythonZip("FA605.e", "d", "64")},
        {"zip to a pipe, deflated", zippedToAPipe(dir)},
        {"zip to a pipe, stored", zippedToAPipe(dir, "-0")},
        {"zipfile to a pipe",
         madeByShell(dir, "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.stdout.buffer, 'w', "
                          "zipfile.ZIP_DEFLATED); z.write('FA605.p'); z.close()\" | cat > out.zip")},
        {"jar", madeByShell(dir, "jar cfM out.zip FA605.p")},
    };
    int folderNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.writer);
        if (c.zip.empty())
            continue;
        setStorage(Utils::combinePath(dir, "writer" + std::to_string(++folderNumber)));
        lay("FA605", c.zip);
        startWithBatch();

        EXPECT_EQ(count("[Backend::FileManager]  Processed         : 1 file(s)"), 1) << log();
        EXPECT_EQ(listed().size(), 1u) << log();
        EXPECT_EQ(count("ERROR"), 0) << log();
        service.reset();
    }
}

// An archive written to a pipe is read by its data descriptors and served; one whose descriptor
// gives another checksum than its central record is kept unread and says so.
TEST_F(StoreServiceTest, AnArchiveWrittenToAPipeIsReadByItsDataDescriptorsAndALiarIsKept)
{
    const Bytes piped = zippedToAPipe(dir);
    if (piped.empty())
        GTEST_SKIP() << "no zip program";
    Bytes liar = piped;
    const Bytes descriptor = {0x50, 0x4b, 0x07, 0x08};
    const auto at = std::search(liar.begin(), liar.end(), descriptor.begin(), descriptor.end());
    ASSERT_NE(at, liar.end());
    at[4] ^= 0xFF;
    lay("FA605", piped);
    const std::string lying = lay("FA701", liar);
    startWithBatch();

    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"FA605.p", "Fare Set"}})) << log();
    EXPECT_TRUE(
        kept(lying, "data descriptor of entry FA605.p disagrees with the central directory (checksum))"))
        << log();
    EXPECT_EQ(count("ERROR"), 1) << log();
    EXPECT_TRUE(Utils::fileExists(lying));
}

// The stage on a read-only file system: the archive is kept, and the line gives the system's
// reason.
TEST_F(StoreServiceTest, AnArchiveUnpackedOntoAReadOnlyFileSystemIsKeptAndSaysSo)
{
    const std::string stage = Utils::combinePath(storage, "stage");
    ASSERT_TRUE(Utils::makePath(stage));
    SmallFileSystem disk(stage, "size=64m");
    if (!disk.ready())
        GTEST_SKIP() << "no file system to mount on the stage: " << disk.why();
    ASSERT_TRUE(disk.readOnly());
    const std::string archive = lay("FA605", ZipWriter::build({{"FA605.a", Bytes(64, 0)}}));
    startWithBatch();

    EXPECT_TRUE(kept(archive, "Read-only file system)")) << log();
    EXPECT_EQ(count("No such file or directory"), 0) << log();
    EXPECT_TRUE(listed().empty()) << log();
    EXPECT_TRUE(Utils::fileExists(archive));
}

namespace
{

void putBigEndian(Bytes& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<size_t>(width - 1 - i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Records of letters after a header of zeros: the caller writes the header's fields.
Bytes lettered(size_t headerSize, size_t recordSize, size_t records)
{
    Bytes bytes(headerSize + recordSize * records, 0);
    for (size_t i = headerSize; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>('A' + (i - headerSize) % recordSize % 26);
    return bytes;
}

// A fare policy framework whose products section holds that many products; the other three
// sections are empty.
Bytes framework(size_t products)
{
    Bytes bytes = lettered(24 + 12, 194, products);
    std::copy_n("MM70113"
                "20261201000000",
                21, bytes.begin());
    std::copy_n("FA702", 5, bytes.begin() + 24);
    putBigEndian(bytes, 24 + 5, products, 4);
    for (const char* code : {"FA703", "FA704", "FA706"})
    {
        Bytes section(12, 0);
        std::copy_n(code, 5, section.begin());
        bytes.insert(bytes.end(), section.begin(), section.end());
    }
    return bytes;
}

// Multi-language texts of that many messages.
Bytes texts(size_t messages)
{
    Bytes bytes = lettered(24, 113, messages);
    std::copy_n("MM79010"
                "20261214103000",
                21, bytes.begin());
    putBigEndian(bytes, 21, messages, 2);
    return bytes;
}

} // namespace

// What the store keeps of a file after its batch does not grow with its records, and the batch
// reads them one at a time: a framework of 100,000 products (18.5 MiB) in one archive.
TEST_F(StoreServiceTest, AFrameworkOfAHundredThousandProductsCostsNoMemoryForItsRecords)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const ProcessMemory idle = idleMemory();
    lay("FA701", ZipWriter::build({{"FA701.000001", framework(100000), false, 0, false, true}}));
    startWithBatch();

    EXPECT_EQ(count("[Backend::FileManager]  Exported          : 1 of 1 file(s)"), 1) << log();
    const uint64_t peak = ProcessMemory::of(service->id()).hwm;
    const uint64_t after =
        residentOnceAtMost(service->id(), idle.rss + 16 * kMiB, scaled(std::chrono::seconds(10)));
    std::cout << "[ figures  ] idle peak " << idle.hwm / 1024 << " KiB, idle resident " << idle.rss / 1024
              << " KiB; FA701 of 100,000 products: peak " << peak / 1024 << " KiB, resident after "
              << after / 1024 << " KiB" << std::endl;
    // The report holds every product: the batch read them all.
    EXPECT_EQ(occurrences(readText(Utils::combinePath(storage, "export/FA701.20261201000000.txt")),
                          "--- PRODUCT #"),
              100000);
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, idle.hwm + 64 * kMiB);
        EXPECT_LE(after, idle.rss + 16 * kMiB);
    }
}

// One archive of 20 versions of 65,535 messages: the clean-up keeps two, and the versions it
// drops cost nothing after the batch.
TEST_F(StoreServiceTest, TwentyVersionsInOneArchiveCostNoMemoryForTheirRecords)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const ProcessMemory idle = idleMemory();
    const Bytes content = texts(65535);
    std::vector<ZipEntry> entries;
    for (int version = 1; version <= 20; ++version)
        entries.push_back({String::format("FA790.%014d", version), content, false, 0, false, true});
    lay("FA790", ZipWriter::build(entries));
    startWithBatch();

    const uint64_t peak = ProcessMemory::of(service->id()).hwm;
    const uint64_t after =
        residentOnceAtMost(service->id(), idle.rss + 16 * kMiB, scaled(std::chrono::seconds(10)));
    std::cout << "[ figures  ] idle peak " << idle.hwm / 1024 << " KiB, idle resident " << idle.rss / 1024
              << " KiB; 20 FA790 versions of 65,535 messages: peak " << peak / 1024 << " KiB, resident after "
              << after / 1024 << " KiB" << std::endl;
    EXPECT_EQ(listed(),
              (std::map<std::string, std::string>{{"FA790.00000000000019", "Multi-language information"},
                                                  {"FA790.00000000000020", "Multi-language information"}}))
        << log();
    // The newest version is served whole, read from its copy.
    const json answer = call("files/get", "newest", R"({"fileId":"FA790","versionId":"00000000000020"})");
    ASSERT_EQ(answer["data"].size(), 1u) << answer.dump().substr(0, 500);
    EXPECT_EQ(answer["data"][0]["data"].size(), 65535u);
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, idle.hwm + 64 * kMiB);
        EXPECT_LE(after, idle.rss + 16 * kMiB);
    }
}

namespace
{

// A blacklist of that many cards (5-byte entries), every third one blacklisted.
Bytes cardBlacklist(size_t cards)
{
    Bytes bytes = {0, 0, 0, 7, 1, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
    bytes.resize(32 + cards * 5, 0);
    for (size_t i = 0; i < cards; ++i)
    {
        const auto number = static_cast<uint32_t>(100000000 + i);
        for (size_t b = 0; b < 4; ++b)
            bytes[32 + i * 5 + b] = static_cast<uint8_t>(number >> (8 * b));
        bytes[32 + i * 5 + 4] = i % 3 == 0 ? 0x80 : 0x00;
    }
    return bytes;
}

// Waits up to the limit for a file of that name and size under a folder of the stage, the folder
// of a copy being written included, and writes the bytes over it in place with plain writes:
// whether it did.
bool rewriteOnceUnpacked(const std::string& stage, const std::string& name, const Bytes& bytes,
                         std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::error_code error;
        for (const auto& folder : std::filesystem::directory_iterator(stage, error))
        {
            const std::string copy = Utils::combinePath(folder.path().string(), name);
            struct stat info;
            if (::stat(copy.c_str(), &info) != 0 || static_cast<size_t>(info.st_size) != bytes.size())
                continue;
            const int fd = ::open(copy.c_str(), O_WRONLY);
            if (fd < 0)
                continue;
            const bool written =
                ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
            ::close(fd);
            return written;
        }
    }
    return false;
}

} // namespace

// A blacklist of 1,000,000 cards whose unpacked copy is rewritten in place while its start's batch
// reads it, every flag inverted: at none of 10 starts is it served as the file. A start that
// leaves the copy alone serves the file from its archive.
TEST_F(StoreServiceTest, ACopyRewrittenDuringItsBatchIsNeverServed)
{
    const Bytes content = cardBlacklist(1000000);
    Bytes inverted = content;
    for (size_t flag = 32 + 4; flag < inverted.size(); flag += 5)
        inverted[flag] ^= 0x80;
    lay("FA307", ZipWriter::build({{"FA307.000001", content}}));
    const std::string stage = Utils::combinePath(storage, "stage");
    int rewritten = 0;
    int served = 0;
    for (int run = 1; run <= 10; ++run)
    {
        SCOPED_TRACE("start " + std::to_string(run));
        // The writer takes only the copy of this start.
        Utils::removePath(stage);
        launch();
        rewritten += rewriteOnceUnpacked(stage, "FA307.000001", inverted, std::chrono::seconds(60)) ? 1 : 0;
        ASSERT_TRUE(peer->nextLive(base + "/config", 60000)) << log();
        ASSERT_TRUE(logged(" EXPORTING COMPLETE")) << log();
        const json answer = call("files/get", "run" + std::to_string(run), R"("FA307.000001")");
        if (answer["completed"] == true)
            ++served;
        else
            EXPECT_EQ(answer["completed"], false) << answer.dump().substr(0, 300);
        service.reset();
        peer->clear();
    }
    std::cout << "[ figures  ] copies rewritten during their batch: " << rewritten
              << " of 10 starts; served: " << served << std::endl;
    EXPECT_EQ(rewritten, 10);
    EXPECT_EQ(served, 0);

    startWithBatch();
    const json answer = call("files/get", "alone", R"("FA307.000001")");
    ASSERT_EQ(answer["data"].size(), 1u) << answer.dump().substr(0, 300) << log();
    const json& cards = answer["data"][0]["data"];
    ASSERT_EQ(cards.size(), 1000000u);
    EXPECT_EQ(cards[0]["blacklisted"], true);
    EXPECT_EQ(cards[1]["blacklisted"], false);
    EXPECT_EQ(cards[999999]["blacklisted"], true);
}

namespace
{

// Checks as often as it can, for a state that lasts milliseconds, until the check holds or the
// bound (scaled) has passed.
template <class Check>
bool pollUntil(Check check, std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    while (!check())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return true;
}

// The furthest read position of the process's descriptors on a file of that name under the stage
// (not in the folder of a copy being written); -1 when none is open.
int64_t readPosition(pid_t pid, const std::string& stage, const std::string& name)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    int64_t furthest = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error))
    {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind(stage + "/", 0) != 0 || Utils::getFilenameFromFilepath(target) != name ||
            target.find(".part/") != std::string::npos)
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        int64_t position = -1;
        while (info >> key && key != "pos:")
            ;
        if (info >> position)
            furthest = std::max(furthest, position);
    }
    return furthest;
}

// Writes the byte in place and puts the copy's modification time back.
void rewriteWithTimesBack(const std::string& path, size_t at, uint8_t byte)
{
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    copychanges::rewriteByte(path, at, byte);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The path of a file of that name under a copy folder of the stage; "" when there is none.
std::string stagedCopy(const std::string& stage, const std::string& name)
{
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(stage, error))
    {
        const std::string copy = Utils::combinePath(folder.path().string(), name);
        if (folder.path().extension() != ".part" && Utils::fileExists(copy))
            return copy;
    }
    return "";
}

} // namespace

// A writer that rewrites the first card of a blacklist of 6,000,000 cards behind the position up
// to which its start's batch has read the copy: the bytes read are those listed, but the copy
// changed while it was read, so it is not taken (nor listed), at each of three starts where the
// rewrite fell in the parse. Without the comparison of the copy's stamps before and after the
// parse, it would be served with the card rewritten. The service is stopped while the copy is
// rewritten, so that its reader is where it was found. The batch's report reads the copy too,
// right after the parse: a rewrite that falls in the report's read instead is refused by the
// report, and that start is not counted.
TEST_F(StoreServiceTest, ACopyRewrittenBehindTheParsesReadPositionIsNotTaken)
{
    const Bytes content = cardBlacklist(6000000);
    lay("FA307", ZipWriter::build({{"FA307.000001", content}}));
    const std::string stage = Utils::combinePath(storage, "stage");
    int rewritten = 0;
    for (int run = 1; run <= 10 && rewritten < 3; ++run)
    {
        SCOPED_TRACE("start " + std::to_string(run));
        Utils::removePath(stage);
        launch();
        const auto inRange = [&]
        {
            const int64_t position = readPosition(service->id(), stage, "FA307.000001");
            return position >= (1 << 20) && position <= static_cast<int64_t>(content.size()) - (4 << 20);
        };
        bool duringParse = false;
        const bool behind = pollUntil(
            [&]
            {
                if (!inRange())
                    return false;
                // Stopped, the service's reader stays where it is while the copy is rewritten
                // behind it. The parse logs its end only once it has read the copy to its end.
                int status = 0;
                service->kill(SIGSTOP);
                ::waitpid(service->id(), &status, WUNTRACED);
                const bool still = inRange();
                duringParse = still && log().find(" PARSING COMPLETE") == std::string::npos;
                if (still)
                    rewriteWithTimesBack(stagedCopy(stage, "FA307.000001"), 32 + 4, 0x00);
                service->kill(SIGCONT);
                return still;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(peer->nextLive(base + "/config", 60000)) << log();
        ASSERT_TRUE(logged(" EXPORTING COMPLETE")) << log();
        if (behind && duringParse)
        {
            ++rewritten;
            EXPECT_EQ(
                count("ERROR: File FA307.000001 not taken : its unpacked copy changed while it was read"), 1)
                << log();
            EXPECT_EQ(listed().count("FA307.000001"), 0u) << "the copy was taken";
        }
        else if (behind)
        {
            EXPECT_EQ(
                count("[FileExporter] ERROR: File FA307.000001 not served : its unpacked copy has changed "
                      "since it was read"),
                1)
                << log();
        }
        service.reset();
        peer->clear();
    }
    std::cout << "[ figures  ] copies rewritten behind the parse's read position: " << rewritten
              << " of 3 starts" << std::endl;
    EXPECT_EQ(rewritten, 3);
}

// A writer that changes the last card of a blacklist of 1,000,000 cards, its modification time put
// back, while the call's answer is written from the copy (its second read, after the one that
// measures it): the answer is refused, as the stamp after the read is not the one before. Without
// that check the answer would go out with the card changed. The next start serves the file.
TEST_F(StoreServiceTest, ACopyChangedWhileAnAnswerReadsItIsNotServed)
{
    const Bytes content = cardBlacklist(1000000);
    lay("FA307", ZipWriter::build({{"FA307.000001", content}}));
    const std::string stage = Utils::combinePath(storage, "stage");
    startWithBatch();
    const std::string copy = stagedCopy(stage, "FA307.000001");
    const int64_t size = static_cast<int64_t>(content.size());
    peer->publish(base + "/files/get/request/answer", R"("FA307.000001")");
    // The measuring read runs past the middle, then the writing read begins anew.
    int phase = 0;
    const bool changed = pollUntil(
        [&]
        {
            const int64_t position = readPosition(service->id(), stage, "FA307.000001");
            if (phase == 0 && position >= size / 2)
                phase = 1;
            else if (phase == 1 && position < size / 4)
                phase = 2;
            else if (phase == 2 && position >= size / 8 && position < size / 2)
            {
                rewriteWithTimesBack(copy, content.size() - 1, 0x00);
                return true;
            }
            return false;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(changed) << "the answer's writing read was not seen (phase " << phase << ")\n" << log();
    const json answer = peer->json(base + "/files/get/response/answer", 60000);
    EXPECT_EQ(answer["completed"], false) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["error"]["desc"],
              "File FA307.000001 not served : its unpacked copy has changed since it was read");

    service.reset();
    peer->clear();
    startWithBatch();
    const json again = call("files/get", "again", R"("FA307.000001")");
    ASSERT_EQ(again["data"].size(), 1u) << again.dump().substr(0, 300);
    EXPECT_EQ(again["data"][0]["data"][999999]["blacklisted"], true);
}

// A copy changed after its batch in any of ten ways is never served as the file, by a call or a
// plain request; the next start reads the file from its archive again.
TEST_F(StoreServiceTest, AChangedCopyIsNotServedAndTheNextStartReadsItFromItsArchive)
{
    // Three messages, then bytes that no answer serves.
    Bytes content = texts(3);
    content.resize(content.size() + 16, 0);
    lay("FA790", ZipWriter::build({{"FA790.000001", content}}));
    for (const copychanges::CopyChange& c : copychanges::copyChanges(content, 30, content.size() - 1))
    {
        SCOPED_TRACE(c.name);
        startWithBatch();
        const json file = call("files/list/get", "list", "")["data"][0];
        c.change(Utils::combinePath(file["path"].get<std::string>(), file["filename"].get<std::string>()));

        const json answer = call("files/get", "changed", R"("FA790")");
        const std::string error = std::string("File FA790.000001 not served : its unpacked copy ") + c.why;
        EXPECT_EQ(answer["completed"], false);
        EXPECT_EQ(answer["error"]["desc"], error) << answer.dump();
        peer->publish(base + "/files/get", R"("FA790")");
        EXPECT_EQ(peer->json(base + "/error", 60000)["desc"], error);

        service.reset();
        peer->clear();
        startWithBatch();
        const json again = call("files/get", "again", R"("FA790")");
        ASSERT_EQ(again["data"].size(), 1u) << again.dump();
        EXPECT_EQ(again["data"][0]["data"].size(), 3u);
        service.reset();
        peer->clear();
    }
}

// A copy whose metadata alone changed after its batch (its mode, owner, times, links or extended
// attributes) costs one read against its archive's listing and is served again, by a call and by a
// plain request; a byte changed with its times put back is never served, whatever comes after,
// and the next start reads the file from its archive again.
TEST_F(StoreServiceTest, ACopyWhoseMetadataAloneChangedIsReadOnceMoreAndServed)
{
    Bytes content = texts(3);
    content.resize(content.size() + 16, 0);
    lay("FA790", ZipWriter::build({{"FA790.000001", content}}));
    startWithBatch();
    const json file = call("files/list/get", "list", "")["data"][0];
    const std::string copy =
        Utils::combinePath(file["path"].get<std::string>(), file["filename"].get<std::string>());
    const std::string readAgain = "[Backend::FileManager] File FA790.000001 served again : its unpacked copy "
                                  "has a new stamp and still holds the " +
                                  std::to_string(content.size()) + " bytes its archive lists";
    int changes = 0;
    for (const copychanges::MetadataChange& c : copychanges::metadataChanges(Utils::combinePath(dir, "link")))
    {
        SCOPED_TRACE(c.name);
        const std::string notMade = c.change(copy);
        if (!notMade.empty())
        {
            std::cout << "[ skipped  ] " << c.name << ": " << notMade << std::endl;
            continue;
        }
        ++changes;
        const json answer = call("files/get", "changed", R"("FA790")");
        ASSERT_EQ(answer["data"].size(), 1u) << answer.dump() << log();
        EXPECT_EQ(answer["data"][0]["data"].size(), 3u);
        peer->publish(base + "/files/get", R"("FA790")");
        EXPECT_EQ(peer->json(base + "/files/FA790", 60000)["data"].size(), 3u);
        // One read for the change: the plain request after the call reads only what it serves.
        EXPECT_EQ(count(readAgain), changes) << log();
    }
    std::cout << "[ figures  ] metadata changes served again: " << changes << " of "
              << copychanges::metadataChanges("").size() << ", " << count(readAgain) << " read(s) again"
              << std::endl;
    EXPECT_GE(changes, 7);

    copychanges::copyChanges(content, 30, content.size() - 1)[1].change(copy);
    const std::string refused =
        "File FA790.000001 not served : its unpacked copy has changed since it was read";
    for (const char* id : {"byte", "again"})
        EXPECT_EQ(call("files/get", id, R"("FA790")")["error"]["desc"], refused) << log();
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    EXPECT_EQ(call("files/get", "after-chmod", R"("FA790")")["error"]["desc"], refused);
    peer->publish(base + "/files/get", R"("FA790")");
    EXPECT_EQ(peer->json(base + "/error", 60000)["desc"], refused);
    EXPECT_EQ(count("ERROR: File FA790.000001 not served until the next start : its unpacked copy no longer "
                    "holds the bytes its archive lists"),
              1)
        << log();
    EXPECT_EQ(count(readAgain), changes);

    service.reset();
    peer->clear();
    startWithBatch();
    EXPECT_EQ(call("files/get", "restarted", R"("FA790")")["data"][0]["data"].size(), 3u);
}

namespace
{

// The lowest descriptor number that the process has free: below it every number is taken.
int lowestFreeDescriptor(pid_t pid)
{
    std::set<int> taken;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        taken.insert(std::stoi(entry.path().filename().string()));
    int free = 0;
    while (taken.count(free) != 0)
        ++free;
    return free;
}

} // namespace

// With its descriptors exhausted the service cannot open a copy: the answer says so with the
// system's reason, and once descriptors are free again the file is served.
TEST_F(StoreServiceTest, ACopyThatCannotBeOpenedIsRefusedWithTheSystemsReason)
{
    // A sanitizer's runtime opens descriptors of its own to look at memory (a pipe for each
    // probe): with none free it reports faults that are its own.
    if (!kMemoryComparable)
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    lay("FA790", ZipWriter::build({{"FA790.000001", texts(3)}}));
    startWithBatch();
    struct rlimit before;
    ASSERT_EQ(::prlimit(service->id(), RLIMIT_NOFILE, nullptr, &before), 0);
    struct rlimit exhausted = before;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(service->id()));
    ASSERT_EQ(::prlimit(service->id(), RLIMIT_NOFILE, &exhausted, nullptr), 0);

    const std::string refused =
        "File FA790.000001 not served : its unpacked copy cannot be read (Too many open files)";
    EXPECT_EQ(call("files/get", "exhausted", R"("FA790")")["error"]["desc"], refused) << log();
    peer->publish(base + "/files/get", R"("FA790")");
    EXPECT_EQ(peer->json(base + "/error", 60000)["desc"], refused);

    ASSERT_EQ(::prlimit(service->id(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(call("files/get", "freed", R"("FA790")")["data"][0]["data"].size(), 3u) << log();
}

namespace
{

// A header-and-records file (FA605, FA606, FA607, FA612): the 63-byte header, blank but for its
// versionId and its count, then the records.
Bytes headerAndRecords(const std::string& versionId, const std::vector<Bytes>& records)
{
    Bytes bytes(63, ' ');
    std::copy(versionId.begin(), versionId.end(), bytes.begin() + 32);
    putBigEndian(bytes, 60, records.size(), 2);
    bytes[62] = 0;
    for (const Bytes& record : records)
        bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

// An FA605 of that version without records.
Bytes fareSet(const std::string& versionId)
{
    return headerAndRecords(versionId, {});
}

// The versionIds of the files that an answer of "files/get" serves, sorted.
std::vector<std::string> versionsOf(const json& answer)
{
    std::vector<std::string> versions;
    for (const auto& file : answer.value("data", json::array()))
        versions.push_back(file["versionId"]);
    std::sort(versions.begin(), versions.end());
    return versions;
}

} // namespace

// The clean-up keeps every archive with a keep count of 0 or below, and every version they hold
// is served.
TEST_F(StoreServiceTest, EveryVersionIsServedWhenTheKeepCountIsZeroOrBelow)
{
    const std::vector<std::string> versions = {"20261201000000", "20261202000000", "20261203000000"};
    for (const std::string& version : versions)
        layVersion("FA605", version, ZipWriter::build({{"FA605.000001", fareSet(version)}}));
    for (const int keep : {0, -1})
    {
        SCOPED_TRACE(keep);
        json config = settings(broker->url(), base, velta.url(), drumo.url(), drumo.url(), storage);
        config["backend"]["cleanupKeepFileCount"] = keep;
        writeJson(conf, config);
        startWithBatch();

        EXPECT_EQ(versionsOf(call("files/get", "all", R"("FA605")")), versions) << log();
        EXPECT_EQ(Utils::listFiles(storage, "*.dat").size(), 3u);
        EXPECT_EQ(count("Version not served"), 0) << log();
        service.reset();
        peer->clear();
    }
}

// Archives whose names begin with three different fields are three groups of the clean-up, which
// keeps them all; of the three versions of FA605 they hold, the newest two are served, and the
// oldest is named at the warning level.
TEST_F(StoreServiceTest, OfThreeVersionsUnderThreeFirstFieldsTheNewestKeepCountAreServedAndTheOldestNamed)
{
    // The oldest lies in the middle archive, so that neither the order of the archives nor that
    // of their names decides.
    layVersion("A", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261203000000")}}));
    layVersion("B", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261201000000")}}));
    layVersion("C", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261202000000")}}));
    launchWith("-v");
    ASSERT_TRUE(peer->nextLive(base + "/config", 60000)) << "the service published no live \"config\"";
    const std::string warning = "[Backend::FileManager] WARN: Version not served : FA605 20261201000000 "
                                "(\"backend/cleanupKeepFileCount\" is 2 and FA605 has 2 newer version(s))";
    ASSERT_TRUE(logged(warning)) << log();

    EXPECT_EQ(versionsOf(call("files/get", "fa605", R"("FA605")")),
              (std::vector<std::string>{"20261202000000", "20261203000000"}));
    EXPECT_EQ(Utils::listFiles(storage, "*.dat").size(), 3u);
    EXPECT_EQ(count("Version not served"), 1) << log();
}

// Two archives of different first fields bring an FA607 of one fileId and versionId each, one
// with a record and one without, and the same FA790: both FA607 are served, the FA790 skipped is
// named with its archive and the one served in its place, and the batch counts what is served.
TEST_F(StoreServiceTest, FilesOfOneVersionFromTwoArchivesAreServedOrNamedWithTheirArchives)
{
    const Bytes record(159, ' ');
    const std::string full = layVersion(
        "A", "00000000000001",
        ZipWriter::build({{"FA607.full", headerAndRecords("20261201000000", {record})}, {"FA790.1", {}}}));
    const std::string empty = layVersion(
        "B", "00000000000001",
        ZipWriter::build({{"FA607.empty", headerAndRecords("20261201000000", {})}, {"FA790.1", {}}}));
    startWithBatch();

    const json answer = call("files/get", "fa607", R"("FA607")");
    std::vector<std::pair<std::string, size_t>> served;
    for (const auto& file : answer.value("data", json::array()))
        served.emplace_back(file["filename"], file.value("data", json::array()).size());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<std::pair<std::string, size_t>>{{"FA607.empty", 0}, {"FA607.full", 1}}))
        << log();
    EXPECT_TRUE(logged("[Backend::FileManager] WARN: File already parsed. Skipping : FA790")) << log();
    EXPECT_TRUE(logged("[Backend::FileManager] WARN: Skipped file : FA790.1 of archive " +
                       Utils::getFilenameFromFilepath(empty) + " (served : FA790.1 of archive " +
                       Utils::getFilenameFromFilepath(full) + ")"))
        << log();
    const size_t listed = call("files/list/get", "list", "")["data"].size();
    EXPECT_EQ(listed, 3u);
    // The batch is announced when it ends or, if it ended before the manager listened, once it
    // does: either may come after the export report.
    const std::string changed = "[Manager] Files changed : " + std::to_string(listed) + " file(s)";
    EXPECT_TRUE(logged(changed)) << log();
    EXPECT_EQ(count(changed), 1) << log();
}

// The start-up batch ends while the back-office endpoints are still being connected, before the
// manager listens to the store (the SMC address drops every connect until its time-out): the
// batch is announced all the same, once.
TEST_F(StoreServiceTest, AStartUpBatchThatEndsBeforeTheManagerListensIsAnnouncedOnce)
{
    lay("FA605", ZipWriter::build({{"FA605.000001", fareSet("20261201000000")}}));
    const DroppingAddress dropping("127.0.0.2", 0);
    const std::string smc = "127.0.0.2:" + std::to_string(dropping.port());
    writeJson(conf, settings(broker->url(), base, velta.url(), drumo.url(), smc, storage));
    launch();
    ASSERT_TRUE(logged("[Backend::FileManager]  Exported          : ")) << log();
    // The condition of the test: the batch ended while the SMC connect was still waiting.
    ASSERT_EQ(count("ERROR Could not connect to : " + smc), 0)
        << "the SMC connect ended before the start-up batch\n"
        << log();

    ASSERT_TRUE(peer->nextLive(base + "/config", 60000)) << log();
    EXPECT_TRUE(logged("[Manager] Files changed : 1 file(s)")) << log();
    EXPECT_EQ(count("Files changed"), 1) << log();
}

// Six versions of FA605 under three first fields: a "config/set" of the keep count is taken at
// the next idle tick, 2 -> 0 -> 1, each line with the counts as they are, and the warning that
// the clean-up is off comes once at the change, not at every tick.
TEST_F(StoreServiceTest, TheVersionsServedFollowAKeepCountSetWhileTheServiceRuns)
{
    std::vector<std::string> versions;
    for (int i = 0; i < 6; ++i)
    {
        versions.push_back("2026120" + std::to_string(i + 1) + "000000");
        layVersion(std::string(1, static_cast<char>('A' + i % 3)),
                   "0000000000000" + std::to_string(i / 3 + 1),
                   ZipWriter::build({{"FA605.000001", fareSet(versions.back())}}));
    }
    // A clean-up due at every idle tick.
    json config = settings(broker->url(), base, velta.url(), drumo.url(), drumo.url(), storage);
    config["backend"]["cleanupIntervalHours"] = -1;
    writeJson(conf, config);
    startWithBatch();
    const auto served = [&](const std::string& id)
    { return versionsOf(call("files/get", id, R"("FA605")")); };
    EXPECT_EQ(served("two"), std::vector<std::string>(versions.begin() + 4, versions.end())) << log();

    const auto setKeep = [&](int keep)
    {
        const json answer = call("config/set", "keep" + std::to_string(keep),
                                 json{{"backend", {{"cleanupKeepFileCount", keep}}}}.dump());
        ASSERT_EQ(answer.value("completed", false), true) << answer.dump();
        ASSERT_TRUE(
            logged("[Backend::FileManager] Versions served follow \"backend/cleanupKeepFileCount\" : " +
                   std::to_string(keep)))
            << log();
    };
    setKeep(0);
    EXPECT_EQ(served("all"), versions) << log();
    EXPECT_EQ(count("[Backend::FileManager] Version served again : FA605 "), 4) << log();
    // Two idle ticks, the one that took the change and the next, each with its clean-up due: each
    // tick checks the storage lock first, so a lock removed is named by the next tick, which the
    // tick before it has then ended.
    const std::string lock = Utils::combinePath(storage, ".veltamc.lock");
    for (int tick = 1; tick <= 2; ++tick)
    {
        ASSERT_TRUE(Utils::deleteFile(lock));
        ASSERT_TRUE(waitUntil([&] { return count("Storage lock " + lock + " taken again") == tick; },
                              std::chrono::seconds(60)))
            << log();
    }
    EXPECT_EQ(count("WARN: Configured file keep count is 0. Skipping clean-up"), 1) << log();

    setKeep(1);
    EXPECT_EQ(served("one"), std::vector<std::string>{versions.back()}) << log();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(count("[Backend::FileManager] WARN: Version not served : FA605 " + versions[i] +
                        " (\"backend/cleanupKeepFileCount\" is 1 and FA605 has " + std::to_string(5 - i) +
                        " newer version(s))"),
                  1)
            << versions[i] << "\n"
            << log();
    // The clean-up of the tick keeps the last archive of each first field.
    EXPECT_TRUE(
        waitUntil([&] { return Utils::listFiles(storage, "*.dat").size() == 3; }, std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(served("still one"), std::vector<std::string>{versions.back()}) << log();
}

// Three versions of FA605 whose archives are stored newest first: after each keep count set while
// the service runs, "files" of the status names the newest version served, whatever the order in
// which they were stored or moved.
TEST_F(StoreServiceTest, TheStatusNamesTheNewestVersionServedWhateverTheKeepCount)
{
    layVersion("A", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261203000000")}}));
    layVersion("B", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261201000000")}}));
    layVersion("C", "00000000000001", ZipWriter::build({{"FA605.000001", fareSet("20261202000000")}}));
    startWithBatch();
    const json newest = {{"FA605", "20261203000000"}};
    EXPECT_EQ(call("status/get", "start", "")["data"]["files"], newest) << log();
    for (const int keep : {1, 0, -1, 2})
    {
        SCOPED_TRACE(keep);
        const std::string id = "keep" + std::to_string(keep);
        ASSERT_EQ(call("config/set", id, json{{"backend", {{"cleanupKeepFileCount", keep}}}}.dump())
                      .value("completed", false),
                  true);
        ASSERT_TRUE(
            logged("[Backend::FileManager] Versions served follow \"backend/cleanupKeepFileCount\" : " +
                   std::to_string(keep)))
            << log();
        EXPECT_EQ(call("status/get", id, "")["data"]["files"], newest) << log();
        EXPECT_EQ(versionsOf(call("files/get", id, R"("FA605")")).back(), "20261203000000");
    }
}

// A file whose copy is gone, and one whose copy no longer holds its bytes, are left out of
// "files/list/get", each with the line that names it, as "files/get" refuses them; every file
// listed is one that "files/get" serves.
TEST_F(StoreServiceTest, TheListLeavesOutWhatIsNotServedAndEveryFileListedIsServed)
{
    const Bytes fares = fareSet("20261201000000");
    lay("FA605", ZipWriter::build({{"FA605.000001", fares},
                                   {"FA607.000001", headerAndRecords("20261201000000", {})},
                                   {"FA790.000001", texts(3)}}));
    startWithBatch();
    const json before = call("files/list/get", "before", "");
    std::map<std::string, std::string> copies;
    for (const auto& file : before.value("data", json::array()))
        copies[file["fileId"]] = Utils::combinePath(file["path"], file["filename"]);
    ASSERT_EQ(copies.size(), 3u) << before.dump() << log();
    ASSERT_TRUE(Utils::deleteFile(copies["FA790"]));
    copychanges::copyChanges(fares, 30, fares.size() - 1)[0].change(copies["FA605"]);

    const json listed = call("files/list/get", "after", "")["data"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump() << log();
    EXPECT_EQ(listed[0]["fileId"], "FA607");
    for (const auto& file : listed)
    {
        const json served = call("files/get", "listed", json{{"fileId", file["fileId"]}}.dump());
        EXPECT_EQ(served.value("completed", false), true) << served.dump();
    }
    EXPECT_EQ(count("[Manager] WARN: Not listed : File FA790.000001 not served : its unpacked copy is gone"),
              1)
        << log();
    EXPECT_EQ(
        count("[Manager] WARN: Not listed : File FA605.000001 not served : its unpacked copy has changed "
              "since it was read"),
        1)
        << log();
    for (const char* fileId : {"FA790", "FA605"})
        EXPECT_EQ(call("files/get", fileId, json(fileId).dump()).value("completed", true), false) << fileId;
}

// The lock file removed while the service runs is named at the next idle tick and made and
// locked again: a second service on the same storage is then refused.
TEST_F(StoreServiceTest, ALockFileRemovedIsNamedAndTakenAgainSoThatASecondServiceIsRefused)
{
    start();
    const std::string lock = Utils::combinePath(storage, ".veltamc.lock");
    const std::string pid = std::to_string(service->id());
    ASSERT_EQ(readText(lock), pid + "\n");
    ASSERT_TRUE(Utils::deleteFile(lock));

    ASSERT_TRUE(logged("[Backend::FileManager] ERROR: Storage lock " + lock + " was removed")) << log();
    ASSERT_TRUE(logged("[Backend::FileManager] Storage lock " + lock + " taken again")) << log();
    EXPECT_EQ(readText(lock), pid + "\n");

    const ProgramRun second = runBinary({"-e", "-vvv", "-f", conf}, dir, 30000);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("ERROR: Storage " + storage + " is in use by process " + pid + "\n"),
              std::string::npos)
        << second.out << second.err;
    EXPECT_EQ(call("files/list/get", "still", "").value("completed", false), true) << log();
    EXPECT_EQ(count("Storage lock"), 2) << log();
}

// A station's name in a file is served in UTF-8 as the table of texts gives it.
TEST_F(StoreServiceTest, TextFieldsOfAFileAreServedInUtf8AsTheTableOfTextsGives)
{
    const auto& cases = texttest::textCases();
    std::vector<Bytes> records;
    for (const texttest::TextCase& c : cases)
    {
        Bytes record(278, ' ');
        std::copy(c.bytes.begin(), c.bytes.end(), record.begin() + 14);
        records.push_back(record);
    }
    lay("FA612", ZipWriter::build({{"FA612.000001", headerAndRecords("20261201000000", records)}}));
    startWithBatch();

    const json answer = call("files/get", "names", R"("FA612")");
    ASSERT_EQ(answer["data"].size(), 1u) << answer.dump();
    const json& stations = answer["data"][0]["data"];
    ASSERT_EQ(stations.size(), cases.size()) << answer.dump();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(stations[i]["stationNm"], cases[i].served) << cases[i].name;
}

// A file in a folder of its archive is served with its own name and, as its path, the folder of
// its copy: the archive's copy folder followed by the folders of its name in the archive.
TEST_F(StoreServiceTest, AFileInAFolderOfItsArchiveIsServedWithTheFolderOfItsCopy)
{
    lay("FA605", ZipWriter::build({{"fares/2026/FA605.000001", fareSet("20261201000000")}}));
    startWithBatch();

    const json file = call("files/list/get", "list", "")["data"][0];
    EXPECT_EQ(file["filename"], "FA605.000001") << file.dump();
    const std::string path = file["path"];
    const std::string stage = Utils::combinePath(storage, "stage") + "/";
    ASSERT_EQ(path.rfind(stage, 0), 0u) << path;
    EXPECT_TRUE(std::regex_match(path.substr(stage.size()), std::regex("[0-9a-f]{16}/fares/2026"))) << path;
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(path, "FA605.000001"))) << path;
}

namespace
{

// A card blacklist of that many cards numbered from 0 (5-byte entries), every other one
// blacklisted: its answer takes some 42.5 bytes a card.
Bytes cardNumbers(size_t cards)
{
    Bytes bytes(32 + 5 * cards, 0);
    std::copy_n("\x01\x02\x03\x04\x0A\x20\x26\x12\x01\x12\x34\x56", 12, bytes.begin());
    for (size_t i = 0; i < cards; ++i)
    {
        uint8_t* card = bytes.data() + 32 + 5 * i;
        for (int b = 0; b < 4; ++b)
            card[b] = static_cast<uint8_t>(i >> (8 * b));
        card[4] = i % 2 ? 0x80 : 0x00;
    }
    return bytes;
}

// The store's service answering large "files/get" calls.
class LargeAnswersTest : public StoreServiceTest
{
protected:
    // Calls of a blacklist of 1,000,000 cards (42.5 MB answers), in rounds of that many at once:
    // the peak of each round within twice the answer plus 32 MiB above idle, and 10 s after its
    // last answer the resident size within 16 MiB of idle.
    void answerRounds(std::initializer_list<int> rounds);
};

void LargeAnswersTest::answerRounds(std::initializer_list<int> rounds)
{
    const ProcessMemory idle = idleMemory();
    lay("FA307", ZipWriter::build({{"FA307.000001", cardNumbers(1000000), false, 0, false, true}}));
    startWithBatch();
    const pid_t pid = service->id();
    // A sanitizer's allocator keeps what is freed: waiting for the memory to come down would only
    // take the whole bound.
    const auto settled = [&]
    {
        return kMemoryComparable
                   ? residentOnceAtMost(pid, idle.rss + 16 * kMiB, scaled(std::chrono::seconds(10)))
                   : ProcessMemory::of(pid).rss;
    };
    settled();
    size_t answerBytes = 0;
    int round = 0;
    for (int calls : rounds)
    {
        SCOPED_TRACE(std::to_string(calls) + " at once");
        ProcessMemory::resetPeak(pid);
        const std::string reply = base + "/files/get/response/" + std::to_string(++round) + "-";
        for (int i = 0; i < calls; ++i)
            peer->publish(base + "/files/get/request/" + std::to_string(round) + "-" + std::to_string(i),
                          R"("FA307.000001")");
        for (int i = 0; i < calls; ++i)
        {
            MqttPeer::Received answer;
            ASSERT_TRUE(peer->next(reply + std::to_string(i), answer, 120000)) << log();
            if (answerBytes == 0)
            {
                const json whole = json::parse(answer.payload);
                ASSERT_EQ(whole["data"][0]["data"].size(), 1000000u) << answer.payload.substr(0, 300);
                answerBytes = answer.payload.size();
            }
            EXPECT_EQ(answer.payload.size(), answerBytes) << "every answer is whole";
        }
        const uint64_t peak = ProcessMemory::of(pid).hwm;
        const uint64_t after = settled();
        std::cout << "[ figures  ] idle peak " << idle.hwm / 1024 << " KiB, idle resident " << idle.rss / 1024
                  << " KiB; " << calls << " answer(s) of " << answerBytes << " bytes at once: peak "
                  << peak / 1024 << " KiB, resident 10 s after " << after / 1024 << " KiB" << std::endl;
        peer->clear();
        if (kMemoryComparable)
        {
            EXPECT_LE(peak, idle.hwm + 2 * answerBytes + 32 * kMiB);
            EXPECT_LE(after, idle.rss + 16 * kMiB);
        }
    }
}

} // namespace

// A delivered answer is let go: 10 s after it the service is back within 16 MiB of idle, and a
// second call, two at once here, peaks as the first.
TEST_F(LargeAnswersTest, ADeliveredAnswerIsLetGoAndTheNextCallsPeakAsTheFirst)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    answerRounds({1, 2});
}

// The MQTT library is handed an answer only while what it holds undelivered stays within its
// bound, and an answer waits for that before it is written: five calls at once peak as one.
TEST_F(LargeAnswersTest, FiveCalledAtOnceStayWithinTheBoundOfOne)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    answerRounds({5});
}

// A blacklist of 20,000,000 cards answers at least 840 MB, more than MQTT carries in a packet:
// known from its count of cards, it is refused at once, not one card read, in either form.
TEST_F(StoreServiceTest, AnAnswerLargerThanMqttCarriesIsRefusedBeforeItIsBuilt)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << kMeasuresMemory;
    const ProcessMemory idle = idleMemory();
    lay("FA307", ZipWriter::build({{"FA307.000001", cardNumbers(20000000)}}));
    start();
    ASSERT_TRUE(logged(" PARSING COMPLETE")) << log();

    const std::string tooLarge = "a message of at least 840000";
    const auto asked = std::chrono::steady_clock::now();
    peer->publish(base + "/files/get/request/huge", R"("FA307.000001")");
    const json answer = peer->json(base + "/files/get/response/huge", 10000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(answer.is_object()) << log();
    EXPECT_EQ(answer["error"]["code"], 104);
    const std::string desc = answer["error"]["desc"];
    EXPECT_EQ(desc.rfind("Answer not sent : " + tooLarge, 0), 0u) << desc;
    EXPECT_NE(desc.find(" bytes on this topic, in packets of 268435460 bytes)"), std::string::npos) << desc;
    peer->publish(base + "/files/get", R"("FA307.000001")");
    const std::string plain = peer->json(base + "/error", 10000)["desc"];
    EXPECT_EQ(plain.rfind("File FA307.000001 not published : " + tooLarge, 0), 0u) << plain;

    const uint64_t peak = ProcessMemory::of(service->id()).hwm;
    std::cout << "[ figures  ] idle peak " << idle.hwm / 1024 << " KiB; 20,000,000 cards: answered in "
              << seconds << " s, peak " << peak / 1024 << " KiB: " << desc << std::endl;
    if (kMemoryComparable)
    {
        EXPECT_LE(peak, idle.hwm + 64 * kMiB);
    }
}
