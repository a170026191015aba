#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

// What lies under a folder, each path with its size: the regular files alone, or every entry
// (a folder, a link or a file that went while it was read with the size 0).
inline std::map<std::string, uintmax_t> entriesUnder(const std::string& folder, bool regularFilesOnly)
{
    namespace fs = std::filesystem;
    std::map<std::string, uintmax_t> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        std::error_code sizeError;
        const bool regular = it->is_regular_file(sizeError);
        if (!regular && regularFilesOnly)
            continue;
        const uintmax_t size = regular ? it->file_size(sizeError) : 0;
        entries[it->path().string()] = sizeError ? 0 : size;
    }
    return entries;
}
