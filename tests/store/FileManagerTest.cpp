#include "FileManager.h"
#include "FileParser.h"
#include "FilesAnswer.h"

#include "CardBlacklist.h"
#include "CopyChanges.h"
#include "FA307.h"
#include "FileExporter.h"
#include "LogCapture.h"
#include "OperatingFile.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "Unpacker.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace storetest;

namespace
{

const int kWaitMs = 20000;

// A blacklist of one card (5-byte entries) whose header carries the version given.
Bytes blacklistVersion(uint8_t version)
{
    return blacklist(7, 1, {0x20, 0x26, 0x12, 0x01, 0x00, 0x00, version}, {0x01, 0x00, 0x00, 0x00, 0x80});
}

std::string versionText(uint8_t version)
{
    return String::format("202612010000%02X", version);
}

// One emission of filesReady: the batch number the store recorded and the files.
struct Emission
{
    uint64_t batch;
    std::vector<std::string> names;
};

class FileManagerTest : public ::testing::Test
{
protected:
    FileManagerTest() : config(tree.settingsPath()) { tree.configure(config); }

    ~FileManagerTest() override
    {
        if (store)
        {
            store->sendMsg(Backend::FileManager::StopRequest{});
            store->waitStop();
        }
    }

    // Creates the store with a slot that records every emission, and starts its worker.
    void start(const std::function<void()>& inSlot = {})
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            emissions.clear();
        }
        store = std::make_unique<Backend::FileManager>(config);
        store->filesReady.connect(
            [this, inSlot](Backend::FileManager::Files files)
            {
                Emission emission{store->lastBatch(), {}};
                for (const auto& file : files)
                    emission.names.push_back(file->filename());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    emissions.push_back(emission);
                }
                if (inSlot)
                    inSlot();
            });
        store->run(false);
    }

    // Queues the archives as one numbered batch and waits until the store has emitted it.
    Emission process(const std::vector<std::string>& archives)
    {
        Backend::FileManager::DownloadedFiles message;
        for (const auto& path : archives)
            message.files.push_back(std::make_shared<File>(path, File::Read));
        message.batch = store->newBatchNumber();
        store->sendMsg(message);
        return waitFor(message.batch);
    }

    Emission waitFor(uint64_t batch)
    {
        Emission found;
        // Between looks, the wait sleeps on the store's signal rather than on the clock.
        const auto emitted = [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& emission : emissions)
            {
                if (emission.batch == batch)
                {
                    found = emission;
                    return true;
                }
            }
            return false;
        };
        if (!waitUntil([&] { return emitted() || (store->filesReady.latch.Wait(20) && emitted()); },
                       std::chrono::milliseconds(kWaitMs), std::chrono::milliseconds(0)))
            ADD_FAILURE() << "no emission of batch " << batch;
        return found;
    }

    void stop()
    {
        store->sendMsg(Backend::FileManager::StopRequest{});
        store->waitStop();
    }

    // Stops the store and leaves an empty storage folder for the next case.
    void stopAndEmpty()
    {
        stop();
        store.reset();
        Utils::removePath(tree.storage);
        Utils::makePath(tree.storage);
    }

    size_t emissionCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return emissions.size();
    }

    std::vector<std::string> stored(const Backend::FileManager::Files& files) const
    {
        std::vector<std::string> names;
        for (const auto& file : files)
            names.push_back(file->filename() + "@" + file->versionId());
        return names;
    }

    StorageTree tree;
    norva::Config config;
    std::unique_ptr<Backend::FileManager> store;
    std::mutex mutex;
    std::vector<Emission> emissions;
};

TEST_F(FileManagerTest, StartWithoutArchivesEmitsNothing)
{
    LogCapture capture;
    start();
    const Emission empty = process({});
    const auto lines = capture.stop();

    // Only the numbered batch was emitted, with no files: the start-up scan found nothing.
    EXPECT_EQ(emissionCount(), 1u);
    EXPECT_TRUE(empty.names.empty());
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager] Found 0 file(s)."));
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager] Processing operating files : 0 item(s)"));
    EXPECT_FALSE(LogCapture::contains(lines, "EXTRACTION COMPLETE"));
    EXPECT_FALSE(Utils::pathExists(tree.stage()));
    EXPECT_FALSE(Utils::pathExists(tree.exportFolder()));
}

