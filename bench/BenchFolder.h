#pragma once

#include "Utils.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// A temporary folder for the files a benchmark reads, removed when the program ends.
inline std::string benchFolder()
{
    static std::string path;
    if (path.empty())
    {
        char pattern[] = "/tmp/veltamc-bench-XXXXXX";
        path = mkdtemp(pattern);
        std::atexit([] { Utils::removePath(path); });
    }
    return path;
}

// Writes the bytes as the file of that name in the folder and returns its path.
inline std::string writeBenchFile(const std::string& name, const std::vector<char>& bytes)
{
    const std::string path = Utils::combinePath(benchFolder(), name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}
