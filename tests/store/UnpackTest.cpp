/*
 * Checks how FileManager::extractFiles handles lists of archives. Each archive is checked against
 * the CRC-16 in its name and measured: entry names, declared sizes, free blocks and inodes against
 * a reserve, and the records of its central directory. It is then either unpacked into its own
 * copy folder under the stage (Unpacker::copyFolder) or kept, refused or deleted, with a logged
 * reason. The fixture builds a StorageTree, loads a Config from its settings file and points it at
 * the storage folder, and gives that Config to a FileManager. extract() captures the log lines of
 * one call, and the tests check four things: the returned list, those lines, the files under the
 * stage, and whether the archive is still there. Archives come from the zip program (tree.zipOf)
 * or byte by byte from ZipWriter; patched, declaring, endRecord and placedAt edit their raw
 * records to make archives that lie.
 */
#include "FileManager.h"

#include "ArchiveName.h"
#include "File.h"
#include "LogCapture.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "Unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

using namespace storetest;

namespace
{

// Widens to the type that %llu in String::format expects; uint64_t is not guaranteed to be
// unsigned long long.
unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

class UnpackTest : public ::testing::Test
{
protected:
    // config reads the settings path of tree, which is valid because tree is declared before
    // config. The constructor body then points config at the tree's storage folder.
    UnpackTest() : config(tree.settingsPath()) { tree.configure(config); }

    // The captured lines replace those of any earlier call, so logged() and the counts see only
    // the last extraction.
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
        // With an error code the iterator does not throw. A stage that was never made yields no
        // entries, so staged() returns an empty list.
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
        // Derives the copy folder from the parsed archive name, so two archives never share a
        // folder, and then adds the entry name, which may contain folders.
        return Utils::combinePath(
            Backend::Unpacker::copyFolder(Backend::ArchiveName::parse(archive), tree.stage()), name);
    }

    StorageTree tree;
    norva::Config config;
    Backend::FileManager store{config};
    std::vector<std::string> lines;
};

// The result is cut to 16 bits, so "11F2E" gives 0x1F2E. Dots in folder names do not count as
// fields. A name that ends at the CRC field, with nothing after it, gives 0, as do a name with too
// few fields and a field that is not hex.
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

    // The stored archive is listed first on purpose; the existing comment below gives the order
    // the result must keep.
    const auto unpacked = extract({stored, deflated});

    // In the order of the file names, whatever the order of the archives.
    const std::list<std::string> expected = {unpackedPath(deflated, "FA307.300111"),
                                             unpackedPath(deflated, "FA308.000001"),
                                             unpackedPath(stored, "FA605.22.1")};
    EXPECT_EQ(unpacked, expected);
    EXPECT_EQ(Utils::readFile(unpackedPath(deflated, "FA307.300111")), text);
    EXPECT_EQ(Utils::readFile(unpackedPath(deflated, "FA308.000001")), text);
    // Processed counts archives (2); Extracted counts the files they held (3).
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

    // Both the check on its own and the whole extraction read the fields from the name alone, so
    // the dot in "old.files" does not shift the CRC field.
    EXPECT_TRUE(store.validateFile(archive));
    EXPECT_EQ(extract({archive}).size(), 1u);
}

// Each archive holds a safe entry beside an unsafe one, and the whole archive is still refused.
// Nothing is staged, nothing appears outside the stage, and the archive stays in storage. The
// counts show it as failed and not processed.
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
        // The file name carries the CRC of these bytes, so the refusal comes from the entries and
        // not from the CRC check.
        const std::string archive = tree.archive("FA605", "1", ZipWriter::build(c.entries));

        EXPECT_TRUE(extract({archive}).empty());
        EXPECT_TRUE(logged("ERROR: Archive refused : "));
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
        EXPECT_TRUE(staged().empty());
        EXPECT_TRUE(Utils::fileExists(archive));
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.root, "escaped")));
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.storage, "escaped")));
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(tree.root, "absolute")));
        // Removing each archive leaves only the next case's archive in storage.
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

    // An entry in "sub/" lands in a "sub" folder inside the copy folder.
    EXPECT_EQ(unpacked, (std::list<std::string>{unpackedPath(archive, "FA605.ok"),
                                                unpackedPath(archive, "sub/FA606.ok")}));
}

TEST_F(UnpackTest, ArchiveInARelativeFolderNamedLikeAnOptionIsUnpacked)
{
    // A storage folder "-x" given relative to the working folder: unzip must not read the path
    // as its options.
    const std::filesystem::path before = std::filesystem::current_path();
    // Moving into the root makes "-x" a relative path that starts with a dash.
    std::filesystem::current_path(tree.root);
    Utils::makePath("-x");
    const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("x")}}), "-x");
    // Confirms the archive path really begins with "-x/", the case under test.
    ASSERT_EQ(archive.rfind("-x/", 0), 0u) << archive;

    const auto unpacked = extract({archive});
    const bool whole = File(archive, File::Read).extractTo(Utils::combinePath(tree.root, "whole"));
    // The working folder is restored before any ASSERT can end the test and leave it changed for
    // later tests.
    std::filesystem::current_path(before);

    ASSERT_EQ(unpacked.size(), 1u);
    EXPECT_EQ(readText(unpacked.front()), "x");
    EXPECT_TRUE(whole);
    EXPECT_EQ(readText(Utils::combinePath(tree.root, "whole/FA605.1")), "x");
}

TEST_F(UnpackTest, ArchivePathWithWildcardsAndBlanksIsUnpackedAsItself)
{
    // The path is read as it stands: not as a pattern that a decoy beside it would match.
    const std::string folder = Utils::combinePath(tree.root, "st [1]?*");
    Utils::makePath(folder);
    const std::string archive =
        tree.archive("FA605", "[1]", tree.zipOf({{"FA605.checked", bytesOf("x")}}), folder);
    std::string decoy = archive;
    // The search starts after the folder so that only the "[1]" in the file name is replaced. The
    // decoy's name is one that the pattern "[1]" would match.
    decoy.replace(decoy.find("[1]", folder.size()), 3, "1");
    writeFile(decoy, tree.zipOf({{"FA605.decoy", bytesOf("y")}}));

    // Only the real archive's entry is served; the decoy's "FA605.decoy" is not.
    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "FA605.checked")});
    EXPECT_EQ(readText(unpackedPath(archive, "FA605.checked")), "x");
    EXPECT_FALSE(logged("ERROR: "));
    // File::extractTo still hands the path to unzip, which would take it as a pattern.
    EXPECT_FALSE(File(archive, File::Read).extractTo(Utils::combinePath(tree.root, "whole")));
}