TEST_F(FileManagerTest, StartUpBatchHoldsEveryArchiveOnDisk)
{
    tree.archive("FA307", "1", tree.zipOf({{"FA307.300111", blacklist(1, 2, Bytes(7, 0x11), {})}}));
    tree.archive("FA308", "1", tree.zipOf({{"FA308.000001", blacklistVersion(3)}}));
    start();

    const Emission startUp = waitFor(0);
    EXPECT_EQ(startUp.names, (std::vector<std::string>{"FA307.300111", "FA308.000001"}));
    const Emission later = process({});
    EXPECT_TRUE(later.names.empty());
    EXPECT_EQ(emissionCount(), 2u);
    EXPECT_EQ(stored(store->files()),
              (std::vector<std::string>{"FA307.300111@11111111111111", "FA308.000001@" + versionText(3)}));
    // Reports are named after the objects' own fileId and versionId.
    EXPECT_TRUE(
        Utils::fileExists(Utils::combinePath(tree.exportFolder(), "FA307.300111.11111111111111.txt")));
    EXPECT_TRUE(Utils::fileExists(
        Utils::combinePath(tree.exportFolder(), "FA308.000001." + versionText(3) + ".txt")));
}

TEST_F(FileManagerTest, BatchEmitsItsOwnFilesAndTheListStaysSorted)
{
    tree.archive("FA308", "1", tree.zipOf({{"FA308.000002", blacklistVersion(1)}}));
    start();
    waitFor(0);

    const std::string archive =
        tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));
    const Emission batch = process({archive});

    EXPECT_EQ(batch.names, std::vector<std::string>{"FA307.000001"});
    const std::string version = versionText(1);
    EXPECT_EQ(stored(store->files()),
              (std::vector<std::string>{"FA307.000001@" + version, "FA308.000002@" + version}));
    EXPECT_EQ(store->find("FA307.000001", "").size(), 1u);
    EXPECT_EQ(store->find("FA307.000001", version).size(), 1u);
    EXPECT_TRUE(store->find("FA307.000001", "00").empty());
    EXPECT_TRUE(store->find("FA307", "").empty());
}

