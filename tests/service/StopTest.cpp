// The service stopped at random moments of its start-up batch, on busy cores: every stop is acted
// on, no program it started outlives it, whatever ends it, and nothing is written into its stage
// after its end.

#include "FakeBackOffice.h"
#include "FolderEntries.h"
#include "ProcessTable.h"
#include "ServiceFixture.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "Waits.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace servicetest;
using json = nlohmann::json;

namespace
{

using Clock = std::chrono::steady_clock;

// Busy loops on some of the cores allowed to the test; the test, and so the service it starts,
// runs on those cores while the object lives.
class BusyCores
{
public:
    // The number of cores allowed to the test.
    static size_t allowed()
    {
        cpu_set_t set;
        sched_getaffinity(0, sizeof(set), &set);
        return static_cast<size_t>(CPU_COUNT(&set));
    }

    // `loops` loops on `count` of the allowed cores (all of them when fewer are allowed), picked
    // at random, so that tests run side by side do not all crowd onto the same cores.
    BusyCores(size_t count, size_t loops)
    {
        sched_getaffinity(0, sizeof(saved), &saved);
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (CPU_ISSET(cpu, &saved))
                allowed.push_back(cpu);
        }
        std::shuffle(allowed.begin(), allowed.end(), std::mt19937(std::random_device{}()));
        CPU_ZERO(&cores);
        for (size_t i = 0; i < allowed.size() && i < count; ++i)
            CPU_SET(allowed[i], &cores);
        sched_setaffinity(0, sizeof(cores), &cores);
        for (size_t i = 0; i < loops; ++i)
        {
            this->loops.emplace_back(
                [this]
                {
                    while (!done.load(std::memory_order_relaxed))
                    {
                    }
                });
            pthread_setaffinity_np(this->loops.back().native_handle(), sizeof(cores), &cores);
        }
    }
    ~BusyCores()
    {
        done = true;
        for (auto& loop : loops)
            loop.join();
        sched_setaffinity(0, sizeof(saved), &saved);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    cpu_set_t saved;
    cpu_set_t cores;
    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
};

// The files under a folder with their sizes.
std::map<std::string, uintmax_t> filesUnder(const std::string& folder)
{
    return entriesUnder(folder, false);
}

std::string differences(const std::map<std::string, uintmax_t>& before,
                        const std::map<std::string, uintmax_t>& after)
{
    std::ostringstream text;
    for (const auto& file : after)
    {
        const auto was = before.find(file.first);
        if (was == before.end())
            text << "appeared: " << file.first << " (" << file.second << " bytes)\n";
        else if (was->second != file.second)
            text << "grew: " << file.first << " from " << was->second << " to " << file.second << " bytes\n";
    }
    return text.str();
}

// A service whose start-up batch unpacks archives, and finds neither broker nor back office.
class StopFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        conf = Utils::combinePath(dir, "veltamc.conf");
        storage = Utils::combinePath(dir, "storage");
        stage = Utils::combinePath(storage, "stage");
        // Nothing answers: the start-up batch does not wait for the broker or the back office.
        const std::string nowhere = "127.0.0.1:" + std::to_string(TcpPeer::closedPort());
        writeJson(conf, settings("tcp://" + nowhere, "test/stop", nowhere, nowhere, nowhere, storage));
        Utils::makePath(storage);
        // Archives of several files each: unpacking all through the batch.
        for (int archive = 1; archive <= 4; ++archive)
        {
            std::vector<ZipEntry> entries;
            for (int file = 1; file <= 3; ++file)
                entries.push_back({"part" + std::to_string(archive) + "/data" + std::to_string(file) + ".bin",
                                   std::vector<uint8_t>(64 * 1024, static_cast<uint8_t>(file))});
            const std::vector<uint8_t> zip = ZipWriter::build(entries);
            const std::string name =
                FakeBackOffice::archiveName("FA6" + std::to_string(archive) + "9", "00000000000001", zip);
            std::ofstream(Utils::combinePath(storage, name + ".dat"), std::ios::binary)
                .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
        }
    }

    std::unique_ptr<ChildProcess> start() const
    {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{VELTAMC_BINARY, "-e", "-vvv", "-f", conf},
            Utils::combinePath(dir, "out.log"), Utils::combinePath(dir, "err.log"));
    }

    std::string log() const { return readText(Utils::combinePath(dir, "err.log")); }

    // How long a whole start-up batch takes here, from the start to its last report; at most 15 s
    // (scaled).
    std::chrono::milliseconds batchTime()
    {
        const auto begun = Clock::now();
        const auto service = start();
        waitUntil([&] { return log().find(" EXPORTING COMPLETE") != std::string::npos; },
                  std::chrono::seconds(15), std::chrono::milliseconds(2));
        const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
        service->kill(SIGKILL);
        service->wait(30000);
        return taken;
    }

    TempDir temp{"veltamc-stop"};
    const std::string dir = temp.path;
    std::string conf;
    std::string storage;
    std::string stage;
};

