#include "FileManager.h"

#include "ArchiveName.h"
#include "File.h"
#include "LogCapture.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "Unpacker.h"
#include "ZipListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

using namespace storetest;

namespace
{

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

class UnpackTest : public ::testing::Test
{
protected:
    UnpackTest() : config(tree.settingsPath()) { tree.configure(config); }

    std::list<std::string> extract(const std::list<std::string>& archives)
    {
        LogCapture capture;
        std::list<std::string> unpacked = store.extractFiles(archives, tree.stage());
        lines = capture.stop();
        return unpacked;
    }

    bool logged(const std::string& text) const { return LogCapture::contains(lines, text); }

    // Every file under the stage, in the folders of the archives too.
    std::list<std::string> staged() const
    {
        std::list<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.stage(), error))
        {
            if (!entry.is_directory())
                files.push_back(entry.path().string());
        }
        return files;
    }

    // The path of a file of the archive once unpacked: each archive has a folder of its own.
    std::string unpackedPath(const std::string& archive, const std::string& name) const
    {
        return Utils::combinePath(
            Backend::Unpacker::copyFolder(Backend::ArchiveName::parse(archive), tree.stage()), name);
    }

    StorageTree tree;
    norva::Config config;
    Backend::FileManager store{config};
    std::vector<std::string> lines;
};

TEST(ArchiveCrcTest, ExpectedCrcComesFromTheFileName)
{
    struct Case
    {
        const char* path;
        uint16_t crc;
    };
    const Case cases[] = {
        {"./storage/A.B.C.D.1F2E.dat", 0x1F2E},
        {"A.B.C.D.1f2e.dat", 0x1F2E},
        {"A.B.C.D.11F2E.dat", 0x1F2E},
        // A dot inside a directory name must not shift the fields.
        {"/srv/old.files/A.B.C.D.1F2E.dat", 0x1F2E},
        {"/srv/a.b.c.d.e.f/A.B.C.D.1F2E.dat", 0x1F2E},
        {"./storage/A.B.C.D.1F2E", 0},
        {"x.dat", 0},
        {"A.B.C.D.zz.dat", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Backend::FileManager::extractCRCFromFilename(c.path), c.crc);
    }
}

TEST_F(UnpackTest, StoredAndDeflatedEntriesAreAllUnpacked)
{
    const Bytes text(2000, 'A');
    const std::string deflated =
        tree.archive("FA307", "1", tree.zipOf({{"FA307.300111", text}, {"FA308.000001", text}}));
    const std::string stored = tree.archive("FA605", "1", tree.zipOf({{"FA605.22.1", bytesOf("abc")}}, true));

    const auto unpacked = extract({stored, deflated});

    // In the order of the file names, whatever the order of the archives.
    const std::list<std::string> expected = {unpackedPath(deflated, "FA307.300111"),
                                             unpackedPath(deflated, "FA308.000001"),
                                             unpackedPath(stored, "FA605.22.1")};
    EXPECT_EQ(unpacked, expected);
    EXPECT_EQ(Utils::readFile(unpackedPath(deflated, "FA307.300111")), text);
    EXPECT_EQ(Utils::readFile(unpackedPath(deflated, "FA308.000001")), text);
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 3 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 0 file(s)"));
    EXPECT_EQ(readText(unpackedPath(stored, "FA605.22.1")), "abc");
}

TEST_F(UnpackTest, ArchiveInADottedDirectoryPassesItsCheck)
{
    const std::string folder = Utils::combinePath(tree.root, "old.files");
    Utils::makePath(folder);
    const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("x")}}), folder);

    EXPECT_TRUE(store.validateFile(archive));
    EXPECT_EQ(extract({archive}).size(), 1u);
}