TEST_F(FileManagerTest, BatchOfAFailedArchiveStillEmitsAndExports)
{
    start();
    const std::string archive = Utils::combinePath(tree.storage, "FA307.1.2.3.0000.dat");
    writeFile(archive, tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));

    LogCapture capture;
    const Emission batch = process({archive});
    process({}); // the export follows the emission: this batch waits for it
    const auto lines = capture.stop();

    EXPECT_TRUE(batch.names.empty());
    EXPECT_TRUE(LogCapture::contains(lines, " CRC Errors        : 1 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, "Parsing file list  : 0 item(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, " Unhandled         : 0 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, "Exporting 0 file(s) to : " + tree.exportFolder()));
    EXPECT_TRUE(Utils::pathExists(tree.exportFolder()));
}

TEST_F(FileManagerTest, UnhandledFilesAreCountedAndNotKept)
{
    start();
    const std::string archive = tree.archive(
        "FA307", "1",
        tree.zipOf({{"FA307.000001", blacklistVersion(1)}, {"README.txt", bytesOf("no kind of ours")}}));

    LogCapture capture;
    const Emission batch = process({archive});
    process({}); // the export follows the emission: this batch waits for it
    const auto lines = capture.stop();

    EXPECT_EQ(batch.names, std::vector<std::string>{"FA307.000001"});
    EXPECT_TRUE(LogCapture::contains(lines, " Total files       : 2 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, " Parsed            : 1 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, " Unhandled         : 1 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, " Exported          : 1 of 1 file(s)"));
    EXPECT_EQ(store->files().size(), 1u);
}

TEST_F(FileManagerTest, FileAlreadyParsedIsReusedNotParsedAgain)
{
    // A kind that keeps the fileId and versionId of its name: the same file brought again by
    // another archive is found in the list, joins the batch and is reported again.
    start();
    const Bytes zip = tree.zipOf({{"FA790.3", bytesOf("")}});
    const std::string served = tree.archive("FA790", "1", zip);
    process({served});
    const auto first = store->files();

    LogCapture capture;
    const std::string skipped = tree.archive("FA790", "2", zip);
    const Emission again = process({skipped});
    process({}); // the export follows the emission: this batch waits for it
    const auto lines = capture.stop();

    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(again.names, std::vector<std::string>{"FA790.3"});
    EXPECT_EQ(store->files(), first);
    EXPECT_TRUE(
        LogCapture::contains(lines, "[Backend::FileManager] WARN: File already parsed. Skipping : FA790"));
    // Which file was skipped, and which is served in its place, each with its archive.
    EXPECT_TRUE(LogCapture::contains(
        lines, "[Backend::FileManager] WARN: Skipped file : FA790.3 of archive " +
                   Utils::getFilenameFromFilepath(skipped) + " (served : FA790.3 of archive " +
                   Utils::getFilenameFromFilepath(served) + ")"));
    EXPECT_FALSE(LogCapture::contains(lines, "[FileParser] Parsing FA790"));
    EXPECT_TRUE(LogCapture::contains(lines, " Parsed            : 1 file(s)"));
    EXPECT_TRUE(LogCapture::contains(lines, " Exported          : 1 of 1 file(s)"));
}

// A later batch of the same archive writes a new copy where the stored file read its records:
// the file is read again from it, and served.
TEST_F(FileManagerTest, TheSameArchiveAgainLeavesItsFilesServed)
{
    start();
    const std::string archive = tree.archive("FA790", "1", tree.zipOf({{"FA790.3", bytesOf("")}}));
    process({archive});
    process({archive});

    const auto files = store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NO_THROW(Backend::FilesAnswer::plain(*files[0]));
}

namespace
{

// Multi-language texts of three messages, then 16 bytes that no answer serves.
Bytes threeTexts()
{
    Bytes content = bytesOf("MM79010"
                            "20261214103000");
    content.insert(content.end(), {0, 3, 0});
    for (int i = 0; i < 3 * 113; ++i)
        content.push_back(static_cast<uint8_t>('A' + i % 26));
    content.resize(content.size() + 16, 0);
    return content;
}

} // namespace

// A copy changed after its batch in any of ten ways is neither answered nor reported: each says
// why, and no report is left. The next batch of its archive reads the file again.
TEST_F(FileManagerTest, AChangedCopyIsNeitherAnsweredNorReported)
{
    const Bytes content = threeTexts();
    const std::string archive = tree.archive("FA790", "1", tree.zipOf({{"FA790.000001", content}}));
    const std::string report = Utils::combinePath(tree.exportFolder(), "FA790.000001.txt");
    start();
    for (const copychanges::CopyChange& c : copychanges::copyChanges(content, 30, content.size() - 1))
    {
        SCOPED_TRACE(c.name);
        process({archive});
        // The batch writes its report after its emission: it has, once the next batch is emitted.
        process({});
        const Backend::FileManager::Files files = store->files();
        ASSERT_EQ(files.size(), 1u);
        ASSERT_NO_THROW(Backend::FilesAnswer::plain(*files[0]));
        ASSERT_TRUE(Utils::fileExists(report));
        Utils::deleteFile(report);
        c.change(files[0]->filepath());

        const std::string error = std::string("File FA790.000001 not served : its unpacked copy ") + c.why;
        const auto refusal = [&](const std::function<void()>& answer)
        {
            try
            {
                answer();
            }
            catch (const OperatingFile::CopyChanged& e)
            {
                return std::string(e.what());
            }
            return std::string("answered");
        };
        EXPECT_EQ(refusal([&] { Backend::FilesAnswer::plain(*files[0]); }), error);
        EXPECT_EQ(refusal([&] { Backend::FilesAnswer::call(files); }), error);
        bool reported = true;
        const auto lines =
            LogCapture::capture([&] { reported = Backend::FileExporter::exportTo(report, files[0]); });
        EXPECT_FALSE(reported);
        EXPECT_FALSE(Utils::fileExists(report));
        EXPECT_TRUE(LogCapture::contains(lines, "[FileExporter] ERROR: " + error));
    }
    process({archive});
    ASSERT_EQ(store->files().size(), 1u);
    EXPECT_NE(Backend::FilesAnswer::plain(*store->files()[0]).find("\"totalDataCnt\":3"), std::string::npos);
}

// A copy whose stamp alone changed is read once more by one reader, however many ask at once:
// four answers and a report at the same time are all served as before, one line says the copy was
// read again, and its new stamp serves the next answer without a read. A copy that no archive lists
// has nothing to be judged against and is refused.
TEST_F(FileManagerTest, ACopyWhoseStampAloneChangedIsReadOnceByOneOfTheReadersAtOnce)
{
    const std::string archive = tree.archive("FA790", "1", tree.zipOf({{"FA790.000001", threeTexts()}}));
    start();
    process({archive});
    // The batch reads the copy for its report after its emission: it has, once the next is emitted.
    process({});
    const Backend::FileManager::Files files = store->files();
    ASSERT_EQ(files.size(), 1u);
    const std::string before = Backend::FilesAnswer::plain(*files[0]);
    ASSERT_EQ(::chmod(files[0]->filepath().c_str(), 0600), 0);

    std::vector<std::string> answers(4);
    bool reported = false;
    const auto lines = LogCapture::capture(
        [&]
        {
            std::vector<std::thread> readers;
            for (auto& answer : answers)
                readers.emplace_back([&] { answer = Backend::FilesAnswer::plain(*files[0]); });
            reported = Backend::FileExporter::exportTo(Utils::combinePath(tree.root, "report.txt"), files[0]);
            for (auto& reader : readers)
                reader.join();
            EXPECT_EQ(Backend::FilesAnswer::plain(*files[0]), before);
        });
    EXPECT_EQ(answers, std::vector<std::string>(4, before));
    EXPECT_TRUE(reported);
    EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] File FA790.000001 served again : "), 1);

    const std::string unlisted = Utils::combinePath(tree.root, "FA790.000002");
    writeFile(unlisted, threeTexts());
    const std::shared_ptr<OperatingFile> parsed = Backend::FileParser::parse(unlisted);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(::chmod(unlisted.c_str(), 0600), 0);
    EXPECT_THROW(Backend::FilesAnswer::plain(*parsed), OperatingFile::CopyChanged);
}

// A copy that a writer holds open while it is read may change without moving its stamp on (a write
// moves it as it begins): the parse does not take it, and an answer refuses it, whatever the
// writer wrote or not. Once the writer has let it go unchanged, both take it again; a reader that
// holds it open changes nothing. The writer here is a descriptor of the test's own, which the
// kernel counts as any other process's.
TEST_F(FileManagerTest, ACopyOpenForWritingWhileItIsReadIsNeitherTakenNorServed)
{
    const std::string archive = tree.archive("FA790", "1", tree.zipOf({{"FA790.000001", threeTexts()}}));
    start();
    process({archive});
    const Backend::FileManager::Files files = store->files();
    ASSERT_EQ(files.size(), 1u);
    const std::string copy = files[0]->filepath();
    const std::string before = Backend::FilesAnswer::plain(*files[0]);
    const auto parsedWhy = [&]
    {
        const std::shared_ptr<OperatingFile> parsed = Backend::FileParser::parse(copy);
        return parsed ? parsed->unsteady() : std::string("not parsed");
    };
    const auto answered = [&]
    {
        try
        {
            return Backend::FilesAnswer::plain(*files[0]) == before ? std::string("served")
                                                                    : std::string("other bytes");
        }
        catch (const OperatingFile::CopyChanged& e)
        {
            return std::string(e.what());
        }
    };
    const struct
    {
        const char* name;
        int flags;
        const char* parsed;
        const char* answer;
    } cases[] = {
        {"open for writing", O_WRONLY, "changed while it was read",
         "File FA790.000001 not served : its unpacked copy has changed since it was read"},
        {"open for reading and writing", O_RDWR, "changed while it was read",
         "File FA790.000001 not served : its unpacked copy has changed since it was read"},
        {"open for reading", O_RDONLY, "", "served"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int holder = ::open(copy.c_str(), c.flags);
        ASSERT_GE(holder, 0);
        EXPECT_EQ(parsedWhy(), c.parsed);
        EXPECT_EQ(answered(), c.answer);
        ::close(holder);
        EXPECT_EQ(parsedWhy(), "");
        EXPECT_EQ(answered(), "served");
    }
}

TEST_F(FileManagerTest, SameFileAndVersionReplacesTheStoredObject)
{
    start();
    const Bytes zip = tree.zipOf({{"FA307.000001", blacklistVersion(1)}});
    const std::string archive = tree.archive("FA307", "1", zip);

    process({archive});
    const auto first = store->files();
    process({archive});
    const auto second = store->files();

    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
}

TEST_F(FileManagerTest, ListKeepsTheNewestVersionsPerFile)
{
    struct Case
    {
        int keepCount;
        std::vector<uint8_t> kept;
    };
    // Versions arrive out of order; the oldest by version go first. A keep count of 0 or below
    // keeps every archive, and so every version is served.
    const Case cases[] = {{2, {4, 5}}, {1, {5}}, {0, {1, 2, 4, 5}}, {-1, {1, 2, 4, 5}}, {3, {2, 4, 5}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.keepCount);
        tree.configure(config, c.keepCount);
        start();
        for (uint8_t version : {4, 2, 5, 1})
        {
            const std::string archive =
                tree.archive("FA307", String::fromInteger(version),
                             tree.zipOf({{"FA307.000001", blacklistVersion(version)}}));
            process({archive});
        }
        std::vector<std::string> expected;
        for (uint8_t version : c.kept)
            expected.push_back("FA307.000001@" + versionText(version));
        std::vector<std::string> kept = stored(store->find("FA307.000001", ""));
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, expected);

        stopAndEmpty();
    }
}

TEST_F(FileManagerTest, RestartHoldsTheVersionsTheLastRunHeld)
{
    // Two versions of one file, each archive holding a file of the same name. The archives are
    // written in either order, so that the folder yields them in either order.
    for (const bool newestFirst : {false, true})
    {
        SCOPED_TRACE(newestFirst ? "newest written first" : "oldest written first");
        tree.configure(config, 2);
        std::vector<std::string> archives(2);
        for (const int i : newestFirst ? std::vector<int>{1, 0} : std::vector<int>{0, 1})
        {
            const auto version = static_cast<uint8_t>(i + 1);
            archives[i] = tree.archive("FA307", String::format("0%d", version),
                                       tree.zipOf({{"FA307.000001", blacklistVersion(version)}}));
        }
        start();
        process({archives[0]});
        process({archives[1]});
        const std::vector<std::string> held = stored(store->files());
        stop();

        start();
        waitFor(0);

        EXPECT_EQ(held, (std::vector<std::string>{"FA307.000001@" + versionText(1),
                                                  "FA307.000001@" + versionText(2)}));
        std::vector<std::string> restarted = stored(store->files());
        std::sort(restarted.begin(), restarted.end());
        EXPECT_EQ(restarted, held);

        stopAndEmpty();
    }
}

TEST_F(FileManagerTest, OlderVersionThanTheKeptOneIsNeitherEmittedNorExported)
{
    tree.configure(config, 1);
    start();
    process({tree.archive("FA307", "2", tree.zipOf({{"FA307.000001", blacklistVersion(2)}}))});

    const Emission older =
        process({tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}))});

    EXPECT_TRUE(older.names.empty());
    EXPECT_EQ(stored(store->files()), std::vector<std::string>{"FA307.000001@" + versionText(2)});
    EXPECT_TRUE(Utils::fileExists(
        Utils::combinePath(tree.exportFolder(), "FA307.000001." + versionText(2) + ".txt")));
    EXPECT_FALSE(Utils::fileExists(
        Utils::combinePath(tree.exportFolder(), "FA307.000001." + versionText(1) + ".txt")));
}