TEST_F(UnpackTest, LinkLeftInTheCopyFolderIsReplacedWithTheCopy)
{
    // A link left where the archive's copy goes would lead a plain entry name elsewhere; the
    // copy replaces whatever is there, so the file lands inside the stage.
    const std::string outside = Utils::combinePath(tree.root, "outside");
    Utils::makePath(outside);
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build({{"sub/FA605.x", bytesOf("x")}}));
    // "sub" is the folder the entry "sub/FA605.x" needs. A link there points outside the stage.
    const std::string link = unpackedPath(archive, "sub");
    Utils::makePath(Utils::getPathFromFilepath(link));
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "sub/FA605.x")});
    // The link is gone and nothing was written through it into "outside".
    EXPECT_FALSE(Utils::isSymlink(link));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(UnpackTest, CrcMismatchIsCountedAndNotUnpacked)
{
    const Bytes zip = tree.zipOf({{"FA605.1", bytesOf("x")}});
    // Written directly, with 0000 as its CRC field, instead of through tree.archive, which would
    // name it by the real CRC of the bytes.
    const std::string archive = Utils::combinePath(tree.storage, "FA605.1.2.3.0000.dat");
    writeFile(archive, zip);

    // A CRC mismatch keeps the archive: it is logged and counted as a CRC error, not processed,
    // and nothing is staged.
    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(logged("ERROR: CRC mismatch : expected=0000 calculated="));
    EXPECT_TRUE(logged("[Backend::FileManager] WARN: Archive kept unread : FA605.1.2.3.0000.dat (its content "
                       "does not match the CRC-16 of its name)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  CRC Errors        : 1 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 0 file(s)"));
    EXPECT_TRUE(staged().empty());
}

// An archive that is not a regular file is named with what it is, counted as not extracted and
// left in place; the archives beside it are unpacked. Checked or unpacked on its own, it is never
// opened either.
TEST_F(UnpackTest, AnArchiveThatIsNotARegularFileIsNamedAndLeftInPlace)
{
    // Named with 29B1, so the mismatch below shows that the CRC was taken over no bytes.
    const std::string fifo = Utils::combinePath(tree.storage, "FA605.1.2.3.29B1.dat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Named with FFFF, so its CRC check alone would pass; it is stopped because it is not a
    // regular file.
    const std::string zero = Utils::combinePath(tree.storage, "FA606.1.2.3.FFFF.dat");
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string good = tree.archive("FA790", "1", tree.zipOf({{"FA790.1", bytesOf("x")}}));

    EXPECT_EQ(extract({fifo, zero, good}), (std::list<std::string>{unpackedPath(good, "FA790.1")}));
    EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] WARN: Not a regular file, left in place : "
                                       "FA605.1.2.3.29B1.dat (a FIFO)"),
              1);
    EXPECT_EQ(LogCapture::count(lines, "[Backend::FileManager] WARN: Not a regular file, left in place : "
                                       "FA606.1.2.3.FFFF.dat (a link to a character device)"),
              1);
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 1 file(s)"));
    // Both are left exactly as they were: the FIFO is still a FIFO and the link is still a link.
    EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(std::filesystem::symlink_status(zero).type(), std::filesystem::file_type::symlink);

    std::list<std::string> unpacked;
    lines = LogCapture::capture(
        [&]
        {
            // validateFile and decompressFile are also tried alone, outside extractFiles; each
            // fails without opening the FIFO.
            EXPECT_FALSE(store.validateFile(fifo));
            EXPECT_FALSE(store.decompressFile(fifo, tree.stage(), unpacked));
        });
    // No byte is read: the CRC of none.
    EXPECT_TRUE(logged("ERROR: CRC mismatch : expected=29B1 calculated=FFFF"));
    EXPECT_TRUE(logged("ERROR: Could not unpack archive : FA605.1.2.3.29B1.dat (a FIFO)"));
    EXPECT_TRUE(unpacked.empty());
    EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), std::filesystem::file_type::fifo);
}

// The archive is counted as processed twice, yet the result and the Extracted count list each of
// its two files once.
TEST_F(UnpackTest, SameArchiveTwiceListsEachFileOnce)
{
    const std::string archive =
        tree.archive("FA605", "1", tree.zipOf({{"FA605.a", bytesOf("1")}, {"FA605.b", bytesOf("2")}}));

    EXPECT_EQ(extract({archive, archive}).size(), 2u);
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 2 file(s)"));
}

