#include "FileIndex.h"
#include "GivenFile.h"

#include "OperatingFile.h"
#include "String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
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

std::shared_ptr<OperatingFile> given(const std::string& path, const std::string& fileId,
                                     const std::string& versionId)
{
    return std::make_shared<GivenFile>(path, fileId, versionId);
}

// Versions named so that byte order is the order of their numbers.
std::string versionNumber(int number)
{
    return String::format("%06d", number);
}

// The versions and objects that one step on one file visits.
struct Step
{
    std::string name;
    uint64_t visits = 0;
};

// Each step on one file in a store of `stored` versions of one fileId (10, 20, and so on, with
// room below, between and above them), of which the keep count serves the newest `keep`.
std::vector<Step> stepsIn(int stored, size_t keep)
{
    Backend::FileIndex index(keep);
    for (int version = 1; version <= stored; ++version)
        index.store(given(String::format("/stage/A.%d/F", version), "F", versionNumber(10 * version)));
    std::vector<Step> steps;
    const auto counted = [&](const std::string& name, const std::function<void()>& step)
    {
        const uint64_t before = index.TEST_visits();
        step();
        steps.push_back({name, index.TEST_visits() - before});
    };
    const size_t versions = static_cast<size_t>(stored);
    counted("storing the newest",
            [&]
            {
                // The version at the edge of the served ones goes out, when they were full.
                const auto moves = index.store(given("/stage/B.1/F", "F", versionNumber(10 * stored + 5)));
                ASSERT_EQ(moves.size(), keep <= versions ? 1u : 0u);
                for (const auto& move : moves)
                    EXPECT_EQ(std::make_tuple(move.file->versionId(), move.newer, move.served),
                              std::make_tuple(versionNumber(10 * (stored - static_cast<int>(keep) + 1)), keep,
                                              false));
            });
    counted("storing the oldest",
            [&]
            {
                // Held at once, every other version being newer, unless all are served.
                const auto moves = index.store(given("/stage/B.2/F", "F", versionNumber(5)));
                ASSERT_EQ(moves.size(), keep < versions + 2 ? 1u : 0u);
                for (const auto& move : moves)
                    EXPECT_EQ(std::make_tuple(move.file->versionId(), move.newer, move.served),
                              std::make_tuple(versionNumber(5), versions + 1, false));
            });
    counted("storing a copy again",
            [&] {
                EXPECT_TRUE(index.store(given("/stage/B.1/F", "F", versionNumber(10 * stored + 5))).empty());
            });
    counted("storing a copy again as an older version",
            [&] { index.store(given("/stage/B.1/F", "F", versionNumber(10 * (stored / 2) + 5))); });
    counted("finding a version", [&] { EXPECT_EQ(index.find("F", versionNumber(10 * stored)).size(), 1u); });
    // Finding every version served passes each of them, and visits it and its object: what it
    // costs beyond that.
    size_t found = 0;
    counted("finding the fileId, beyond what it finds", [&] { found = index.find("F", "").size(); });
    EXPECT_EQ(found, std::min(keep, versions + 2));
    steps.back().visits -= 3 * found;
    return steps;
}

// The most levels of the index's tree of n versions: a red-black tree is at most twice as deep
// as a full one.
uint64_t levelsOf(size_t n)
{
    return static_cast<uint64_t>(std::ceil(2 * std::log2(static_cast<double>(n) + 1)));
}

// What one change may cost beyond the versions and objects it visits: it descends its fileId's
// tree at most eight times (finding a version, adding one, the rank of a version, the version of a
// rank), each descent taking up to two comparisons and one node a level.
constexpr uint64_t kStepsPerLevel = 24;

// The served objects that a plain rule gives: of each fileId the `keep` highest versionIds by
// byte order, every object of each.
class Reference
{
public:
    struct Copy
    {
        std::shared_ptr<OperatingFile> file;
        std::string fileId;
        std::string versionId;
        uint64_t order = 0;
    };

    size_t keep = 2;
    // The object last read from each copy.
    std::map<std::string, Copy> copies;