TEST_F(UnpackTest, UnsafeArchivesAreRefusedWhole)
{
    const Bytes data = bytesOf("payload");
    struct Case
    {
        const char* name;
        std::vector<ZipEntry> entries;
    };
    const std::vector<Case> cases = {
        {"symbolic link", {{"FA605.ok", data}, {"FA605.link", bytesOf("/etc/passwd"), true}}},
        {"absolute name", {{"FA605.ok", data}, {tree.root + "/absolute", data}}},
        {"parent at the front", {{"FA605.ok", data}, {"../escaped", data}}},
        {"parent inside", {{"FA605.ok", data}, {"sub/../../escaped", data}}},
        {"parent with backslashes", {{"FA605.ok", data}, {"sub\\..\\..\\escaped", data}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tree.archive("FA605", "1", ZipWriter::build(c.entries));

        EXPECT_TRUE(extract({archive}).empty());
        EXPECT_TRUE(logged("ERROR: Archive refused : "));
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
        EXPECT_FALSE(logged("Executing command"));
        EXPECT_TRUE(staged().empty());
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.root, "escaped")));
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.storage, "escaped")));
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.root, "absolute")));
        Utils::deleteFile(archive);
    }
}

TEST_F(UnpackTest, SafeHandMadeArchiveIsUnpacked)
{
    // The same writer as above, without the unsafe entry: proves the refusals come from the
    // entries and not from the way the archives are made.
    const std::string archive = tree.archive(
        "FA605", "1", ZipWriter::build({{"FA605.ok", bytesOf("payload")}, {"sub/FA606.ok", bytesOf("x")}}));

    const auto unpacked = extract({archive});

    EXPECT_EQ(unpacked, (std::list<std::string>{unpackedPath(archive, "FA605.ok"),
                                                unpackedPath(archive, "sub/FA606.ok")}));
}

TEST_F(UnpackTest, ArchiveInARelativeFolderNamedLikeAnOptionIsUnpacked)
{
    // A storage folder "-x" given relative to the working folder: unzip must not read the path
    // as its options.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
    Utils::makePath("-x");
    const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("x")}}), "-x");
    ASSERT_EQ(archive.rfind("-x/", 0), 0u) << archive;

    const auto unpacked = extract({archive});
    const bool whole = File(archive, File::Read).extractTo(Utils::combinePath(tree.root, "whole"));
    std::filesystem::current_path(before);

    ASSERT_EQ(unpacked.size(), 1u);
    EXPECT_EQ(readText(unpacked.front()), "x");
    EXPECT_TRUE(whole);
    EXPECT_EQ(readText(Utils::combinePath(tree.root, "whole/FA605.1")), "x");
}

TEST_F(UnpackTest, ArchivePathWithAWildcardIsRefused)
{
    // unzip would read "[1]" as a pattern and open the decoy that it matches, not the archive
    // whose CRC was checked.
    const std::string archive = tree.archive("FA605", "[1]", tree.zipOf({{"FA605.checked", bytesOf("x")}}));
    std::string decoy = archive;
    decoy.replace(decoy.find("[1]"), 3, "1");
    writeFile(decoy, tree.zipOf({{"FA605.decoy", bytesOf("y")}}));
    Utils::makePath(tree.stage());
    ASSERT_TRUE(store.validateFile(archive));

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(logged("ERROR: Archive refused : " + archive + " (wildcard character in its path)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
    EXPECT_FALSE(File(archive, File::Read).extractTo(tree.stage()));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, FailingUnzipCountsAsFailedEvenWhenItNamedFiles)
{
    // unzip streams the entry, then finds its checksum wrong and ends with status 2, saying why.
    const std::string broken =
        tree.archive("FA605", "1", ZipWriter::build({{"FA605.bad", bytesOf("payload"), false, 0, true}}));
    const std::string notZip = tree.archive("FA606", "1", bytesOf("this is not an archive"));

    EXPECT_TRUE(extract({broken, notZip}).empty());
    EXPECT_TRUE(logged("ERROR: Command failed with status 2 : unzip -o -d"));
    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(broken) +
                       " (FA605.bad bad CRC "));
    EXPECT_TRUE(logged("ERROR: Not a readable ZIP archive : " + notZip));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
    // Neither is proven to lie about its content: both are kept for the next start.
    EXPECT_TRUE(Utils::fileExists(broken));
    EXPECT_TRUE(Utils::fileExists(notZip));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, WarningsOnlyCountWhenFilesCameOut)
{
    // Bytes in front of an archive make unzip warn and end with status 1 after unpacking it; an
    // archive without entries gives nothing to unpack.
    Bytes prefixed = bytesOf("0123456789");
    const Bytes zip = ZipWriter::build({{"FA605.ok", bytesOf("payload")}});
    prefixed.insert(prefixed.end(), zip.begin(), zip.end());
    const std::string warned = tree.archive("FA605", "1", prefixed);
    const std::string empty = tree.archive("FA606", "1", ZipWriter::build({}));

    EXPECT_EQ(extract({warned, empty}), std::list<std::string>{unpackedPath(warned, "FA605.ok")});
    EXPECT_TRUE(logged("extra bytes at beginning"));
    EXPECT_FALSE(logged("ERROR: "));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 0 file(s)"));
}

