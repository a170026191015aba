#include "ReportSpace.h"

#include "DiskRoom.h"
#include "SmallFileSystem.h"
#include "String.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

constexpr uint64_t kReserve = 16u << 20;

// Reports written the way the report writers write them: ReportSpace::newFile before each is
// made, ReportSpace::room before each line.
class ReportSpaceTest : public ::testing::Test
{
protected:
    // Makes reports of one line each until ReportSpace refuses one; the number made whole.
    int reportsOf(const std::string& line, int most)
    {
        for (int made = 0; made < most; ++made)
        {
            if (!ReportSpace::newFile())
                return made;
            std::ofstream out(dir / String::format("report%05d.txt", made));
            if (!ReportSpace::room(out, line.size()))
                return made;
            out << line;
        }
        return most;
    }

    Backend::DiskRoom::Space space() const { return Backend::DiskRoom::space(dir.path); }

    using ReportSpace = Backend::ReportSpace;
    TempDir dir{"veltamc-report-space"};
};

TEST_F(ReportSpaceTest, ReportsOfOneByteEachTakeABlockEachAndTheReserveHolds)
{
    SmallFileSystem disk(dir.path, "size=20m");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    const uint64_t above = space().blocks - kReserve / space().blockSize;
    ReportSpace reports(dir.path, kReserve);

    // 4 MiB above the reserve: 2,000 bytes in all, but one block for each report.
    EXPECT_EQ(static_cast<uint64_t>(reportsOf("x", 2000)), above);
    EXPECT_TRUE(reports.exhausted());
    EXPECT_EQ(space().bytes, kReserve);
}

TEST_F(ReportSpaceTest, EveryReportTakesAnInodeAndTheReserveKeepsItsShare)
{
    // 64 inodes, 16 of them the reserve's share; the root takes one.
    SmallFileSystem disk(dir.path, "size=64m,nr_inodes=64");
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    ReportSpace reports(dir.path, kReserve);

    EXPECT_EQ(reportsOf("", 100), 47);
    EXPECT_TRUE(reports.exhausted());
    EXPECT_EQ(space().inodes, 16u);
}

TEST_F(ReportSpaceTest, AReportFillsTheRoomAboveTheReserveToItsLastByte)
{
    // Above the reserve: 1 MiB, the most granted at a time, and one block.
    SmallFileSystem disk(dir.path, String::format("size=%uk", (16u << 10) + (1u << 10) + 4));
    if (!disk.ready())
        GTEST_SKIP() << "no small file system to test on: " << disk.why();
    ReportSpace reports(dir.path, kReserve);
    ASSERT_TRUE(ReportSpace::newFile());
    std::ofstream out(dir / "report.txt");
    const auto write = [&out](size_t size)
    {
        if (!ReportSpace::room(out, size))
            return false;
        out << std::string(size, 'r');
        return true;
    };

    // The first grant runs out 76 bytes short of the end of a block: the file system counts
    // those as taken, and they are still the report's to fill.
    ASSERT_TRUE(write(100));
    ASSERT_TRUE(write((1u << 20) - 100 - 76));
    EXPECT_TRUE(write(76 + 4096));
    EXPECT_FALSE(reports.exhausted());
    EXPECT_FALSE(write(1));
    EXPECT_TRUE(reports.exhausted());
    EXPECT_TRUE(out.bad());
    out.close();
    EXPECT_EQ(space().bytes, kReserve);
}

} // namespace
