/*
 * Opens a path only when notRegular finds nothing but a regular file there, checks the opened
 * descriptor's type again with fstat, and otherwise leaves it closed with a readable reason built
 * by kindOf and kindName.
 */
#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The kind of a file that is not a regular one.
std::string kindName(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}

} // namespace

RegularFile::RegularFile(const std::string& path, Access access)
{
    m_reason = notRegular(path);
    if (!m_reason.empty())
        return;
    // A path where nothing was found passes notRegular: Read then fails with the system's reason,
    // while ReadWrite creates the file.
    const int flags = (access == ReadWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0)
    {
        m_reason = std::strerror(errno);
        return;
    }
    // What was opened may have taken the path's place since it was looked at.
    struct stat info = {};
    const bool looked = fstat(fd, &info) == 0;
    if (!looked || !S_ISREG(info.st_mode))
    {
        // fstat never reports a link, so this names the kind through kindName.
        m_reason = looked ? kindOf(info.st_mode) : std::strerror(errno);
        ::close(fd);
        return;
    }
    // Only the open needed O_NONBLOCK; once it is cleared, reads and writes on the descriptor wait
    // as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_size = static_cast<int64_t>(info.st_size);
}

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string RegularFile::reopenPath() const
{
    return "/proc/self/fd/" + std::to_string(m_fd);
}

std::string RegularFile::notRegular(const std::string& path)
{
    struct stat info;
    struct stat entry;
    if (stat(path.c_str(), &info) != 0)
    {
        // A link that leads nowhere is named as one; a path that names nothing is not.
        const int error = errno;
        // When the path itself is missing or is no link, the failure is left for open to report.
        if (lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
            return "";
        if (error == ENOENT)
            return "a dangling link";
        return error == ELOOP ? "a link loop"
                              : std::string("a link that cannot be followed: ") + std::strerror(error);
    }
    if (S_ISREG(info.st_mode))
        return "";
    const bool link = lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    // E.g. a symlink to /dev/null gives "a link to a character device".
    return (link ? "a link to " : "") + kindOf(info.st_mode);
}

std::string RegularFile::kindOf(mode_t mode)
{
    return S_ISLNK(mode) ? "a link" : kindName(mode);
}
