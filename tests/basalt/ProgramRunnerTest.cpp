#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ProcessTable.h"
#include "ProgramRunner.h"
#include "TempDir.h"
#include "Waits.h"

namespace fs = std::filesystem;

namespace
{

// Runs DISABLED_RunnerOfASleepingProgram in a process of its own (a fresh one: a copy of the
// test would hold whatever the test's allocator held at the fork); the program writes its id
// into the file.
pid_t startRunner(const std::string& idFile, bool handler)
{
    const std::string file = "PROGRAM_RUNNER_ID_FILE=" + idFile;
    const std::string withHandler = std::string("PROGRAM_RUNNER_HANDLER=") + (handler ? "1" : "0");
    std::vector<char*> environment{const_cast<char*>(file.c_str()), const_cast<char*>(withHandler.c_str())};
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    environment.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe",
                          "--gtest_filter=ProgramRunnerTest.DISABLED_RunnerOfASleepingProgram",
                          "--gtest_also_run_disabled_tests", nullptr};
    pid_t runner = -1;
    if (posix_spawn(&runner, argv[0], nullptr, nullptr, const_cast<char**>(argv), environment.data()) != 0)
        return -1;
    return runner;
}

} // namespace

TEST(ProgramRunnerTest, RunTellsHowTheProgramEnded)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        uint64_t limit;
        int exitStatus;
        int signal;
        int error;
    };
    const Case cases[] = {
        {"exit code", {"/bin/sh", "-c", "exit 3"}, 0, 3, 0, 0},
        {"killed", {"/bin/sh", "-c", "kill -KILL $$"}, 0, -1, SIGKILL, 0},
        {"missing", {"no-such-program-anywhere"}, 0, -1, 0, ENOENT},
        {"missing, limited", {"no-such-program-anywhere"}, 100, -1, 0, ENOENT},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramRunner::Run run = ProgramRunner::run(c.args, c.limit);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.error, c.error);
    }
    TempDir dir("child");
    const ProgramRunner::Run limited =
        ProgramRunner::run({"/bin/sh", "-c", "exec head -c 1000 /dev/zero > " + (dir / "written")}, 100);
    EXPECT_EQ(limited.signal, SIGXFSZ);
}

// The runner: runs a sleeping program through run() on a thread of its own, as a worker of the
// service would, with or without the termination handler, until it is ended from outside.
TEST(ProgramRunnerTest, DISABLED_RunnerOfASleepingProgram)
{
    const char* idFile = std::getenv("PROGRAM_RUNNER_ID_FILE");
    const char* handler = std::getenv("PROGRAM_RUNNER_HANDLER");
    if (idFile == nullptr || handler == nullptr)
        GTEST_SKIP() << "run by AProgramEndsWithTheProcessThatRanItWhateverEndsIt";
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (std::string(handler) == "1")
        ProgramRunner::endChildrenOnTermination();
    const std::string script = std::string("echo $$ > ") + idFile + "; exec sleep 30";
    std::thread worker([&] { ProgramRunner::run({"/bin/sh", "-c", script}, 0); });
    worker.join();
    std::_Exit(0);
}

TEST(ProgramRunnerTest, AProgramEndsWithTheProcessThatRanItWhateverEndsIt)
{
    struct Case
    {
        int signal;
        bool handler;
        // A second signal sent right after the first (0: none); the runner may end by either.
        int then;
    };
    const Case cases[] = {
        {SIGKILL, false, 0},      {SIGTERM, false, 0},    {SIGKILL, true, 0}, {SIGTERM, true, 0},
        {SIGINT, true, 0},        {SIGHUP, true, 0},      {SIGQUIT, true, 0}, {SIGUSR1, true, 0},
        {SIGTERM, true, SIGTERM}, {SIGHUP, true, SIGINT},
    };
    TempDir dir("child");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.handler ? ", handler" : ", no handler") +
                     (c.then != 0 ? std::string(", then ") + strsignal(c.then) : ""));
        const std::string idFile = dir / "id";
        fs::remove(idFile);
        const pid_t runner = startRunner(idFile, c.handler);
        ASSERT_GT(runner, 0);
        pid_t program = 0;
        waitUntil(
            [&]
            {
                std::ifstream(idFile) >> program;
                return program > 0;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(10));
        if (program <= 0)
            kill(runner, SIGKILL);
        kill(runner, c.signal);
        if (c.then != 0)
            kill(runner, c.then);
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        ASSERT_GT(program, 0) << "the program did not start within 30 s";
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == c.signal || WTERMSIG(status) == c.then))
            << "status " << status;

        // The handler waits until the program has ended; without it (or under SIGKILL) the
        // kernel has condemned it by the time the runner's end is reported. Read twice: the
        // kernel takes the pending SIGKILL a moment before it marks the process as exiting.
        const char atExit = ProcessTable::state(program);
        if (c.handler && c.signal != SIGKILL)
        {
            EXPECT_TRUE(atExit == 0 || atExit == 'Z') << "state " << atExit;
        }
        EXPECT_TRUE(ProcessTable::ending(program) || ProcessTable::ending(program));
        char state = 0;
        waitUntil(
            [&]
            {
                state = ProcessTable::state(program);
                return state == 0 || state == 'Z';
            },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
        if (state != 0 && state != 'Z')
            kill(program, SIGKILL);
        EXPECT_TRUE(state == 0 || state == 'Z') << "the program outlived its runner in state " << state;
    }

    // The kernel's end comes with the starting thread, and run() waits on that thread: a thread
    // that ends right after its run never cuts the program short.
    std::string output;
    std::thread(
        [&] {
            output = ProgramRunner::run({"/bin/sh", "-c", "sleep 0.2; echo whole"}, 0).output;
        })
        .join();
    EXPECT_EQ(output, "whole\n");
}
