#include "Utils.h"

#include <algorithm>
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
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "ChildRegistry.h"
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
[[noreturn]] void startChild(const char* program, char* const* argv, int output, int errors, pid_t service,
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
// child's id, or -1 with errno.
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
    SignalsBlocked blocked;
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
    const pid_t pid =
        ChildRegistry::start([&] { return spawn(args, pipeFds[1], errorFds[1], fileSizeLimit); });
    const int startError = errno;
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
        // Waited for without reaping first: while the child is listed, its id cannot be given to
        // another process, so a stop of the service never kills a stranger.
        siginfo_t info;
        waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 ? pid : -1;
    } while (waited < 0 && errno == EINTR);
    ChildRegistry::forget(pid);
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
