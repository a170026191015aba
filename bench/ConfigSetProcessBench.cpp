// The real service answering "config/set" calls of up to 1 MiB, measured on its process: the
// veltamc binary runs against a real mosquitto, and /proc/<pid>/status gives its resident memory.
//
// BM_ConfigSetPeak, one payload per row, each just under 1 MiB:
//   0 unknown_array: {"many":[0,0,...]}: an array of one-digit elements, the most keys that fit
//     in 1 MiB (each element is a key "many/<index>", 2 bytes of payload per key);
//   1 unknown_nested: {"aa":{"a":0,...,"Z":0},"ab":{...},...}: one-letter members under
//     two-letter ones, the most keys that fit as object members (6 bytes per key);
//   2 refused: {"mqtt":{"keepAliveSec":"xxx..."}}: a value of 1 MiB that is refused (no number);
//   3 accepted: {"backend":{"stagePath":"xxx..."}}: a value of 1 MiB that is stored, saved and
//     published.
// Counters: the keys of the payload, its size, the resident memory before the call
// (rss_before_MB), the peak while answering (VmHWM after the answer, the peak first set back to
// the resident memory: hwm_MB) and its rise over the memory before (rise_MB), the resident memory
// once the answer has come (rss_after_MB) and how far it stays above the memory before
// (kept_MB), held to 32 MiB (within_32MiB).

#include "ServiceProcess.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

using benchservice::Caller;

constexpr size_t kPayload = (1 << 20) - 64;

MosquittoBroker& broker()
{
    static MosquittoBroker instance;
    return instance;
}

struct Payload
{
    const char* name;
    std::string text;
    size_t keys;
};

Payload unknownArray()
{
    std::string text = R"({"many":[0)";
    size_t keys = 1;
    while (text.size() + 4 < kPayload)
    {
        text += ",0";
        ++keys;
    }
    return {"unknown_array", text + "]}", keys};
}

Payload unknownNested()
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text = "{";
    size_t keys = 0;
    for (size_t outer = 0; outer < letters.size() * letters.size(); ++outer)
    {
        std::string group = std::string(outer == 0 ? "" : ",") + "\"" + letters[outer / letters.size()] +
                            letters[outer % letters.size()] + "\":{";
        for (size_t inner = 0; inner < letters.size(); ++inner)
            group += std::string(inner == 0 ? "" : ",") + "\"" + letters[inner] + "\":0";
        group += "}";
        if (text.size() + group.size() + 1 > kPayload)
            break;
        text += group;
        keys += letters.size();
    }
    return {"unknown_nested", text + "}", keys};
}

Payload oneValue(const char* name, const std::string& group, const std::string& key)
{
    const std::string head = "{\"" + group + "\":{\"" + key + "\":\"";
    return {name, head + std::string(kPayload - head.size() - 3, 'x') + "\"}}", 1};
}

Payload payloadOf(int64_t row)
{
    switch (row)
    {
    case 0:
        return unknownArray();
    case 1:
        return unknownNested();
    case 2:
        return oneValue("refused", "mqtt", "keepAliveSec");
    default:
        return oneValue("accepted", "backend", "stagePath");
    }
}

// Lets the service finish what follows the answer (the retained copy, the log, freeing the parsed
// request) and give the memory back, which it does once idle, before the memory after is read.
constexpr auto kSettle = std::chrono::milliseconds(2000);

void BM_ConfigSetPeak(benchmark::State& state)
{
    const Payload payload = payloadOf(state.range(0));
    benchservice::Service service(broker(), {});
    service.waitForFiles(0);
    int id = 0;
    for (auto _ : state)
    {
        const benchservice::MeasuredCall call = benchservice::measureCall(
            state, service, "config/set", "set" + std::to_string(++id), payload.text, kSettle);
        benchservice::countKept(state, call, payload.text.size());
        const Caller::Answer& answer = call.answer;
        state.counters["keys"] = static_cast<double>(payload.keys);
        // The answer of an accepted value holds it and is not kept as text.
        const bool refused = answer.text.find("\"completed\":false") != std::string::npos;
        if (refused != (state.range(0) == 2))
            state.SkipWithError(("unexpected answer: " + answer.text.substr(0, 200)).c_str());
    }
    state.SetLabel(payload.name);
}

} // namespace

BENCHMARK(BM_ConfigSetPeak)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