// The archive with the 4 bytes at that offset of every record of that signature replaced by the
// value given.
Bytes patched(Bytes zip, uint32_t signature, size_t offset, uint32_t value)
{
    // Scans every offset for the signature in little-endian order (0x04034b50 is the bytes 50 4B
    // 03 04). At each match it writes `value` little-endian into the 4 bytes `offset` further on.
    // The bound keeps the write inside the buffer. Every match is patched, including a match that
    // falls inside entry data.
    for (size_t at = 0; at + offset + 4 <= zip.size(); ++at)
    {
        if (zip[at] == (signature & 0xFF) && zip[at + 1] == ((signature >> 8) & 0xFF) &&
            zip[at + 2] == ((signature >> 16) & 0xFF) && zip[at + 3] == (signature >> 24))
        {
            for (int i = 0; i < 4; ++i)
                zip[at + offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    return zip;
}

// The archive with the uncompressed size of every entry, in its local header and in the central
// directory, replaced by the size given: an archive that lies about what it holds.
Bytes declaring(const Bytes& zip, uint32_t size)
{
    // In ZIP, the uncompressed size lies 22 bytes into a local header and 24 bytes into a central
    // directory record. Both are patched so that the two declarations agree.
    return patched(patched(zip, 0x04034b50, 22, size), 0x02014b50, 24, size);
}

// Deleting needs proof that an entry inflates past its declared size. Declaring more than the
// entry holds only makes the archive unreadable, so it is kept.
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
         "ERROR: Archive refused : %s (FA307.000001 unpacks to more than the 1000 bytes listed for it)",
         true},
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
        // The refusal line names the archive by full path and the kept line by file name only, so
        // the expected text differs between cases.
        const std::string named = c.deleted ? archive : Utils::getFilenameFromFilepath(archive);

        EXPECT_TRUE(extract({archive}).empty());

        EXPECT_TRUE(logged(String::format(c.logged, named.c_str())));
        // A "Deleted file" line appears only in the proven case, and the archive exists only in
        // the other.
        EXPECT_EQ(logged("Deleted file : " + Utils::getFilenameFromFilepath(archive)), c.deleted);
        EXPECT_EQ(Utils::fileExists(archive), !c.deleted);
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(staged().empty());
        // Removed so the next case starts with an empty storage folder.
        Utils::deleteFile(archive);
    }
}

// 0x20000000 + 0x20000001 = 1,073,741,825 bytes declared, one byte over 1 GiB, so the archive is
// kept without being unpacked.
TEST_F(UnpackTest, ArchiveListedWithMoreThanOneGiBIsKeptAndNotUnpacked)
{
    const std::string archive =
        tree.archive("FA605", "1",
                     ZipWriter::build({{"FA605.a", bytesOf("a"), false, 0x20000000},
                                       {"FA605.b", bytesOf("b"), false, 0x20000001}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (1073741825 bytes listed, "));
    EXPECT_TRUE(Utils::fileExists(archive));
}

// Lines of text, as a texts file holds them: megabytes that deflate to kilobytes.
Bytes textOf(size_t size)
{
    // Appends numbered lines until there are at least `size` bytes, then cuts the last line so the
    // result is exactly `size` long.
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
                              "bytes listed and 1 folder(s) need %llu blocks of %llu bytes, %llu blocks "
                              "free, %llu of them kept in reserve)",
                              name.c_str(), ull((2260024 + free.blockSize - 1) / free.blockSize + 1),
                              ull(free.blockSize), ull(free.blocks), ull((16u << 20) / free.blockSize))));
    // Too little space is not proof of a lie, so the archive is kept and can be unpacked later.
    EXPECT_FALSE(logged("Deleted file"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());

    // On the larger file system the same archive, left in place, is unpacked whole.
    ASSERT_TRUE(disk.remount("size=64m"));
    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "FA790.000001")});
    EXPECT_EQ(Utils::readFile(unpackedPath(archive, "FA790.000001")), text);
}

// On a read-only file system the archive is kept with the system's reason, whether the stage
// could not be made or the copy's folder in it.
TEST_F(UnpackTest, AnArchiveUnpackedOntoAReadOnlyFileSystemIsKeptWithTheSystemsReason)
{
    // In the first case the stage does not exist and cannot be made. In the second the stage
    // exists but the copy folder cannot be made in it.
    const struct
    {
        const char* name;
        std::string mounted;
    } cases[] = {
        {"the storage folder, without a stage", tree.storage},
        {"the stage", tree.stage()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Utils::makePath(c.mounted);
        SmallFileSystem disk(c.mounted, "size=64m");
        // A skip here ends the whole test, not only this case.
        if (!disk.ready())
            GTEST_SKIP() << "no small file system to test on: " << disk.why();
        const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.a", bytesOf("a")}}));
        ASSERT_TRUE(disk.readOnly());

        EXPECT_TRUE(extract({archive}).empty());

        // The reason in brackets is the system's own message, not one made up by the unpacker.
        EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                           " (Read-only file system)"));
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(Utils::fileExists(archive));
    }
}

TEST_F(UnpackTest, ManySmallFilesAreCountedInTheBlocksTheyTakeAndTheReserveHolds)
{
    SmallFileSystem disk(tree.storage, "size=24m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    // 3,000 bytes listed, far below the 8 MiB above the reserve; as files, 3,000 blocks, and the
    // copy's folder 15 blocks of 4 KiB for its 3,000 entries of 20 bytes: more.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back({String::format("FA605.%04d", i), bytesOf("x")});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));
    const std::string name = Utils::getFilenameFromFilepath(archive);
    // Read before extracting so the expected line carries the same block size and free count.
    const Backend::Unpacker::Space free = Backend::Unpacker::space(tree.storage);

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(
        logged(String::format("ERROR: Could not unpack archive : %s (No space left on device: 3000 bytes "
                              "listed and 1 folder(s) need 3015 blocks of %llu bytes, %llu blocks free, ",
                              name.c_str(), ull(free.blockSize), ull(free.blocks))));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());
    // The refusal left the reserve untouched, and after the remount so did the full unpacking of
    // 3,000 files.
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
    // 14 files + 14 folders + 1 copy folder = 29 inodes. 37 are free, but only 37 - 10 = 27 may be
    // used.
    EXPECT_TRUE(
        logged("ERROR: Could not unpack archive : " + name +
               " (No space left on device: 29 inodes needed, 37 inodes free, 10 of them kept in reserve)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
    EXPECT_FALSE(logged("Deleted file"));
    EXPECT_TRUE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());

    // A file system that counts no inodes is not held to them.
    ASSERT_TRUE(disk.remount("size=64m,nr_inodes=0"));
    // A file system that reports 0 total inodes is not checked for them, so the same archive now
    // unpacks its 14 files.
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

    // Only the honest archive's three files come back, even though the liar was listed after it.
    EXPECT_EQ(extract({honest, liar}),
              (std::list<std::string>{unpackedPath(honest, "FA605.a"), unpackedPath(honest, "FA605.b"),
                                      unpackedPath(honest, "FA605.c")}));
    // The 99 MiB file is written whole, so honest sizes are not cut short by the limit the liar
    // runs into.
    EXPECT_EQ(std::filesystem::file_size(unpackedPath(honest, "FA605.c")), 99u << 20);
    EXPECT_TRUE(logged("ERROR: Archive refused : " + liar +
                       " (FA307.000001 unpacks to more than the 1000 bytes listed for it)"));
    EXPECT_TRUE(logged("Deleted file : " + Utils::getFilenameFromFilepath(liar)));
    EXPECT_FALSE(Utils::fileExists(liar));
    // The honest archive stays in storage after serving its files; only the proven liar is
    // removed.
    EXPECT_TRUE(Utils::fileExists(honest));
}

TEST_F(UnpackTest, AnArchiveOfAThousandEntriesIsUnpackedWithoutAProgram)
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 1000; ++i)
        entries.push_back({String::format("T%04d.x", i), bytesOf(String::format("line %d\n", i))});
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build(entries));

    const auto unpacked = extract({archive});

    ASSERT_EQ(unpacked.size(), 1000u);
    // Spot checks of the first and last of the 1000 entries confirm each got its own content.
    EXPECT_EQ(readText(unpackedPath(archive, "T0999.x")), "line 999\n");
    EXPECT_EQ(readText(unpackedPath(archive, "T0000.x")), "line 0\n");
    // No log line mentions a command.
    EXPECT_FALSE(logged("command"));
}

