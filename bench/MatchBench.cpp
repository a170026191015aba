#include <benchmark/benchmark.h>

#include <string>

#include "Utils.h"

namespace
{
// Several stars that all match and a last character that never does: a matcher that tries
// every way of splitting the text among the stars grows exponentially with their number; the
// iterative one stays at text length x pattern length at worst.
std::string starsPattern(int stars)
{
    std::string pattern;
    for (int i = 0; i < stars; ++i)
    {
        pattern += "*a";
    }
    return pattern + "*b";
}
} // namespace

// A listing pattern against a typical archive name.
static void BM_MatchArchiveName(benchmark::State& state)
{
    const std::string name = "FA701.0042.20240315.1A2B.dat";
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Utils::match(name, "*.dat"));
    }
}
BENCHMARK(BM_MatchArchiveName);

// Arguments: number of stars, text length.
static void BM_MatchManyStars(benchmark::State& state)
{
    const std::string pattern = starsPattern(static_cast<int>(state.range(0)));
    const std::string text(static_cast<size_t>(state.range(1)), 'a');
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Utils::match(text, pattern));
    }
}
BENCHMARK(BM_MatchManyStars)->Args({2, 40})->Args({6, 40})->Args({12, 40})->Args({12, 400})->Args({12, 4000});