    // The number of versions of the fileId above this one.
    size_t newer(const Copy& copy) const
    {
        std::set<std::string> above;
        for (const auto& other : copies)
        {
            if (other.second.fileId == copy.fileId && other.second.versionId > copy.versionId)
                above.insert(other.second.versionId);
        }
        return above.size();
    }
    bool served(const Copy& copy) const { return newer(copy) < keep; }
    std::map<const OperatingFile*, bool> serving() const
    {
        std::map<const OperatingFile*, bool> serving;
        for (const auto& copy : copies)
            serving[copy.second.file.get()] = served(copy.second);
        return serving;
    }
    // The served objects of the fileId (all when empty) and versionId (all when empty), in
    // file-name order, those of one name in the order their copies were first stored.
    std::vector<const OperatingFile*> find(const std::string& fileId, const std::string& versionId) const
    {
        std::vector<const Copy*> found;
        for (const auto& copy : copies)
        {
            if ((fileId.empty() || copy.second.fileId == fileId) &&
                (versionId.empty() || copy.second.versionId == versionId) && served(copy.second))
                found.push_back(&copy.second);
        }
        std::sort(found.begin(), found.end(),
                  [](const Copy* a, const Copy* b) {
                      return std::make_tuple(a->file->filename(), a->order) <
                             std::make_tuple(b->file->filename(), b->order);
                  });
        std::vector<const OperatingFile*> files;
        for (const Copy* copy : found)
            files.push_back(copy->file.get());
        return files;
    }
    std::map<std::string, std::string> newestServed() const
    {
        std::map<std::string, std::string> newest;
        for (const auto& copy : copies)
        {
            if (served(copy.second) && newest[copy.second.fileId] < copy.second.versionId)
                newest[copy.second.fileId] = copy.second.versionId;
        }
        return newest;
    }
};

using MoveSet = std::multiset<std::tuple<const OperatingFile*, size_t, bool>>;

MoveSet asSet(const Backend::FileIndex::Moves& moves)
{
    MoveSet set;
    for (const auto& move : moves)
        set.emplace(move.file.get(), move.newer, move.served);
    return set;
}

// The moves that the rule gives between two states: every object of both whose serving changed,
// with its newer versions at the end, and the one added when it is not served as the object it
// replaces was (as a copy never stored was served).
MoveSet movesBetween(const std::map<const OperatingFile*, bool>& before, const Reference& after,
                     const OperatingFile* added, bool addedWasServed)
{
    MoveSet moves;
    for (const auto& copy : after.copies)
    {
        const Reference::Copy& now = copy.second;
        const bool served = after.served(now);
        const auto was = before.find(now.file.get());
        const bool moved =
            now.file.get() == added ? served != addedWasServed : was != before.end() && was->second != served;
        if (moved)
            moves.emplace(now.file.get(), after.newer(now), served);
    }
    return moves;
}

