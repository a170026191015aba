// Round trips of remote procedure calls through the whole service (broker, MQTT client, command
// queue, handler, back office), set against a bare round trip through the same broker: a client
// that answers its own request topic. The service runs in this process on a thread of its own.

#include "FakeBackOffice.h"
#include "Log.h"
#include "Manager.h"
#include "MosquittoBroker.h"
#include "Utils.h"

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

// Publishes a request and waits for the message on its reply topic.
class Requester : public mqtt::callback
{
public:
    Requester(const std::string& url, const std::string& id, const std::string& replies) : client(url, id)
    {
        client.set_callback(*this);
        client.connect()->wait();
        client.subscribe(replies, 0)->wait();
    }
    ~Requester() override { client.disconnect()->wait_for(std::chrono::seconds(2)); }

    bool roundTrip(const std::string& requestTopic, const std::string& payload)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t wanted = answers + 1;
        client.publish(requestTopic, payload.data(), payload.size(), 0, false);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return answers >= wanted; });
    }

    struct Burst
    {
        uint64_t answered = 0;
        uint64_t refused = 0;
        double seconds = 0;
    };

    // Publishes the calls one after another without waiting for answers, then waits for the
    // answers up to the limit: how many came, how many were errors, and the time to the last.
    Burst burst(const std::string& topicPrefix, int calls, std::chrono::seconds limit)
    {
        uint64_t firstAnswer = 0;
        uint64_t firstRefusal = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            firstAnswer = answers;
            firstRefusal = refusals;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            client.publish(topicPrefix + std::to_string(i), "", 0, 0, false)->wait();
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_until(lock, start + limit,
                           [&] { return answers - firstAnswer >= static_cast<uint64_t>(calls); });
        Burst result;
        result.answered = answers - firstAnswer;
        result.refused = refusals - firstRefusal;
        result.seconds = std::chrono::duration<double>(lastAnswer - start).count();
        return result;
    }

    void message_arrived(mqtt::const_message_ptr message) override
    {
        if (message->get_topic().find("/response/") == std::string::npos)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++answers;
            if (message->to_string().find("\"completed\":false") != std::string::npos)
                ++refusals;
            lastAnswer = std::chrono::steady_clock::now();
        }
        arrived.notify_all();
    }

private:
    mqtt::async_client client;
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t answers = 0;
    uint64_t refusals = 0;
    std::chrono::steady_clock::time_point lastAnswer;
};

// Answers every call on "bare/<command>/request/<id>" at once on its reply topic.
class Echo : public mqtt::callback
{
public:
    explicit Echo(const std::string& url) : client(url, "bench-echo")
    {
        client.set_callback(*this);
        client.connect()->wait();
        client.subscribe("bare/+/+/request/+", 0)->wait();
    }
    ~Echo() override { client.disconnect()->wait_for(std::chrono::seconds(2)); }

    void message_arrived(mqtt::const_message_ptr message) override
    {
        std::string topic = message->get_topic();
        topic.replace(topic.rfind("/request/"), 9, "/response/");
        client.publish(topic, "{\"completed\":true,\"data\":{}}", 0, false);
    }

private:
    mqtt::async_client client;
};

// A reply of the R2040 layout: account, SAM id, response code and message, date, control.
std::vector<uint8_t> r2040()
{
    std::string text = "ACCT1     ";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    for (uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8})
        bytes.push_back(b);
    std::string rest = "00OK                  202612141030000000000";
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The broker, the back office and the running service, made once for all benchmarks.
class Setup
{
public:
    Setup()
    {
        char pattern[] = "/tmp/veltamc-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        velta.answer("R0040", "R2040", r2040());
        const nlohmann::json settings = {
            {"mqtt", {{"url", broker.url()}, {"base", "norva/veltamc"}, {"keepAliveSec", 60}}},
            {"backend",
             {{"veltaUrl", velta.url()},
              {"drumoUrl", drumo.url()},
              {"smcUrl", smc.url()},
              {"storagePath", dir + "/storage"},
              {"numberOfRetries", 0},
              {"recvTimeoutMsec", 2000},
              {"connTimeoutMsec", 500},
              {"operatorPassKey", "12345678"}}}};
        std::ofstream(dir + "/veltamc.conf") << settings.dump(4);
        Log::setLevel(Log::Error);
        manager = std::make_unique<norva::Manager>(dir + "/veltamc.conf");
        loop = std::thread([this] { manager->run(true); });
        requester = std::make_unique<Requester>(broker.url(), "bench-requester", "#");
        // The first answer tells that the service's session is up.
        while (!requester->roundTrip("norva/veltamc/info/get/request/0", ""))
        {
        }
        echo = std::make_unique<Echo>(broker.url());
    }

    ~Setup()
    {
        manager->sendMsg(norva::Manager::Quit);
        loop.join();
        echo.reset();
        requester.reset();
        manager.reset();
        Utils::removePath(dir);
    }

    MosquittoBroker broker;
    FakeBackOffice velta;
    FakeBackOffice drumo;
    FakeBackOffice smc;
    std::string dir;
    std::unique_ptr<norva::Manager> manager;
    std::thread loop;
    std::unique_ptr<Requester> requester;
    std::unique_ptr<Echo> echo;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

void run(benchmark::State& state, const std::string& topic, const std::string& payload)
{
    Requester& requester = *setup().requester;
    for (auto _ : state)
    {
        if (!requester.roundTrip(topic, payload))
        {
            state.SkipWithError("no answer within 10 s");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state)
{
    run(state, "bare/info/get/request/1", "");
}

void BM_InfoGetThroughService(benchmark::State& state)
{
    run(state, "norva/veltamc/info/get/request/1", "");
}

void BM_SendThroughService(benchmark::State& state)
{
    const std::string payload =
        R"({"messageId":"R0040","params":{"servAcctId":"ACCT1","samId":"0102030405060708",)"
        R"("operatorId":"OP7","pwd":"B80A17BDEC2DEE79","operatorCardNum":"1122334455667788"}})";
    run(state, "norva/veltamc/send/request/1", payload);
}

// 10,000 calls at once: every one is answered, by its data or by an error when the command queue
// is full. Reports the answers received and the time from the first call to the last answer.
void BM_InfoGetBurst(benchmark::State& state)
{
    constexpr int calls = 10000;
    Requester& requester = *setup().requester;
    for (auto _ : state)
    {
        const Requester::Burst result =
            requester.burst("norva/veltamc/info/get/request/b", calls, std::chrono::seconds(60));
        state.SetIterationTime(result.seconds);
        state.counters["calls"] = calls;
        state.counters["answered"] = static_cast<double>(result.answered);
        state.counters["refused"] = static_cast<double>(result.refused);
        state.counters["last_answer_ms"] = result.seconds * 1000.0;
    }
}

} // namespace

BENCHMARK(BM_BareRoundTrip)->UseRealTime();
BENCHMARK(BM_InfoGetThroughService)->UseRealTime();
BENCHMARK(BM_SendThroughService)->UseRealTime();
BENCHMARK(BM_InfoGetBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
