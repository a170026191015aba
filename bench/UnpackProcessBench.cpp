// Unpacking by the real service: the veltamc binary starts with one archive in its storage folder.
//
// Speed: its extraction report gives the time the start-up batch took to check and unpack the
// archive (extract_s, the benchmark's time). Against it, the time of one
// "unzip -o -d <folder> <archive>" of the same archive (unzip_s) and the ratio of the two
// (ratio), which is to stay within 1.2; each the median of its iterations.
// - BM_UnpackOneLineEntries/1000, /10000 and /70000: archives of that many one-line entries,
//   deflated by the "zip" program.
// - BM_UnpackOneLargeEntry: one entry of 255 MiB of text lines, deflated by the "zip" program.
//
// Memory: BM_UnpackMemory/<entries>/<name bytes>: an archive of that many names of that length
// (stored one-byte entries). The service's resident memory once it is idle with no archive
// (idle_MB), the peak of the run with the archive above it (peak_above_idle_MB, to stay within
// 64 MiB), its resident memory once the batch has ended, above idle (after_above_idle_MB, to
// stay within 16 MiB), and whether it unpacked the archive (unpacked). /20000/4000 has a central
// directory of 81 MB, which the service does not read; /4100/4000 has the longest names it
// reads, and /91000/137 the largest listing (a central directory just within 16 MiB whose
// listing takes just within 40 MiB).
//
// BM_UnpackBatchMemory/<archives>: one start batch of that many archives of 4,100 stored one-byte
// entries with 4,000-byte names, the same counters (the peak is to stay within 64 MiB of the idle
// peak, peak_above_idle_peak_MB, and not to grow with the number of archives).
//
// Batches of many files, whose time is to grow as unzipping them does: the start-up batch, from
// the start of the service to the end of its export report (batch_s, the benchmark's time), with
// the service's own "Elapsed time" of the parse (parse_s), against the time of "unzip -o" of the
// same archives one after the other (unzip_s); limit_s is 10 x unzip_s + 2 s, and within_limit is
// 1 when the batch ended within it. hwm_MB is the service's peak resident memory. The batch in two
// parts, by the stamps of the log's lines: the store's own (store_s: from the log's opening to the
// end of the parse, when every version is stored and those served chosen) and the reports'
// (reports_s: from there to the end of the export report, one report per version served).
// - BM_StoreFileVersions/<files>: five archives, five versions of files/5 FA605 files of one
//   record each, every version served (keep count 0). Their fileIds (FA605_00000 on) are the
//   code and more, which no report is written for.
// - BM_StoreOneLineEntries/<entries>/<keep count>: one archive of that many one-line FA790
//   entries, versions of one fileId, of which the keep count serves the last that many and 0
//   every one (each served one then with its report). Each version stored touches a bounded
//   number of versions whatever the keep count, so 50,000 of them at keep 10,000 and 50,000 are
//   to stay within the limit as they are at 0, 2 and 1000, and store_s is to stay flat whatever
//   the keep count (50,000 and 100,000 versions at keep 2, 50,000 and 0), while reports_s grows
//   with the versions served.
// VELTAMC_BENCH_BINARY, when set, names another build of the service to measure the same way.

#include "ChildProcess.h"
#include "Clock.h"
#include "FakeBackOffice.h"
#include "FareSetArchives.h"
#include "ProcessMemory.h"
#include "String.h"
#include "Utils.h"
#include "ZipWriter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

std::string ticketLine(int number)
{
    return String::format("%06d;Please take your ticket and change.\n", number);
}

