#include "Utils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <libgen.h>
#include <poll.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "String.h"

namespace
{
size_t lastSeparator(const std::string& path)
{
    return path.find_last_of("/\\");
}

// Lists the entries of a directory that are (or are not) directories themselves.
bool listEntries(const std::string& dir, std::list<std::string>& list, const std::string& pattern,
                 bool directories)
{
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr)
    {
        return false;
    }
    while (const dirent* entry = readdir(handle))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
        {
            continue;
        }
        const std::string full = Utils::combinePath(dir, name);
        struct stat info;
        if (stat(full.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != directories)
        {
            continue;
        }
        if (pattern.empty() || Utils::match(name, pattern))
        {
            list.push_back(full);
        }
    }
    closedir(handle);
    return true;
}

bool removeTree(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
    {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode))
    {
        return unlink(path.c_str()) == 0;
    }
    DIR* handle = opendir(path.c_str());
    if (handle == nullptr)
    {
        return false;
    }
    bool emptied = true;
    while (const dirent* entry = readdir(handle))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            emptied = removeTree(path + "/" + name) && emptied;
        }
    }
    closedir(handle);
    return emptied && rmdir(path.c_str()) == 0;
}

// The programs that run() is running, so that a termination signal can end them first. A slot
// holds a child's id from its start until it has ended, before it is reaped.
std::atomic<pid_t> runningChildren[32];
// Starts under way: children started, or about to be, that are not in runningChildren yet.
std::atomic<int> startsUnderWay{0};
// Set by the termination handler: from then on run() starts no child, so none begins after the
// handler has ended the others.
std::atomic<bool> terminating{false};
// The signals that end the service through endChildrenAndDie.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};

// Blocks every signal in the calling thread while it lives: a termination handler then never
// runs on the thread that is starting a child, so it never waits for a start that its own
// thread holds, and the child begins with no handler that could run before exec.
class SignalsBlocked
{
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
    }
    ~SignalsBlocked() { release(); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

    void release()
    {
        if (blocked)
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        blocked = false;
    }

private:
    sigset_t previous;
    bool blocked = true;
};

// Holds the child's id in a free slot while it lives, and ends the start that run() announced
// in startsUnderWay; a child that finds no slot is not ended by the handler, which only a burst of
// 32 parallel runs would cause (the kernel still ends it with the service).
class RunningChild
{
public:
    explicit RunningChild(pid_t pid)
    {
        for (auto& child : runningChildren)
        {
            pid_t free = 0;
            if (pid > 0 && child.compare_exchange_strong(free, pid))
            {
                slot = &child;
                break;
            }
        }
        startsUnderWay.fetch_sub(1);
    }
    ~RunningChild() { release(); }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    void release()
    {
        if (slot != nullptr)
            slot->store(0);
        slot = nullptr;
    }

private:
    std::atomic<pid_t>* slot = nullptr;
};

// The handler of the termination signals: kills the running children, waits until each has
// ended, then ends the process by the signal's default action. Async-signal-safe calls only.
void endChildrenAndDie(int signal)
{
    const int saved = errno;
    terminating.store(true);
    // A child started this instant is registered moments later on another thread: its start is
    // waited for, up to 2 s.
    for (int i = 0; i < 2000 && startsUnderWay.load() > 0; ++i)
    {
        const timespec millisecond = {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (auto& child : runningChildren)
    {
        const pid_t pid = child.load();
        if (pid > 0)
            kill(pid, SIGKILL);
    }
    for (auto& child : runningChildren)
    {
        const pid_t pid = child.load();
        siginfo_t info;
        while (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR)
        {
        }
    }
    errno = saved;
    raise(signal);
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
[[noreturn]] void startChild(const char* program, char* const* argv, int output, int errors, pid_t service,
                             const struct rlimit* limit)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != service)
        _exit(127);
    // The service's handlers are not the child's: until exec they would run in the copy.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal : kTerminationSignals)
        sigaction(signal, &byDefault, nullptr);
    sigaction(SIGXFSZ, &byDefault, nullptr);
    // With a limit standard error joins the collected output: left on a file (the service's log
    // copy), every write to it would count against the limit, from that file's own length on.
    // Given a descriptor of its own, it goes there.
    const int errorsTo = errors >= 0 ? errors : limit != nullptr ? output : -1;
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        (errorsTo >= 0 && dup2(errorsTo, STDERR_FILENO) < 0))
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

// Starts the child with standard input from /dev/null, standard output on the pipe, standard
// error on its own pipe when one is given (errors >= 0), and every descriptor above standard
// error closed, so that it holds none of the service's files or sockets. A file-size limit (0:
// none) is set in the child alone, since in the service it would limit every thread. Returns the
// child's id, or -1 with errno. Call it with every signal blocked.
pid_t spawn(const std::vector<std::string>& args, int output, int errors, uint64_t fileSizeLimit)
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
    const pid_t pid = fork();
    if (pid == 0)
        startChild(program.c_str(), argv.data(), output, errors, service,
                   fileSizeLimit > 0 ? &limit : nullptr);
    return pid;
}

