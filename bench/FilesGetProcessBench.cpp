// The real service answering "files/get" calls, measured on its process: the veltamc binary runs
// against a real mosquitto with a files store prepared on disk, and /proc/<pid>/status gives its
// resident memory.
//
// - BM_FilesGetBlacklistPeak: a card blacklist (FA307, 5-byte entries) of 1 Mi and 4 Mi cards.
// - BM_FilesGetKindPeak: a 16 MiB file of each kind (header-and-records kinds hold at most 65,535
//   records, whatever the file's size).
//   For both: the answer's size, the resident memory before the call (rss_before_MB), the peak
//   while answering (VmHWM after the call, the peak first set back to the resident memory:
//   hwm_MB), the rise of the peak over the memory before (rise_MB) and the bound it is
//   held to, twice the answer plus 32 MiB (bound_MB): the answer's text and the MQTT library's
//   copy of it.
// - BM_FilesListPeak: a "files/list/get" call over a store of 50,000 and of 100,000 files (one
//   archive of multi-language texts files without messages), with the same counters.
// - BM_FilesGetTime: the time of one "files/get" call (and its peak) for a blacklist of 1,000,000
//   cards and a fare policy framework of 100,000 products, the cases the store's answers are
//   timed by: they read the file's unpacked copy when asked.
// - BM_InfoGetWhileFilesGet: one "files/get" of a 4 Mi-card blacklist, named 100 times in its
//   selector, while "info/get" calls arrive every 20 ms: the longest time an info/get call waited
//   for its answer (info_wait_max_s), against the time one answer of that blacklist takes alone
//   (one_answer_s), which bounds it.
// - BM_FilesGetPaddedCopy: one "files/get" call of multi-language texts of one message followed by
//   300 MiB of zeros (an archive of about 306 KB): the answer serves 345 bytes, and what the
//   service's process reads for it, from /proc/<pid>/io: the bytes its reads returned
//   (read_MiB, rchar, the MQTT socket included) and those fetched from the disk (disk_read_MiB,
//   read_bytes), with the time of the call and that of an "info/get" call just before it, which
//   reads no file (info_get_ms).
// - BM_AnswerPaceAgainstBroker: one "files/get" answer of a blacklist of 1,000,000 cards, from the
//   call to the whole answer at the caller (service_s), against the broker's own clients on the
//   same broker in the same run: mosquitto_pub of a payload of the same size to a waiting
//   mosquitto_sub, from the start of mosquitto_pub to the end of mosquitto_sub (broker_clients_s);
//   their ratio (ratio), held to at most 1.5.
// - BM_AnswerPaceWithAStrangerFirst: the same answer and measures, from a service whose waker's
//   loopback port a local process connected to first, sending a CONNECT of its own: the service is
//   stopped the moment that port listens and the stranger connects while no other connection to
//   it exists (starts counts the service's starts this took). The stranger gets no byte
//   (stranger_bytes) and is named in the log (stranger_named), and the answer keeps the pace.
// - BM_AnswerToASlowReader/<cards>/<KiB per second>/<keep-alive s>: one "files/get" answer of a
//   blacklist of that many cards through a front of the broker that reads the service's side
//   at that pace, through a receive buffer of 128 KiB, with that keep-alive: whether the caller,
//   on the broker itself, took the answer whole (taken) or the session was lost first ("Connection
//   lost", lost), and whether the stall rule ended it (by_stall_rule; else the MQTT library's
//   keep-alive did), the time from the call to either (seconds, the benchmark's time), and what
//   the front passed on meanwhile (through_MB).
// - BM_StoreWideAnswer/<answer>/<files>: an answer that walks the whole store holds every other
//   command, as commands are served one at a time. Every version served (keep count 0), and
//   "info/get" calls sent every 250 ms from the call on (at most 90): the answer's time (the benchmark's time,
//   answer_s) and the longest an info/get call waited (info_wait_max_s). /0: "files/get" of
//   "FA790" over one archive of that many one-line versions of it; /1: a plain "files/get" of a
//   store of that many FA605 files (five archives, five versions of files/5 fileIds); /2: a
//   "files/list/get" of that store.