TEST_F(FileManagerTest, EachVersionLeftUnservedIsNamedOnceWithWhy)
{
    // One stored version pushed out by a newer one that a later download brings, and one held
    // back at once, two versions being newer by then: each line gives the count it has.
    tree.configure(config, 1);
    LogCapture capture;
    start();
    for (uint8_t version : {2, 3, 1})
        process({tree.archive("FA307", String::fromInteger(version),
                              tree.zipOf({{"FA307.000001", blacklistVersion(version)}}))});
    const auto lines = capture.stop();

    EXPECT_EQ(stored(store->files()), std::vector<std::string>{"FA307.000001@" + versionText(3)});
    for (const auto& [version, newer] : {std::pair<uint8_t, int>{2, 1}, {1, 2}})
        EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] WARN: Version not served : FA307.000001 " +
                                               versionText(version) +
                                               " (\"backend/cleanupKeepFileCount\" is 1 and FA307.000001 "
                                               "has " +
                                               std::to_string(newer) + " newer version(s))"),
                  1)
            << versionText(version);
    EXPECT_EQ(LogCapture::count(lines, "Version not served"), 2);
}

TEST_F(FileManagerTest, ExceptionInTheStartUpBatchDoesNotEndTheWorker)
{
    tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));
    bool thrown = false;
    LogCapture capture;
    start(
        [&thrown]
        {
            if (!thrown)
            {
                thrown = true;
                throw std::runtime_error("slot failed");
            }
        });
    // The start-up emission threw, so its latch was never posted: wait for the next batch.
    const Emission later = process({});
    const auto lines = capture.stop();

    EXPECT_TRUE(later.names.empty());
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager] ERROR: Operation failed : slot failed"));
    EXPECT_TRUE(store->isRunning());
}

