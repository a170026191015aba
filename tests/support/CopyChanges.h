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

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
         "cannot be read (a FIFO)"},
        {"removed", [](const std::string& copy) { ASSERT_EQ(::unlink(copy.c_str()), 0); }, "is gone"},
    };
}

// A change of a copy's metadata alone, its bytes left as they are: it moves the copy's stamp
// (its change time at least). It returns why it could not be made here ("" when it was made).
struct MetadataChange
{
    const char* name;
    std::function<std::string(const std::string& copy)> change;
};

inline std::string failure(const char* call, int result)
{
    return result == 0 ? "" : std::string(call) + ": " + std::strerror(errno);
}

// The metadata changes that an operator or a tool may make to a copy; `elsewhere` is a path on
// the copy's file system where a hard link may be made.
inline std::vector<MetadataChange> metadataChanges(const std::string& elsewhere)
{
    auto mode = [](const std::string& copy)
    {
        struct stat info;
        return ::stat(copy.c_str(), &info) == 0 ? info.st_mode & 07777 : 0644;
    };
    return {
        {"chmod to its own mode",
         [=](const std::string& copy) { return failure("chmod", ::chmod(copy.c_str(), mode(copy))); }},
        {"chmod 0600", [](const std::string& copy) { return failure("chmod", ::chmod(copy.c_str(), 0600)); }},
        {"chown to another owner",
         [](const std::string& copy) { return failure("chown", ::chown(copy.c_str(), 65534, 65534)); }},
        {"chown to its own owner",
         [](const std::string& copy)
         {
             struct stat info;
             if (::stat(copy.c_str(), &info) != 0)
                 return failure("stat", -1);
             return failure("chown", ::chown(copy.c_str(), info.st_uid, info.st_gid));
         }},
        {"touched", [](const std::string& copy)
         { return failure("utimensat", ::utimensat(AT_FDCWD, copy.c_str(), nullptr, 0)); }},
        {"its times set back a day",
         [](const std::string& copy)
         {
             struct stat info;
             if (::stat(copy.c_str(), &info) != 0)
                 return failure("stat", -1);
             struct timespec times[2] = {info.st_atim, info.st_mtim};
             times[0].tv_sec -= 86400;
             times[1].tv_sec -= 86400;
             return failure("utimensat", ::utimensat(AT_FDCWD, copy.c_str(), times, 0));
         }},
        {"a hard link to it elsewhere",
         [=](const std::string& copy) { return failure("link", ::link(copy.c_str(), elsewhere.c_str())); }},
        {"an extended attribute set", [](const std::string& copy)
         { return failure("setxattr", ::setxattr(copy.c_str(), "user.veltamc.test", "1", 1, 0)); }},
    };
}

} // namespace copychanges