TEST_F(UnpackTest, EntriesNamedLikeOptionsOrPatternsAreUnpackedAsThemselves)
{
    // Names that start with a dash or hold pattern characters or a backslash. Each must become
    // exactly one file of that name.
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
    // The count of staged files equals the count of names, so no name was split into folders or
    // expanded into others. "FA790\\e" is one file, not a path.
    EXPECT_EQ(staged().size(), names.size());
    EXPECT_FALSE(logged("ERROR: "));
}

TEST_F(UnpackTest, TwoEntriesOfOneNameLeaveTheLastAndKeepTheArchive)
{
    const Bytes small = bytesOf("short"), large = bytesOf("a longer content");
    // Both size orders are tried, so the result does not depend on whether the later entry is
    // shorter or longer.
    for (const auto& order : {std::make_pair(small, large), std::make_pair(large, small)})
    {
        const std::string archive = tree.archive(
            "FA605", "1",
            ZipWriter::build(
                {{"FA605.a", order.first}, {"FA605.b", bytesOf("b")}, {"FA605.a", order.second}}));

        EXPECT_EQ(extract({archive}), (std::list<std::string>{unpackedPath(archive, "FA605.a"),
                                                              unpackedPath(archive, "FA605.b")}));
        // The later entry of the same name wins; the archive is still served and kept.
        EXPECT_EQ(Utils::readFile(unpackedPath(archive, "FA605.a")), order.second);
        EXPECT_FALSE(logged("ERROR: "));
        EXPECT_TRUE(Utils::fileExists(archive));
        Utils::deleteFile(archive);
    }

    // Each is held to its own listing, the one overwritten too.
    const std::string archive = tree.archive(
        "FA605", "1", ZipWriter::build({{"FA605.a", small, false, 0, true}, {"FA605.a", large}}));
    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                       " (FA605.a does not match the checksum listed for it)"));
    EXPECT_FALSE(Utils::pathExists(unpackedPath(archive, "")));
}

TEST_F(UnpackTest, EntryHoldingMoreThanItsListingIsProvenEvenWhenTheTotalAddsUp)
{
    // Stored entries whose claims are swapped: the content adds up to the listing, but the first
    // holds ten bytes where it lists five.
    const std::string archive = tree.archive("FA605", "1",
                                             ZipWriter::build({{"FA605.a", bytesOf("0123456789"), false, 5},
                                                               {"FA605.b", bytesOf("abcde"), false, 10}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Archive refused : " + archive +
                       " (FA605.a unpacks to more than the 5 bytes listed for it)"));
    EXPECT_TRUE(logged("Deleted file : " + Utils::getFilenameFromFilepath(archive)));
    EXPECT_FALSE(Utils::fileExists(archive));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UnpackTest, NothingIsRunAndNothingIsReadFromTheEnvironment)
{
    // No program to find, and settings that would change what unzip or zipinfo print.
    const std::string archive =
        tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("one")}, {"FA605.2", textOf(100000)}}));
    // Saved so the real PATH can be put back after the call.
    const std::string path = getenv("PATH");
    const std::vector<std::string> variables = {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};
    // PATH now names only the work folder, where no program lies. The ZIP variables are set to an
    // option that would change what unzip or zipinfo do.
    setenv("PATH", tree.work.c_str(), 1);
    for (const auto& variable : variables)
        setenv(variable.c_str(), "-t", 1);

    const auto unpacked = extract({archive});

    // The environment is restored before the checks, so a failed expectation cannot leave it
    // changed.
    setenv("PATH", path.c_str(), 1);
    for (const auto& variable : variables)
        unsetenv(variable.c_str());
    EXPECT_EQ(unpacked,
              (std::list<std::string>{unpackedPath(archive, "FA605.1"), unpackedPath(archive, "FA605.2")}));
    EXPECT_EQ(readText(unpackedPath(archive, "FA605.1")), "one");
    EXPECT_EQ(Utils::readFile(unpackedPath(archive, "FA605.2")), textOf(100000));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 1 file(s)"));
}

// The entry as given, changed as the test needs.
ZipEntry with(ZipEntry entry, const std::function<void(ZipEntry&)>& change)
{
    // Takes the entry by value, so the literal it came from is left unchanged.
    change(entry);
    return entry;
}

