#include "StorageLock.h"

#include "Log.h"
#include "RegularFile.h"
#include "Utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace norva
{

namespace
{
// A holder writes its id right after it took the lock: a reader that comes between waits.
constexpr int kHolderReadAttempts = 50;
constexpr int kHolderReadPauseMsec = 20;

// What stands in the lock file's place instead of a regular file of the folder's own; "" when the
// file is one. A file with other names is another's file as well: writing the process id into it
// would write there too.
std::string instead(const struct stat& info)
{
    if (!S_ISREG(info.st_mode))
        return RegularFile::kindOf(info.st_mode) + ", not a regular file";
    if (info.st_nlink > 1)
        return "a hard link (" + std::to_string(info.st_nlink) + " links), not a file of its own";
    return "";
}
} // namespace

StorageLock::InUse::InUse(const std::string& storagePath, const std::string& pid)
    : std::runtime_error("Storage " + storagePath + " is in use by process " + pid), m_pid(pid)
{
}

StorageLock::StorageLock(const std::string& storagePath, Missing missing)
    : m_folder(storagePath), m_file(Utils::combinePath(storagePath, FileName))
{
    Utils::makePath(storagePath);
    take(missing);
}

void StorageLock::take(Missing missing)
{
    // Only a regular file of the folder's own is the lock: a link is never followed (its target
    // would be written), and nothing else is opened, so that no open waits or touches a device.
    struct stat entry;
    if (::lstat(m_file.c_str(), &entry) == 0 && !instead(entry).empty())
        throw NotAFile(m_folder, instead(entry));
    // Close-on-exec: a child such as the unpacking program must not keep the lock alive.
    m_fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (m_fd < 0 && errno == ELOOP)
        throw NotAFile(m_folder, "a link, not a regular file");
    if (m_fd < 0)
    {
        unlocked(errno, missing);
        return;
    }
    // What was opened may have taken the name's place, or got another name, since it was looked
    // at.
    struct stat opened = {};
    if (::fstat(m_fd, &opened) != 0 || !instead(opened).empty())
    {
        ::close(m_fd);
        m_fd = -1;
        throw NotAFile(m_folder, instead(opened));
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
        {
            unlocked(errno, missing);
            return;
        }
        const std::string pid = holder();
        ::close(m_fd);
        m_fd = -1;
        throw InUse(m_folder, pid);
    }
    // The id only serves the message of a second start: without it the lock still holds.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_fd, 0) != 0 ||
        ::pwrite(m_fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        Log::warning("WARN: Could not write the process id into %s : %s", m_file.c_str(),
                     std::strerror(errno));
}

StorageLock::NotAFile::NotAFile(const std::string& storagePath, const std::string& instead)
    : std::runtime_error("Storage " + storagePath + " cannot be locked : " + FileName + " is " + instead),
      m_instead(instead)
{
}

void StorageLock::unlocked(int error, Missing missing)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (missing == Refuse)
        throw std::runtime_error(std::strerror(error));
    Log::warning("WARN: Storage %s cannot be locked, started without the lock : %s", m_folder.c_str(),
                 std::strerror(error));
}

StorageLock::~StorageLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool StorageLock::holds(const std::string& storagePath) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    struct stat held;
    struct stat named;
    return m_fd >= 0 && ::fstat(m_fd, &held) == 0 &&
           ::stat(Utils::combinePath(storagePath, FileName).c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

StorageLock::Check StorageLock::check()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Check result;
    result.file = m_file;
    if (m_fd < 0 && !m_lost)
        return result;
    if (m_fd >= 0)
    {
        result.lost = lostAs();
        if (result.lost.empty())
            return result;
        // A lock on a file that the name no longer leads to keeps no one out.
        ::close(m_fd);
        m_fd = -1;
        m_lost = true;
    }
    try
    {
        take(Refuse);
        m_lost = false;
        result.retaken = true;
    }
    catch (const InUse& e)
    {
        result.failure = "process " + e.pid() + " holds it";
    }
    catch (const NotAFile& e)
    {
        // The line that reports it names the lock file and its storage already.
        result.failure = "it is " + e.instead();
    }
    catch (const std::runtime_error& e)
    {
        result.failure = e.what();
    }
    return result;
}

std::string StorageLock::lostAs() const
{
    // Only what is seen counts: a look that fails for another cause leaves the lock as it is.
    struct stat held;
    struct stat named;
    if (::fstat(m_fd, &held) != 0)
        return "";
    if (::lstat(m_file.c_str(), &named) != 0)
        return errno == ENOENT ? "removed" : "";
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? "" : "replaced";
}

std::string StorageLock::holder() const
{
    for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt)
    {
        char text[32] = {};
        const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
        const std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
        const size_t end = pid.find('\n');
        if (end != std::string::npos && end > 0)
            return pid.substr(0, end);
        std::this_thread::sleep_for(std::chrono::milliseconds(kHolderReadPauseMsec));
    }
    return "unknown";
}

} // namespace norva
