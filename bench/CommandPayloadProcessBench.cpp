// The real service taking the largest command payload it reads, 1 MiB, measured on its process:
// the veltamc binary runs against a real mosquitto and /proc/<pid>/status gives its resident
// memory.
//
// - BM_SendPayloadPeak: a "send" call of exactly 1 MiB, in two shapes (range 0: an R0038 closing
//   with as many cash records as fit, the most JSON values per byte a request carries; range 1:
//   one long text member). The back office is unreachable, so the call is parsed, built and
//   answered 102. Counters: the resident memory before the call (rss_before_MB), the peak while
//   it is handled (hwm_MB, the peak first set back to the resident memory), the rise of the peak
//   (rise_MB), and the resident memory once the service has settled after the answer
//   (rss_after_MB), which it gives back to within 32 MiB of what it was (kept_MB, within_32MiB).
// - BM_RefusedPayloadPeak: the same call one byte over 1 MiB, refused unread with 104.

#include "ServiceProcess.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace
{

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
        // The service gives the memory back once it is idle after the answer.
        const benchservice::MeasuredCall call = benchservice::measureCall(
            state, service, "send", "big" + std::to_string(++id), payload, std::chrono::milliseconds(2000));
        benchservice::countKept(state, call, payload.size());
        const std::string& answer = call.answer.text;
        if (answer.find("\"completed\":false") == std::string::npos)
            state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
        state.SetLabel(answer.substr(0, 80));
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