TEST_F(UnpackTest, EachKindOfArchiveGetsItsOutcome)
{
    // Served: the files are unpacked and no ERROR is logged. Kept: "Could not unpack archive" is
    // logged and the archive stays. Refused: "Archive refused" is logged and the archive stays.
    // Deleted: the refusal is logged and the archive is removed. Unreadable: "Not a readable ZIP
    // archive" is logged and the archive stays.
    enum class Outcome
    {
        Served,
        Kept,
        Refused,
        Deleted,
        Unreadable,
    };
    struct Case
    {
        const char* name;
        Bytes zip;
        Outcome outcome;
        // The reason its log line gives; "" for an archive that is served.
        std::string reason;
        // The files of a served archive, by name, with their content.
        std::map<std::string, Bytes> files{};
    };
    const Bytes text = textOf(3000);
    const auto deflated = [](ZipEntry& e) { e.deflated = true; };
    const auto folderMode = [](ZipEntry& e) { e.mode = 040755; };
    ZipOptions commented;
    // An archive comment shaped like a line of a zip listing; the archive must still be served.
    commented.comment = "-----\n  3000  Defl:N  fares 2026  FA605.a\n-----";
    ZipOptions zip64;
    zip64.zip64 = true;
    ZipOptions imitation;
    // A comment that holds the end-record signature followed by 18 zero bytes, the length of a
    // whole fake end record, placed after the real one.
    imitation.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    Bytes prefixed = bytesOf("0123456789");
    // One stored entry, "FA605.a". Its central directory is one record of 46 fixed bytes plus the
    // 7-byte name, 53 bytes in all, the size the logged lines below start from.
    const Bytes plain = ZipWriter::build({{"FA605.a", bytesOf("a")}});
    prefixed.insert(prefixed.end(), plain.begin(), plain.end());
    // The plain archive with its end record (the last 22 bytes) changed: the directory's size by
    // `more` bytes, which are inserted in front of the record when there are any, and its count.
    // The plain archive with its directory placed that many bytes on, of that size and count.
    const auto placedAt = [&](uint32_t on, uint32_t size, uint16_t count)
    {
        Bytes zip = plain;
        const size_t end = zip.size() - 22;
        // The directory's offset is read from bytes 16 and 17 of the end record, so only its low
        // 16 bits count; the plain archive is small enough for that.
        const uint32_t offset = static_cast<uint32_t>(zip[end + 16] | zip[end + 17] << 8) + on;
        // The end-record signature appears only once in the plain archive, so patched changes just
        // the size at 12 and the offset at 16.
        zip = patched(patched(zip, 0x06054b50, 12, size), 0x06054b50, 16, offset);
        // Both entry counts, on this disk and in all, get the same value; only their low byte is
        // set.
        zip[end + 8] = zip[end + 10] = static_cast<uint8_t>(count);
        return zip;
    };
    // As Info-ZIP writes to a pipe: a data descriptor, and the local header's checksum and
    // compressed size 0, its size given.
    const Bytes streamed = patched(ZipWriter::build({with({"FA605.a", text}, [](ZipEntry& e)
                                                          { e.deflated = e.dataDescriptor = true; })}),
                                   0x04034b50, 22, 3000);
    // Reads the directory size from bytes 12 and 13 of the end record and adds `more` to it. From
    // 53 that gives 43 for -10, 3 for -50, 1 for -52 and 57 for +4. It sets both entry counts to
    // `count`.
    const auto endRecord = [&](int more, uint16_t count)
    {
        Bytes zip = plain;
        const size_t end = zip.size() - 22;
        const uint32_t size = static_cast<uint32_t>(zip[end + 12] | zip[end + 13] << 8) + more;
        zip[end + 8] = zip[end + 10] = static_cast<uint8_t>(count);
        zip[end + 12] = static_cast<uint8_t>(size);
        zip[end + 13] = static_cast<uint8_t>(size >> 8);
        // Inserting the extra bytes right before the end record puts them after the last directory
        // record, inside the size just declared. The directory's offset is not changed.
        if (more > 0)
            zip.insert(zip.begin() + static_cast<std::ptrdiff_t>(end), static_cast<size_t>(more), 'x');
        return zip;
    };

    // Served cases cover what a reader must accept. Kept cases fail a check that proves nothing
    // about size: encryption, unknown methods, checksums, short content, inflate errors,
    // disagreeing headers, control characters, names the file system rejects, and directories that
    // do not add up. Refused cases hold unsafe names or links. Deleted cases prove an entry larger
    // than its listing.
    const std::vector<Case> cases = {
        {"stored, deflated, empty, folders, comments, any order",
         ZipWriter::build({with({"sub/deep/FA606.c", text},
                                [&](ZipEntry& e) { e.deflated = true, e.comment = "fares 2026"; }),
                           {"FA605.a", bytesOf("a")},
                           {"empty", {}},
                           {"sub/", {}},
                           {"other/", {}}},
                          commented),
         Outcome::Served,
         "",
         {{"sub/deep/FA606.c", text}, {"FA605.a", bytesOf("a")}, {"empty", {}}}},
        {"zip64",
         ZipWriter::build({with({"FA605.a", text}, deflated), {"FA605.b", bytesOf("b")}}, zip64),
         Outcome::Served,
         "",
         {{"FA605.a", text}, {"FA605.b", bytesOf("b")}}},
        {"a comment that imitates an end record",
         ZipWriter::build({{"FA605.a", bytesOf("a")}}, imitation),
         Outcome::Served,
         "",
         {{"FA605.a", bytesOf("a")}}},
        {"no entries", ZipWriter::build({}), Outcome::Served, "", {}},
        {"data descriptors",
         ZipWriter::build({with({"FA605.a", text}, [](ZipEntry& e) { e.deflated = e.dataDescriptor = true; }),
                           with({"FA605.b", bytesOf("b")}, [](ZipEntry& e) { e.dataDescriptor = true; })}),
         Outcome::Served,
         "",
         {{"FA605.a", text}, {"FA605.b", bytesOf("b")}}},
        {"data descriptors, zip64",
         ZipWriter::build(
             {with({"FA605.a", text}, [](ZipEntry& e) { e.deflated = e.dataDescriptor = true; })}, zip64),
         Outcome::Served,
         "",
         {{"FA605.a", text}}},
        {"a name that is not UTF-8",
         ZipWriter::build({{"FA605.\x80\xFF", bytesOf("a")}}),
         Outcome::Served,
         "",
         {{"FA605.\x80\xFF", bytesOf("a")}}},
        {"a folder holding data",
         ZipWriter::build({with({"d/", bytesOf("abc")}, folderMode), {"FA605.a", bytesOf("a")}}),
         Outcome::Served,
         "",
         {{"FA605.a", bytesOf("a")}}},
        {"a folder told by its mode",
         ZipWriter::build({with({"d", {}}, folderMode), {"d/FA605.a", bytesOf("a")}}),
         Outcome::Served,
         "",
         {{"d/FA605.a", bytesOf("a")}}},
        {"an encrypted entry",
         ZipWriter::build(
             {{"FA605.a", bytesOf("a")},
              with({"FA605.secret", bytesOf("0123456789abcdef")}, [](ZipEntry& e) { e.encrypted = true; })}),
         Outcome::Kept, "encrypted entry FA605.secret"},
        {"a method libzip cannot read",
         ZipWriter::build({with({"FA605.x", bytesOf("data")}, [](ZipEntry& e) { e.method = 18; })}),
         Outcome::Kept, "entry FA605.x compressed with method 18, which cannot be read"},
        {"a checksum that differs, stored", ZipWriter::build({{"FA605.a", bytesOf("abc"), false, 0, true}}),
         Outcome::Kept, "FA605.a does not match the checksum listed for it"},
        {"a checksum that differs, deflated",
         ZipWriter::build({with({"FA605.a", text, false, 0, true}, deflated)}), Outcome::Kept,
         "FA605.a does not match the checksum listed for it"},
        {"content short of its listing, stored", ZipWriter::build({{"FA605.a", bytesOf("01234"), false, 10}}),
         Outcome::Kept, "FA605.a unpacked to fewer bytes than listed"},
        {"content short of its listing, deflated",
         ZipWriter::build({with({"FA605.a", text, false, 3001}, deflated)}), Outcome::Kept,
         "FA605.a unpacked to fewer bytes than listed"},
        {"deflated data that does not inflate",
         ZipWriter::build(
             {with({"FA605.a", bytesOf("not deflated at all")}, [](ZipEntry& e) { e.method = 8; })}),
         Outcome::Kept, "FA605.a: Zlib error: data error"},
        {"a local header with another name",
         ZipWriter::build({with({"FA605.a", bytesOf("a")}, [](ZipEntry& e) { e.localName = "FA605.b"; })}),
         Outcome::Kept, "local header of entry FA605.a disagrees with the central directory (name)"},
        {"a local header with another size",
         ZipWriter::build({with({"FA605.a", bytesOf("abc")}, [](ZipEntry& e) { e.localSize = 7; })}),
         Outcome::Kept, "local header of entry FA605.a disagrees with the central directory (size)"},
        {"content beyond its listing, stored",
         ZipWriter::build({{"FA605.a", bytesOf("0123456789"), false, 5}}), Outcome::Deleted,
         "FA605.a unpacks to more than the 5 bytes listed for it"},
        {"content beyond its listing, deflated",
         ZipWriter::build({with({"FA605.a", text, false, 1000}, deflated)}), Outcome::Deleted,
         "FA605.a unpacks to more than the 1000 bytes listed for it"},
        {"a name that leaves the folder",
         ZipWriter::build({{"FA605.a", bytesOf("a")}, {"sub/../../x", bytesOf("x")}}), Outcome::Refused,
         "name outside the folder sub/../../x"},
        {"a link", ZipWriter::build({{"FA605.a", bytesOf("a")}, {"FA605.l", bytesOf("/etc"), true}}),
         Outcome::Refused, "symbolic link FA605.l"},
        {"a line feed in a name", ZipWriter::build({{"FA605\nx", bytesOf("a")}}), Outcome::Kept,
         "control character in the name of entry FA605\\x0Ax"},
        {"a NUL in a name", ZipWriter::build({{std::string("FA605\0x", 7), bytesOf("a")}}), Outcome::Kept,
         "control character in the name of entry FA605\\x00x"},
        {"a DEL in a name", ZipWriter::build({{"FA605\x7Fx", bytesOf("a")}}), Outcome::Kept,
         "control character in the name of entry FA605\\x7Fx"},
        {"a line feed beside the text of its escape", ZipWriter::build({{"FA605\\x0A\n", bytesOf("a")}}),
         Outcome::Kept, "control character in the name of entry FA605\\\\x0A\\x0A"},
        {"a link named with bytes that are not UTF-8",
         ZipWriter::build({{"FA605.a", bytesOf("a")}, {"FA605.l\x80\xFF", bytesOf("/etc"), true}}),
         Outcome::Refused, "symbolic link FA605.l\\x80\\xFF"},
        {"a name too long for the file system", ZipWriter::build({{std::string(300, 'n'), bytesOf("a")}}),
         Outcome::Kept, "File name too long: " + std::string(300, 'n')},
        {"a name of 65,535 bytes", ZipWriter::build({{std::string(65535, 'n'), bytesOf("a")}}), Outcome::Kept,
         "File name too long: " + std::string(65535, 'n')},
        {"a file where a folder is needed",
         ZipWriter::build({{"FA605.a", bytesOf("a")}, {"FA605.a/b", bytesOf("b")}}), Outcome::Kept,
         "Not a directory: FA605.a/b"},
        {"a directory that ends inside its record", endRecord(-10, 1), Outcome::Kept,
         "its central directory of 43 bytes ends inside record 1"},
        {"a directory of 3 bytes", endRecord(-50, 1), Outcome::Kept,
         "its central directory of 3 bytes is smaller than one record"},
        {"a directory of 1 byte", endRecord(-52, 1), Outcome::Kept,
         "its central directory of 1 bytes is smaller than one record"},
        {"a directory of 20 bytes that holds no record", placedAt(1, 20, 1), Outcome::Kept,
         "its central directory of 20 bytes is smaller than one record"},
        {"a directory of 46 bytes that holds no record and announces one", placedAt(1, 46, 1), Outcome::Kept,
         "its central directory of 46 bytes holds no record, its end record gives 1"},
        {"streamed, the size given in the local header", streamed, Outcome::Served, "", {{"FA605.a", text}}},
        {"streamed, a data descriptor with another checksum", patched(streamed, 0x08074b50, 4, 0x12345678),
         Outcome::Kept, "data descriptor of entry FA605.a disagrees with the central directory (checksum)"},
        {"streamed, a data descriptor with another size", patched(streamed, 0x08074b50, 12, 7), Outcome::Kept,
         "data descriptor of entry FA605.a disagrees with the central directory (size)"},
        {"streamed, a local header with another size", patched(streamed, 0x04034b50, 22, 7), Outcome::Kept,
         "local header of entry FA605.a disagrees with the central directory (size)"},
        {"streamed, no data descriptor after the content",
         patched(ZipWriter::build({with({"FA605.a", text}, deflated)}), 0x04034b50, 6, 0x00080008),
         Outcome::Kept, "data descriptor of entry FA605.a disagrees with the central directory (checksum)"},
        {"bytes after the directory's last record", endRecord(4, 1), Outcome::Kept,
         "its central directory of 57 bytes holds 4 bytes after record 1 that are no record"},
        {"fewer records than the end record gives", endRecord(0, 2), Outcome::Kept,
         "its central directory holds 1 record(s), its end record gives 2"},
        {"not a ZIP archive", bytesOf("this is not an archive"), Outcome::Unreadable,
         "no end of central directory"},
        // Its end record places the directory 10 bytes early, where no record stands.
        {"bytes in front of the archive", prefixed, Outcome::Kept,
         "its central directory of 53 bytes holds no record, its end record gives 1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each archive is named by the CRC of its own bytes, so the CRC check passes and the
        // outcome comes from the content.
        const std::string archive = tree.archive("FA605", "1", c.zip);
        const std::string name = Utils::getFilenameFromFilepath(archive);

        const auto unpacked = extract({archive});

        switch (c.outcome)
        {
        case Outcome::Served:
            EXPECT_EQ(unpacked.size(), c.files.size());
            for (const auto& file : c.files)
                EXPECT_EQ(Utils::readFile(unpackedPath(archive, file.first)), file.second) << file.first;
            EXPECT_FALSE(logged("ERROR: "));
            break;
        case Outcome::Kept:
            EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + name + " (" + c.reason + ")"));
            break;
        case Outcome::Refused:
        case Outcome::Deleted:
            EXPECT_TRUE(logged("ERROR: Archive refused : " + archive + " (" + c.reason + ")"));
            break;
        case Outcome::Unreadable:
            EXPECT_TRUE(logged("ERROR: Not a readable ZIP archive : " + archive + " (" + c.reason + ")"));
            break;
        }
        // Every outcome other than Served leaves nothing staged and counts one failure.
        if (c.outcome != Outcome::Served)
        {
            EXPECT_TRUE(unpacked.empty());
            EXPECT_TRUE(staged().empty());
            EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        }
        // Only Deleted removes the archive, and only Deleted logs the removal; every other outcome
        // keeps it.
        EXPECT_EQ(logged("Deleted file : " + name), c.outcome == Outcome::Deleted);
        EXPECT_EQ(Utils::fileExists(archive), c.outcome != Outcome::Deleted);
        Utils::deleteFile(archive);
        // Removing the stage gives each case an empty stage, so staged() sees that case's files
        // only.
        Utils::removePath(tree.stage());
    }
}

