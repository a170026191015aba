// A card blacklist of 1,000,000 cards: how long it takes to read, how much memory each card
// keeps once read, and how long its JSON form takes. Run with the two entry forms: 5-byte card
// numbers (argument 0) and 8-byte card ids (argument 1).

#include "FA307.h"
#include "FileParser.h"
#include "Log.h"
#include "Utils.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

constexpr int kCards = 1000000;

// Writes the blacklist once per form into a temporary folder and returns its path.
std::string blacklistFile(bool cardIds)
{
    static std::string folder;
    if (folder.empty())
    {
        char pattern[] = "/tmp/veltamc-bench-XXXXXX";
        folder = mkdtemp(pattern);
        std::atexit([] { Utils::removePath(folder); });
    }
    const std::string path = Utils::combinePath(folder, cardIds ? "FA307.300111" : "FA307.000001");
    if (Utils::fileExists(path))
        return path;
    const int entrySize = cardIds ? 8 : 5;
    std::vector<char> bytes(32 + static_cast<size_t>(kCards) * entrySize, 0);
    for (uint32_t i = 0; i < static_cast<uint32_t>(kCards); ++i)
    {
        char* entry = &bytes[32 + static_cast<size_t>(i) * entrySize];
        for (int b = 0; b < entrySize - 1; ++b)
            entry[b] = static_cast<char>((i * 7919u + static_cast<uint32_t>(b) * 31u) >> (b % 3));
        entry[entrySize - 1] = static_cast<char>(i % 3 == 0 ? 0x80 : 0x00);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_ParseBlacklist(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const std::string path = blacklistFile(state.range(0) != 0);
    size_t kept = 0;
    for (auto _ : state)
    {
        const size_t before = heapInUse();
        auto file = Backend::FileParser::parseFA307(path);
        kept = heapInUse() - before;
        benchmark::DoNotOptimize(file);
        if (!file || file->records.size() != static_cast<size_t>(kCards))
            state.SkipWithError("the blacklist was not read whole");
    }
    state.SetItemsProcessed(state.iterations() * kCards);
    state.counters["bytes_per_card"] = static_cast<double>(kept) / kCards;
}

void BM_BlacklistToJson(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const auto file = Backend::FileParser::parseFA307(blacklistFile(state.range(0) != 0));
    for (auto _ : state)
    {
        auto json = file->toJson();
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations() * kCards);
}

} // namespace

BENCHMARK(BM_ParseBlacklist)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlacklistToJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
