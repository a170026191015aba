// What the real service answers while its start-up batch runs: the veltamc binary starts on five
// archives that hold five versions of files/5 FA605 files of one record each (FA605_00000 on),
// every version served (keep count 0), and a caller asks "files/get" for the last fileId every
// 50 ms from the start on.
//
// BM_StartBatchFilesGet/<files>: the time from the start to the first answer that holds a version
// of that fileId (first_found_s; "No files found" before it), to the answer that holds all five
// (all_found_s, the benchmark's time), and to the end of the batch's export report (batch_s); three
// runs each.
// VELTAMC_BENCH_BINARY, when set, names another build of the service to measure the same way.

#include "ChildProcess.h"
#include "Clock.h"
#include "FareSetArchives.h"
#include "MosquittoBroker.h"
#include "String.h"
#include "Utils.h"

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string serviceBinary()
{
    const char* other = std::getenv("VELTAMC_BENCH_BINARY");
    return other ? other : VELTAMC_BINARY;
}

std::string textOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number of versions in a "files/get" call answer; 0 for an error.
size_t versionsIn(const std::string& payload)
{
    const nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
    if (!answer.is_object() || answer.value("completed", false) != true)
        return 0;
    return answer["data"].size();
}

void BM_StartBatchFilesGet(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    char pattern[] = "/tmp/veltamc-bench-start-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string storage = Utils::combinePath(dir, "storage");
    Utils::makePath(storage);
    layFareSetVersions(storage, files);
    MosquittoBroker broker;
    const std::string base = "bench" + std::to_string(getpid());
    const nlohmann::json settings = {{"mqtt", {{"url", broker.url()}, {"base", base}}},
                                     {"backend",
                                      {{"veltaUrl", "127.0.0.1:1"},
                                       {"drumoUrl", "127.0.0.1:1"},
                                       {"smcUrl", "127.0.0.1:1"},
                                       {"storagePath", storage},
                                       {"cleanupKeepFileCount", 0}}}};
    const std::string conf = Utils::combinePath(dir, "veltamc.conf");
    std::ofstream(conf) << settings.dump(4);
    const std::string err = Utils::combinePath(dir, "err.log");
    const std::string wanted = String::format("FA605_%05d", files / 5 - 1);
    mqtt::async_client caller(broker.url(), "bench-start-caller");
    caller.connect()->wait();
    caller.subscribe(base + "/files/get/response/#", 0)->wait();
    caller.start_consuming();
    for (auto _ : state)
    {
        const double start = Clock::millis();
        ChildProcess service({serviceBinary(), "-e", "-vv", "-f", conf}, "/dev/null", err);
        double firstFound = -1;
        double allFound = -1;
        for (int call = 0; allFound < 0 && Clock::elapsedMillis(start) < 120000; ++call)
        {
            const std::string id = std::to_string(call);
            caller.publish(base + "/files/get/request/" + id, "\"" + wanted + "\"")->wait();
            mqtt::const_message_ptr answer;
            const double sent = Clock::elapsedMillis(start);
            while (Clock::elapsedMillis(start) - sent < 2000 &&
                   caller.try_consume_message_for(&answer, std::chrono::milliseconds(100)))
            {
                if (answer && answer->get_topic() == base + "/files/get/response/" + id)
                    break;
                answer.reset();
            }
            const size_t versions = answer ? versionsIn(answer->to_string()) : 0;
            const double now = Clock::elapsedMillis(start) / 1000;
            if (versions > 0 && firstFound < 0)
                firstFound = now;
            if (versions == 5)
                allFound = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        while (textOf(err).find(" Exported          : ") == std::string::npos &&
               Clock::elapsedMillis(start) < 120000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.SetIterationTime(allFound);
        state.counters["first_found_s"] = firstFound;
        state.counters["all_found_s"] = allFound;
        state.counters["batch_s"] = Clock::elapsedMillis(start) / 1000;
        service.kill(SIGTERM);
        service.wait(10000);
    }
    caller.disconnect()->wait();
    Utils::removePath(dir);
}
BENCHMARK(BM_StartBatchFilesGet)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
