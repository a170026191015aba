#pragma once

// The real veltamc binary run as a child process against a real mosquitto, with a files store
// prepared on disk, and an MQTT caller on the same broker: for the benchmarks that measure the
// process (its resident memory from /proc/<pid>/status) while it answers.

#include "ChildProcess.h"
#include "FakeBackOffice.h"
#include "MosquittoBroker.h"
#include "ProcessMemory.h"
#include "Utils.h"
#include "ZipWriter.h"

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchservice
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The calls' answers as they arrive: their size and the time they came, by reply topic.
class Caller : public mqtt::callback
{
public:
    struct Answer
    {
        size_t bytes = 0;
        Clock::time_point at;
        // The payload of a small answer; empty for one of 64 KiB or more.
        std::string text;
    };

    Caller(const std::string& url, const std::string& base) : m_base(base), m_client(url, "bench-caller")
    {
        m_client.set_callback(*this);
        m_client.connect()->wait();
        m_client.subscribe(base + "/#", 0)->wait();
    }
    ~Caller() override { m_client.disconnect()->wait_for(std::chrono::seconds(5)); }

    // Publishes the call and returns its reply topic.
    std::string send(const std::string& command, const std::string& id, const std::string& payload)
    {
        m_client.publish(m_base + "/" + command + "/request/" + id, payload.data(), payload.size(), 0, false)
            ->wait();
        return m_base + "/" + command + "/response/" + id;
    }

    // The answer on the reply topic, waited for up to the limit; throws when none came.
    Answer wait(const std::string& replyTopic, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, limit, [&] { return m_answers.count(replyTopic) != 0; }))
            throw std::runtime_error("no answer on " + replyTopic);
        Answer answer = m_answers[replyTopic];
        m_answers.erase(replyTopic);
        return answer;
    }

    void message_arrived(mqtt::const_message_ptr message) override
    {
        const Clock::time_point now = Clock::now();
        if (message->get_topic().find("/response/") == std::string::npos)
            return;
        const std::string& payload = message->get_payload_ref().str();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers[message->get_topic()] = {payload.size(), now, payload.size() < 65536 ? payload : ""};
        }
        m_arrived.notify_all();
    }

private:
    std::string m_base;
    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<std::string, Answer> m_answers;
};

// A stored archive: the file entry's name and bytes.
struct StoredFile
{
    std::string code;
    std::string entry;
    Bytes content;
    // Deflated in its archive: a file of zeros makes a small archive.
    bool deflated = false;
    // The archive's other entries, after this one: a store of many files in one archive.
    std::vector<ZipEntry> others = {};
};