// Hands the program's standard output to the sink and collects its standard error, up to
// errorLimit bytes, until both have ended; closes both. A sink that takes no more has the
// program killed, and what it still writes to standard error is read to the end.
void pump(pid_t pid, int output, int errors, const Utils::OutputSink& sink, size_t errorLimit,
          std::string& errorText)
{
    pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    std::vector<char> buffer(65536);
    while (fds[0].fd >= 0 || fds[1].fd >= 0)
    {
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        for (pollfd& fd : fds)
        {
            if (fd.fd < 0 || fd.revents == 0)
                continue;
            const ssize_t count = read(fd.fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR)
                continue;
            const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
            bool open = size > 0;
            if (open && fd.fd == errors)
                errorText.append(buffer.data(),
                                 std::min(size, errorLimit - std::min(errorLimit, errorText.size())));
            else if (open && !sink(buffer.data(), size))
            {
                kill(pid, SIGKILL);
                open = false;
            }
            if (!open)
            {
                close(fd.fd);
                fd.fd = -1;
            }
        }
    }
    for (const pollfd& fd : fds)
    {
        if (fd.fd >= 0)
            close(fd.fd);
    }
}

} // namespace

// Read through the descriptor: a stream would throw on a read error such as a directory's.
std::vector<unsigned char> Utils::readFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return {};
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;)
    {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            bytes.clear();
            break;
        }
        if (count == 0)
        {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    close(fd);
    return bytes;
}

bool Utils::deleteFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool Utils::fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool Utils::moveFile(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool Utils::pathExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Utils::isSymlink(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFLNK;
}

std::string Utils::readSymlink(const std::string& path)
{
    char target[1024];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    if (length < 0)
    {
        return path;
    }
    return std::string(target, static_cast<size_t>(length));
}

std::string Utils::realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
    {
        return path;
    }
    return resolved;
}

bool Utils::makePath(const std::string& path)
{
    if (path.empty())
    {
        return false;
    }
    // Create each level from the top down; levels that exist already are fine.
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1))
    {
        mkdir(path.substr(0, end).c_str(), 0777);
    }
    mkdir(path.c_str(), 0777);
    return pathExists(path);
}

bool Utils::removePath(const std::string& path)
{
    removeTree(path);
    struct stat info;
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string Utils::combinePath(const std::string& first, const std::string& second)
{
    if (second.empty())
    {
        return first;
    }
    std::string result = first;
    if (!result.empty() && result.back() != '/')
    {
        result += '/';
    }
    result.append(second, second[0] == '/' ? 1 : 0, std::string::npos);
    return result;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    const size_t separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    const size_t separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(0, separator);
}

std::string Utils::getFileExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& extension)
{
    return path.substr(0, path.rfind('.')) + extension;
}

bool Utils::match(const std::string& text, const std::string& pattern)
{
    // Greedy walk that remembers the last "*": on a mismatch the "*" takes one more character
    // and the walk resumes after it. Only the last "*" needs retrying, so the cost stays at
    // text length x pattern length at worst, with no recursion.
    size_t t = 0;
    size_t p = 0;
    size_t star = std::string::npos;
    size_t starText = 0;
    while (t < text.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            starText = t;
        }
        else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]))
        {
            ++p;
            ++t;
        }
        else if (star != std::string::npos)
        {
            p = star + 1;
            t = ++starText;
        }
        else
        {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
    {
        ++p;
    }
    return p == pattern.size();
}

bool Utils::listFilesInDir(const std::string& dir, std::list<std::string>& list, const std::string& pattern)
{
    return listEntries(dir, list, pattern, false);
}

bool Utils::listDirectoriesInDir(const std::string& dir, std::list<std::string>& list,
                                 const std::string& pattern)
{
    return listEntries(dir, list, pattern, true);
}

std::list<std::string> Utils::listFiles(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> list;
    listFilesInDir(dir, list, pattern);
    return list;
}

std::list<std::string> Utils::listDirectories(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> list;
    listDirectoriesInDir(dir, list, pattern);
    return list;
}

std::string Utils::getAppPath()
{
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr)
    {
        return "";
    }
    std::string copy = started;
    const std::string directory = dirname(&copy[0]);
    char resolved[PATH_MAX];
    if (realpath(directory.c_str(), resolved) == nullptr)
    {
        return "";
    }
    return resolved;
}

std::string Utils::getCurrPath()
{
    char path[1024];
    return getcwd(path, sizeof(path)) != nullptr ? path : "";
}

