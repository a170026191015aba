#include "Helpers.h"

#include <benchmark/benchmark.h>
#include <string>

// Text fields of back-office replies are mostly plain ASCII: they skip the charset detector.
static void BM_ToUtf8PlainField(benchmark::State& state)
{
    const std::string field = "ATHENS CENTRAL 0042 ";
    for (auto _ : state)
        benchmark::DoNotOptimize(Helpers::toUtf8(field));
}
BENCHMARK(BM_ToUtf8PlainField);

// What the detector alone costs for the same field.
static void BM_DetectCodepagePlainField(benchmark::State& state)
{
    const std::string field = "ATHENS CENTRAL 0042 ";
    for (auto _ : state)
        benchmark::DoNotOptimize(Helpers::detectCodepage(field, 100));
}
BENCHMARK(BM_DetectCodepagePlainField);

// Fields with 8-bit bytes still go through the detector.
static void BM_ToUtf8EightBitField(benchmark::State& state)
{
    const std::string field = "\xC1\xE8\xDE\xED\xE1 \xCA\xE5\xED\xF4\xF1\xE9\xEA\xFC";
    for (auto _ : state)
        benchmark::DoNotOptimize(Helpers::toUtf8(field));
}
BENCHMARK(BM_ToUtf8EightBitField);
