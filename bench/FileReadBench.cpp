#include "File.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

constexpr int kFileSize = 1 << 20;

// A 1 MiB operating file in the temporary directory, removed at exit.
const std::string& sampleFile()
{
    static const std::string path = []
    {
        const std::string p = "/tmp/veltamc-bench-" + std::to_string(getpid()) + ".bin";
        std::ofstream(p, std::ios::binary) << std::string(kFileSize, 'x');
        std::atexit([] { std::remove(sampleFile().c_str()); });
        return p;
    }();
    return path;
}

// How the readers walk a file: ask what remains, then read the next record.
void readRecords(benchmark::State& state)
{
    const int record = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        File file(sampleFile(), File::Read);
        while (file.remaining() >= record)
            benchmark::DoNotOptimize(file.read(record));
    }
    state.SetItemsProcessed(state.iterations() * (kFileSize / record));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The same walk when the length is measured by seeking to the end and back before every
// record: the cost that a File measuring its size once per open avoids.
void readRecordsSeekingForSize(benchmark::State& state)
{
    const int record = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        std::ifstream in(sampleFile(), std::ios::binary);
        std::string bytes(static_cast<size_t>(record), '\0');
        for (;;)
        {
            const auto position = in.tellg();
            in.seekg(0, std::ios::end);
            const auto size = in.tellg();
            in.seekg(position);
            if (size - position < record)
                break;
            in.read(&bytes[0], record);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(state.iterations() * (kFileSize / record));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

} // namespace

// Record sizes of a blacklist entry and of a typical header-and-records file.
BENCHMARK(readRecords)->Arg(8)->Arg(64);
BENCHMARK(readRecordsSeekingForSize)->Arg(8)->Arg(64);
