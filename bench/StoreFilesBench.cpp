// Operating files that are large, or claim to be: how long they take and how much memory they
// hold, from parsing to the "files/get" answer and the report.
//
// - A card blacklist (FA307) of 1,000,000 and of 10,000,000 cards in 5-byte entries: parse speed
//   (bytes per second), bytes kept per card once parsed, the time of the "files/get" answer, and
//   the rise of this process's peak resident memory (VmHWM) while it is written, against the
//   answer's own size. The service's own figure, with the MQTT library's copy, is that of
//   FilesGetProcessBench.
// - Fare policy frameworks (FA701) whose counts claim 65,535 records the file does not hold: the
//   72-byte file whose first section announces them, and the 33-byte one whose count stands where
//   the first section header does. The peak of memory from parsing to JSON, answer and report.
//
// The count bombs' memory is counted by replacing the global operator new and delete in this
// program: "peak" is the highest number of bytes allocated at once, above what was allocated
// before the measured step.

#include "BenchFolder.h"
#include "FA307.h"
#include "FA701.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "FilesAnswer.h"
#include "Log.h"
#include "ProcessMemory.h"
#include "Utils.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace
{

std::atomic<size_t> g_allocated{0};
std::atomic<size_t> g_peak{0};

// The bytes allocated at the moment, and a peak measured from here on.
struct PeakMeter
{
    PeakMeter() : base(g_allocated.load()) { g_peak = base; }
    size_t peak() const { return g_peak.load() - base; }
    size_t base;
};

void* allocate(size_t size)
{
    // The size is kept in front of the block, so that delete knows what it releases.
    auto* block = static_cast<size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block)
        throw std::bad_alloc();
    *block = size;
    const size_t now = g_allocated += size;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now))
    {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void release(void* pointer)
{
    if (!pointer)
        return;
    auto* block = reinterpret_cast<size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    g_allocated -= *block;
    std::free(block);
}

// A blacklist of that many cards in 5-byte entries (card numbers), written once per size.
std::string blacklistFile(int64_t cards)
{
    const std::string name = "FA307." + std::to_string(cards);
    const std::string path = Utils::combinePath(benchFolder(), name);
    if (Utils::fileExists(path))
        return path;
    constexpr int kEntry = 5;
    std::vector<char> bytes(32 + static_cast<size_t>(cards) * kEntry, 0);
    for (uint32_t i = 0; i < static_cast<uint32_t>(cards); ++i)
    {
        char* entry = &bytes[32 + static_cast<size_t>(i) * kEntry];
        const uint32_t number = i * 7919u;
        for (int b = 0; b < 4; ++b)
            entry[b] = static_cast<char>(number >> (8 * b));
        entry[4] = static_cast<char>(i % 3 == 0 ? 0x80 : 0x00);
    }
    return writeBenchFile(name, bytes);
}

// Argument 0: 72 bytes, the first section announcing 65,535 products; argument 1: 33 bytes,
// 29 zero bytes and then the count 0x0000FFFF.
std::string countBombFile(int64_t form)
{
    std::vector<char> bytes(form == 0 ? 72 : 33, 0);
    const size_t countAt = form == 0 ? 24 + 5 : 29;
    bytes[countAt + 2] = static_cast<char>(0xFF);
    bytes[countAt + 3] = static_cast<char>(0xFF);
    return writeBenchFile("FA701.bomb" + std::to_string(form), bytes);
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_ParseBlacklist(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const int64_t cards = state.range(0);
    const std::string path = blacklistFile(cards);
    size_t kept = 0;
    for (auto _ : state)
    {
        const size_t before = heapInUse();
        auto file = Backend::FileParser::parseFA307(path);
        kept = heapInUse() - before;
        benchmark::DoNotOptimize(file);
        if (!file || file->records.count != static_cast<uint64_t>(cards))
            state.SkipWithError("the blacklist was not read whole");
    }
    state.SetBytesProcessed(state.iterations() * (32 + cards * 5));
    state.counters["bytes_per_card"] = static_cast<double>(kept) / static_cast<double>(cards);
}

void BM_BlacklistFilesGetAnswer(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const int64_t cards = state.range(0);
    const std::shared_ptr<OperatingFile> file = Backend::FileParser::parseFA307(blacklistFile(cards));
    double rise = 0;
    size_t answerBytes = 0;
    for (auto _ : state)
    {
        const ProcessMemory before = ProcessMemory::of();
        ProcessMemory::resetPeak();
        const std::string answer = Backend::FilesAnswer::call({file});
        rise = std::max(rise, static_cast<double>(ProcessMemory::of().hwm) - static_cast<double>(before.rss));
        answerBytes = answer.size();
        benchmark::DoNotOptimize(answer.data());
    }
    state.counters["answer_MB"] = static_cast<double>(answerBytes) / 1e6;
    state.counters["process_rise_MB"] = rise / 1e6;
    state.counters["rise_per_answer"] = rise / static_cast<double>(answerBytes);
}

void BM_FA701CountBombPeak(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const std::string path = countBombFile(state.range(0));
    const std::string report = path + ".txt";
    size_t peak = 0;
    for (auto _ : state)
    {
        const PeakMeter meter;
        {
            const auto file = Backend::FileParser::parseFA701(path);
            const std::string json = file->toJson().dump();
            const std::string answer = Backend::FilesAnswer::call({file});
            Backend::FileExporter::exportFA701(report, file);
            benchmark::DoNotOptimize(json.data());
            benchmark::DoNotOptimize(answer.data());
        }
        peak = std::max(peak, meter.peak());
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

} // namespace

void* operator new(size_t size)
{
    return allocate(size);
}

void* operator new[](size_t size)
{
    return allocate(size);
}

void operator delete(void* pointer) noexcept
{
    release(pointer);
}

void operator delete[](void* pointer) noexcept
{
    release(pointer);
}

void operator delete(void* pointer, size_t) noexcept
{
    release(pointer);
}

void operator delete[](void* pointer, size_t) noexcept
{
    release(pointer);
}

BENCHMARK(BM_ParseBlacklist)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlacklistFilesGetAnswer)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FA701CountBombPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
