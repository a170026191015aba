#include "FileManager.h"

#include "File.h"
#include "LogCapture.h"
#include "StoreFixture.h"
#include "ZipListing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using namespace storetest;

namespace
{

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

    // The path of a file of the n-th archive unpacked by this store: each has a folder of its own.
    std::string unpackedPath(int n, const std::string& name) const
    {
        return Utils::combinePath(tree.stage(), String::format("%010d/%s", n, name.c_str()));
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

    const std::list<std::string> expected = {unpackedPath(1, "FA605.22.1"), unpackedPath(2, "FA307.300111"),
                                             unpackedPath(2, "FA308.000001")};
    EXPECT_EQ(unpacked, expected);
    EXPECT_TRUE(logged("inflating:"));
    EXPECT_TRUE(logged("extracting:"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Extracted         : 3 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 0 file(s)"));
    EXPECT_EQ(readText(unpackedPath(1, "FA605.22.1")), "abc");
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
        // Each entry alone is below the limit; together they pass it.
        {"more than 256 MiB",
         {{"FA605.ok", data}, {"FA605.big", data, false, 0x6000000}, {"FA605.big2", data, false, 0x6000000}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tree.archive("FA605", "1", ZipWriter::build(c.entries));

        EXPECT_TRUE(extract({archive}).empty());
        EXPECT_TRUE(logged("ERROR: Archive refused : "));
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
        EXPECT_FALSE(logged("unzip -o -d"));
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

    EXPECT_EQ(unpacked,
              (std::list<std::string>{unpackedPath(1, "FA605.ok"), unpackedPath(1, "sub/FA606.ok")}));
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
    // unzip writes the entry, names it on an "extracting:" line, then finds the checksum wrong
    // and ends with status 2.
    const std::string broken =
        tree.archive("FA605", "1", ZipWriter::build({{"FA605.bad", bytesOf("payload"), false, 0, true}}));
    const std::string notZip = tree.archive("FA606", "1", bytesOf("this is not an archive"));

    EXPECT_TRUE(extract({broken, notZip}).empty());
    EXPECT_TRUE(logged("extracting:"));
    EXPECT_TRUE(logged("ERROR: Command failed with status 2 : unzip -o -d"));
    EXPECT_TRUE(logged("ERROR: Not a readable ZIP archive : " + notZip));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 2 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 0 file(s)"));
}

TEST_F(UnpackTest, WarningsOnlyCountWhenFilesCameOut)
{
    // Bytes in front of an archive make unzip warn and end with status 1 after unpacking it; an
    // archive without entries ends with status 1 too, having unpacked nothing.
    Bytes prefixed = bytesOf("0123456789");
    const Bytes zip = ZipWriter::build({{"FA605.ok", bytesOf("payload")}});
    prefixed.insert(prefixed.end(), zip.begin(), zip.end());
    const std::string warned = tree.archive("FA605", "1", prefixed);
    const std::string empty = tree.archive("FA606", "1", ZipWriter::build({}));

    EXPECT_EQ(extract({warned, empty}), std::list<std::string>{unpackedPath(1, "FA605.ok")});
    EXPECT_TRUE(logged("extra bytes at beginning"));
    EXPECT_TRUE(logged("ERROR: Command failed with status 1 : unzip -o -d"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Processed         : 1 file(s)"));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
}

TEST_F(UnpackTest, UnpackedPathsMustResolveInsideTheStage)
{
    // A link left in the stage folder leads a plain entry name elsewhere: that file is not taken.
    const std::string outside = Utils::combinePath(tree.root, "outside");
    Utils::makePath(outside);
    const std::string folder = Utils::getPathFromFilepath(unpackedPath(1, "sub"));
    Utils::makePath(folder);
    ASSERT_EQ(symlink(outside.c_str(), unpackedPath(1, "sub").c_str()), 0);
    const std::string archive = tree.archive("FA605", "1", ZipWriter::build({{"sub/FA605.x", bytesOf("x")}}));

    EXPECT_TRUE(extract({archive}).empty());
    EXPECT_TRUE(logged("ERROR: Unpacked file outside the stage folder : " + unpackedPath(1, "sub/FA605.x")));
    EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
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

TEST_F(UnpackTest, ArchiveWhoseContentDiffersFromItsListingIsRefusedAndDeleted)
{
    // 4 MiB of zeros deflate to a few KiB.
    const Bytes content(4u << 20, 0);
    struct Case
    {
        const char* name;
        uint32_t declared;
        const char* refusal;
    };
    const Case cases[] = {
        // unzip is stopped by the file-size limit at one byte more than the largest declaration.
        {"declares 1,000 bytes", 1000, " (FA307.000001 unpacked to 1001 bytes, listed with 1000)"},
        {"declares more than it holds", 5u << 20,
         " (FA307.000001 unpacked to 4194304 bytes, listed with 5242880)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tree.archive(
            "FA307", "1",
            declaring(tree.zipOf({{"FA307.000001", content}, {"FA605.small", bytesOf("x")}}), c.declared));

        EXPECT_TRUE(extract({archive}).empty());

        EXPECT_TRUE(logged("ERROR: Archive refused : " + archive + c.refusal));
        EXPECT_TRUE(logged("Deleted file : " + Utils::getFilenameFromFilepath(archive)));
        EXPECT_TRUE(logged("[Backend::FileManager]  Failed to extract : 1 file(s)"));
        EXPECT_TRUE(staged().empty());
        EXPECT_FALSE(Utils::fileExists(archive));
    }
}

TEST_F(UnpackTest, ArchiveThatMayWriteMoreThan256MiBIsRefusedAndDeleted)
{
    // Declared at exactly 256 MiB, but each of its two files may write up to the size of the
    // largest before unzip is stopped.
    const std::string archive = tree.archive("FA605", "1",
                                             ZipWriter::build({{"FA605.a", bytesOf("a"), false, 0xA000000},
                                                               {"FA605.b", bytesOf("b"), false, 0x6000000}}));

    EXPECT_TRUE(extract({archive}).empty());

    EXPECT_TRUE(logged("ERROR: Archive refused : " + archive +
                       " (268435456 bytes of content, up to 335544322 bytes unpacked)"));
    EXPECT_FALSE(logged("unzip -o -d"));
    EXPECT_FALSE(Utils::fileExists(archive));
}

TEST_F(UnpackTest, UnzipThatCannotBeStartedFailsTheArchive)
{
    const std::string archive = tree.archive("FA605", "1", tree.zipOf({{"FA605.1", bytesOf("x")}}));
    const std::string path = getenv("PATH");
    setenv("PATH", tree.work.c_str(), 1);

    const auto unpacked = extract({archive});

    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(unpacked.empty());
    const std::string folder = Utils::getPathFromFilepath(unpackedPath(1, "x"));
    EXPECT_TRUE(logged("ERROR: Failed to execute command : unzip -o -d " + folder + " " + archive));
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
