// What holds the real service's commands, and what a caller sees meanwhile: the veltamc binary runs
// against a real mosquitto (the test support's), with a store prepared on disk, and a caller on the
// same broker. Commands are served one at a time, in their order.
//
// - BM_InfoGetBehindSends/<sends>: that many "send" calls published at once, to a back office that
//   takes the connection and never answers ("backend/recvTimeoutMsec" 3000, no further attempt),
//   then an "info/get" call: the time to its answer (info_wait_s, the benchmark's time), whether it
//   was answered within 10 s (info_answered) and its error code (info_code, 0 when completed; 103
//   when more commands than the queue's 100 waited), and how many of the sends were answered 103
//   within those 10 s (sends_refused).
// - BM_CallAfterALargePayload/<msec>: a "config/set" call of 1.2 MB (over the 1 MiB bound, which
//   renews the session), then, that many milliseconds after it was published, an "info/get" call:
//   the share of the three iterations in which it was answered within 10 s (answered); each
//   iteration waits for the service to answer again before the next.
// - BM_KeepCountChange/<versions>: one archive of that many one-line versions of FA790 served with
//   the keep count 2, then a "config/set" of "backend/cleanupKeepFileCount" to 0 while "info/get"
//   calls are sent every 50 ms: the "Version served again" lines (again_lines), the span of their
//   stamps and that of "Versions served follow" (span_s, the benchmark's time), and the longest
//   an info/get call waited (info_wait_max_s).

#include "FareSetArchives.h"
#include "ServiceProcess.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using benchservice::Caller;
using benchservice::Clock;

MosquittoBroker& broker()
{
    static MosquittoBroker instance;
    return instance;
}

// A back office on 127.0.0.1 that takes every connection (the kernel completes it in the backlog)
// and never answers: a request waits for its receive time-out.
class SilentBackOffice
{
public:
    SilentBackOffice()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 128) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        m_port = ntohs(address.sin_port);
    }
    ~SilentBackOffice() { ::close(m_fd); }

    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// The answer's error code: 0 when it completed.
int codeOf(const Caller::Answer& answer)
{
    const nlohmann::json parsed = nlohmann::json::parse(answer.text, nullptr, false);
    if (parsed.is_object() && parsed.value("completed", false))
        return 0;
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].value("code", -1) : -1;
}

