#include "ChildRegistry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <vector>

namespace
{

struct Registry
{
    // Held across each start, so that end() never misses a child that is being started.
    std::mutex lock;
    std::vector<pid_t> running;
    bool ending = false;
};

// Never destroyed: a thread may still start or forget a child while the process exits.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

} // namespace

pid_t ChildRegistry::start(const std::function<pid_t()>& start)
{
    Registry& all = registry();
    pid_t pid = -1;
    int error = ECANCELED;
    {
        std::lock_guard<std::mutex> guard(all.lock);
        if (!all.ending)
        {
            // Room first, so that listing a started child cannot fail.
            all.running.reserve(all.running.size() + 1);
            pid = start();
            error = errno;
            if (pid > 0)
                all.running.push_back(pid);
        }
    }
    errno = error;
    return pid;
}

void ChildRegistry::forget(pid_t pid)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    all.running.erase(std::remove(all.running.begin(), all.running.end(), pid), all.running.end());
}

void ChildRegistry::end()
{
    Registry& all = registry();
    // Kept until the process ends: a child that has ended stays unreaped, so its id stays its own.
    all.lock.lock();
    all.ending = true;
    for (const pid_t pid : all.running)
        kill(pid, SIGKILL);
    for (const pid_t pid : all.running)
    {
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
        {
        }
    }
}