std::string Utils::changeToAppPath()
{
    return changeToPath(getAppPath());
}

std::string Utils::changeToPath(const std::string& path)
{
    return chdir(path.c_str()) == 0 ? path : "";
}

std::string Utils::getProcessId()
{
    return String::fromInteger(getpid());
}

std::string Utils::execute(const std::vector<std::string>& args)
{
    int exitStatus = 0;
    return execute(args, exitStatus);
}

std::string Utils::execute(const std::vector<std::string>& args, int& exitStatus)
{
    return execute(args, exitStatus, 0);
}

std::string Utils::execute(const std::vector<std::string>& args, int& exitStatus, uint64_t fileSizeLimit)
{
    Run result = run(args, fileSizeLimit);
    exitStatus = result.exitStatus;
    return std::move(result.output);
}

// Runs the program and waits for its end. Without a sink its output is collected whole; with one
// it goes to the sink, and standard error, on a pipe of its own, is collected instead.
static Utils::Run runProgram(const std::vector<std::string>& args, uint64_t fileSizeLimit,
                             const Utils::OutputSink* sink, size_t errorLimit)
{
    Utils::Run result;
    int pipeFds[2];
    int errorFds[2] = {-1, -1};
    if (args.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        result.error = args.empty() ? EINVAL : errno;
        return result;
    }
    if (sink && pipe2(errorFds, O_CLOEXEC) != 0)
    {
        result.error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    SignalsBlocked blocked;
    startsUnderWay.fetch_add(1);
    errno = ECANCELED;
    const pid_t pid = terminating.load() ? -1 : spawn(args, pipeFds[1], errorFds[1], fileSizeLimit);
    const int startError = errno;
    RunningChild running(pid);
    blocked.release();
    close(pipeFds[1]);
    if (errorFds[1] >= 0)
        close(errorFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        if (errorFds[0] >= 0)
            close(errorFds[0]);
        result.error = startError != 0 ? startError : ENOENT;
        return result;
    }
    if (sink)
    {
        pump(pid, pipeFds[0], errorFds[0], *sink, errorLimit, result.output);
    }
    else
    {
        result.output = readAll(pipeFds[0]);
        close(pipeFds[0]);
    }

    int status = 0;
    pid_t waited;
    do
    {
        // Waited for without reaping first: while the child is still known as running, its id
        // cannot be given to another process, so the termination handler never kills a stranger.
        siginfo_t info;
        waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 ? pid : -1;
    } while (waited < 0 && errno == EINTR);
    running.release();
    do
    {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(status))
    {
        result.exitStatus = WEXITSTATUS(status);
    }
    else if (waited == pid && WIFSIGNALED(status))
    {
        result.signal = WTERMSIG(status);
    }
    return result;
}

Utils::Run Utils::run(const std::vector<std::string>& args, uint64_t fileSizeLimit)
{
    return runProgram(args, fileSizeLimit, nullptr, 0);
}

Utils::Run Utils::run(const std::vector<std::string>& args, const OutputSink& sink, size_t errorLimit)
{
    return runProgram(args, 0, &sink, errorLimit);
}

void Utils::endChildrenOnTermination()
{
    struct sigaction action = {};
    action.sa_handler = endChildrenAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : kTerminationSignals)
        sigaction(signal, &action, nullptr);
}

void Utils::dump(const std::vector<unsigned char>& bytes, std::ostream& out, size_t bytesPerLine, bool ascii)
{
    if (bytes.empty())
    {
        return;
    }
    // A width of 0 puts every byte on one line.
    const size_t perLine = bytesPerLine == 0 ? bytes.size() : bytesPerLine;
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    out << std::hex << std::setfill('0');
    for (size_t start = 0; start < bytes.size(); start += perLine)
    {
        const size_t count = std::min(perLine, bytes.size() - start);
        std::string column;
        for (size_t i = start; i < start + count; ++i)
        {
            out << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
            column += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        }
        if (ascii)
        {
            out << std::string(3 * (perLine - count), ' ') << " | " << column;
        }
        out << '\n';
    }
    out.flags(flags);
    out.fill(fill);
}

void Utils::printVector(const std::vector<unsigned char>& bytes, std::ostream& out)
{
    out << "Size : " << std::dec << bytes.size() << '\n' << std::hex << std::setfill('0');
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        out << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
        if ((i + 1) % 16 == 0)
        {
            out << '\n';
        }
    }
    out << '\n' << std::dec;
}

std::vector<unsigned char> Utils::decToBCD(int value)
{
    if (value < 0)
    {
        return {};
    }
    std::vector<unsigned char> digits;
    do
    {
        digits.insert(digits.begin(), static_cast<unsigned char>(value % 10));
        value /= 10;
    } while (value > 0);
    return digits;
}
