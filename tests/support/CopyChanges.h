#pragma once

// Ten ways in which an unpacked copy can change after the batch that parsed it, each with the end
// of the text that refuses to serve it ("File <name> not served : its unpacked copy <why>"): for
// the tests of the answers and of the reports, which must judge the copy by its stamp alone.

#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace copychanges
{

using Bytes = std::vector<uint8_t>;

struct CopyChange
{
    const char* name;
    // Changes the copy at the path.
    std::function<void(const std::string& copy)> change;
    const char* why;
};

inline void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes one byte in place with a plain write.
inline void rewriteByte(const std::string& copy, size_t at, uint8_t byte)
{
    const int fd = ::open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

// The changes of a copy that holds the content: its byte `served` lies in what an answer serves,
// its byte `unserved` in what none does.
inline std::vector<CopyChange> copyChanges(const Bytes& content, size_t served, size_t unserved)
{
    Bytes other = content;
    other[served] ^= 0x01;
    const char* changed = "has changed since it was read";
    return {
        {"a served byte rewritten in place",
         [=](const std::string& copy) { rewriteByte(copy, served, other[served]); }, changed},
        {"a served byte rewritten in place, its modification time set back",
         [=](const std::string& copy)
         {
             struct stat before;
             ASSERT_EQ(::stat(copy.c_str(), &before), 0);
             rewriteByte(copy, served, other[served]);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         },
         changed},
        {"a byte that no answer serves rewritten in place",
         [=](const std::string& copy)
         { rewriteByte(copy, unserved, static_cast<uint8_t>(content[unserved] ^ 0x01)); },
         changed},
        {"cut short by one byte",
         [=](const std::string& copy)
         { ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(content.size() - 1)), 0); },
         changed},
        {"grown by one byte",
         [](const std::string& copy) { std::ofstream(copy, std::ios::binary | std::ios::app).put('\0'); },
         changed},
        {"replaced by another file of the same bytes but one",
         [=](const std::string& copy)
         {
             writeBytes(copy + ".new", other);
             ASSERT_EQ(std::rename((copy + ".new").c_str(), copy.c_str()), 0);
         },
         changed},
        {"its folder replaced by another whose copy holds the same bytes but one",
         [=](const std::string& copy)
         {
             const std::string folder = Utils::getPathFromFilepath(copy);
             ASSERT_EQ(std::rename(folder.c_str(), (folder + ".old").c_str()), 0);
             ASSERT_TRUE(Utils::makePath(folder));
             writeBytes(copy, other);
         },
         changed},
        {"replaced by a link to a file of the same bytes but one",
         [=](const std::string& copy)
         {
             writeBytes(copy + ".other", other);
             ASSERT_EQ(::unlink(copy.c_str()), 0);
             ASSERT_EQ(::symlink((copy + ".other").c_str(), copy.c_str()), 0);
         },
         changed},
        {"replaced by a FIFO",
         [](const std::string& copy)
         {
             ASSERT_EQ(::unlink(copy.c_str()), 0);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         },
         "cannot be read"},
        {"removed", [](const std::string& copy) { ASSERT_EQ(::unlink(copy.c_str()), 0); }, "is gone"},
    };
}

} // namespace copychanges
