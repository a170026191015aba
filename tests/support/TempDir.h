#pragma once

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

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