TEST_F(FileManagerTest, EmissionCarriesTheNumberOfItsBatch)
{
    tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));
    start();
    const Emission startUp = waitFor(0);
    const Emission first = process({});
    const Emission second = process({});

    EXPECT_EQ(startUp.batch, 0u);
    EXPECT_EQ(startUp.names.size(), 1u);
    EXPECT_EQ(first.batch, 1u);
    EXPECT_EQ(second.batch, 2u);
    EXPECT_EQ(store->lastBatch(), 2u);
}

TEST_F(FileManagerTest, ScanFolderProcessesItsArchives)
{
    start();
    const std::string folder = Utils::combinePath(tree.root, "incoming");
    Utils::makePath(folder);
    tree.archive("FA308", "1", tree.zipOf({{"FA308.000001", blacklistVersion(1)}}), folder);

    Backend::FileManager::ScanFolder scan{folder, store->newBatchNumber()};
    store->sendMsg(scan);

    EXPECT_EQ(waitFor(scan.batch).names, std::vector<std::string>{"FA308.000001"});
}

TEST_F(FileManagerTest, ReportNamesStayInsideTheExportFolder)
{
    // A kind may take its version from the file's content: a separator in it must not lead the
    // report elsewhere.
    class Hostile : public Backend::FA307
    {
    public:
        using Backend::FA307::FA307;
        std::string versionId() const override { return "../../escaped"; }
    };
    const std::string path = Utils::combinePath(tree.work, "FA307.000001");
    writeFile(path, blacklistVersion(1));
    Backend::FileManager idle(config);

    idle.exportFiles({Backend::FileParser::read<Hostile>("FA307", path)}, tree.exportFolder());

    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(tree.exportFolder(), "FA307.000001..._.._escaped.txt")));
    EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.root, "escaped.txt")));
    EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.storage, "escaped.txt")));
}

