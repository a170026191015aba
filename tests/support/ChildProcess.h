#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Waits.h"

#include <chrono>
#include <string>
#include <vector>

// Starts a program with its standard output and error in files, in the working folder given (the
// caller's when none is); kill() and wait() end it.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
                 const std::string& workingFolder = "")
    {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0)
        {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0)
                _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~ChildProcess()
    {
        if (pid > 0)
        {
            kill(SIGKILL);
            wait(5000);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void kill(int signal) const
    {
        if (pid > 0)
            ::kill(pid, signal);
    }

    // The exit status (a signal as 128 + its number), or -1 when it did not end within ms
    // (scaled by the build's factor).
    int wait(int ms)
    {
        if (pid <= 0)
            return -1;
        int status = 0;
        if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(ms),
                       std::chrono::milliseconds(10)))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool running() const { return pid > 0; }
    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
};