class StopTest : public StopFixture, public ::testing::WithParamInterface<int>
{
};

// A copy of the service between fork and exec: it still carries the service's command line.
bool serviceCopy(pid_t pid)
{
    const std::vector<std::string> command = ProcessTable::commandLine(pid);
    return !command.empty() && command[0] == VELTAMC_BINARY;
}

bool ended(pid_t pid)
{
    const char state = ProcessTable::state(pid);
    return state == 0 || state == 'Z';
}

// Whether a copy that finds its parent gone ends by itself within 5 s (scaled), without becoming the
// program it was to run. (While it ends, its command line reads empty.)
bool endsWithoutExec(pid_t pid)
{
    bool execed = false;
    const bool settled = waitUntil(
        [&]
        {
            const std::vector<std::string> command = ProcessTable::commandLine(pid);
            execed = !command.empty() && command[0] != VELTAMC_BINARY;
            return execed || ended(pid);
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1));
    return settled && !execed;
}

TEST_P(StopTest, NoChildOutlivesTheServiceAndTheStageStaysAsItWasLeft)
{
    const int signal = GetParam();
    // A SIGQUIT would write a core of the service at every trial.
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    const struct rlimit noCore = {0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &noCore);
    BusyCores busy(2, 3);
    const auto begun = Clock::now();
    const auto window = batchTime() * 11 / 10;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(0, window.count());

    int trials = 0;
    int withChild = 0;
    int copiesSeen = 0;
    int survivors = 0;
    // As many trials as fit into 50 s, up to 40.
    while (trials < 40 && Clock::now() - begun + window < std::chrono::seconds(50))
    {
        ++trials;
        const long delay = moment(random);
        SCOPED_TRACE("trial " + std::to_string(trials) + ", stopped after " + std::to_string(delay) + " ms");
        auto service = start();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        withChild += ProcessTable::childrenOf(service->id()).empty() ? 0 : 1;
        service->kill(signal);
        ASSERT_EQ(service->wait(30000), 128 + signal) << log();

        // At its end: the handler has waited for every child; under kill -9 the kernel has
        // condemned each (read twice: it takes a pending SIGKILL a moment before it marks the
        // process as exiting). A copy between fork and exec whose parent was gone before it could
        // ask for that ends by itself.
        const std::vector<pid_t> left = ProcessTable::withArgument(dir);
        std::vector<pid_t> condemned;
        std::vector<pid_t> copies;
        std::vector<pid_t> outlived;
        std::map<pid_t, std::string> seen;
        for (pid_t pid : left)
        {
            const bool done =
                signal == SIGKILL ? ProcessTable::ending(pid) || ProcessTable::ending(pid) : ended(pid);
            (done ? condemned : serviceCopy(pid) ? copies : outlived).push_back(pid);
            seen[pid] = ProcessTable::describe(pid);
        }
        copiesSeen += static_cast<int>(copies.size());
        for (pid_t pid : copies)
        {
            if (!endsWithoutExec(pid))
                outlived.push_back(pid);
        }
        // One that SIGKILL condemned may still finish the page it was writing.
        waitUntil([&] { return std::all_of(condemned.begin(), condemned.end(), ended); },
                  std::chrono::seconds(5), std::chrono::milliseconds(1));
        const auto atEnd = filesUnder(stage);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(differences(atEnd, filesUnder(stage)), "");
        for (pid_t pid : outlived)
        {
            ADD_FAILURE() << "a process outlived the service; at its end " << seen[pid] << "\n" << log();
            kill(pid, SIGKILL);
        }
        survivors += static_cast<int>(outlived.size());
    }
    std::cout << "[ stop ] " << strsignal(signal) << ": " << trials << " trials within a window of "
              << window.count() << " ms, " << withChild << " stopped while a child ran, " << copiesSeen
              << " child(ren) left between fork and exec, " << survivors << " survivor(s)" << std::endl;
    EXPECT_EQ(survivors, 0);
    setrlimit(RLIMIT_CORE, &core);
}