// The answer on the reply topic if it came within the limit.
bool answered(Caller& caller, const std::string& reply, std::chrono::seconds limit, Caller::Answer& answer)
{
    try
    {
        answer = caller.wait(reply, limit);
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

void BM_InfoGetBehindSends(benchmark::State& state)
{
    const int sends = static_cast<int>(state.range(0));
    const SilentBackOffice backOffice;
    const nlohmann::json backend = {{"veltaUrl", backOffice.url()},
                                    {"drumoUrl", backOffice.url()},
                                    {"smcUrl", backOffice.url()},
                                    {"recvTimeoutMsec", 3000},
                                    {"numberOfRetries", 0}};
    benchservice::Service service(broker(), [](const std::string&) {}, 2, {}, {}, {{"backend", backend}});
    Caller& caller = *service.caller;
    service.waitForFiles(0);
    const std::string request = R"({"messageId":"R0010","params":{"servAcctId":"ACCT1","samId":"0102"}})";
    for (auto _ : state)
    {
        std::vector<std::string> replies;
        for (int i = 0; i < sends; ++i)
            replies.push_back(caller.send("send", "s" + std::to_string(i), request));
        const auto start = Clock::now();
        Caller::Answer info;
        const bool got =
            answered(caller, caller.send("info/get", "behind", ""), std::chrono::seconds(10), info);
        const double waited = std::chrono::duration<double>((got ? info.at : Clock::now()) - start).count();
        state.SetIterationTime(waited);
        int refused = 0;
        for (const std::string& reply : replies)
        {
            Caller::Answer answer;
            if (answered(caller, reply, std::chrono::seconds(0), answer) && codeOf(answer) == 103)
                ++refused;
        }
        state.counters["info_wait_s"] = waited;
        state.counters["info_answered"] = got ? 1 : 0;
        state.counters["info_code"] = got ? codeOf(info) : -1;
        state.counters["sends_refused"] = refused;
    }
}
BENCHMARK(BM_InfoGetBehindSends)
    ->Arg(3)
    ->Arg(110)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CallAfterALargePayload(benchmark::State& state)
{
    const auto pause = std::chrono::milliseconds(state.range(0));
    benchservice::Service service(broker(), std::vector<benchservice::StoredFile>{});
    Caller& caller = *service.caller;
    service.waitForFiles(0);
    const std::string payload = R"({"backend":{"a":")" + std::string(1200000, 'y') + R"("}})";
    int calls = 0;
    int taken = 0;
    for (auto _ : state)
    {
        const std::string id = std::to_string(++calls);
        const auto start = Clock::now();
        caller.send("config/set", "large" + id, payload);
        std::this_thread::sleep_for(pause - (Clock::now() - start));
        Caller::Answer info;
        if (answered(caller, caller.send("info/get", "after" + id, ""), std::chrono::seconds(10), info))
            ++taken;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // The next payload goes to a service that answers again.
        Caller::Answer back;
        int asked = 0;
        while (asked < 30 &&
               !answered(caller, caller.send("info/get", "back" + id + "-" + std::to_string(++asked), ""),
                         std::chrono::seconds(2), back))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.counters["answered"] = static_cast<double>(taken) / calls;
}
BENCHMARK(BM_CallAfterALargePayload)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(300)
    ->Arg(500)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The stamps, in seconds of the service's own clock, of the log's lines that hold the text.
std::vector<double> stampsOf(const std::string& log, const std::string& text)
{
    std::vector<double> stamps;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    {
        const size_t line = log.rfind('\n', at);
        const size_t stamp = log.find('[', line == std::string::npos ? 0 : line);
        if (stamp < at)
            stamps.push_back(std::stod(log.substr(stamp + 1)));
    }
    return stamps;
}

void BM_KeepCountChange(benchmark::State& state)
{
    const int versions = static_cast<int>(state.range(0));
    benchservice::Service service(
        broker(), [&](const std::string& storage) { layTextVersions(storage, versions); }, 2, {}, {"-vv"});
    service.awaitLogged(" Exported          : ", std::chrono::seconds(600));
    Caller& caller = *service.caller;
    const std::string followed = "Versions served follow";
    const std::string again = "Version served again";
    for (auto _ : state)
    {
        caller.send("config/set", "keep", R"({"backend":{"cleanupKeepFileCount":0}})");
        std::vector<std::pair<std::string, Clock::time_point>> infos;
        const auto start = Clock::now();
        std::string log;
        while ((log = service.log()).find(followed) == std::string::npos ||
               static_cast<int>(stampsOf(log, again).size()) < versions - 2)
        {
            if (Clock::now() - start > std::chrono::seconds(120))
                throw std::runtime_error("the keep count was not followed within 120 s");
            infos.emplace_back(caller.send("info/get", "i" + std::to_string(infos.size()), ""), Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        double longest = 0;
        for (const auto& info : infos)
        {
            const Caller::Answer answer = caller.wait(info.first, std::chrono::seconds(60));
            longest = std::max(longest, std::chrono::duration<double>(answer.at - info.second).count());
        }
        std::vector<double> stamps = stampsOf(log, again);
        const std::vector<double> follow = stampsOf(log, followed);
        stamps.insert(stamps.end(), follow.begin(), follow.end());
        const auto [first, last] = std::minmax_element(stamps.begin(), stamps.end());
        state.SetIterationTime(*last - *first);
        state.counters["again_lines"] = static_cast<double>(stamps.size() - follow.size());
        state.counters["span_s"] = *last - *first;
        state.counters["info_calls"] = static_cast<double>(infos.size());
        state.counters["info_wait_max_s"] = longest;
    }
}
BENCHMARK(BM_KeepCountChange)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
