#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <vector>

// A fresh directory under the system's temporary directory, named after a prefix and
// removed with everything in it when the object goes.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix) : path(create(prefix)) {}
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    // Writes the bytes as the file of that name in the directory; its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    const std::string path;

private:
    static std::string create(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("cannot create a temporary directory for " + prefix);
        return pattern;
    }
};