class StopBatchTest : public StopFixture
{
};

// The number of stops that VELTAMC_STOP_RUNS asks for; 0 when it asks for none.
int askedStops()
{
    const char* runs = std::getenv("VELTAMC_STOP_RUNS");
    return runs != nullptr ? std::max(std::atoi(runs), 0) : 0;
}

// The threads of the process that do not block every one of the signals.
int threadsTakingAny(pid_t pid, const std::vector<int>& signals)
{
    uint64_t mask = 0;
    for (int signal : signals)
        mask |= uint64_t{1} << (signal - 1);
    int taking = 0;
    for (pid_t thread : ProcessTable::threadsOf(pid))
    {
        const std::optional<uint64_t> blocked = ProcessTable::blockedSignals(pid, thread);
        taking += blocked && (*blocked & mask) != mask ? 1 : 0;
    }
    return taking;
}

// Stops at random moments of the start-up batch, with every signal that ends the service, on
// cores that each have a busy loop: the service ends by the signal within 5 s, and every program
// it started has ended by then.
TEST_F(StopBatchTest, EveryStopIsActedOnAndLeavesNoChild)
{
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    const struct rlimit noCore = {0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &noCore);
    const size_t cores = BusyCores::allowed();
    BusyCores busy(cores, cores);
    const auto begun = Clock::now();
    const auto window = batchTime() * 11 / 10;
    // The programs of that measuring run, which ended by kill -9, have been condemned; they are
    // given the time to end.
    const std::vector<pid_t> measured = ProcessTable::withArgument(dir);
    waitUntil([&] { return std::all_of(measured.begin(), measured.end(), ended); }, std::chrono::seconds(5),
              std::chrono::milliseconds(1));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(0, window.count());

    // Unless asked for a number, as many stops as fit into 50 s, up to 20.
    const int asked = askedStops();
    const int most = asked > 0 ? asked : 20;
    int runs = 0;
    int withChild = 0;
    std::chrono::milliseconds slowest{0};
    while (runs < most && (asked > 0 || Clock::now() - begun + window < std::chrono::seconds(50)))
    {
        const int signal = signals[static_cast<size_t>(runs) % signals.size()];
        ++runs;
        const long delay = moment(random);
        SCOPED_TRACE("stop " + std::to_string(runs) + ": " + sigabbrev_np(signal) + " after " +
                     std::to_string(delay) + " ms");
        auto service = start();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        withChild += ProcessTable::childrenOf(service->id()).empty() ? 0 : 1;
        // One thread takes the signals (and shows them unblocked while it waits); every other
        // blocks them.
        EXPECT_LE(threadsTakingAny(service->id(), signals), 1);
        const auto sent = Clock::now();
        service->kill(signal);
        const int status = service->wait(static_cast<int>(scaled(std::chrono::milliseconds(5000)).count()));
        slowest =
            std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        ASSERT_EQ(status, 128 + signal) << "not ended by the signal within 5 s\n" << log();

        // Its end is reported only once every program it started has ended.
        std::string left;
        for (pid_t pid : ProcessTable::withArgument(dir))
        {
            if (!ended(pid))
                left += ProcessTable::describe(pid) + "\n";
            kill(pid, SIGKILL);
        }
        ASSERT_EQ(left, "") << log();
    }
    std::cout << "[ stop ] " << runs << " stops within a window of " << window.count() << " ms on " << cores
              << " busy core(s), " << withChild << " while a child ran, the slowest acted on in "
              << slowest.count() << " ms" << std::endl;
    setrlimit(RLIMIT_CORE, &core);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::string(sigabbrev_np(info.param)); });

} // namespace