// The bytes of every file under the folder, and the number of folders right under it.
std::pair<uint64_t, size_t> footprint(const std::string& folder)
{
    uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    {
        if (entry.is_regular_file())
            bytes += entry.file_size();
    }
    return {bytes, Utils::listDirectories(folder, "").size()};
}

TEST_F(FileManagerTest, TwentyDownloadsOfOneArchiveLeaveOneCopyInTheStage)
{
    // 200,000 cards: a blacklist of 1,000,032 bytes.
    Bytes cards;
    for (int i = 0; i < 200000; ++i)
        cards.insert(cards.end(), {0x01, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i), 0x80});
    const Bytes zip = tree.zipOf({{"FA307.000001", blacklist(7, 1, Bytes(7, 0x11), cards)}});
    start();

    std::pair<uint64_t, size_t> first;
    for (int download = 1; download <= 20; ++download)
    {
        // The downloader writes each download under the same name.
        const std::string archive = tree.archive("FA307", "1", zip);
        EXPECT_EQ(process({archive}).names, std::vector<std::string>{"FA307.000001"});
        if (download == 1)
            first = footprint(tree.stage());
    }
    const auto last = footprint(tree.stage());
    std::cout << "stage after 1 download: " << first.first << " bytes; after 20: " << last.first
              << " bytes in " << last.second << " folder(s)\n";
    EXPECT_EQ(first, std::make_pair(uint64_t{1000032}, size_t{1}));
    EXPECT_EQ(last, first);
    EXPECT_EQ(store->files().size(), 1u);
}