TEST_F(UnpackTest, LinkLeftInTheCopyFolderIsReplacedWithTheCopy)
{
    // A link left where the archive's copy goes would lead a plain entry name elsewhere; the
    // copy replaces whatever is there, so the file lands inside the stage.
    const std::string outside = Utils::combinePath(tree.root, "outside");
    Utils::makePath(outside);
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build({{"sub/FA605.x", bytesOf("x")}}));
    const std::string link = unpackedPath(archive, "sub");
    Utils::makePath(Utils::getPathFromFilepath(link));
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "sub/FA605.x")});
    EXPECT_FALSE(Utils::isSymlink(link));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(UnpackTest, CrcMismatchIsCountedAndNotUnpacked)
{
    const Bytes zip = tree.zipOf({{"FA605.1", bytesOf("x")}});
    const std::string archive = Utils::combinePath(tree.storage, "FA605.1.2.3.0000.dat");
    writeFile(archive, zip);

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(logged("ERROR: CRC mismatch : expected=0000 calculated="));
    EXPECT_TRUE(logged("[Backend::FileManager]  CRC Errors        : 1 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 0 file(s)"));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, SameArchiveTwiceListsEachFileOnce)
{
    const std::string archive =
        tree.archive("FA605", "1", tree.zipOf({{"FA605.a", bytesOf("1")}, {"FA605.b", bytesOf("2")}}));

    EXPECT_EQ(extract({archive, archive}).size(), 2u);
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 2 file(s)"));
}

// The archive with the uncompressed size of every entry, in its local header and in the central
// directory, replaced by the size given: an archive that lies about what it holds.
Bytes declaring(Bytes zip, uint32_t size)
{
    const auto patch = [&](uint32_t signature, size_t offset)
    {
        for (size_t at = 0; at + offset + 4 <= zip.size(); ++at)
        {
            if (zip[at] == (signature & 0xFF) && zip[at + 1] == ((signature >> 8) & 0xFF) &&
                zip[at + 2] == ((signature >> 16) & 0xFF) && zip[at + 3] == (signature >> 24))
            {
                for (int i = 0; i < 4; ++i)
                    zip[at + offset + i] = static_cast<uint8_t>(size >> (8 * i));
            }
        }
    };
    patch(0x04034b50, 22);
    patch(0x02014b50, 24);
    return zip;
}