#include "FareSetArchives.h"
#include "MqttFront.h"
#include "ServiceProcess.h"
#include "SocketTable.h"
#include "String.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using benchservice::Bytes;
using benchservice::Caller;
using benchservice::Clock;
using benchservice::StoredFile;

constexpr size_t kMiB = 1 << 20;

MosquittoBroker& broker()
{
    static MosquittoBroker instance;
    return instance;
}

void putBigEndian(Bytes& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<size_t>(width - 1 - i)] = static_cast<uint8_t>(value >> (8 * i));
}

void putText(Bytes& bytes, size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Records of printable letters, shifted by one from record to record.
void fillRecords(Bytes& bytes, size_t from, size_t recordSize)
{
    for (size_t i = from; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>('A' + ((i - from) % recordSize + (i - from) / recordSize) % 26);
}

StoredFile blacklist(size_t cards)
{
    Bytes bytes(32 + cards * 5, 0);
    putText(bytes, 5, "\x20\x26\x12\x01\x12\x34\x56");
    for (size_t i = 0; i < cards; ++i)
    {
        const auto number = static_cast<uint32_t>(i * 7919u);
        for (int b = 0; b < 4; ++b)
            bytes[32 + i * 5 + static_cast<size_t>(b)] = static_cast<uint8_t>(number >> (8 * b));
        bytes[32 + i * 5 + 4] = i % 3 == 0 ? 0x80 : 0x00;
    }
    return {"FA307", "FA307.000001", std::move(bytes)};
}

// A header-and-records file of the size: the 63-byte header announcing as many records as fit,
// up to 65,535.
StoredFile headerRecords(const char* code, size_t recordSize, size_t size)
{
    Bytes bytes(size, 0);
    fillRecords(bytes, 63, recordSize);
    putText(bytes, 0, std::string(code) + "12EC20261201080000DEV00000120261214000001" + "20261215000000");
    putBigEndian(bytes, 60, std::min<size_t>(65535, (size - 63) / recordSize), 2);
    bytes[62] = 0;
    return {code, std::string(code) + ".1.2.3", std::move(bytes)};
}

// A fare policy framework of the size: its products section holds every record that fits.
StoredFile framework(size_t size)
{
    constexpr size_t kProduct = 194;
    const size_t products = (size - 24 - 4 * 12) / kProduct;
    Bytes bytes(24 + 12 + products * kProduct, 0);
    putText(bytes, 0,
            "MM70113"
            "20261201000000");
    putText(bytes, 24, "FA702");
    putBigEndian(bytes, 24 + 5, products, 4);
    fillRecords(bytes, 36, kProduct);
    for (const char* code : {"FA703", "FA704", "FA706"})
    {
        Bytes section(12, 0);
        putText(section, 0, code);
        bytes.insert(bytes.end(), section.begin(), section.end());
    }
    return {"FA701", "FA701.1.2.3", std::move(bytes)};
}

// Multi-language texts of the size, announcing 65,535 messages.
StoredFile texts(size_t size)
{
    Bytes bytes(size, 0);
    fillRecords(bytes, 24, 113);
    putText(bytes, 0,
            "MM79010"
            "20261214103000");
    putBigEndian(bytes, 21, 65535, 2);
    bytes[23] = 0;
    return {"FA790", "FA790.1.2.3", std::move(bytes)};
}

StoredFile kindOf(int64_t index)
{
    const size_t size = 16 * kMiB;
    switch (index)
    {
    case 0:
        return blacklist((size - 32) / 5);
    case 1:
        return headerRecords("FA605", 24, size);
    case 2:
        return headerRecords("FA606", 152, size);
    case 3:
        return headerRecords("FA607", 241, size);
    case 4:
        return headerRecords("FA612", 278, size);
    case 5:
        return framework(size);
    default:
        return texts(size);
    }
}

// An FA790 whose one message is followed by that many zeros, deflated in its archive.
StoredFile paddedTexts(size_t zeros)
{
    Bytes bytes(24 + 113 + zeros, 0);
    fillRecords(bytes, 24, 113);
    std::fill(bytes.begin() + 24 + 113, bytes.end(), 0);
    putText(bytes, 0,
            "MM79010"
            "20261214103000");
    putBigEndian(bytes, 21, 1, 2);
    return {"FA790", "FA790.1.2.3", std::move(bytes), true};
}

// What the kernel counted of a process's reads (/proc/<pid>/io): the bytes its read calls returned
// and those that came from the disk.
struct ReadCounts
{
    uint64_t returned = 0;
    uint64_t fromDisk = 0;
};

ReadCounts readCounts(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    ReadCounts counts;
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
    {
        if (key == "rchar:")
            counts.returned = value;
        else if (key == "read_bytes:")
            counts.fromDisk = value;
    }
    return counts;
}

std::string fileIdOf(const StoredFile& file)
{
    return file.code == "FA307" ? file.entry : file.code;
}

// The counters of an answer against its bound: answer_MB, bound_MB (twice the answer plus
// 32 MiB), rise_per_answer (the peak's rise over the memory before, per byte of the answer) and
// within_bound (1 when the rise is at most the bound).
void countBound(benchmark::State& state, const benchservice::MeasuredCall& call)
{
    const double answer = static_cast<double>(call.answer.bytes);
    const double rise = static_cast<double>(call.after.hwm) - static_cast<double>(call.before.rss);
    const double bound = 2.0 * answer + 32.0 * kMiB;
    state.counters["answer_MB"] = answer / 1e6;
    state.counters["bound_MB"] = bound / 1e6;
    state.counters["rise_per_answer"] = rise / answer;
    state.counters["within_bound"] = rise <= bound ? 1 : 0;
}

// One "files/get" call of the file, measured on the process.
void measureFilesGet(benchmark::State& state, const StoredFile& file)
{
    benchservice::Service service(broker(), {file});
    service.waitForFiles(1);
    const std::string payload = nlohmann::json(fileIdOf(file)).dump();
    for (auto _ : state)
    {
        const benchservice::MeasuredCall call =
            benchservice::measureCall(state, service, "files/get", "peak", payload,
                                      std::chrono::milliseconds(0), std::chrono::seconds(300));
        countBound(state, call);
        if (call.answer.bytes < 1000)
            state.SkipWithError("the answer is not the file's");
    }
    state.SetLabel(file.code);
}

// A store of that many files in one archive, each a multi-language texts file without a message.
StoredFile manyFiles(size_t count)
{
    StoredFile file{"FA790", "L000000.FA790.3", {}};
    for (size_t i = 1; i < count; ++i)
        file.others.push_back({String::format("L%06zu.FA790.3", i), {}});
    return file;
}

void BM_FilesListPeak(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    // At the level of information, which the batch's report is logged at.
    benchservice::Service service(broker(), {manyFiles(count)}, {}, {"-vv"});
    service.awaitLogged(" Exported          : ", std::chrono::seconds(300));
    for (auto _ : state)
    {
        const benchservice::MeasuredCall call =
            benchservice::measureCall(state, service, "files/list/get", "peak", "",
                                      std::chrono::milliseconds(0), std::chrono::seconds(300));
        countBound(state, call);
        // An entry takes some 190 bytes.
        if (call.answer.bytes < count * 150)
            state.SkipWithError("the answer does not list every file");
    }
}

void BM_FilesGetBlacklistPeak(benchmark::State& state)
{
    measureFilesGet(state, blacklist(static_cast<size_t>(state.range(0)) * kMiB));
}

void BM_FilesGetKindPeak(benchmark::State& state)
{
    measureFilesGet(state, kindOf(state.range(0)));
}

void BM_FilesGetTime(benchmark::State& state)
{
    constexpr size_t kProduct = 194;
    if (state.range(0) == 0)
        measureFilesGet(state, blacklist(1000000));
    else
        measureFilesGet(state, framework(24 + 4 * 12 + 100000 * kProduct));
}

void BM_InfoGetWhileFilesGet(benchmark::State& state)
{
    const StoredFile file = blacklist(4 * kMiB);
    benchservice::Service service(broker(), {file});
    service.waitForFiles(1);
    auto& caller = *service.caller;
    const std::string one = nlohmann::json(fileIdOf(file)).dump();
    const std::string repeated = nlohmann::json(std::vector<std::string>(100, fileIdOf(file))).dump();
    int id = 0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        const auto alone = caller.wait(caller.send("files/get", "alone" + std::to_string(++id), one),
                                       std::chrono::seconds(300));
        const double oneAnswer = std::chrono::duration<double>(alone.at - start).count();

        start = Clock::now();
        const std::string filesReply = caller.send("files/get", "many" + std::to_string(id), repeated);
        std::vector<std::pair<std::string, Clock::time_point>> infos;
        for (int i = 0; i < 50; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            infos.emplace_back(caller.send("info/get", std::to_string(id) + "-" + std::to_string(i), ""),
                               Clock::now());
        }
        const auto many = caller.wait(filesReply, std::chrono::seconds(300));
        double longest = 0;
        for (const auto& info : infos)
        {
            const auto answer = caller.wait(info.first, std::chrono::seconds(300));
            longest = std::max(longest, std::chrono::duration<double>(answer.at - info.second).count());
        }
        state.SetIterationTime(std::chrono::duration<double>(many.at - start).count());
        state.counters["one_answer_s"] = oneAnswer;
        state.counters["info_wait_max_s"] = longest;
        state.counters["answer_MB"] = static_cast<double>(many.bytes) / 1e6;
        state.counters["one_answer_MB"] = static_cast<double>(alone.bytes) / 1e6;
    }
}

void BM_FilesGetPaddedCopy(benchmark::State& state)
{
    benchservice::Service service(broker(), {paddedTexts(300 * kMiB)});
    service.waitForFiles(1);
    int id = 0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        const Caller::Answer info = service.caller->wait(
            service.caller->send("info/get", "info" + std::to_string(id), ""), std::chrono::seconds(60));
        state.counters["info_get_ms"] = std::chrono::duration<double, std::milli>(info.at - start).count();
        const ReadCounts before = readCounts(service.pid);
        start = Clock::now();
        const Caller::Answer answer = service.caller->wait(
            service.caller->send("files/get", "padded" + std::to_string(++id), "\"FA790\""),
            std::chrono::seconds(300));
        state.SetIterationTime(std::chrono::duration<double>(answer.at - start).count());
        const ReadCounts after = readCounts(service.pid);
        state.counters["answer_bytes"] = static_cast<double>(answer.bytes);
        state.counters["read_MiB"] = static_cast<double>(after.returned - before.returned) / kMiB;
        state.counters["disk_read_MiB"] = static_cast<double>(after.fromDisk - before.fromDisk) / kMiB;
        if (answer.text.find("\"totalDataCnt\":1") == std::string::npos)
            state.SkipWithError(("the answer is not the file's: " + answer.text).c_str());
    }
}