TEST_F(FileManagerTest, ABatchComesInTheOrderOfItsFileNames)
{
    // Neither the order of the archives nor that of their names is the order of the files.
    const std::string first = tree.archive("B", "1", tree.zipOf({{"FA308.000002", blacklistVersion(1)}}));
    const std::string second = tree.archive("A", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));
    start();
    waitFor(0);

    EXPECT_EQ(process({first, second}).names, (std::vector<std::string>{"FA307.000001", "FA308.000002"}));
    EXPECT_EQ(process({second, first}).names, (std::vector<std::string>{"FA307.000001", "FA308.000002"}));
}

// A version that the keep count holds back keeps its copy: a larger keep count, taken before the
// next batch, serves it again, and a smaller one holds it back again.
TEST_F(FileManagerTest, AHeldVersionIsServedAgainWhenTheKeepCountGrows)
{
    tree.configure(config, 1);
    start();
    process({tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}))});
    // Written once the first batch is over, and with it the start-up's clean-up, which would
    // otherwise keep only the newer archive.
    process({tree.archive("FA307", "2", tree.zipOf({{"FA307.000001", blacklistVersion(2)}}))});
    EXPECT_EQ(stored(store->files()), std::vector<std::string>{"FA307.000001@" + versionText(2)});
    EXPECT_EQ(Utils::listDirectories(tree.stage(), "").size(), 2u);

    LogCapture capture;
    for (const int keep : {0, 2, 1})
    {
        SCOPED_TRACE(keep);
        tree.configure(config, keep);
        process({});
        std::vector<std::string> served = stored(store->files());
        std::sort(served.begin(), served.end());
        std::vector<std::string> expected = {"FA307.000001@" + versionText(1),
                                             "FA307.000001@" + versionText(2)};
        if (keep == 1)
            expected.erase(expected.begin());
        EXPECT_EQ(served, expected);
        for (const auto& file : store->files())
            EXPECT_NO_THROW(Backend::FilesAnswer::plain(*file)) << file->versionId();
    }
    const auto lines = capture.stop();
    EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] Version served again : FA307.000001 " +
                                           versionText(1) + " (\"backend/cleanupKeepFileCount\" is 0)"),
              1);
    EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] WARN: Version not served : FA307.000001 " +
                                           versionText(1) +
                                           " (\"backend/cleanupKeepFileCount\" is 1 and FA307.000001 has 1 "
                                           "newer version(s))"),
              1);
}

// Files of one fileId and versionId from two archives are both kept and served: neither takes
// the other's place.
TEST_F(FileManagerTest, TwoFilesOfOneVersionFromTwoArchivesAreBothServed)
{
    start();
    const Bytes zip = tree.zipOf({{"FA307.000001", blacklistVersion(1)}});
    const Emission batch = process({tree.archive("A", "1", zip), tree.archive("B", "1", zip)});

    EXPECT_EQ(batch.names, (std::vector<std::string>{"FA307.000001", "FA307.000001"}));
    const auto files = store->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0]->filepath(), files[1]->filepath());
    EXPECT_EQ(store->find("FA307.000001", versionText(1)).size(), 2u);
}

TEST_F(FileManagerTest, ACopyStaysWhileAnotherFileOfItsArchiveIsStored)
{
    // The newer version of one file pushes the older out in the middle of the batch; the other
    // file of the older archive comes later in file-name order and still finds its copy.
    tree.configure(config, 1);
    start();
    const std::string older = tree.archive(
        "A", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}, {"FA308.000002", blacklistVersion(1)}}));
    const std::string newer = tree.archive("B", "1", tree.zipOf({{"FA307.000001", blacklistVersion(2)}}));

    EXPECT_EQ(process({older, newer}).names, (std::vector<std::string>{"FA307.000001", "FA308.000002"}));

    EXPECT_EQ(stored(store->files()),
              (std::vector<std::string>{"FA307.000001@" + versionText(2), "FA308.000002@" + versionText(1)}));
    EXPECT_EQ(Utils::listDirectories(tree.stage(), "").size(), 2u);
}