TEST_F(UnpackTest, OnlyAFileLargerThanItsListingDeletesTheArchive)
{
    // 4 MiB of zeros deflate to a few KiB.
    const Bytes content(4u << 20, 0);
    struct Case
    {
        const char* name;
        uint32_t declared;
        const char* logged;
        bool deleted;
    };
    const Case cases[] = {
        // The stream is stopped at one byte more than the two declarations: proof.
        {"declares 1,000 bytes", 1000,
         "ERROR: Archive refused : %s (unpacks to more than the 2000 bytes listed)", true},
        // Fewer bytes than declared prove no file larger than its listing: kept.
        {"declares more than it holds", 5u << 20,
         "ERROR: Could not unpack archive : %s (FA307.000001 unpacked to fewer bytes than listed)", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tree.archive(
            "FA307", "1",
            declaring(tree.zipOf({{"FA307.000001", content}, {"FA605.small", bytesOf("x")}}), c.declared));
        const std::string named = c.deleted ? archive : Utils::getFilenameFromFilepath(archive);

        EXPECT_TRUE(extract({archive}).empty());

        EXPECT_TRUE(logged(String::format(c.logged, named.c_str())));
        EXPECT_EQ(logged("Deleted file : " + Utils::getFilenameFromFilepath(archive)), c.deleted);
        EXPECT_EQ(Utils::fileExists(archive), !c.deleted);
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(staged().empty());
        Utils::deleteFile(archive);
    }
}

TEST_F(UnpackTest, ArchiveListedWithMoreThanOneGiBIsKeptAndNotUnpacked)
{
    const std::string archive =
        tree.archive("FA605", "1",
                     ZipWriter::build({{"FA605.a", bytesOf("a"), false, 0x20000000},
                                       {"FA605.b", bytesOf("b"), false, 0x20000001}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (1073741825 bytes listed, "));
    EXPECT_FALSE(logged("Command response"));
    EXPECT_TRUE(Utils::fileExists(archive));
}

// Lines of text, as a texts file holds them: megabytes that deflate to kilobytes.
Bytes textOf(size_t size)
{
    Bytes text;
    for (int line = 0; text.size() < size; ++line)
    {
        const std::string next = String::format("%06d;Please take your ticket and change.\n", line);
        text.insert(text.end(), next.begin(), next.end());
    }
    text.resize(size);
    return text;
}

TEST_F(UnpackTest, GoodArchiveBeyondTheFreeSpaceIsKeptAndUnpackedOnceSpaceReturns)
{
    SmallFileSystem disk(tree.storage, "size=2m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    const Bytes text = textOf(2260024);
    const std::string archive = tree.archive("FA790", "1", tree.zipOf({{"FA790.000001", text}}));
    const std::string name = Utils::getFilenameFromFilepath(archive);

    // 2 MiB less the 16 MiB kept free leaves nothing; the line says so.
    const Backend::Unpacker::Space free = Backend::Unpacker::space(tree.storage);
    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(
        logged(String::format("ERROR: Could not unpack archive : %s (No space left on device: 2260024 "
                              "bytes listed need %llu blocks of %llu bytes, %llu blocks free, %llu of "
                              "them kept in reserve)",
                              name.c_str(), ull((2260024 + free.blockSize - 1) / free.blockSize),
                              ull(free.blockSize), ull(free.blocks), ull((16u << 20) / free.blockSize))));
    EXPECT_FALSE(logged("Deleted file"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());

    ASSERT_TRUE(disk.remount("size=64m"));
    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "FA790.000001")});
    EXPECT_EQ(Utils::readFile(unpackedPath(archive, "FA790.000001")), text);
}

TEST_F(UnpackTest, ManySmallFilesAreCountedInTheBlocksTheyTakeAndTheReserveHolds)
{
    SmallFileSystem disk(tree.storage, "size=24m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 3,000 bytes listed, far below the 8 MiB above the reserve; as files, 3,000 blocks: more.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back({String::format("FA605.%04d", i), bytesOf("x")});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));
    const std::string name = Utils::getFilenameFromFilepath(archive);
    const Backend::Unpacker::Space free = Backend::Unpacker::space(tree.storage);

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(
        logged(String::format("ERROR: Could not unpack archive : %s (No space left on device: 3000 bytes "
                              "listed need 3000 blocks of %llu bytes, %llu blocks free, ",
                              name.c_str(), ull(free.blockSize), ull(free.blocks))));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());
    EXPECT_GE(Backend::Unpacker::space(tree.storage).bytes, Backend::Unpacker::spaceReserve);

    ASSERT_TRUE(disk.remount("size=64m"));
    EXPECT_EQ(extract({archive}).size(), 3000u);
    EXPECT_GE(Backend::Unpacker::space(tree.storage).bytes, Backend::Unpacker::spaceReserve);
}

TEST_F(UnpackTest, EveryFileAndFolderTakesAnInodeAndTheReserveKeepsItsShare)
{
    // 40 inodes, 10 of them the reserve's share; the root, the archive and the stage take 3.
    SmallFileSystem disk(tree.storage, "size=64m,nr_inodes=40");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 14 files in 14 folders that no entry lists, and the copy's own folder: 29 inodes.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 14; ++i)
        entries.push_back({String::format("d%02d/FA605.x", i), bytesOf("x")});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));
    const std::string name = Utils::getFilenameFromFilepath(archive);

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(
        logged("ERROR: Could not unpack archive : " + name +
               " (No space left on device: 29 inodes needed, 37 inodes free, 10 of them kept in reserve)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
    EXPECT_FALSE(logged("Deleted file"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());

    // A file system that counts no inodes is not held to them.
    ASSERT_TRUE(disk.remount("size=64m,nr_inodes=0"));
    ASSERT_EQ(Backend::Unpacker::space(tree.storage).totalInodes, 0u);
    EXPECT_EQ(extract({archive}).size(), 14u);
}

TEST_F(UnpackTest, OnASmallDiskHonestFilesOfMixedSizesPassAndALiarIsDeleted)
{
    SmallFileSystem disk(tree.storage, "size=160m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 100 MiB in all. Held each to the largest size, the three could write 297 MiB.
    const std::string honest = tree.archive("FA605", "1",
                                            tree.zipOf({{"FA605.a", bytesOf("ten bytes.")},
                                                        {"FA605.b", Bytes(1u << 20, 'b')},
                                                        {"FA605.c", Bytes(99u << 20, 0)}}));
    const std::string liar =
        tree.archive("FA307", "1", declaring(tree.zipOf({{"FA307.000001", Bytes(4u << 20, 0)}}), 1000));

    EXPECT_EQ(extract({honest, liar}),
              (std::list<std::string>{unpackedPath(honest, "FA605.a"), unpackedPath(honest, "FA605.b"),
                                      unpackedPath(honest, "FA605.c")}));
    EXPECT_EQ(std::filesystem::file_size(unpackedPath(honest, "FA605.c")), 99u << 20);
    EXPECT_TRUE(logged("ERROR: Archive refused : " + liar + " (unpacks to more than the 1000 bytes listed)"));
    EXPECT_TRUE(logged("Deleted file : " + Utils::getFilenameFromFilepath(liar)));
    EXPECT_FALSE(Utils::fileExists(liar));
    EXPECT_TRUE(Utils::fileExists(honest));
}

TEST_F(UnpackTest, AnArchiveOfAThousandEntriesIsUnpackedInOneRun)
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 1000; ++i)
        entries.push_back({String::format("T%04d.x", i), bytesOf(String::format("line %d\n", i))});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));

    const auto unpacked = extract({archive});

    ASSERT_EQ(unpacked.size(), 1000u);
    EXPECT_EQ(readText(unpackedPath(archive, "T0999.x")), "line 999\n");
    EXPECT_EQ(readText(unpackedPath(archive, "T0000.x")), "line 0\n");
    // One run streams the whole content; no run is given the name of an entry.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line)
                            { return line.find("Executing command") != std::string::npos; }),
              1);
    EXPECT_TRUE(logged("Executing command : unzip -p " + archive));
}