TEST_F(UnpackTest, ArchivesTooLargeToListAreKeptUnread)
{
    // 4,200 names of 4,000 bytes: a central directory of 16,993,200 bytes.
    std::vector<ZipEntry> longNames;
    // 4-digit prefix + 3996 bytes = 4000-byte names. Each record is 46 + 4000 = 4046 bytes, and
    // 4200 × 4046 = 16,993,200, more than the 16 MiB (16,777,216 bytes) read.
    for (int i = 0; i < 4200; ++i)
        longNames.push_back({String::format("%04d", i) + std::string(3996, 'n'), {}});
    // Records that libzip would hold in more than 40 MiB: many, or few with many extra fields.
    const std::vector<ZipEntry> manyEntries(131000, ZipEntry{"a", {}});
    ZipEntry withFields{"FA605.a", {}};
    // Each record gets 150 copies of a four-byte extra field, which makes the records costly to
    // hold without adding entries.
    for (int i = 0; i < 150; ++i)
        withFields.extra += std::string("\xFE\xCA\x00\x00", 4);
    const std::vector<ZipEntry> manyFields(20000, withFields);
    // 41,943,040 bytes is 40 MiB, the limit the existing comment above manyEntries refers to.
    const std::string listing = "its listing would take more than the 41943040 bytes allowed";
    const std::pair<Bytes, std::string> cases[] = {
        {ZipWriter::build(longNames),
         "central directory of 16993200 bytes, more than the 16777216 bytes read"},
        {ZipWriter::build(manyEntries), listing},
        {ZipWriter::build(manyFields), listing},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second);
        const std::string archive = tree.archive("FA605", "1", c.first);

        EXPECT_TRUE(extract({archive}).empty());

        EXPECT_TRUE(logged("ERROR: Could not unpack archive : " + Utils::getFilenameFromFilepath(archive) +
                           " (" + c.second + ")"));
        EXPECT_TRUE(staged().empty());
        // Too large to list is not proof of a lie, so each archive is kept unread.
        EXPECT_TRUE(Utils::fileExists(archive));
        Utils::deleteFile(archive);
    }
}

