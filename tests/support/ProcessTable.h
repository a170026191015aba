#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// What /proc tells of other processes: for tests that check which processes outlive another.
namespace ProcessTable
{

inline std::string read(pid_t pid, const char* entry)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + entry, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name, from the state on; empty when gone.
inline std::vector<std::string> statFields(pid_t pid)
{
    const std::string stat = read(pid, "stat");
    const size_t after = stat.rfind(')');
    std::vector<std::string> fields;
    if (after == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(after + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The state letter of a process ('Z' once it has ended and is not reaped yet), 0 when it is gone.
inline char state(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    return fields.empty() ? 0 : fields[0][0];
}

inline pid_t parent(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    return fields.size() > 1 ? static_cast<pid_t>(std::atoi(fields[1].c_str())) : 0;
}

// The words of its command line.
inline std::vector<std::string> commandLine(pid_t pid)
{
    const std::string text = read(pid, "cmdline");
    std::vector<std::string> words;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\0', start);
        words.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return words;
}

// Whether the process has ended or the kernel has already condemned it: gone, a zombie, exiting,
// or with a SIGKILL pending that it has not run to take yet.
inline bool ending(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    if (fields.empty() || fields[0] == "Z" || fields[0] == "X")
        return true;
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    if (fields.size() > 6 && (std::strtoul(fields[6].c_str(), nullptr, 10) & kExiting) != 0)
        return true;
    std::istringstream status(read(pid, "status"));
    for (std::string line; std::getline(status, line);)
    {
        const bool pending = line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0;
        if (pending && (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ull << (9 - 1))) != 0)
            return true;
    }
    return false;
}

// The ids of the threads of a process.
inline std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> threads;
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr)
        return threads;
    while (const dirent* entry = readdir(tasks))
    {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0)
            threads.push_back(thread);
    }
    closedir(tasks);
    return threads;
}

// The descriptor numbers that the process has open.
inline std::vector<int> openDescriptors(pid_t pid)
{
    std::vector<int> open;
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr)
        return open;
    while (const dirent* entry = readdir(folder))
    {
        if (entry->d_name[0] != '.')
            open.push_back(std::atoi(entry->d_name));
    }
    closedir(folder);
    return open;
}

// The times the process's threads now running gave up the processor of their own accord (to wait
// or sleep), summed: a thread that wakes to look for work counts each of its turns here.
inline uint64_t threadSwitches(pid_t pid)
{
    uint64_t switches = 0;
    for (pid_t thread : threadsOf(pid))
    {
        std::istringstream status(read(pid, ("task/" + std::to_string(thread) + "/status").c_str()));
        for (std::string line; std::getline(status, line);)
        {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches += std::strtoull(line.c_str() + 24, nullptr, 10);
        }
    }
    return switches;
}

// The signals that a thread blocks, bit n - 1 for signal n; none when the thread is gone.
inline std::optional<uint64_t> blockedSignals(pid_t pid, pid_t thread)
{
    std::istringstream status(read(pid, ("task/" + std::to_string(thread) + "/status").c_str()));
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("SigBlk:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    }
    return std::nullopt;
}

// A line for a failure message: what /proc shows of the process now.
inline std::string describe(pid_t pid)
{
    std::string text = std::to_string(pid) + ":";
    const std::vector<std::string> fields = statFields(pid);
    if (fields.size() > 6)
        text += " state " + fields[0] + ", parent " + fields[1] + ", flags " + fields[6];
    std::istringstream status(read(pid, "status"));
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            text += ", " + line;
    }
    for (const std::string& word : commandLine(pid))
        text += " " + word;
    return text;
}

// Every process but the caller that passes the test.
template <class Test>
std::vector<pid_t> every(Test test)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = readdir(proc))
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && pid != getpid() && test(pid))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Every process whose command line has a word that holds the text.
inline std::vector<pid_t> withArgument(const std::string& text)
{
    return every(
        [&](pid_t pid)
        {
            const std::vector<std::string> words = commandLine(pid);
            return std::any_of(words.begin(), words.end(),
                               [&](const std::string& word) { return word.find(text) != std::string::npos; });
        });
}

inline std::vector<pid_t> childrenOf(pid_t of)
{
    return every([&](pid_t pid) { return parent(pid) == of; });
}

// The children of a process that run the program with the option among their words.
inline std::vector<pid_t> childrenRunning(pid_t of, const std::string& program, const std::string& option)
{
    return every(
        [&](pid_t pid)
        {
            if (parent(pid) != of)
                return false;
            const std::vector<std::string> command = commandLine(pid);
            return !command.empty() && command[0] == program &&
                   std::find(command.begin(), command.end(), option) != command.end();
        });
}

} // namespace ProcessTable
