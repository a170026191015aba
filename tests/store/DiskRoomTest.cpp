/*
 * Tests DiskRoom, which decides whether files of given sizes, and optionally folders, fit on a
 * file system while a reserve of bytes stays free, with the same share of its inodes held back.
 * Most cases build a Space by hand through disk(), give DiskRoom a 16 MiB reserve, and compare
 * shortage's message, which is empty when everything fits. The static helpers that round sizes to
 * blocks, sum sizes and count folders are checked on their own, including at values where plain
 * arithmetic would overflow. The last test reads the figures of a small real file system.
 */
#include "DiskRoom.h"

#include "SmallFileSystem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using Backend::DiskRoom;

// The largest uint64_t, used to drive sums and products past their range.
constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
// 1,048,576 bytes.
constexpr uint64_t kMiB = 1u << 20;

// A file system of 4 KiB blocks: 64 MiB with 16,384 inodes unless a case says otherwise.
DiskRoom::Space disk(uint64_t freeBlocks, uint64_t freeInodes, uint64_t totalInodes = 16384,
                     uint64_t blockSize = 4096, uint64_t totalBlocks = 16384)
{
    DiskRoom::Space space;
    space.blocks = freeBlocks;
    space.blockSize = blockSize;
    space.totalBlocks = totalBlocks;
    // Free bytes are derived from free blocks times block size.
    space.bytes = freeBlocks * blockSize;
    space.inodes = freeInodes;
    space.totalInodes = totalInodes;
    return space;
}

struct ShortageCase
{
    const char* name;
    DiskRoom::Space space;
    std::vector<uint64_t> sizes;
    // "" when the sizes fit.
    std::string shortage;
};

// With a 16 MiB reserve on 4 KiB blocks, 16,777,216 / 4096 = 4096 blocks are kept, and 16,384 × 16
// / 64 = 4096 inodes.
TEST(DiskRoomTest, CountsEveryFileInWholeBlocksAndAnInodeAboveTheReserve)
{
    // 16 MiB kept: 4,096 blocks of 4 KiB, and on a disk of 64 MiB a quarter of its inodes.
    const std::vector<ShortageCase> cases = {
        {"nothing to lay", disk(4096, 4096), {}, ""},
        {"one byte takes a block", disk(4097, 16384), {1}, ""},
        {"one byte, no block above the reserve",
         disk(4096, 16384),
         {1},
         "No space left on device: 1 bytes listed need 1 blocks of 4096 bytes, 4096 blocks free, 4096 of "
         "them "
         "kept in reserve"},
        {"a full block takes one, a byte more takes two",
         disk(4098, 16384),
         {4096, 4097},
         "No space left on device: 8193 bytes listed need 3 blocks of 4096 bytes, 4098 blocks free, 4096 of "
         "them kept in reserve"},
        {"empty files take no block", disk(4096, 16384), {0, 0, 0}, ""},
        {"13,000 one-byte files: 13 KB listed, 51 MiB taken", disk(16000, 16000),
         std::vector<uint64_t>(13000, 1),
         "No space left on device: 13000 bytes listed need 13000 blocks of 4096 bytes, 16000 blocks free, "
         "4096 "
         "of them kept in reserve"},
        {"inodes to the last one above the reserve", disk(16384, 4096 + 3), {0, 5, 9000}, ""},
        {"one inode short",
         disk(16384, 4096 + 2),
         {0, 5, 9000},
         "No space left on device: 3 inodes needed, 4098 inodes free, 4096 of them kept in reserve"},
        {"fewer inodes free than the reserve",
         disk(16384, 100),
         {0},
         "No space left on device: 1 inodes needed, 100 inodes free, 4096 of them kept in reserve"},
        {"a file system that counts no inodes is not held to them", disk(16384, 0, 0),
         std::vector<uint64_t>(100000, 0), ""},
        {"blocks are named before inodes",
         disk(4096, 0),
         {1},
         "No space left on device: 1 bytes listed need 1 blocks of 4096 bytes, 4096 blocks free, 4096 of "
         "them "
         "kept in reserve"},
        {"1 KiB blocks: a reserve of 16,384 blocks", disk(16384 + 2, 16384, 16384, 1024, 65536), {1025}, ""},
        {"1 KiB blocks, one block short",
         disk(16384 + 1, 16384, 16384, 1024, 65536),
         {1025},
         "No space left on device: 1025 bytes listed need 2 blocks of 1024 bytes, 16385 blocks free, 16384 "
         "of "
         "them kept in reserve"},
        {"sizes whose sum would wrap to fit",
         disk(kMost, 16384, 16384, 1, kMost),
         {kMost, 2},
         "No space left on device: 18446744073709551615 bytes listed need 18446744073709551615 blocks of 1 "
         "bytes, 18446744073709551615 blocks free, 16777216 of them kept in reserve"},
        {"a disk no larger than the reserve keeps every inode",
         disk(4096, 1000, 1000, 4096, 4096),
         {0},
         "No space left on device: 1 inodes needed, 1000 inodes free, 1000 of them kept in reserve"},
    };
    // Each case gets a DiskRoom with a 16 MiB reserve; the name is printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(DiskRoom(c.space, 16 * kMiB).shortage(c.sizes), c.shortage) << c.name;
}