// Lays the file into the storage folder as an archive of its own, as the back office names it.
inline void layFile(const std::string& storage, const StoredFile& file)
{
    std::vector<ZipEntry> entries = {{file.entry, file.content, false, 0, false, file.deflated}};
    entries.insert(entries.end(), file.others.begin(), file.others.end());
    const Bytes zip = ZipWriter::build(entries);
    const std::string name = FakeBackOffice::archiveName(file.code, "00000000000001", zip) + ".dat";
    std::ofstream(Utils::combinePath(storage, name), std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
}

// The service with its own settings, storage (the archives written before it starts) and
// broker base, run until the object ends.
class Service
{
public:
    // started, when given, is called with the service's process id as soon as it runs; options
    // are added to its command line.
    Service(MosquittoBroker& broker, const std::vector<StoredFile>& files,
            const std::function<void(pid_t)>& started = {}, const std::vector<std::string>& options = {})
        : Service(
              broker,
              [&files](const std::string& storage)
              {
                  for (const StoredFile& file : files)
                      layFile(storage, file);
              },
              2, started, options)
    {
    }

    // The same, with archives that lay lays into the storage folder and the keep count given;
    // changes, when given, is merged into the settings (a JSON merge patch).
    Service(MosquittoBroker& broker, const std::function<void(const std::string&)>& lay, int keepCount,
            const std::function<void(pid_t)>& started = {}, const std::vector<std::string>& options = {},
            const nlohmann::json& changes = nlohmann::json::object())
    {
        char pattern[] = "/tmp/veltamc-bench-service-XXXXXX";
        m_dir = mkdtemp(pattern);
        const std::string storage = Utils::combinePath(m_dir, "storage");
        Utils::makePath(storage);
        lay(storage);
        base = "bench" + std::to_string(getpid()) + "-" + std::to_string(++s_runs);
        const std::string closed = "127.0.0.1:1";
        nlohmann::json settings = {{"mqtt",
                                    {{"url", broker.url()},
                                     {"username", ""},
                                     {"password", ""},
                                     {"base", base},
                                     {"keepAliveSec", 60}}},
                                   {"backend",
                                    {{"veltaUrl", closed},
                                     {"drumoUrl", closed},
                                     {"smcUrl", closed},
                                     {"storagePath", storage},
                                     {"stagePath", storage + "/stage"},
                                     {"numberOfRetries", 0},
                                     {"cleanupIntervalHours", 12},
                                     {"cleanupKeepFileCount", keepCount},
                                     {"operatorPassKey", ""}}}};
        settings.merge_patch(changes);
        const std::string conf = Utils::combinePath(m_dir, "veltamc.conf");
        std::ofstream(conf) << settings.dump(4);
        std::vector<std::string> command = {VELTAMC_BINARY, "-e"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"-f", conf});
        m_process =
            std::make_unique<ChildProcess>(command, "/dev/null", Utils::combinePath(m_dir, "err.log"));
        pid = m_process->id();
        if (started)
            started(pid);
        caller = std::make_unique<Caller>(broker.url(), base);
    }
    ~Service()
    {
        caller.reset();
        m_process->kill(SIGTERM);
        m_process->wait(10000);
        m_process.reset();
        Utils::removePath(m_dir);
    }

    // Waits until "files/list/get" lists the count of files: the store has read its archives.
    void waitForFiles(size_t count)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (int i = 0; Clock::now() < deadline; ++i)
        {
            try
            {
                const auto answer = caller->wait(
                    caller->send("files/list/get", "ready" + std::to_string(i), ""), std::chrono::seconds(5));
                const nlohmann::json listed = nlohmann::json::parse(answer.text, nullptr, false);
                if (listed.is_object() && listed.value("data", nlohmann::json()).size() >= count)
                    return;
            }
            catch (const std::runtime_error&)
            {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        throw std::runtime_error("the store did not list its files in 120 s: " + log());
    }

    // Waits until the log holds the text (up to the limit).
    void awaitLogged(const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (log().find(text) == std::string::npos)
        {
            if (Clock::now() > deadline)
                throw std::runtime_error("no \"" + text + "\" logged: " + log());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::string log() const
    {
        std::ifstream in(Utils::combinePath(m_dir, "err.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid = -1;
    std::string base;
    std::unique_ptr<Caller> caller;

private:
    std::string m_dir;
    std::unique_ptr<ChildProcess> m_process;
    static inline int s_runs = 0;
};

// One call measured on the service's process: the resident memory before it, then the peak while
// it is handled (the peak first set back to the resident memory) and the resident memory once
// the service has had the time to settle after the answer.
struct MeasuredCall
{
    ProcessMemory before;
    ProcessMemory after;
    Caller::Answer answer;
};

// Sends the call, records its time to the answer as the iteration's time, and sets the memory
// counters: rss_before_MB, hwm_MB (the peak), rise_MB (the peak over the memory before) and
// rss_after_MB.
inline MeasuredCall measureCall(benchmark::State& state, Service& service, const std::string& command,
                                const std::string& id, const std::string& payload,
                                std::chrono::milliseconds settle,
                                std::chrono::seconds limit = std::chrono::seconds(120))
{
    MeasuredCall call;
    call.before = ProcessMemory::of(service.pid);
    ProcessMemory::resetPeak(service.pid);
    const auto start = Clock::now();
    call.answer = service.caller->wait(service.caller->send(command, id, payload), limit);
    state.SetIterationTime(std::chrono::duration<double>(call.answer.at - start).count());
    std::this_thread::sleep_for(settle);
    call.after = ProcessMemory::of(service.pid);
    const double before = static_cast<double>(call.before.rss);
    state.counters["rss_before_MB"] = before / 1e6;
    state.counters["hwm_MB"] = static_cast<double>(call.after.hwm) / 1e6;
    state.counters["rise_MB"] = (static_cast<double>(call.after.hwm) - before) / 1e6;
    state.counters["rss_after_MB"] = static_cast<double>(call.after.rss) / 1e6;
    return call;
}

// The counters of a request's size and of the memory it leaves behind once the service has
// settled: payload_MB, kept_MB (what stays above the memory before) and within_32MiB (1 when that
// is at most 32 MiB).
inline void countKept(benchmark::State& state, const MeasuredCall& call, size_t payloadBytes)
{
    const double kept = static_cast<double>(call.after.rss) - static_cast<double>(call.before.rss);
    state.counters["payload_MB"] = static_cast<double>(payloadBytes) / 1e6;
    state.counters["kept_MB"] = kept / 1e6;
    state.counters["within_32MiB"] = kept <= 32.0 * (1 << 20) ? 1 : 0;
}

} // namespace benchservice