// The bytes of a folder made into an archive by the "zip" program, deflated.
Bytes zipped(const std::string& folder, const std::string& files)
{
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

// An archive of that many one-line entries.
Bytes oneLineArchive(const std::string& folder, int entries)
{
    const std::string files = Utils::combinePath(folder, "entries");
    Utils::makePath(files);
    for (int i = 0; i < entries; ++i)
        std::ofstream(Utils::combinePath(files, String::format("T%05d.txt", i))) << ticketLine(i);
    return zipped(folder, files);
}

// An archive of one entry of text lines of the size.
Bytes largeEntryArchive(const std::string& folder, size_t size)
{
    const std::string files = Utils::combinePath(folder, "entries");
    Utils::makePath(files);
    std::ofstream out(Utils::combinePath(files, "FA790.000001"), std::ios::binary);
    std::string text;
    for (int line = 0; text.size() < size; ++line)
    {
        text += ticketLine(line);
        if (text.size() >= (1 << 20))
        {
            out << text;
            size -= text.size();
            text.clear();
        }
    }
    out << text.substr(0, size);
    out.close();
    return zipped(folder, files);
}

// A folder for one benchmark's service, removed with the object.
struct UnpackFolder
{
    UnpackFolder()
    {
        char pattern[] = "/tmp/veltamc-bench-unpack-XXXXXX";
        path = mkdtemp(pattern);
        storage = Utils::combinePath(path, "storage");
        Utils::makePath(storage);
    }
    ~UnpackFolder() { Utils::removePath(path); }

    // Lays the archive into the storage folder; its path.
    std::string lay(const Bytes& zip, const std::string& fileId = "FA790") const
    {
        const std::string archive =
            Utils::combinePath(storage, FakeBackOffice::archiveName(fileId, "00000000000001", zip) + ".dat");
        std::ofstream(archive, std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
        return archive;
    }

    std::string path;
    std::string storage;
};

// The binary measured: this build's, unless another is named.
std::string serviceBinary()
{
    const char* other = std::getenv("VELTAMC_BENCH_BINARY");
    return other && *other ? other : VELTAMC_BINARY;
}

// The service on the folder's storage, with nothing to talk to; ended with the object.
class ServiceRun
{
public:
    explicit ServiceRun(const UnpackFolder& folder, int keepCount = 2)
        : err(Utils::combinePath(folder.path, "err.log"))
    {
        const nlohmann::json settings = {
            {"mqtt", {{"url", "tcp://127.0.0.1:1"}, {"username", ""}, {"password", ""}, {"base", "bench"}}},
            {"backend",
             {{"veltaUrl", "127.0.0.1:1"},
              {"drumoUrl", "127.0.0.1:1"},
              {"smcUrl", "127.0.0.1:1"},
              {"storagePath", folder.storage},
              {"stagePath", folder.storage + "/stage"},
              {"cleanupKeepFileCount", keepCount}}}};
        const std::string conf = Utils::combinePath(folder.path, "veltamc.conf");
        std::ofstream(conf) << settings.dump(4);
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{serviceBinary(), "-e", "-vv", "-f", conf}, "/dev/null", err);
    }
    ~ServiceRun()
    {
        process->kill(SIGTERM);
        process->wait(10000);
    }

    // The whole log, once it holds the text and the end of its line.
    std::string awaitLine(const std::string& text) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::string log = readText(err);
            const size_t at = log.find(text);
            if (at != std::string::npos && log.find('\n', at) != std::string::npos)
                return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("no \"" + text + "\" within 600 s: " + readText(err));
    }

    ProcessMemory memory() const { return ProcessMemory::of(process->id()); }
    std::string log() const { return readText(err); }

private:
    std::string err;
    std::unique_ptr<ChildProcess> process;
};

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