// The inode reserve is the reserve's share of the disk's bytes applied to its inodes, rounded up.
TEST(DiskRoomTest, ReserveIsTheSameShareOfInodesAsOfBytes)
{
    // 64 MiB with 16,384 inodes: 16 MiB is a quarter.
    EXPECT_EQ(DiskRoom(disk(0, 0), 16 * kMiB).reserveInodes(), 4096u);
    // Rounded up: a reserve never comes to no inode on a disk that counts them.
    EXPECT_EQ(DiskRoom(disk(0, 0, 5), 16 * kMiB).reserveInodes(), 2u);
    // A disk no larger than the reserve keeps every inode.
    EXPECT_EQ(DiskRoom(disk(0, 0, 700, 4096, 4096), 16 * kMiB).reserveInodes(), 700u);
    // A disk of zero blocks is no larger than the reserve either, so all 700 inodes are kept.
    EXPECT_EQ(DiskRoom(disk(0, 0, 700, 4096, 0), 16 * kMiB).reserveInodes(), 700u);
    // Counts that would overflow when multiplied.
    EXPECT_EQ(DiskRoom(disk(0, 0, kMost, 4096, kMost), 16 * kMiB).reserveInodes(), 4096u);
    // A file system that counts no inodes keeps none.
    EXPECT_EQ(DiskRoom(disk(0, 0, 0), 16 * kMiB).reserveInodes(), 0u);
    EXPECT_EQ(DiskRoom(disk(0, 0), 16 * kMiB).reserveBlocks(), 4096u);
    // Blocks of 3000 bytes: 16,777,216 / 3000 = 5592.4, rounded up to 5593.
    EXPECT_EQ(DiskRoom(disk(0, 0, 0, 3000), 16 * kMiB).reserveBlocks(), 5593u);
}

TEST(DiskRoomTest, BytesAboveTheReserveAreWholeFreeBlocks)
{
    // 4099 free minus 4096 kept leaves 3 blocks, 12,288 bytes.
    EXPECT_EQ(DiskRoom(disk(4096 + 3, 0), 16 * kMiB).bytesAbove(), 3u * 4096u);
    // Fewer free blocks than the reserve gives 0 rather than a wrapped difference.
    EXPECT_EQ(DiskRoom(disk(4000, 0), 16 * kMiB).bytesAbove(), 0u);
    // The product would overflow and stops at kMost instead.
    EXPECT_EQ(DiskRoom(disk(kMost, 0, 0, 4096, kMost), 16 * kMiB).bytesAbove(), kMost);
    EXPECT_TRUE(DiskRoom(disk(0, 4097), 16 * kMiB).inodeAbove());
    // Exactly the reserve free leaves no inode above it.
    EXPECT_FALSE(DiskRoom(disk(0, 4096), 16 * kMiB).inodeAbove());
    // With no inodes counted, the check passes.
    EXPECT_TRUE(DiskRoom(disk(0, 0, 0), 16 * kMiB).inodeAbove());
}