// Seconds from the start of mosquitto_pub with a payload of that many bytes to the end of a
// mosquitto_sub that waited for it on the same broker.
double brokerClientsSeconds(size_t bytes)
{
    char pattern[] = "/tmp/veltamc-bench-pace-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string payload = Utils::combinePath(dir, "payload");
    std::ofstream(payload, std::ios::binary) << std::string(bytes, 'x');
    const std::string port = std::to_string(broker().port());
    const std::string topic = "bench-pace/" + std::to_string(getpid());
    ChildProcess subscriber({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-C", "1"},
                            "/dev/null", Utils::combinePath(dir, "sub.err"));
    // Subscribed well before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    ChildProcess publisher(
        {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-f", payload}, "/dev/null",
        Utils::combinePath(dir, "pub.err"));
    const int status = subscriber.wait(120000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    publisher.wait(10000);
    Utils::removePath(dir);
    if (status != 0)
        throw std::runtime_error("mosquitto_sub did not receive the payload");
    return seconds;
}

// One "files/get" answer of the file against the broker's own clients carrying as many bytes.
void measurePace(benchmark::State& state, benchservice::Service& service, const StoredFile& file, int id)
{
    const auto start = Clock::now();
    const auto answer = service.caller->wait(
        service.caller->send("files/get", "pace" + std::to_string(id), nlohmann::json(fileIdOf(file)).dump()),
        std::chrono::seconds(300));
    const double serviceSeconds = std::chrono::duration<double>(answer.at - start).count();
    const double brokerSeconds = brokerClientsSeconds(answer.bytes);
    state.SetIterationTime(serviceSeconds);
    state.counters["answer_MB"] = static_cast<double>(answer.bytes) / 1e6;
    state.counters["service_s"] = serviceSeconds;
    state.counters["broker_clients_s"] = brokerSeconds;
    state.counters["ratio"] = serviceSeconds / brokerSeconds;
    state.counters["within_1_5"] = serviceSeconds <= 1.5 * brokerSeconds ? 1 : 0;
}

void BM_AnswerPaceAgainstBroker(benchmark::State& state)
{
    const StoredFile file = blacklist(1000000);
    benchservice::Service service(broker(), {file});
    service.waitForFiles(1);
    int id = 0;
    for (auto _ : state)
        measurePace(state, service, file, ++id);
}

void BM_StoreWideAnswer(benchmark::State& state)
{
    constexpr std::chrono::milliseconds kInfoPace(250);
    const int64_t answer = state.range(0);
    const int files = static_cast<int>(state.range(1));
    const auto lay = [&](const std::string& storage)
    {
        if (answer == 0)
            layTextVersions(storage, files);
        else
            layFareSetVersions(storage, files);
    };
    benchservice::Service service(broker(), lay, 0, {}, {"-vv"});
    service.awaitLogged(" Exported          : ", std::chrono::seconds(600));
    const char* command = answer == 2 ? "files/list/get" : "files/get";
    const std::string payload = answer == 0 ? "\"FA790\"" : "";
    auto& caller = *service.caller;
    int id = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const std::string reply = caller.send(command, "wide" + std::to_string(++id), payload);
        std::vector<std::pair<std::string, Clock::time_point>> infos;
        Caller::Answer wide;
        for (bool answered = false; !answered;)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Fewer than the 100 commands that may wait in the service's queue.
            if (infos.size() < 90 && (infos.empty() || Clock::now() - infos.back().second >= kInfoPace))
                infos.emplace_back(
                    caller.send("info/get", std::to_string(id) + "-" + std::to_string(infos.size()), ""),
                    Clock::now());
            try
            {
                wide = caller.wait(reply, std::chrono::seconds(0));
                answered = true;
            }
            catch (const std::runtime_error&)
            {
                if (Clock::now() - start > std::chrono::seconds(600))
                    throw;
            }
        }
        double longest = 0;
        for (const auto& info : infos)
        {
            const auto got = caller.wait(info.first, std::chrono::seconds(120));
            longest = std::max(longest, std::chrono::duration<double>(got.at - info.second).count());
        }
        const double seconds = std::chrono::duration<double>(wide.at - start).count();
        state.SetIterationTime(seconds);
        state.counters["answer_s"] = seconds;
        state.counters["answer_MB"] = static_cast<double>(wide.bytes) / 1e6;
        state.counters["info_calls"] = static_cast<double>(infos.size());
        state.counters["info_wait_max_s"] = longest;
    }
}

