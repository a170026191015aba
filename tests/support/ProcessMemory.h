#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// Resident memory of a process in bytes, from /proc/<pid>/status: what it holds now (VmRSS) and
// the most it held (VmHWM).
struct ProcessMemory
{
    uint64_t rss = 0;
    uint64_t hwm = 0;

    // Of the process; of this one when pid is 0.
    static ProcessMemory of(pid_t pid = 0)
    {
        std::ifstream status(folder(pid) + "/status");
        ProcessMemory memory;
        std::string line;
        while (std::getline(status, line))
        {
            std::istringstream fields(line);
            std::string key;
            uint64_t kib = 0;
            fields >> key >> kib;
            if (key == "VmRSS:")
                memory.rss = kib * 1024;
            else if (key == "VmHWM:")
                memory.hwm = kib * 1024;
        }
        return memory;
    }

    // Sets the process's peak back to its resident memory of now, so that the next peak read is
    // that of what follows.
    static void resetPeak(pid_t pid = 0) { std::ofstream(folder(pid) + "/clear_refs") << "5"; }

private:
    static std::string folder(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }
};