// The end records are found by the rules of libzip 1.7 (CentralDirectory::locate): another
// libzip may find others, and the rules must then be read again from its source.
TEST(CentralDirectoryTest, TheLibzipInstalledFindsEndRecordsByTheRulesFollowed)
{
    // Only the first four characters are compared, so any 1.7 release passes.
    EXPECT_EQ(std::string(zip_libzip_version()).substr(0, 4), "1.7.") << zip_libzip_version();
}

// The bytes one after the other.
Bytes joined(Bytes first, const Bytes& second)
{
    // Takes the first buffer by value and appends to that copy, leaving the caller's bytes
    // unchanged.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The end records are read as libzip reads them, so that the directory it lists is one that was
// measured; end records that name another disk keep the archive unread.
TEST_F(UnpackTest, EndRecordsThatNameAnotherDiskKeepTheArchiveUnread)
{
    // Builds zip64 options whose locator, zip64 end record and directory name the given disks; 0
    // is this disk.
    const auto zip64 = [](uint32_t locatorDisk, uint32_t recordDisk = 0, uint32_t directoryDisk = 0)
    {
        ZipOptions options;
        options.zip64 = true;
        options.locatorDisk = locatorDisk;
        options.recordDisk = recordDisk;
        options.directoryDisk = directoryDisk;
        return options;
    };
    const std::vector<ZipEntry> entries = {{"FA605.a", bytesOf("a")}, {"FA605.b", bytesOf("b")}};
    const std::map<std::string, Bytes> files = {{"FA605.a", bytesOf("a")}, {"FA605.b", bytesOf("b")}};
    const Bytes empty = ZipWriter::build({});
    // Formats the kept reason, giving each disk number in eight hex digits.
    const auto otherDisk = [](const char* locator, const char* record, const char* directory)
    {
        return String::format(
            "its end records name another disk (zip64 end locator names disk %s of 1; zip64 "
            "end record names disk %s, directory on disk %s)",
            locator, record, directory);
    };
    const struct
    {
        const char* name;
        Bytes zip;
        // The reason it is kept; "" for an archive served with the files.
        std::string kept;
        std::map<std::string, Bytes> files;
    } cases[] = {
        {"a locator naming disk 0xFFFFFFFF, then an empty archive's end record",
         joined(ZipWriter::build(entries, zip64(0xFFFFFFFF)), empty),
         otherDisk("0xFFFFFFFF", "0x00000000", "0x00000000"),
         {}},
        {"the same with disk 0", joined(ZipWriter::build(entries, zip64(0)), empty), "", files},
        {"a locator naming disk 0xFFFFFFFF alone",
         ZipWriter::build(entries, zip64(0xFFFFFFFF)),
         otherDisk("0xFFFFFFFF", "0x00000000", "0x00000000"),
         {}},
        {"a locator whose first half names disk 0xFFFF",
         ZipWriter::build(entries, zip64(0x0000FFFF)),
         otherDisk("0x0000FFFF", "0x00000000", "0x00000000"),
         {}},
        {"a zip64 end record naming another disk for its directory",
         ZipWriter::build(entries, zip64(0, 0, 5)),
         otherDisk("0x00000000", "0x00000000", "0x00000005"),
         {}},
        {"a zip64 end record naming another disk for itself",
         ZipWriter::build(entries, zip64(0, 7)),
         otherDisk("0x00000000", "0x00000007", "0x00000000"),
         {}},
        // libzip reads no directory through such a locator: only the empty archive's.
        {"a locator that libzip does not follow, then an empty archive's end record",
         joined(ZipWriter::build(entries, zip64(0x00010000)), empty),
         "",
         {}},
        // The second's end record places its directory inside the first, where no record stands.
        {"two archives one after the other",
         joined(ZipWriter::build(entries), ZipWriter::build({{"x", {}}})),
         "its central directory of 47 bytes holds no record, its end record gives 1",
         {}},
        {"bytes after the end record", joined(ZipWriter::build(entries), bytesOf("trailing bytes")), "",
         files},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tree.archive("FA605", "1", c.zip);
        const auto unpacked = extract({archive});

        // An empty kept reason means the archive must be served with exactly the listed files and
        // no ERROR.
        if (c.kept.empty())
        {
            EXPECT_EQ(unpacked.size(), c.files.size());
            for (const auto& file : c.files)
                EXPECT_EQ(Utils::readFile(unpackedPath(archive, file.first)), file.second) << file.first;
            EXPECT_FALSE(logged("ERROR: "));
        }
        else
        {
            EXPECT_TRUE(logged("ERROR: Could not unpack archive : " +
                               Utils::getFilenameFromFilepath(archive) + " (" + c.kept + ")"));
            EXPECT_TRUE(unpacked.empty());
            EXPECT_TRUE(staged().empty());
        }
        // None of these cases proves a lie, so the archive stays in every case.
        EXPECT_TRUE(Utils::fileExists(archive));
        Utils::deleteFile(archive);
        Utils::removePath(tree.stage());
    }
}

TEST_F(UnpackTest, ACopyTakesItsPlaceOnlyWhenWhole)
{
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build({{"FA605.a", bytesOf("a")}}));
    // An empty entry name gives the copy folder itself, where the ".part" folder sits beside it.
    const std::string copy = unpackedPath(archive, "");
    // What a stop in the middle of an earlier unpacking left.
    Utils::makePath(copy + ".part/sub");
    writeFile(copy + ".part/FA605.a", bytesOf("half"));

    EXPECT_EQ(extract({archive}), std::list<std::string>{unpackedPath(archive, "FA605.a")});
    // The stage holds only the new copy's file: the ".part" leftovers, "sub" and the half-written
    // file are gone.
    EXPECT_EQ(staged(), std::list<std::string>{unpackedPath(archive, "FA605.a")});
    EXPECT_EQ(readText(unpackedPath(archive, "FA605.a")), "a");

    // A copy that fails half way leaves nothing where either would be.
    const std::string broken = tree.archive(
        "FA606", "1",
        ZipWriter::build({{"FA606.a", bytesOf("a")}, {"FA606.b", bytesOf("b"), false, 0, true}}));
    const std::string brokenCopy = unpackedPath(broken, "");
    EXPECT_TRUE(extract({broken}).empty());
    // Neither the copy folder nor its ".part" remains.
    EXPECT_FALSE(Utils::pathExists(brokenCopy));
    EXPECT_FALSE(Utils::pathExists(brokenCopy + ".part"));
}

TEST_F(UnpackTest, EmptyListTouchesNothing)
{
    // An empty list logs nothing, not even the summary counts.
    EXPECT_TRUE(extract({}).empty());
    EXPECT_TRUE(lines.empty());
    // The stage is made only when there is an archive to unpack.
    EXPECT_FALSE(Utils::pathExists(tree.stage()));
}

} // namespace
