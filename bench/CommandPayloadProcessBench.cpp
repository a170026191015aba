// The real service taking the largest command payload it reads, 1 MiB, measured on its process:
// the veltamc binary runs against a real mosquitto and /proc/<pid>/status gives its resident
// memory.
//
// - BM_SendPayloadPeak: a "send" call of exactly 1 MiB, in two shapes (range 0: an R0038 closing
//   with as many cash records as fit, the most JSON values per byte a request carries; range 1:
//   one long text member). The back office is unreachable, so the call is parsed, built and
//   answered 102. Counters: the resident memory before the call (rss_before_MB), the peak while
//   it is handled (hwm_after_MB, the peak first set back to the resident memory), the rise of
//   the peak (rise_MB), and the resident memory once the answer has come (rss_after_MB), which
//   the service gives back to within 32 MiB of what it was (rss_returned: 1).
// - BM_RefusedPayloadPeak: the same call one byte over 1 MiB, refused unread with 104.

#include "ServiceProcess.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace
{

using benchservice::Clock;

constexpr size_t kMiB = 1 << 20;

MosquittoBroker& broker()
{
    static MosquittoBroker instance;
    return instance;
}

// A "send" payload of exactly the size.
std::string sendPayload(size_t size, bool records)
{
    nlohmann::json params = {{"servAcctId", "SA1"},
                             {"samId", "0102030405060708"},
                             {"transmDate", "20240131120000"},
                             {"trnsctnClosingClassCd", "C"},
                             {"closingDate", "20240131115959"},
                             {"shiftStartTime", "20240131060000"},
                             {"shiftEndTime", "20240131120000"},
                             {"operatorId", "OP7"},
                             {"data", nlohmann::json::array()}};
    const nlohmann::json record = {{"cashDeliveryTypeCd", "1"},
                                   {"cashQty", 3},
                                   {"cashValue", 500},
                                   {"cashTypeCd", "N"},
                                   {"physUnitNm", "BOX1"}};
    const size_t recordBytes = record.dump().size() + 1;
    auto text = [&] { return nlohmann::json{{"messageId", "R0038"}, {"params", params}}.dump(); };
    if (records)
        for (size_t room = size - text().size(); room > 2 * recordBytes; room -= recordBytes)
            params["data"].push_back(record);
    params["note"] = "";
    params["note"] = std::string(size - text().size(), 'x');
    return text();
}

void measure(benchmark::State& state, const std::string& payload)
{
    benchservice::Service service(broker(), {});
    service.waitForFiles(0);
    int id = 0;
    for (auto _ : state)
    {
        const ProcessMemory before = ProcessMemory::of(service.pid);
        ProcessMemory::resetPeak(service.pid);
        const auto start = Clock::now();
        const auto answer = service.caller->wait(
            service.caller->send("send", "big" + std::to_string(++id), payload), std::chrono::seconds(120));
        state.SetIterationTime(std::chrono::duration<double>(answer.at - start).count());
        // The memory is given back just after the answer is published.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const ProcessMemory after = ProcessMemory::of(service.pid);
        state.counters["payload_MB"] = static_cast<double>(payload.size()) / 1e6;
        state.counters["rss_before_MB"] = static_cast<double>(before.rss) / 1e6;
        state.counters["hwm_after_MB"] = static_cast<double>(after.hwm) / 1e6;
        state.counters["rise_MB"] = (static_cast<double>(after.hwm) - static_cast<double>(before.rss)) / 1e6;
        state.counters["rss_after_MB"] = static_cast<double>(after.rss) / 1e6;
        state.counters["rss_returned"] = after.rss <= before.rss + 32 * kMiB ? 1 : 0;
        if (answer.text.find("\"completed\":false") == std::string::npos)
            state.SkipWithError(("unexpected answer: " + answer.text.substr(0, 200)).c_str());
        state.SetLabel(answer.text.substr(0, 80));
    }
}

void BM_SendPayloadPeak(benchmark::State& state)
{
    measure(state, sendPayload(kMiB, state.range(0) == 0));
}

void BM_RefusedPayloadPeak(benchmark::State& state)
{
    measure(state, sendPayload(kMiB + 1, true));
}

} // namespace

BENCHMARK(BM_SendPayloadPeak)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedPayloadPeak)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