TEST_F(UnpackTest, EntriesNamedLikeOptionsOrPatternsAreUnpackedAsThemselves)
{
    const std::vector<std::string> names = {"-x",         "-FA605.a", "FA605*.b", "FA606?c",
                                            "FA607[1].d", "FA612]",   "FA790\\e", "sub/-FA701"};
    std::vector<ZipEntry> entries;
    for (const auto& name : names)
        entries.push_back({name, bytesOf("content of " + name)});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));

    const auto unpacked = extract({archive});

    EXPECT_EQ(unpacked.size(), names.size());
    for (const auto& name : names)
    {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(unpacked.begin(), unpacked.end(), unpackedPath(archive, name)), unpacked.end());
        EXPECT_EQ(readText(unpackedPath(archive, name)), "content of " + name);
    }
    EXPECT_EQ(staged().size(), names.size());
    EXPECT_FALSE(logged("ERROR: "));
}

TEST_F(UnpackTest, TwoEntriesOfOneNameLeaveTheLastAndKeepTheArchive)
{
    const Bytes small = bytesOf("short"), large = bytesOf("a longer content");
    for (const auto& order : {std::make_pair(small, large), std::make_pair(large, small)})
    {
        const std::string archive = tree.archive(
            "FA605", "1",
            ZipWriter::build(
                {{"FA605.a", order.first}, {"FA605.b", bytesOf("b")}, {"FA605.a", order.second}}));

        EXPECT_EQ(extract({archive}), (std::list<std::string>{unpackedPath(archive, "FA605.a"),
                                                              unpackedPath(archive, "FA605.b")}));
        EXPECT_EQ(Utils::readFile(unpackedPath(archive, "FA605.a")), order.second);
        EXPECT_FALSE(logged("ERROR: "));
        EXPECT_TRUE(Utils::fileExists(archive));
        Utils::deleteFile(archive);
    }
}

