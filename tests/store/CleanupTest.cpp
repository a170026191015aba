/*
 * Tests the store's clean-up of old archives in the storage folder, the report it logs, when the
 * idle hook runs it, and the clearing of the staging and export folders. Each case sets the keep
 * count and clean-up interval through tree.configure, writes archive files whose names carry their
 * file ID and version, then calls cleanup, onIdle, cleanupTempFolders or a full run. It then
 * compares the files left and the log lines kept by logged. Cases that need a store with its own
 * lastCleanup build an IdleStore of their own instead of using the fixture's.
 */
#include "FileManager.h"

#include "ArchiveName.h"
#include "File.h"
#include "LogCapture.h"
#include "OperatingFile.h"
#include "StoreFixture.h"
#include "Unpacker.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace storetest;

namespace
{

// The store with its idle hook reachable, run on the test's thread without a worker.
class IdleStore : public Backend::FileManager
{
public:
    using Backend::FileManager::FileManager;
    using Backend::FileManager::onIdle;
};

// Each test gets a fresh StorageTree, so files written by one test never reach another.
class CleanupTest : public ::testing::Test
{
protected:
    // tree is declared before config, so its settings path exists when config is built from it;
    // members are built in declaration order.
    CleanupTest() : config(tree.settingsPath()) {}

    // Each file's content is the bytes of its own name, so every archive is non-empty and differs
    // from the others.
    void archives(const std::vector<std::string>& names)
    {
        for (const auto& name : names)
            writeFile(Utils::combinePath(tree.storage, name), bytesOf(name));
    }

    // Only names ending in .dat are returned, sorted, so comparisons don't depend on listing
    // order; a name such as "A.0.x.x.0.dat.keep" never shows up here.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (const auto& path : Utils::listFiles(tree.storage, "*.dat"))
            names.push_back(Utils::getFilenameFromFilepath(path));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the work under a log capture and keeps the lines without their time and name prefix.
    void logged(const std::function<void()>& work)
    {
        // Cleared first, so lines holds only what the latest work logged.
        lines.clear();
        for (const auto& line : LogCapture::capture(work))
        {
            // Lines from other loggers lack this prefix and are dropped; the kept text starts
            // right after it, which cuts off whatever precedes it.
            const std::string prefix = "[Backend::FileManager] ";
            const size_t at = line.find(prefix);
            if (at != std::string::npos)
                lines.push_back(line.substr(at + prefix.size()));
        }
    }

    // Matches whole lines only, so a partial text like "| noid " is found only if some line equals
    // it exactly.
    bool has(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    StorageTree tree;
    norva::Config config;
    // Built from config when the fixture is built, before the test body calls configure.
    IdleStore store{config};
    std::vector<std::string> lines;
};

TEST_F(CleanupTest, KeepsTheLastVersionsOfEachFileAndReportsThem)
{
    // Keep 2: A has three versions, so its lowest, A.1, goes; B's single version stays.
    tree.configure(config, 2);
    archives({"A.3.x.x.0.dat", "B.1.x.x.0.dat", "A.1.x.x.0.dat", "A.2.x.x.0.dat"});

    logged([&] { store.cleanup(); });

    EXPECT_EQ(left(), (std::vector<std::string>{"A.2.x.x.0.dat", "A.3.x.x.0.dat", "B.1.x.x.0.dat"}));
    const std::vector<std::string> report = {
        "Deleted file : A.1.x.x.0.dat",
        "+-----------------------------------------+",
        "| CLEAN-UP REPORT                         |",
        "+---------+------------+---------+--------+",
        "| File ID | # of Files | Deleted | Failed |",
        "+---------+------------+---------+--------+",
        "| A   |          3 |       1 |      0 |",
        "| B   |          1 |       0 |      0 |",
        "+---------+------------+---------+--------+",
        "| TOTAL   |          4 |       1 |      0 |",
        "+-----------------------------------------+",
    };
    // Needs the opening line, the whole report and the completion line after it.
    ASSERT_GE(lines.size(), report.size() + 2);
    // lastCleanup is still the epoch because this store has never cleaned up.
    EXPECT_EQ(lines[0], "Cleaning-up old operating files (keepCount=2, lastCleanup=1970-01-01 00:00:00)");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + report.size()), report);
    // rfind at position 0 checks only the prefix, since the elapsed time varies from run to run.
    EXPECT_EQ(lines[report.size() + 1].rfind("Clean-up operation completed in : ", 0), 0u);
    // A completed clean-up moves lastCleanup off the epoch.
    EXPECT_NE(store.lastCleanup().toString("%Y"), "1970");
}

