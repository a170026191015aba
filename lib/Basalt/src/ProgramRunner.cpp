#include "ProgramRunner.h"

#include "ChildRegistry.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{

// The signals that end the service once its children have ended.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};

sigset_t terminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kTerminationSignals)
        sigaddset(&signals, signal);
    return signals;
}

// Blocks every signal in the calling thread while it lives: a child forked meanwhile starts with
// every signal blocked, so that none of the service's handlers runs in it before exec.
class SignalsBlocked
{
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous;
};

// The thread that takes the termination signals, which every other thread blocks: it waits for
// the first, ends the running children, then ends the process by that signal's default action.
void endChildrenAndDie(sigset_t signals)
{
    siginfo_t info;
    int signal;
    do
    {
        signal = sigwaitinfo(&signals, &info);
    } while (signal < 0);
    ChildRegistry::end();
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    // Pending on this thread until it unblocks it; the default action of each of these signals
    // ends the process.
    raise(signal);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, signal);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

// Reads a descriptor to its end.
std::string readAll(int fd)
{
    std::string result;
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count > 0)
        {
            result.append(buffer, static_cast<size_t>(count));
        }
        else if (count == 0 || errno != EINTR)
        {
            return result;
        }
    }
}

// The arguments as exec takes them, ending with a null pointer.
std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// The program's path: args[0] itself when it holds a '/', else the first executable of that name
// in PATH; "" when there is none.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    for (const std::string& dir : String::tokenizeV(path ? path : "", ":"))
    {
        const std::string full = Utils::combinePath(dir, name);
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

// What the child does between fork and exec; async-signal-safe calls only, everything prepared
// before the fork. It asks the kernel to kill it when the thread that started it ends: run() waits
// for it on that thread, so that happens only when the service ends, whatever ends it. A service
// that ended before the request took effect has left the child to another parent: it ends at once.
[[noreturn]] void startChild(const char* program, char* const* argv, int output, pid_t service,
                             const struct rlimit* limit)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != service)
        _exit(127);
    // The program gets every signal's default action, and below an empty mask: a signal that the
    // service ignores or blocks (exec keeps both) is not ignored or blocked by it. (Those that
    // cannot be changed refuse harmlessly.)
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &byDefault, nullptr);
    // With a limit standard error joins the collected output: left on a file (the service's log
    // copy), every write to it would count against the limit, from that file's own length on.
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        (limit != nullptr && dup2(output, STDERR_FILENO) < 0))
    {
        _exit(127);
    }
    closefrom(STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    if ((limit != nullptr && setrlimit(RLIMIT_FSIZE, limit) != 0) ||
        sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
    {
        _exit(127);
    }
    execv(program, argv);
    _exit(127);
}

// Starts the child with standard input from /dev/null, standard output on the pipe, and every
// descriptor above standard error closed, so that it holds none of the service's files or sockets. A file-size limit (0:
// none) is set in the child alone, since in the service it would limit every thread. Returns the
// child's id, or -1 with errno.
pid_t spawn(const std::vector<std::string>& args, int output, uint64_t fileSizeLimit)
{
    const std::string program = findProgram(args[0]);
    if (program.empty())
    {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> argv = argvOf(args);
    const struct rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    const pid_t service = getpid();
    SignalsBlocked blocked;
    const pid_t pid = fork();
    if (pid == 0)
        startChild(program.c_str(), argv.data(), output, service, fileSizeLimit > 0 ? &limit : nullptr);
    return pid;
}

// Waits for the child's end, which it reaps only once it is off the list: while it is listed, its
// id cannot be given to another process, so a stop of the service never kills a stranger.
void waitFor(pid_t pid, ProgramRunner::Run& result)
{
    pid_t waited;
    do
    {
        siginfo_t info;
        waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 ? pid : -1;
    } while (waited < 0 && errno == EINTR);
    ChildRegistry::forget(pid);
    int status = 0;
    do
    {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (waited == pid && WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

} // namespace

ProgramRunner::Run ProgramRunner::run(const std::vector<std::string>& args, uint64_t fileSizeLimit)
{
    Run result;
    int pipeFds[2];
    if (args.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        result.error = args.empty() ? EINVAL : errno;
        return result;
    }
    const pid_t pid = ChildRegistry::start([&] { return spawn(args, pipeFds[1], fileSizeLimit); });
    const int startError = errno;
    close(pipeFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        result.error = startError != 0 ? startError : ENOENT;
        return result;
    }
    result.output = readAll(pipeFds[0]);
    close(pipeFds[0]);
    waitFor(pid, result);
    return result;
}

void ProgramRunner::endChildrenOnTermination()
{
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try
    {
        std::thread(endChildrenAndDie, signals).detach();
    }
    catch (const std::system_error&)
    {
        // Without the thread that takes them, they end the process at once, as by default.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}
