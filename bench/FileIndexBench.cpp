// The store's index of parsed objects, on its own (no unpacking, no parsing, no log):
//
// - BM_ServesEveryCopyOfOneVersion/<copies>: that many copies of one fileId and versionId are
//   stored, then each is asked whether it is served, as the end of a batch asks of each of its
//   objects. The time of the asking, which is to grow as the number of copies does.
// - BM_StoreVersionsOfOneFileId/<versions>/<keep count>/<order>: that many versions of one fileId
//   stored newest last (order 0), as a start-up batch of one archive stores them, or newest first
//   (order 1), as copies whose versions their headers give may come, with the keep count (0:
//   every version served). The time of the storing, which is to be the same whatever the keep
//   count and the order.
// - BM_ServeAnotherKeepCount/<versions>: that many versions of one fileId, the keep count
//   changed from 2 to every version and back: the time of one change, all versions moving but
//   the newest two.

#include "FileIndex.h"
#include "GivenFile.h"
#include "OperatingFile.h"
#include "String.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{

void BM_ServesEveryCopyOfOneVersion(benchmark::State& state)
{
    const int copies = static_cast<int>(state.range(0));
    std::vector<std::shared_ptr<OperatingFile>> files;
    for (int copy = 0; copy < copies; ++copy)
        files.push_back(
            std::make_shared<GivenFile>(String::format("./storage/stage/A.%d/FA605", copy), "FA605", "1"));
    Backend::FileIndex index(2);
    for (const auto& file : files)
        index.store(file);
    for (auto _ : state)
    {
        size_t served = 0;
        for (const auto& file : files)
            served += index.serves(file) ? 1 : 0;
        if (served != files.size())
            state.SkipWithError("a copy is not served");
    }
    state.SetItemsProcessed(state.iterations() * copies);
}
BENCHMARK(BM_ServesEveryCopyOfOneVersion)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_StoreVersionsOfOneFileId(benchmark::State& state)
{
    const int versions = static_cast<int>(state.range(0));
    const int keep = static_cast<int>(state.range(1));
    const bool newestFirst = state.range(2) == 1;
    std::vector<std::shared_ptr<OperatingFile>> files;
    for (int version = 0; version < versions; ++version)
        files.push_back(std::make_shared<GivenFile>(String::format("./storage/stage/A/FA790.%05d", version),
                                                    "FA790", String::format("%05d", version)));
    if (newestFirst)
        std::reverse(files.begin(), files.end());
    for (auto _ : state)
    {
        Backend::FileIndex index(keep <= 0 ? Backend::FileIndex::kAllVersions : static_cast<size_t>(keep));
        for (const auto& file : files)
            index.store(file);
        benchmark::DoNotOptimize(index);
    }
    state.SetItemsProcessed(state.iterations() * versions);
}
BENCHMARK(BM_StoreVersionsOfOneFileId)
    ->ArgsProduct({{50000}, {0, 2, 1000, 10000, 25000, 50000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ServeAnotherKeepCount(benchmark::State& state)
{
    const int versions = static_cast<int>(state.range(0));
    Backend::FileIndex index(2);
    for (int version = 0; version < versions; ++version)
        index.store(std::make_shared<GivenFile>(String::format("./storage/stage/A/FA790.%05d", version),
                                                "FA790", String::format("%05d", version)));
    bool all = false;
    for (auto _ : state)
    {
        all = !all;
        const auto moves = index.serve(all ? Backend::FileIndex::kAllVersions : 2);
        if (moves.size() != static_cast<size_t>(versions - 2))
            state.SkipWithError("not every version but the newest two moved");
    }
}
BENCHMARK(BM_ServeAnotherKeepCount)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
