#include "FileIndex.h"

#include "OperatingFile.h"
#include "String.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

// What reading the stored objects' ids has cost since the last reset: the ids read (each a split
// of the file's name) and the objects they were read from.
struct IdReads
{
    size_t reads = 0;
    std::set<const void*> objects;

    void note(const void* object)
    {
        ++reads;
        objects.insert(object);
    }
};

// A parsed file that counts every read of its fileId and versionId, both taken from its name as
// the kinds without a header of their own do.
class CountedFile : public OperatingFile
{
public:
    CountedFile(const std::string& path, IdReads& reads)
        : OperatingFile(path, "counted", Unopened{}), m_reads(reads)
    {
    }

    std::string fileId() const override
    {
        m_reads.note(this);
        return OperatingFile::fileId();
    }
    std::string versionId() const override
    {
        m_reads.note(this);
        return OperatingFile::versionId();
    }

private:
    IdReads& m_reads;
};

std::string copyOf(int file, int version)
{
    return String::format("/storage/stage/A.%d/F%05d.%d", version, file, version);
}

// The work of each step on one file, in a store of that many files: five versions of each
// fileId, of which the keep count 2 serves the newest two.
struct Work
{
    IdReads storing;
    IdReads storingAgain;
    IdReads finding;
};

Work workIn(int files)
{
    IdReads reads;
    Backend::FileIndex index(2);
    for (int file = 0; file < files / 5; ++file)
    {
        for (int version = 1; version <= 5; ++version)
            index.store(std::make_shared<CountedFile>(copyOf(file, version), reads));
    }
    Work work;
    // A sixth version of a file in the middle: it is served and holds the one below it.
    reads = {};
    const auto newest = std::make_shared<CountedFile>(copyOf(files / 10, 6), reads);
    EXPECT_EQ(index.store(newest).size(), 1u);
    work.storing = reads;
    // The same copy read again takes its place.
    reads = {};
    index.store(std::make_shared<CountedFile>(copyOf(files / 10, 6), reads));
    work.storingAgain = reads;
    reads = {};
    EXPECT_EQ(index.find(String::format("F%05d", files / 10), "").size(), 2u);
    EXPECT_EQ(index.find(String::format("F%05d", files / 10), "5").size(), 1u);
    work.finding = reads;
    return work;
}

} // namespace

// Storing a file, storing its copy again and finding a fileId read the ids of the file in hand
// only, whether the store holds 100 files or 10,000.
TEST(FileIndexTest, StoringOrFindingAFileCostsTheSameHoweverManyTheStoreHolds)
{
    const Work small = workIn(100);
    const Work large = workIn(10000);
    const std::pair<const char*, std::pair<const IdReads*, const IdReads*>> steps[] = {
        {"storing", {&small.storing, &large.storing}},
        {"storing again", {&small.storingAgain, &large.storingAgain}},
        {"finding", {&small.finding, &large.finding}},
    };
    for (const auto& [step, work] : steps)
    {
        SCOPED_TRACE(step);
        std::cout << "[ figures  ] " << step << ": " << work.first->reads << " id(s) read of "
                  << work.first->objects.size() << " object(s) in a store of 100, " << work.second->reads
                  << " of " << work.second->objects.size() << " in 10,000" << std::endl;
        EXPECT_EQ(work.second->reads, work.first->reads);
        EXPECT_EQ(work.second->objects.size(), work.first->objects.size());
        EXPECT_LE(work.first->objects.size(), 1u);
    }
}

// Whatever the order in which versions come, the newest served of each fileId is the highest
// versionId, and a keep count of 0 or below (every version) serves them all.
TEST(FileIndexTest, TheNewestServedIsTheHighestVersionWhateverTheOrderOfStoring)
{
    const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {3, 1, 2}};
    for (const size_t keep : {size_t{1}, size_t{2}, Backend::FileIndex::kAllVersions})
    {
        for (const auto& order : orders)
        {
            SCOPED_TRACE(::testing::Message() << "keep " << keep << ", first " << order[0]);
            IdReads reads;
            Backend::FileIndex index(keep);
            for (const int version : order)
                index.store(std::make_shared<CountedFile>(copyOf(7, version), reads));
            EXPECT_EQ(index.newestServed(), (std::map<std::string, std::string>{{"F00007", "3"}}));
            EXPECT_EQ(index.served().size(), std::min<size_t>(keep, 3));
            for (const size_t changed : {size_t{1}, Backend::FileIndex::kAllVersions, size_t{2}})
            {
                index.serve(changed);
                EXPECT_EQ(index.newestServed(), (std::map<std::string, std::string>{{"F00007", "3"}}));
                EXPECT_EQ(index.served().size(), std::min<size_t>(changed, 3));
            }
        }
    }
}