TEST_F(CleanupTest, DeletedArchivesTakeTheirUnpackedCopiesAlong)
{
    const std::vector<std::string> names = {"A.1.x.x.0.dat", "A.2.x.x.0.dat", "A.3.x.x.0.dat"};
    archives(names);
    std::vector<std::string> copies;
    for (const auto& name : names)
    {
        // The unpacked copy's folder is derived from the parsed archive name under the staging
        // folder; each copy gets one file so its removal can be seen.
        copies.push_back(Backend::Unpacker::copyFolder(Backend::ArchiveName::parse(name), tree.stage()));
        Utils::makePath(copies.back());
        writeFile(Utils::combinePath(copies.back(), "A.file"), bytesOf(name));
    }
    // Keep 2 of three versions, so only A.1 and its copy should go.
    tree.configure(config, 2);

    logged([&] { store.cleanup(); });

    EXPECT_TRUE(has("Deleted file : A.1.x.x.0.dat"));
    // The whole folder of the deleted version is gone, not just its file.
    EXPECT_FALSE(Utils::pathExists(copies[0]));
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(copies[1], "A.file")));
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(copies[2], "A.file")));
}

// A version held back by the keep count goes with its archive: a larger keep count afterwards
// does not serve it from a copy that is gone.
TEST_F(CleanupTest, AHeldVersionGoesWithItsArchive)
{
    // Keep 1 with interval -1, which the idle-hook cases show is always due.
    tree.configure(config, 1, -1);
    IdleStore idle(config);
    Backend::FileManager::DownloadedFiles batch;
    for (uint8_t version : {1, 2})
    {
        // The two contents differ only in the last byte of the seven, the loop's version.
        const Bytes content =
            blacklist(7, 1, {0x20, 0x26, 0x12, 0x01, 0x00, 0x00, version}, {1, 0, 0, 0, 0x80});
        batch.files.push_back(std::make_shared<File>(
            tree.archive("FA307", std::to_string(version), tree.zipOf({{"FA307.000001", content}})),
            File::Read));
    }
    // Both versions arrive in one batch, but only one served file results.
    idle.onMessage(batch);
    ASSERT_EQ(idle.files().size(), 1u);

    // The first tick cleans with keep 1, deleting the older archive.
    idle.onIdle();
    EXPECT_EQ(left().size(), 1u);
    // Interval 0 means the next tick does not clean; the raised keep count must still not bring
    // back the deleted version.
    tree.configure(config, 2, 0);
    idle.onIdle();

    const auto served = idle.files();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]->versionId(), "20261201000002");
}

TEST_F(CleanupTest, FilesThatAreNotArchivesAreLeftAlone)
{
    // The storage folder is shared with files the store did not write: only names of the form
    // fileId.versionId.adoptionDate.createDate.CRC.dat are archives.
    tree.configure(config, 1);
    const std::vector<std::string> foreign = {
        "notes.dat",      "backup.2024.dat",     "A.0.x.x.dat",        "A.0.x.x.zz.dat",
        "A.0.x..x.0.dat", "A.0.x.x.0.extra.dat", "A.0.x.x.0.dat.keep",
    };
    archives(foreign);
    // A hex CRC such as "1f" still makes an archive, unlike "zz" in the foreign list; keep 1
    // deletes A.1.
    archives({"A.1.x.x.0.dat", "A.2.x.x.1f.dat"});

    logged([&] { store.cleanup(); });

    std::vector<std::string> expected = foreign;
    expected.push_back("A.2.x.x.1f.dat");
    expected.erase(std::remove(expected.begin(), expected.end(), "A.0.x.x.0.dat.keep"), expected.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left(), expected);
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(tree.storage, "A.0.x.x.0.dat.keep")));
    // A counts 2: A.1 and A.2 only, none of the foreign A.0 names.
    EXPECT_TRUE(has("| A   |          2 |       1 |      0 |"));
    EXPECT_TRUE(has("| TOTAL   |          2 |       1 |      0 |"));
}

TEST_F(CleanupTest, FiveCharacterFileIdsLineUpWithTheHeader)
{
    tree.configure(config, 2);
    // Three ABCDE versions with keep 2 delete one; the two other names are not archives.
    archives({"ABCDE.1.x.x.0.dat", "ABCDE.2.x.x.0.dat", "ABCDE.3.x.x.0.dat", "noid.dat", ".A.dat"});

    logged([&] { store.cleanup(); });

    EXPECT_TRUE(has("| File ID | # of Files | Deleted | Failed |"));
    // A five-character ID fills the column exactly as wide as "File ID ".
    EXPECT_TRUE(has("| ABCDE   |          3 |       1 |      0 |"));
    // A name that is not an archive's ("noid.dat") is none of the store's; the hidden ".A.dat" is
    // not listed.
    EXPECT_FALSE(has("| noid "));
    EXPECT_TRUE(has("| TOTAL   |          3 |       1 |      0 |"));
}

TEST_F(CleanupTest, VersionsAreOrderedAsText)
{
    tree.configure(config, 1);
    // As text "10" sorts before "9", so with keep 1 version 10 counts as older and is deleted.
    archives({"A.9.x.x.0.dat", "A.10.x.x.0.dat"});

    logged([&] { store.cleanup(); });

    EXPECT_EQ(left(), std::vector<std::string>{"A.9.x.x.0.dat"});
}