TEST_F(FileManagerTest, AnArchiveKeptForWantOfSpaceIsUnpackedAtTheNextStart)
{
    SmallFileSystem disk(tree.storage, "size=2m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    const std::string archive =
        tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", blacklistVersion(1)}}));
    start();
    EXPECT_TRUE(waitFor(0).names.empty());
    stop();
    EXPECT_TRUE(Utils::fileExists(archive));

    ASSERT_TRUE(disk.remount("size=64m"));
    start();
    EXPECT_EQ(waitFor(0).names, std::vector<std::string>{"FA307.000001"});
}

TEST_F(FileManagerTest, KindComesFromThePathInsideTheArchiveOnly)
{
    // A storage folder whose own name holds a code must not make every file that kind.
    const std::string storage = Utils::combinePath(tree.root, "FA307-store");
    Utils::makePath(storage);
    norva::Config::Backend backend = config.backend();
    backend.storagePath = storage;
    config.setBackend(backend);
    const Bytes zeros(64, 0);
    tree.archive(
        "FA701", "1",
        ZipWriter::build({{"FA701.000001", zeros}, {"sub/FA605/data", zeros}, {"FA790.FA605", zeros}}),
        storage);
    start();

    waitFor(0);
    std::map<std::string, std::string> kinds;
    for (const auto& file : store->files())
        kinds[file->filename()] = file->description;
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"FA701.000001", "Fare Policy Framework"},
                                                         {"data", "Fare Set"},
                                                         {"FA790.FA605", "Multi-language information"}}));
}

TEST_F(FileManagerTest, AReportThatWouldTakeTheReserveIsStoppedAndRemoved)
{
    SmallFileSystem disk(tree.storage, "size=24m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 1 MiB of 5-byte cards: a report of about 9 MiB, more than the 24 MiB disk keeps above its
    // reserve once the blacklist lies in the stage.
    tree.archive("FA307", "1",
                 tree.zipOf({{"FA307.000001", blacklist(7, 1, Bytes(7, 0x22), Bytes(1u << 20, 0))}}));
    tree.archive("FA605", "1", tree.zipOf({{"FA605.000001", Bytes(64, 0)}}));
    LogCapture capture;
    start();
    const Emission batch = waitFor(0);
    stop();
    const auto lines = capture.stop();

    const std::string report = Utils::combinePath(tree.exportFolder(), "FA307.000001.22222222222222.txt");
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager] ERROR: Could not write file : " + report +
                                                " (No space left on device)"));
    EXPECT_FALSE(Utils::fileExists(report));
    EXPECT_GE(Backend::Unpacker::space(tree.storage).bytes, Backend::Unpacker::spaceReserve);
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager]  Exported          : 1 of 2 file(s)"));
    // The next report of the batch is written; the stopped one's file is still served.
    const auto fareSet = store->find("FA605", "");
    ASSERT_EQ(fareSet.size(), 1u);
    EXPECT_TRUE(Utils::fileExists(
        Utils::combinePath(tree.exportFolder(), "FA605." + fareSet.front()->versionId() + ".txt")));
    EXPECT_EQ(batch.names, (std::vector<std::string>{"FA307.000001", "FA605.000001"}));
    EXPECT_EQ(store->find("FA307.000001", "22222222222222").size(), 1u);
}

TEST_F(FileManagerTest, ReportsStopAtTheInodesOfTheReserveAndTheirFilesAreStillServed)
{
    // 64 inodes, 16 of them the reserve's share. The 30 blacklists fit; after them, the export
    // folder and 13 reports take what is left above the reserve.
    SmallFileSystem disk(tree.storage, "size=64m,nr_inodes=64");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back({String::format("FA307.%06d", i), blacklistVersion(1)});
    tree.archive("FA307", "1", ZipWriter::build(entries));
    LogCapture capture;
    start();
    const Emission batch = waitFor(0);
    stop();
    const auto lines = capture.stop();

    EXPECT_EQ(batch.names.size(), 30u);
    EXPECT_TRUE(LogCapture::contains(lines, "[Backend::FileManager]  Exported          : 13 of 30 file(s)"));
    const auto refused = std::count_if(
        lines.begin(), lines.end(),
        [](const std::string& line) { return line.find("(No space left on device)") != std::string::npos; });
    EXPECT_EQ(refused, 17);
    EXPECT_EQ(Utils::listFiles(tree.exportFolder(), "*.txt").size(), 13u);
    EXPECT_EQ(Backend::Unpacker::space(tree.storage).inodes, 16u);
}

} // namespace