// Seconds that the service's start-up batch took to check and unpack the archive, by its
// extraction report.
double serviceExtractSeconds(const UnpackFolder& folder)
{
    const ServiceRun service(folder);
    const std::string log = service.awaitLine(" EXPORTING COMPLETE");
    const std::string report = log.substr(log.find(" EXTRACTION COMPLETE"));
    const std::string elapsed = " Elapsed time      : ";
    const size_t time = report.find(elapsed);
    if (report.find("Failed to extract : 0 file(s)") == std::string::npos || time == std::string::npos)
        throw std::runtime_error("the archive was not unpacked: " + log);
    return std::stod(report.substr(time + elapsed.size())) / 1000;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each iteration runs the service and then unzip on the archive; the counters are the medians of
// the iterations, which a loaded machine disturbs less than their mean.
void measureUnpack(benchmark::State& state, const UnpackFolder& folder, const Bytes& zip)
{
    const std::string archive = folder.lay(zip);
    std::vector<double> extract, unzip;
    for (auto _ : state)
    {
        extract.push_back(serviceExtractSeconds(folder));
        unzip.push_back(unzipSeconds(archive, Utils::combinePath(folder.path, "unzipped")));
        state.SetIterationTime(extract.back());
    }
    state.counters["archive_KB"] = static_cast<double>(zip.size()) / 1024;
    state.counters["extract_s"] = median(extract);
    state.counters["unzip_s"] = median(unzip);
    state.counters["ratio"] = median(extract) / median(unzip);
}

void BM_UnpackOneLineEntries(benchmark::State& state)
{
    const UnpackFolder folder;
    measureUnpack(state, folder, oneLineArchive(folder.path, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_UnpackOneLineEntries)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(70000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_UnpackOneLargeEntry(benchmark::State& state)
{
    const UnpackFolder folder;
    measureUnpack(state, folder, largeEntryArchive(folder.path, static_cast<size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_UnpackOneLargeEntry)->Arg(255)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The resident memory of the service once it has settled after the line.
ProcessMemory settledAfter(const ServiceRun& service, const std::string& line)
{
    service.awaitLine(line);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return service.memory();
}

// Runs the service on the archives, each under a fileId of its own, against a service with none,
// and sets the memory counters of the run.
void measureMemory(benchmark::State& state, const Bytes& zip, int archives)
{
    const UnpackFolder idleFolder;
    const ProcessMemory idle = settledAfter(ServiceRun(idleFolder), "Found 0 file(s).");
    const UnpackFolder folder;
    for (int i = 0; i < archives; ++i)
        folder.lay(zip, String::format("B%02d", i));
    const double start = Clock::millis();
    const ServiceRun service(folder);
    const ProcessMemory after = settledAfter(service, " EXPORTING COMPLETE");
    const std::string report = service.awaitLine(" EXPORTING COMPLETE");
    state.SetIterationTime(Clock::elapsedMillis(start) / 1000);
    state.counters["unpacked"] =
        report.find(String::format("Processed         : %d file(s)", archives)) != std::string::npos ? 1 : 0;
    state.counters["idle_MB"] = static_cast<double>(idle.rss) / 1e6;
    state.counters["idle_peak_MB"] = static_cast<double>(idle.hwm) / 1e6;
    state.counters["peak_above_idle_MB"] =
        (static_cast<double>(after.hwm) - static_cast<double>(idle.rss)) / 1e6;
    state.counters["peak_above_idle_peak_MB"] =
        (static_cast<double>(after.hwm) - static_cast<double>(idle.hwm)) / 1e6;
    state.counters["after_above_idle_MB"] =
        (static_cast<double>(after.rss) - static_cast<double>(idle.rss)) / 1e6;
}

void BM_UnpackMemory(benchmark::State& state)
{
    const Bytes zip =
        ZipWriter::longNames(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state)
        measureMemory(state, zip, 1);
    state.counters["archive_MB"] = static_cast<double>(zip.size()) / 1e6;
}
BENCHMARK(BM_UnpackMemory)
    ->Args({20000, 4000})
    ->Args({4100, 4000})
    ->Args({91000, 137})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_UnpackBatchMemory(benchmark::State& state)
{
    const Bytes zip = ZipWriter::longNames(4100, 4000);
    for (auto _ : state)
        measureMemory(state, zip, static_cast<int>(state.range(0)));
    state.counters["archives_MB"] =
        static_cast<double>(zip.size()) * static_cast<double>(state.range(0)) / 1e6;
}
BENCHMARK(BM_UnpackBatchMemory)
    ->Arg(1)
    ->Arg(6)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace
{

// The number after the label in the report that follows the heading, in the log.
double reported(const std::string& log, const std::string& heading, const std::string& label)
{
    const size_t report = log.find(heading);
    const size_t at = report == std::string::npos ? report : log.find(label, report);
    if (at == std::string::npos)
        throw std::runtime_error("no \"" + label + "\" after \"" + heading + "\": " + log);
    return std::stod(log.substr(at + label.size()));
}

// The seconds since the log was opened at which the line holding the text was logged: the
// "[ seconds] " in front of it.
double loggedAt(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    const size_t line = at == std::string::npos ? at : log.rfind('\n', at);
    const size_t stamp = log.find('[', line == std::string::npos ? 0 : line);
    if (at == std::string::npos || stamp > at)
        throw std::runtime_error("no stamped line with \"" + text + "\": " + log);
    return std::stod(log.substr(stamp + 1));
}

// Runs the service on the archives laid in the folder, whose "unzip -o" one after the other took
// unzipSeconds, and sets the batch's counters.
void measureBatch(benchmark::State& state, const UnpackFolder& folder, double unzipSeconds, int keepCount)
{
    const double start = Clock::millis();
    const ServiceRun service(folder, keepCount);
    std::string log;
    try
    {
        log = service.awaitLine(" Exported          : ");
    }
    catch (const std::runtime_error&)
    {
        // The service is ended with the run; the batch is named as not ended within the wait.
        state.SkipWithError("the batch did not end within 600 s");
        return;
    }
    const double batch = Clock::elapsedMillis(start) / 1000;
    state.SetIterationTime(batch);
    const double limit = 10 * unzipSeconds + 2;
    state.counters["batch_s"] = batch;
    state.counters["parse_s"] = reported(log, " PARSING COMPLETE", " Elapsed time      : ") / 1000;
    const double parsed = loggedAt(log, " PARSING COMPLETE");
    state.counters["store_s"] = parsed;
    state.counters["reports_s"] = loggedAt(log, " Exported          : ") - parsed;
    state.counters["unzip_s"] = unzipSeconds;
    state.counters["limit_s"] = limit;
    state.counters["within_limit"] = batch <= limit ? 1 : 0;
    state.counters["hwm_MB"] = static_cast<double>(service.memory().hwm) / 1e6;
}

void BM_StoreFileVersions(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    const UnpackFolder folder;
    double unzip = 0;
    for (const std::string& archive : layFareSetVersions(folder.storage, files))
        unzip += unzipSeconds(archive, Utils::combinePath(folder.path, "unzipped"));
    for (auto _ : state)
        measureBatch(state, folder, unzip, 0);
}
BENCHMARK(BM_StoreFileVersions)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StoreOneLineEntries(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const UnpackFolder folder;
    std::vector<ZipEntry> lines;
    for (int i = 0; i < entries; ++i)
    {
        const std::string line = ticketLine(i);
        lines.push_back({String::format("FA790.%05d", i), Bytes(line.begin(), line.end())});
    }
    const std::string archive = folder.lay(ZipWriter::build(lines));
    const double unzip = unzipSeconds(archive, Utils::combinePath(folder.path, "unzipped"));
    for (auto _ : state)
        measureBatch(state, folder, unzip, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_StoreOneLineEntries)
    ->Args({10000, 2})
    ->Args({10000, 0})
    ->Args({50000, 0})
    ->Args({50000, 2})
    ->Args({50000, 1000})
    ->Args({50000, 10000})
    ->Args({50000, 50000})
    ->Args({100000, 2})
    ->Args({100000, 50000})
    ->Args({100000, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