std::vector<const OperatingFile*> pointers(const Backend::FileIndex::Files& files)
{
    std::vector<const OperatingFile*> pointers;
    for (const auto& file : files)
        pointers.push_back(file.get());
    return pointers;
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

// Storing a file touches a bounded number of versions and objects whatever the keep count and
// however many versions its fileId has, and takes no more steps through its fileId's tree than
// the tree is deep: a new newest version, a new oldest, a copy read again as it was and as an
// older version, and finding a version each visit a few, in a store of 100 or of 10,000 versions
// of one fileId, with the keep count 2 or 10,000; finding the fileId visits what it finds and no
// more.
TEST(FileIndexTest, StoringOrFindingTouchesABoundedNumberOfVersionsWhateverTheKeepCount)
{
    // A step may visit the copy's place, the version it leaves, the one that comes in, the
    // version it joins, the one that goes out and the objects of the two that moved.
    constexpr uint64_t kMostVisits = 10;
    for (const size_t keep : {size_t{2}, size_t{10000}})
    {
        for (const int stored : {100, 10000})
        {
            SCOPED_TRACE(::testing::Message() << stored << " versions, keep count " << keep);
            for (const Step& step : stepsIn(stored, keep))
            {
                std::cout << "[ figures  ] keep " << keep << ", " << stored << " stored, " << step.name
                          << ": " << step.visits << " step(s)" << std::endl;
                EXPECT_LE(step.visits, kMostVisits + kStepsPerLevel * levelsOf(stored + 2)) << step.name;
            }
        }
    }
}

// One more version costs what its fileId's tree is deep, whatever the order in which versions
// come and whatever the keep count: of 1,000, 10,000 and 50,000 versions of one fileId stored
// newest first, oldest first and in random order, with the keep count 1, half the versions, all
// but one and all, no store takes more steps than the tree's levels allow, and the steps a level
// that the last tenth take on average do not grow with the count.
TEST(FileIndexTest, OneMoreVersionCostsTheDepthOfItsTreeInEveryOrderAndAtEveryKeepCount)
{
    constexpr uint64_t kMostVisits = 10;
    const auto ascending = [](size_t n)
    {
        std::vector<int> numbers(n);
        std::iota(numbers.begin(), numbers.end(), 1);
        return numbers;
    };
    const std::vector<std::pair<const char*, std::function<std::vector<int>(size_t)>>> orders = {
        {"newest first",
         [&](size_t n)
         {
             std::vector<int> numbers = ascending(n);
             std::reverse(numbers.begin(), numbers.end());
             return numbers;
         }},
        {"oldest first", ascending},
        {"in random order",
         [&](size_t n)
         {
             std::vector<int> numbers = ascending(n);
             std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
             return numbers;
         }},
    };
    const std::vector<std::pair<const char*, std::function<size_t(size_t)>>> keeps = {
        {"1", [](size_t) { return size_t{1}; }},
        {"half", [](size_t n) { return n / 2; }},
        {"all but one", [](size_t n) { return n - 1; }},
        {"all", [](size_t) { return Backend::FileIndex::kAllVersions; }},
    };
    for (const auto& [order, numbers] : orders)
    {
        for (const auto& [keepName, keepOf] : keeps)
        {
            // The mean steps a level of the last stores, at each count.
            std::vector<double> perLevel;
            for (const size_t stored : {size_t{1000}, size_t{10000}, size_t{50000}})
            {
                SCOPED_TRACE(::testing::Message()
                             << stored << " versions " << order << ", keep " << keepName);
                const std::vector<int> sequence = numbers(stored);
                const size_t keep = keepOf(stored);
                const size_t measuredStores = stored / 10;
                Backend::FileIndex index(keep);
                uint64_t most = 0;
                uint64_t measured = 0;
                for (size_t at = 0; at < stored; ++at)
                {
                    const auto file = given(String::format("/stage/A.%d/F", sequence[at]), "F",
                                            versionNumber(sequence[at]));
                    const uint64_t before = index.TEST_visits();
                    index.store(file);
                    const uint64_t steps = index.TEST_visits() - before;
                    // The first store past the bound ends the test: a walk over the versions
                    // would make the rest take their square.
                    ASSERT_LE(steps, kMostVisits + kStepsPerLevel * levelsOf(at + 1)) << "store " << at;
                    if (at + measuredStores >= stored)
                    {
                        most = std::max(most, steps);
                        measured += steps;
                    }
                }
                const uint64_t levels = levelsOf(stored);
                perLevel.push_back(static_cast<double>(measured) / measuredStores / levels);
                std::cout << "[ figures  ] " << stored << " versions " << order << ", keep " << keepName
                          << ": one more takes " << measured / measuredStores
                          << " step(s) on average, at most " << most << ", in a tree of up to " << levels
                          << " levels" << std::endl;
                ASSERT_EQ(index.served().size(), std::min(keep, stored));
            }
            EXPECT_LE(perLevel.back(), perLevel.front() * 1.5) << order << ", keep " << keepName;
        }
    }
}

// Asking whether each object of a batch is served costs the same for each, whether its version
// has 1,000 copies or 50,000: the check of a batch is linear in the batch. Storing one of the
// copies again costs the same as well, and the object it replaces is no longer served.
TEST(FileIndexTest, WhetherAnObjectIsServedCostsTheSameHoweverManyCopiesItsVersionHas)
{
    struct Cost
    {
        uint64_t asking = 0;
        uint64_t storingAgain = 0;
    };
    const auto costWith = [](int copies)
    {
        Backend::FileIndex index(2);
        std::vector<std::shared_ptr<OperatingFile>> files;
        for (int copy = 0; copy < copies; ++copy)
        {
            files.push_back(given(String::format("/stage/A.%d/F", copy), "F", "1"));
            index.store(files.back());
        }
        Cost cost;
        uint64_t before = index.TEST_visits();
        const size_t served = static_cast<size_t>(
            std::count_if(files.begin(), files.end(), [&](const auto& file) { return index.serves(file); }));
        EXPECT_EQ(served, files.size());
        const uint64_t asking = index.TEST_visits() - before;
        cost.asking = asking / files.size();
        EXPECT_EQ(asking % files.size(), 0u) << "each object costs the same";

        before = index.TEST_visits();
        const auto again = given(files[files.size() / 2]->filepath(), "F", "1");
        EXPECT_TRUE(index.store(again).empty());
        cost.storingAgain = index.TEST_visits() - before;
        EXPECT_TRUE(index.serves(again));
        EXPECT_FALSE(index.serves(files[files.size() / 2]));
        EXPECT_FALSE(index.serves(given("/stage/B.1/F", "F", "1")));
        EXPECT_EQ(index.find("F", "1").size(), files.size());
        return cost;
    };
    const Cost few = costWith(1000);
    const Cost many = costWith(50000);
    std::cout << "[ figures  ] asking per object: " << few.asking << " visit(s) with 1,000 copies, "
              << many.asking << " with 50,000; storing a copy again: " << few.storingAgain << " and "
              << many.storingAgain << std::endl;
    EXPECT_EQ(many.asking, few.asking);
    // The copy's place, its version and the object in its slot, and the two comparisons that
    // find the version, the one of its fileId.
    EXPECT_LE(few.asking, 5u);
    EXPECT_EQ(many.storingAgain, few.storingAgain);
}

// Over random sequences of stores (new copies, copies read again as the same or another fileId
// or versionId), forgetting held copies and keep count changes, the index serves what a plain
// rule gives: of each fileId the keep count's highest versionIds by byte order, with every
// object of each. Each step's moves are the objects whose serving changed, and the new one when
// it is held at once; find, the list, the newest versions and serves agree with the rule.
TEST(FileIndexTest, ServesWhatThePlainRuleGivesOverRandomStoresRemovalsAndKeepCounts)
{
    const std::vector<std::string> fileIds = {"A", "B", "C"};
    const std::vector<std::string> versionIds = {"1", "10", "2", "20", "3", "4", "5", "9"};
    const std::vector<size_t> keeps = {0, 1, 2, 3, 5, Backend::FileIndex::kAllVersions};
    for (unsigned seed = 1; seed <= 60; ++seed)
    {
        std::mt19937 random(seed);
        const auto pick = [&random](size_t size)
        { return std::uniform_int_distribution<size_t>(0, size - 1)(random); };
        Reference reference;
        reference.keep = keeps[pick(keeps.size())];
        Backend::FileIndex index(reference.keep);
        std::vector<std::shared_ptr<OperatingFile>> every;
        uint64_t order = 0;
        for (int step = 0; step < 400; ++step)
        {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", step " << step);
            const auto before = reference.serving();
            const size_t what = pick(10);
            if (what < 7)
            {
                // Copies in 16 folders under 4 names, so that copies are read again and names
                // are shared.
                const size_t folder = pick(16);
                const auto file = given(String::format("/stage/A.%zu/F%zu", folder, folder % 4),
                                        fileIds[pick(fileIds.size())], versionIds[pick(versionIds.size())]);
                every.push_back(file);
                const auto known = reference.copies.find(file->filepath());
                const bool wasServed = known == reference.copies.end() || reference.served(known->second);
                const uint64_t first = known == reference.copies.end() ? ++order : known->second.order;
                reference.copies[file->filepath()] = {file, file->fileId(), file->versionId(), first};
                EXPECT_EQ(asSet(index.store(file)), movesBetween(before, reference, file.get(), wasServed));
            }
            else if (what < 8)
            {
                // Every copy in an even folder, or in an odd one, is gone: its held objects go.
                const size_t parity = pick(2);
                const auto gone = [parity](const std::string& copy)
                { return std::stoul(copy.substr(copy.find('.') + 1)) % 2 == parity; };
                for (auto copy = reference.copies.begin(); copy != reference.copies.end();)
                    copy = !reference.served(copy->second) && gone(copy->first) ? reference.copies.erase(copy)
                                                                                : std::next(copy);
                index.forgetHeld(gone);
            }
            else
            {
                reference.keep = keeps[pick(keeps.size())];
                EXPECT_EQ(asSet(index.serve(reference.keep)),
                          movesBetween(before, reference, nullptr, false));
            }
            ASSERT_EQ(pointers(index.served()), reference.find("", ""));
            for (const auto& fileId : fileIds)
            {
                EXPECT_EQ(pointers(index.find(fileId, "")), reference.find(fileId, "")) << fileId;
                for (const auto& versionId : versionIds)
                    EXPECT_EQ(pointers(index.find(fileId, versionId)), reference.find(fileId, versionId))
                        << fileId << " " << versionId;
            }
            EXPECT_EQ(index.newestServed(), reference.newestServed());
            const auto serving = reference.serving();
            for (const auto& file : every)
            {
                const auto served = serving.find(file.get());
                EXPECT_EQ(index.serves(file), served != serving.end() && served->second) << file->filepath();
            }
        }
    }
}
