#include "CRC16.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
using Function = unsigned short (*)(unsigned short, const std::vector<unsigned char>&);

std::vector<unsigned char> randomBytes(size_t size)
{
    std::mt19937 random(42);
    std::vector<unsigned char> data(size);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(random());
    return data;
}

// Throughput of one variant over a buffer of range(0) bytes, reported as bytes per second.
template <Function crc>
void crcThroughput(benchmark::State& state)
{
    const std::vector<unsigned char> data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc(0xFFFF, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
} // namespace

// A back-office frame (about 1 KiB) and a downloaded operating file (1 MiB).
BENCHMARK(crcThroughput<CRC16::arcBitwise>)->Name("arc/bitwise")->Arg(1024)->Arg(1 << 20);
BENCHMARK(crcThroughput<CRC16::arc>)->Name("arc/table")->Arg(1024)->Arg(1 << 20);
BENCHMARK(crcThroughput<CRC16::xmodemBitwise>)->Name("xmodem/bitwise")->Arg(1024)->Arg(1 << 20);
BENCHMARK(crcThroughput<CRC16::xmodem>)->Name("xmodem/table")->Arg(1024)->Arg(1 << 20);
BENCHMARK(crcThroughput<CRC16::xmodem_spec>)->Name("xmodem_spec/table")->Arg(1024);