TEST_F(UnpackTest, EntriesThatLieBothWaysAreKeptAndNeverServed)
{
    // Stored entries whose claims are swapped: the content adds up to the listing, its seams do
    // not. Neither file is proven to hold more than its own listing.
    const std::string archive = tree.archive("FA605", "1",
                                             ZipWriter::build({{"FA605.a", bytesOf("0123456789"), false, 5},
                                                               {"FA605.b", bytesOf("abcde"), false, 10}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (FA605.a does not match the checksum listed for it)"));
    EXPECT_FALSE(logged("Deleted file"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, AFileThatCannotBeCreatedNamesItsOwnReason)
{
    const std::string tooLong(300, 'a');
    const std::string archive =
        tree.archive("FA605", "1", ZipWriter::build({{"FA605.ok", bytesOf("x")}, {tooLong, bytesOf("y")}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (File name too long: " + tooLong + ")"));
    EXPECT_FALSE(logged("No space left"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, UnzipThatCannotBeStartedFailsTheArchive)
{
    const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("x")}}));
    const std::string path = getenv("PATH");
    setenv("PATH", tree.work.c_str(), 1);

    const auto unpacked = extract({archive});

    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(unpacked.empty());
    const std::string folder = Utils::getPathFromFilepath(unpackedPath(archive, "x"));
    EXPECT_TRUE(logged("ERROR: Failed to execute command : unzip -o -d " + folder + " " + archive));
    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (No such file or directory)"));
    EXPECT_FALSE(logged("Not a readable ZIP archive"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
    EXPECT_TRUE(Utils::fileExists(archive));
}

TEST_F(UnpackTest, EmptyListTouchesNothing)
{
    EXPECT_TRUE(extract({}).empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(Utils::pathExists(tree.stage()));
}

TEST(ZipListingTest, ReadsNamesSizesAndLinks)
{
    StorageTree tree;
    const std::string path = Utils::combinePath(tree.work, "listing.zip");
    writeFile(path,
              ZipWriter::build({{"a name with blanks", bytesOf("12345")}, {"link", bytesOf("a"), true}}));

    Backend::ZipListing listing;
    ASSERT_EQ(listing.read(path), Backend::ZipListing::Result::Listed);
    ASSERT_EQ(listing.entries().size(), 2u);
    EXPECT_EQ(listing.entries()[0].name, "a name with blanks");
    EXPECT_EQ(listing.entries()[0].size, 5u);
    EXPECT_FALSE(listing.entries()[0].link);
    EXPECT_TRUE(listing.entries()[1].link);
    EXPECT_EQ(listing.contentSize(), 6u);
    EXPECT_EQ(listing.refusal(), "symbolic link link");
}

TEST(ZipListingTest, ListingWithFewerEntriesThanAnnouncedIsNotTrusted)
{
    Backend::ZipListing listing;
    EXPECT_FALSE(listing.parse("Archive:  x.zip\nZip file size: 100 bytes, number of entries: 2\n"
                               "-rw-r--r--  3.0 unx        6 tx stor 24-Jan-01 00:00 a\n"
                               "1 file, 6 bytes uncompressed, 6 bytes compressed:  0.0%\n"));
    EXPECT_FALSE(listing.parse(""));
}

} // namespace
