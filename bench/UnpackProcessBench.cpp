// Unpacking by the real service: the veltamc binary starts with one archive of one-line entries
// in its storage folder, and its extraction report gives the time the start-up batch took to
// check and unpack it (extract_s, the benchmark's time). Against it, the time of one
// "unzip -o -d <folder> <archive>" of the same archive (unzip_s) and the ratio of the two
// (ratio), which is to stay within 10.
//
// - BM_UnpackOneLineEntries/1000 and /10000: archives of 1,000 and 10,000 entries, deflated by
//   the "zip" program.

#include "ChildProcess.h"
#include "Clock.h"
#include "FakeBackOffice.h"
#include "String.h"
#include "Utils.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An archive of that many one-line entries, made by the "zip" program in the folder.
Bytes oneLineArchive(const std::string& folder, int entries)
{
    const std::string files = Utils::combinePath(folder, "entries");
    Utils::makePath(files);
    for (int i = 0; i < entries; ++i)
        std::ofstream(Utils::combinePath(files, String::format("T%05d.txt", i)))
            << String::format("%05d;Please take your ticket and change.\n", i);
    const std::string zip = Utils::combinePath(folder, "entries.zip");
    int status = -1;
    Utils::execute({"zip", "-q", "-r", "-j", "-X", zip, files}, status);
    if (status != 0)
        throw std::runtime_error("zip failed");
    Utils::removePath(files);
    const Bytes bytes = Utils::readFile(zip);
    Utils::deleteFile(zip);
    return bytes;
}

// Seconds of one "unzip -o" of the archive into a new folder.
double unzipSeconds(const std::string& archive, const std::string& folder)
{
    Utils::removePath(folder);
    const double start = Clock::millis();
    int status = -1;
    Utils::execute({"unzip", "-q", "-o", "-d", folder, archive}, status);
    const double seconds = Clock::elapsedMillis(start) / 1000;
    Utils::removePath(folder);
    if (status != 0)
        throw std::runtime_error("unzip failed");
    return seconds;
}

// Runs the service on the storage folder until its start-up batch has been unpacked; returns the
// seconds its extraction report gives.
double serviceExtractSeconds(const std::string& dir, const std::string& storage)
{
    const nlohmann::json settings = {
        {"mqtt", {{"url", "tcp://127.0.0.1:1"}, {"username", ""}, {"password", ""}, {"base", "bench"}}},
        {"backend",
         {{"veltaUrl", "127.0.0.1:1"},
          {"drumoUrl", "127.0.0.1:1"},
          {"smcUrl", "127.0.0.1:1"},
          {"storagePath", storage},
          {"stagePath", storage + "/stage"},
          {"cleanupKeepFileCount", 2}}}};
    const std::string conf = Utils::combinePath(dir, "veltamc.conf");
    std::ofstream(conf) << settings.dump(4);
    const std::string err = Utils::combinePath(dir, "err.log");
    ChildProcess service({VELTAMC_BINARY, "-e", "-vv", "-f", conf}, "/dev/null", err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    const std::string report = " EXTRACTION COMPLETE";
    const std::string elapsed = " Elapsed time      : ";
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::string text = readText(err);
        const size_t at = text.find(report);
        const size_t time = at == std::string::npos ? at : text.find(elapsed, at);
        if (time != std::string::npos && text.find('\n', time) != std::string::npos)
        {
            service.kill(SIGTERM);
            service.wait(10000);
            return std::stod(text.substr(time + elapsed.size())) / 1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("no extraction report within 600 s: " + readText(err));
}

void BM_UnpackOneLineEntries(benchmark::State& state)
{
    char pattern[] = "/tmp/veltamc-bench-unpack-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string storage = Utils::combinePath(dir, "storage");
    Utils::makePath(storage);
    const Bytes zip = oneLineArchive(dir, static_cast<int>(state.range(0)));
    const std::string archive =
        Utils::combinePath(storage, FakeBackOffice::archiveName("FA790", "00000000000001", zip) + ".dat");
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));

    double extract = 0, unzip = 0;
    for (auto _ : state)
    {
        extract = serviceExtractSeconds(dir, storage);
        unzip = unzipSeconds(archive, Utils::combinePath(dir, "unzipped"));
        state.SetIterationTime(extract);
    }
    state.counters["archive_KB"] = static_cast<double>(zip.size()) / 1024;
    state.counters["extract_s"] = extract;
    state.counters["unzip_s"] = unzip;
    state.counters["ratio"] = extract / unzip;
    Utils::removePath(dir);
}
BENCHMARK(BM_UnpackOneLineEntries)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