TEST_F(CleanupTest, KeepCountZeroOrBelowDeletesNothing)
{
    for (int keep : {0, -3})
    {
        SCOPED_TRACE(keep);
        // Interval -1 makes every idle tick due, so the quiet ticks below are not merely skipped
        // as not due.
        tree.configure(config, keep, -1);
        IdleStore idle(config);
        // Rewritten each round; nothing was deleted in the round before.
        archives({"A.1.x.x.0.dat", "A.2.x.x.0.dat", "A.3.x.x.0.dat"});

        logged([&] { idle.cleanup(); });

        EXPECT_EQ(left().size(), 3u);
        const std::string given = std::to_string(keep);
        // The warning is the only line after the opening one: no report and no completion line.
        EXPECT_EQ(lines, (std::vector<std::string>{"Cleaning-up old operating files (keepCount=" + given +
                                                       ", lastCleanup=1970-01-01 00:00:00)",
                                                   "WARN: Configured file keep count is " + given +
                                                       ". Skipping clean-up"}));
        // A skipped clean-up leaves lastCleanup at the epoch.
        EXPECT_EQ(idle.lastCleanup().toString("%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");

        // Said once for each value: the clean-ups of the idle ticks after it, always due, say nothing.
        logged(
            [&]
            {
                idle.onIdle();
                idle.onIdle();
            });
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_EQ(left().size(), 3u);
    }
}

TEST_F(CleanupTest, MissingStorageGivesAnEmptyReport)
{
    tree.configure(config, 2);
    // Storage is removed outright, so there is nothing to list.
    Utils::removePath(tree.storage);

    logged([&] { store.cleanup(); });

    EXPECT_TRUE(has("| TOTAL   |          0 |       0 |      0 |"));
    // Even with nothing found, the clean-up counts as done and sets lastCleanup.
    EXPECT_NE(store.lastCleanup().toString("%Y"), "1970");
}

TEST_F(CleanupTest, IdleHookRunsTheCleanupWhenItIsDue)
{
    struct Case
    {
        const char* name;
        int intervalHours;
        bool cleanedBefore;
        bool runs;
    };
    const Case cases[] = {
        {"interval 0 never runs", 0, false, false},
        {"never ran: due since 1970", 12, false, true},
        {"ran just now: not due for 12 hours", 12, true, false},
        {"negative interval: always due", -1, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh store per case, so lastCleanup starts at the epoch.
        IdleStore idle(config);
        tree.configure(config, 1, c.intervalHours);
        if (c.cleanedBefore)
            idle.cleanup();
        archives({"A.1.x.x.0.dat", "A.2.x.x.0.dat"});

        idle.onIdle();

        // Keep 1 leaves one of the two archives when the tick cleaned.
        EXPECT_EQ(left().size(), c.runs ? 1u : 2u);
        // Clears the archives so the next case starts with none.
        for (const auto& path : Utils::listFiles(tree.storage, "*.dat"))
            Utils::deleteFile(path);
    }
}

TEST_F(CleanupTest, TempFoldersAreRemovedWithTheirContents)
{
    tree.configure(config);
    // A nested folder with a file checks that removal is recursive.
    Utils::makePath(Utils::combinePath(tree.stage(), "sub"));
    writeFile(Utils::combinePath(tree.stage(), "sub/file"), bytesOf("x"));
    Utils::makePath(tree.exportFolder());

    logged([&] { store.cleanupTempFolders(); });

    EXPECT_EQ(lines, (std::vector<std::string>{"Clearing staging folder : " + tree.stage(),
                                               "Clearing export folder : " + tree.exportFolder()}));
    EXPECT_FALSE(Utils::pathExists(tree.stage()));
    EXPECT_FALSE(Utils::pathExists(tree.exportFolder()));

    // With both folders gone, a second call logs nothing.
    logged([&] { store.cleanupTempFolders(); });
    EXPECT_TRUE(lines.empty());
}

TEST_F(CleanupTest, StartUpCleansBeforeItScans)
{
    tree.configure(config, 1);
    Utils::makePath(tree.exportFolder());
    writeFile(Utils::combinePath(tree.exportFolder(), "old.txt"), bytesOf("x"));
    const std::string older = tree.archive("FA307", "1", tree.zipOf({{"FA307.000001", bytesOf("old")}}));
    const std::string newer = tree.archive("FA307", "2", tree.zipOf({{"FA307.000002", bytesOf("new")}}));

    Backend::FileManager::Files startUp;
    store.filesReady.connect([&](Backend::FileManager::Files files) { startUp = files; });
    // run starts the worker; filesReady fires once start-up has scanned the storage.
    store.run(false);
    // scaled widens the 20-second wait.
    ASSERT_TRUE(store.filesReady.latch.Wait(scaled(20000)));
    // The worker is stopped and joined before the checks, so no file operation is still running.
    store.sendMsg(Backend::FileManager::StopRequest{});
    store.waitStop();

    // Keep 1 deletes the older archive before the scan, so start-up offers only FA307.000002.
    EXPECT_FALSE(Utils::fileExists(older));
    EXPECT_TRUE(Utils::fileExists(newer));
    ASSERT_EQ(startUp.size(), 1u);
    EXPECT_EQ(startUp[0]->filename(), "FA307.000002");
    EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.exportFolder(), "old.txt")));
}

} // namespace