TEST(DiskRoomTest, BlocksOfASizeAreRoundedUp)
{
    EXPECT_EQ(DiskRoom::blocksOf(0, 4096), 0u);
    EXPECT_EQ(DiskRoom::blocksOf(1, 4096), 1u);
    EXPECT_EQ(DiskRoom::blocksOf(4096, 4096), 1u);
    EXPECT_EQ(DiskRoom::blocksOf(4097, 4096), 2u);
    // kMost is not a multiple of 4096, so the quotient gains one for the partial block.
    EXPECT_EQ(DiskRoom::blocksOf(kMost, 4096), (kMost >> 12) + 1);
    EXPECT_EQ(DiskRoom::blocksOf(kMost, 1), kMost);
    // A block size of 0 gives back the size itself.
    EXPECT_EQ(DiskRoom::blocksOf(7, 0), 7u);
    // The sum would wrap to 0 and stops at kMost instead.
    EXPECT_EQ(DiskRoom::bytesOf({kMost - 1, 1, 1}), kMost);
    EXPECT_EQ(DiskRoom::bytesOf({3, 4}), 7u);
}

TEST(DiskRoomTest, FoldersAreCountedOnceWhetherListedImpliedOrFoldersByTheirAttributes)
{
    // An entry that is a folder by its attributes (a Unix mode or DOS attribute of a folder).
    const auto folder = [](std::string_view name) { return DiskRoom::Entry{name, true}; };
    // Each case names the folders through trailing slashes, through the folders implied by a path,
    // or through the folder flag of an entry.
    const struct
    {
        const char* name;
        std::vector<DiskRoom::Entry> entries;
        uint64_t folders;
    } cases[] = {
        {"files only", {{"FA605.a"}, {"FA605.b"}}, 0},
        {"a listed folder", {{"d/"}}, 1},
        {"a listed folder and its files", {{"d/a"}, {"d/"}, {"d/b"}}, 1},
        {"implied folders, in any order", {{"a/b/c"}, {"x"}, {"a/y"}, {"a/b/d"}}, 2},
        {"one name twice", {{"a/b"}, {"a/b"}}, 1},
        {"folders that share the start of their names", {{"ab/x"}, {"a/x"}, {"a/b/x"}, {"abc/"}}, 4},
        {"folders by their attributes, without a slash", {folder("d"), folder("e"), {"f"}}, 2},
        {"a folder by its attributes and the files in it", {folder("d"), {"d/a"}, {"d/b/c"}}, 2},
        {"a folder by its attributes named with its slash", {folder("d/"), {"d/a"}}, 1},
        {"a folder by its attributes inside an implied one", {{"a/b"}, folder("a/c"), folder("a")}, 2},
        {"a folder by its attributes beside a file of a longer name", {folder("d"), {"d.txt"}}, 1},
        {"nothing", {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskRoom::folders(c.entries), c.folders) << c.name;
}

TEST(DiskRoomTest, AFolderTakesTheBlocksOfItsEntriesNamesAndOverhead)
{
    // Each entry 8 bytes and its name rounded up to 4; each folder 24 bytes of its own.
    const std::string long200(200, 'n');
    std::vector<DiskRoom::Entry> many;
    for (int i = 0; i < 20; ++i)
        many.push_back({long200});
    std::string deep;
    for (int i = 0; i < 1500; ++i)
        deep += "d/";
    deep += "FA605.a";
    const struct
    {
        const char* name;
        std::vector<DiskRoom::Entry> entries;
        uint64_t blockSize;
        uint64_t blocks;
    } cases[] = {
        {"nothing: the folder unpacked into", {}, 4096, 1},
        {"a few files: one block", {{"FA605.a"}, {"FA605.b"}}, 4096, 1},
        {"20 names of 200 bytes: 4,184 bytes", many, 4096, 2},
        {"the same in blocks of 1 KiB", many, 1024, 5},
        {"a folder and its file: two folders", {{"d/FA605.a"}}, 4096, 2},
        {"one name twice in a folder counts twice", {{"d/a"}, {"d/a"}}, 16, 3 + 3},
        {"1,500 folders deep", {{deep}}, 4096, 1501},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskRoom::folderBlocks(c.entries, c.blockSize), c.blocks) << c.name;
}

// shortage adds one block and one inode for each folder to what the files need.
TEST(DiskRoomTest, EveryFolderTakesABlockAndAnInode)
{
    // 16 MiB kept: 4,096 blocks of 4 KiB and 4,096 inodes of a 64 MiB disk of 16,384.
    const struct
    {
        const char* name;
        DiskRoom::Space space;
        std::vector<uint64_t> sizes;
        uint64_t folders;
        std::string shortage;
    } cases[] = {
        {"folders to the last block above the reserve", disk(4096 + 3, 16384), {1}, 2, ""},
        {"one block short",
         disk(4096 + 2, 16384),
         {1},
         2,
         "No space left on device: 1 bytes listed and 2 folder(s) need 3 blocks of 4096 bytes, 4098 blocks "
         "free, 4096 of them kept in reserve"},
        {"9,000 empty folders and a file on a 64 MiB ext4",
         disk(13000, 16300),
         {1},
         9001,
         "No space left on device: 1 bytes listed and 9001 folder(s) need 9002 blocks of 4096 bytes, 13000 "
         "blocks free, 4096 of them kept in reserve"},
        {"folders to the last inode above the reserve", disk(16384, 4096 + 3), {0}, 2, ""},
        {"folders one inode short",
         disk(16384, 4096 + 2),
         {0},
         2,
         "No space left on device: 3 inodes needed, 4098 inodes free, 4096 of them kept in reserve"},
        {"a file system that counts no inodes still counts the blocks of folders",
         disk(4096 + 9, 0, 0),
         {},
         10,
         "No space left on device: 0 bytes listed and 10 folder(s) need 10 blocks of 4096 bytes, 4105 blocks "
         "free, 4096 of them kept in reserve"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskRoom(c.space, 16 * kMiB).shortage(c.sizes, c.folders), c.shortage) << c.name;
}

TEST(DiskRoomTest, ReadsBlocksAndInodesOfARealFileSystem)
{
    TempDir dir("veltamc-disk-room");
    // An 8 MiB file system limited to 64 inodes, mounted at the temporary folder.
    SmallFileSystem small(dir.path, "size=8m,nr_inodes=64");
    // Skipped when such a file system can't be mounted here, with the reason.
    if (!small.ready())
        GTEST_SKIP() << "no small file system to test on: " << small.why();

    DiskRoom::Space space = DiskRoom::space(dir.path);
    EXPECT_EQ(space.error, 0);
    // This file system reports its block size as the page size.
    EXPECT_EQ(space.blockSize, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(space.totalBlocks * space.blockSize, 8 * kMiB);
    EXPECT_EQ(space.blocks, space.totalBlocks);
    EXPECT_EQ(space.bytes, 8 * kMiB);
    EXPECT_EQ(space.totalInodes, 64u);
    // The root folder takes one.
    EXPECT_EQ(space.inodes, 63u);

    // Remounted so that it reports no inode count at all.
    ASSERT_TRUE(small.remount("size=8m,nr_inodes=0"));
    space = DiskRoom::space(dir.path);
    EXPECT_EQ(space.totalInodes, 0u);
    // With no inodes counted and no reserve, 1000 empty files fit.
    EXPECT_EQ(DiskRoom(space, 0).shortage(std::vector<uint64_t>(1000, 0)), "");

    // A missing path carries the errno of the failed query instead of figures.
    EXPECT_EQ(DiskRoom::space(dir / "missing").error, ENOENT);
    // shortage then returns that error's text in place of a sizing message.
    EXPECT_EQ(DiskRoom(DiskRoom::space(dir / "missing"), 0).shortage({}), "No such file or directory");
}

} // namespace
