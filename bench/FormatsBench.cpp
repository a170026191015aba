// Reading and JSON form of the larger operating files: a station table (FA612) of 10,000 stations
// and a fare policy framework (FA701) of 1,000 products, in bytes of file per second.

#include "BenchFolder.h"
#include "FA612.h"
#include "FA701.h"
#include "FA702.h"
#include "FileParser.h"
#include "Log.h"
#include "Utils.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// These counts size both generated files and the check in BM_ParseFramework. kStations is written
// as a two-byte count, so it must stay below 65536.
constexpr int kStations = 10000;
constexpr int kProducts = 1000;

using Bytes = std::vector<char>;

// Space-pads or truncates the text to exactly width bytes, so each field lands at a fixed offset.
// For example, "" at width 3 gives three spaces.
void append(Bytes& bytes, const std::string& text, size_t width)
{
    std::string field = text;
    field.resize(width, ' ');
    bytes.insert(bytes.end(), field.begin(), field.end());
}

// Writes the low width bytes of value, most significant first. For example, 10000 at width 2 gives
// 0x27 then 0x10. Higher bytes are dropped without notice.
void appendNumber(Bytes& bytes, uint64_t value, size_t width)
{
    for (size_t i = width; i-- > 0;)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
}

// Returns the path writeBenchFile gives for the named file, which the benchmarks pass straight to
// the parsers.
std::string write(const std::string& name, const Bytes& bytes)
{
    return writeBenchFile(name, bytes);
}

// Stations with names and addresses of their usual lengths, each a little different.
std::string stationFile()
{
    Bytes bytes;
    append(bytes, "FA612", 5);
    append(bytes, "1000", 4);
    append(bytes, "20261201080000", 14);
    append(bytes, "DEV000001", 9);
    append(bytes, "20261214000001", 14);
    append(bytes, "20261215000000", 14);
    appendNumber(bytes, kStations, 2);
    // A zero byte closes the header, just as one closes each station record below.
    bytes.push_back(0);
    // Each station is 13 fixed-width fields of 277 bytes plus a zero byte. The number-based values
    // stay within their widths up to i = 9999, e.g. "DEV9999" in 9.
    for (int i = 0; i < kStations; ++i)
    {
        const std::string n = std::to_string(i);
        const size_t widths[] = {3, 1, 2, 3, 5, 100, 100, 40, 6, 3, 3, 9, 2};
        const std::string values[] = {
            "R01",   "1",   "T1",  "A01",     n,   "Station number " + n, "Station " + n, "10.0." + n,
            "L" + n, "Z01", "G01", "DEV" + n, "F1"};
        for (size_t f = 0; f < 13; ++f)
            append(bytes, values[f], widths[f]);
        bytes.push_back(0);
    }
    return write("FA612.20261214000001", bytes);
}

std::string frameworkFile()
{
    Bytes bytes;
    append(bytes, "MM701", 5);
    append(bytes, "13", 2);
    append(bytes, "20261201000000", 14);
    append(bytes, "", 3);
    // Each section header is a 5-byte code, a 4-byte count and 3 pad bytes. Only FA702 is followed
    // by records; the last three sections are written with count 0.
    const auto section = [&](const char* code, uint64_t count)
    {
        append(bytes, code, 5);
        appendNumber(bytes, count, 4);
        append(bytes, "", 3);
    };
    section("FA702", kProducts);
    // Each product is 194 bytes. Only the two counters, the one-byte i % 256 and the name vary
    // with i.
    for (int i = 0; i < kProducts; ++i)
    {
        const std::string n = std::to_string(i);
        append(bytes, "6543210", 7);
        append(bytes, "Velta Issuer", 20);
        append(bytes, "0150", 4);
        appendNumber(bytes, 250 + i, 4);
        append(bytes, "0075", 4);
        appendNumber(bytes, 100, 4);
        appendNumber(bytes, 5000, 4);
        appendNumber(bytes, i % 256, 1);
        append(bytes, "R01A01G01D01M", 13);
        append(bytes, "Monthly pass " + n, 40);
        append(bytes, "D0300009001060012", 17);
        appendNumber(bytes, 45000 + i, 4);
        append(bytes, "Z003001003", 10);
        append(bytes, "20261201000000", 14);
        append(bytes, "SL01TT000001U0120Y010Y1N", 24);
        appendNumber(bytes, 0x0A1F, 2);
        append(bytes, "0", 1);
        appendNumber(bytes, 0x0506, 2);
        append(bytes, "Y", 1);
        appendNumber(bytes, 0x020914, 3);
        append(bytes, "", 15);
    }
    section("FA703", 0);
    section("FA704", 0);
    section("FA706", 0);
    return write("FA701.20261201", bytes);
}

// Parses the file anew on every iteration. The file is read once more after the loop only to size
// the byte rate, so that read is not timed.
template <class T>
void parse(benchmark::State& state, const std::string& path, std::shared_ptr<T> (*reader)(const std::string&))
{
    Log::setLevel(Log::Error);
    for (auto _ : state)
    {
        auto file = reader(path);
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Utils::readFile(path).size()));
}

// Parses once before the loop, so only the JSON conversion is timed.
template <class T>
void toJson(benchmark::State& state, const std::string& path,
            std::shared_ptr<T> (*reader)(const std::string&))
{
    Log::setLevel(Log::Error);
    const auto file = reader(path);
    for (auto _ : state)
    {
        auto json = file->toJson();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Utils::readFile(path).size()));
}

void BM_ParseStations(benchmark::State& state)
{
    parse(state, stationFile(), &Backend::FileParser::parseFA612);
}

void BM_StationsToJson(benchmark::State& state)
{
    toJson(state, stationFile(), &Backend::FileParser::parseFA612);
}

void BM_ParseFramework(benchmark::State& state)
{
    // Checks the parsed product count before timing. On a mismatch, the benchmark is marked
    // skipped, so its figures are not taken as valid.
    const std::string path = frameworkFile();
    const auto file = Backend::FileParser::parseFA701(path);
    if (!file || file->fa702.count != static_cast<uint64_t>(kProducts))
        state.SkipWithError("the products were not counted as written");
    parse(state, path, &Backend::FileParser::parseFA701);
}

void BM_FrameworkToJson(benchmark::State& state)
{
    toJson(state, frameworkFile(), &Backend::FileParser::parseFA701);
}

} // namespace

// Parse and JSON times are reported in milliseconds.
BENCHMARK(BM_ParseStations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationsToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFramework)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkToJson)->Unit(benchmark::kMillisecond);