void BM_AnswerToASlowReader(benchmark::State& state)
{
    const StoredFile file = blacklist(static_cast<size_t>(state.range(0)));
    MqttFront front(broker().port());
    // The front reads the service's side through a receive buffer of 128 KiB (the kernel doubles
    // what it is asked).
    front.receiveBuffer(64 * 1024);
    front.paceUpstream(static_cast<int>(state.range(1)) * 1024);
    const nlohmann::json changes = {{"mqtt", {{"url", front.url()}, {"keepAliveSec", state.range(2)}}}};
    const auto lay = [&](const std::string& storage) { benchservice::layFile(storage, file); };
    benchservice::Service service(broker(), lay, 2, {}, {"-v"}, changes);
    service.waitForFiles(1);
    auto& caller = *service.caller;
    int id = 0;
    for (auto _ : state)
    {
        const uint64_t relayed = front.upstreamBytes();
        const auto start = Clock::now();
        const std::string reply =
            caller.send("files/get", "slow" + std::to_string(++id), nlohmann::json(fileIdOf(file)).dump());
        Caller::Answer answer;
        bool taken = false;
        bool lost = false;
        while (!taken && !lost && Clock::now() - start < std::chrono::seconds(900))
        {
            try
            {
                answer = caller.wait(reply, std::chrono::seconds(0));
                taken = true;
            }
            catch (const std::runtime_error&)
            {
                lost = service.log().find("[MQTTClient] Connection lost") != std::string::npos;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        const double seconds =
            std::chrono::duration<double>((taken ? answer.at : Clock::now()) - start).count();
        state.SetIterationTime(seconds);
        state.counters["taken"] = taken ? 1 : 0;
        state.counters["lost"] = lost ? 1 : 0;
        state.counters["by_stall_rule"] =
            service.log().find("[MQTTClient] No acknowledgement from the broker's side") != std::string::npos
                ? 1
                : 0;
        state.counters["seconds"] = seconds;
        state.counters["through_MB"] = static_cast<double>(front.upstreamBytes() - relayed) / 1e6;
    }
}

// Connects to the waker's port before its own client, and sends a CONNECT of MQTT 3.1.1 without
// a password (see SocketTable::connectBeforeTheWaker).
int connectBeforeTheWaker(pid_t pid)
{
    const std::vector<uint8_t> connect = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0, 0, 1, 'x'};
    return SocketTable::connectBeforeTheWaker(pid, connect);
}

// The bytes the stranger received before its connection was closed (waits up to 10 s).
double bytesReceived(int fd)
{
    double received = 0;
    pollfd watched{fd, POLLIN, 0};
    uint8_t chunk[256];
    ssize_t got = 0;
    while (poll(&watched, 1, 10000) == 1 && (got = recv(fd, chunk, sizeof(chunk), 0)) > 0)
        received += static_cast<double>(got);
    return received;
}

void BM_AnswerPaceWithAStrangerFirst(benchmark::State& state)
{
    constexpr int kMostStarts = 20;
    const StoredFile file = blacklist(1000000);
    std::unique_ptr<benchservice::Service> service;
    int stranger = -1;
    int starts = 0;
    while (stranger < 0 && starts++ < kMostStarts)
    {
        service.reset();
        // At -v, which logs warnings.
        service = std::make_unique<benchservice::Service>(
            broker(), std::vector<StoredFile>{file},
            [&](pid_t pid) { stranger = connectBeforeTheWaker(pid); }, std::vector<std::string>{"-v"});
    }
    if (stranger < 0)
    {
        state.SkipWithError("the waker's client connected first at every start");
        return;
    }
    service->waitForFiles(1);
    for (auto _ : state)
        measurePace(state, *service, file, 1);
    state.counters["starts"] = starts;
    state.counters["stranger_bytes"] = bytesReceived(stranger);
    close(stranger);
    state.counters["stranger_named"] =
        service->log().find("closed a connection to its port from another local process") != std::string::npos
            ? 1
            : 0;
}

} // namespace

BENCHMARK(BM_FilesGetBlacklistPeak)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesGetKindPeak)
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesListPeak)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesGetTime)
    ->DenseRange(0, 1)
    ->Repetitions(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfoGetWhileFilesGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesGetPaddedCopy)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerPaceAgainstBroker)
    ->Repetitions(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWideAnswer)
    ->Args({0, 100000})
    ->Args({1, 100000})
    ->Args({2, 100000})
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// <cards>/<KiB per second>/<keep-alive s>.
BENCHMARK(BM_AnswerToASlowReader)
    ->Args({12000, 64, 5})
    ->Args({12000, 32, 5})
    ->Args({12000, 16, 5})
    ->Args({12000, 24, 10})
    ->Args({12000, 8, 10})
    ->Args({93000, 64, 5})
    ->Args({93000, 24, 10})
    ->Args({1000000, 64, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerPaceWithAStrangerFirst)
    ->Repetitions(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
