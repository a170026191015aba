/*
 * Holds descriptor numbers by putting copies of a /dev/null descriptor on free numbers found in
 * /proc/self/fd, and closes those copies on release, when room runs short, on destruction, or when
 * a background thread finds the hold time has passed. holdClosedSocket picks the numbers, closes
 * the previous hold, places the new copies, restarts the deadline and starts the expiry thread the
 * first time it holds. m_held, m_until and m_stop are shared under m_lock, and m_changed wakes the
 * expiry thread whenever they change.
 */
#include "DescriptorHold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

// Sets the stop flag and closes the copies under the lock, then wakes the expiry thread outside it
// and joins that thread, so the thread sees m_stop and leaves its loop.
DescriptorHold::~DescriptorHold()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        closeHeld();
    }
    m_changed.notify_all();
    if (m_expiry.joinable())
        m_expiry.join();
}

std::vector<int> DescriptorHold::openNumbers()
{
    std::vector<int> numbers;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return numbers;
    while (const dirent* entry = ::readdir(folder))
    {
        // atoi gives 0 for "." and "..", so those entries are skipped by their first character;
        // the listing's own descriptor exists only while it is read and is left out.
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != ::dirfd(folder))
            numbers.push_back(fd);
    }
    ::closedir(folder);
    return numbers;
}

int DescriptorHold::highestOpen()
{
    const std::vector<int> numbers = openNumbers();
    return numbers.empty() ? -1 : *std::max_element(numbers.begin(), numbers.end());
}

int DescriptorHold::roomLeft()
{
    rlimit limit{};
    const std::vector<int> open = openNumbers();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || open.empty())
        return 0;
    // Counts open descriptors, not the highest number: a soft limit of 1024 with 40 open gives
    // 984; at or over the limit it gives 0.
    const rlim_t room = limit.rlim_cur > open.size() ? limit.rlim_cur - open.size() : 0;
    return room > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
}

std::vector<int> DescriptorHold::freeBelow(const std::vector<int>& open, int end, int most)
{
    std::vector<int> found;
    // Example: open {0,1,2,5}, end 8, most 3 gives {3,4,6}; a most of zero or less gives nothing.
    for (int fd = 0; fd < end && static_cast<int>(found.size()) < most; ++fd)
    {
        if (std::find(open.begin(), open.end(), fd) == open.end())
            found.push_back(fd);
    }
    return found;
}

void DescriptorHold::holdClosedSocket(int beside)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const std::vector<int> open = openNumbers();
    if (open.empty())
    {
        closeHeld();
        return;
    }
    int highest = -1;
    for (int fd : open)
    {
        if (std::find(m_held.begin(), m_held.end(), fd) == m_held.end())
            highest = std::max(highest, fd);
    }
    // The copies held while the socket was made pushed it up by as many numbers, and are no
    // candidates themselves: they count as open here.
    const int end = highest + 1 + static_cast<int>(m_held.size()) + beside;
    // The room once the copies are let go, of which MostHeld numbers stay free for others.
    const int room = roomLeft() + static_cast<int>(m_held.size());
    // Example: highest 9, two held, beside 1 gives end 13; a roomLeft of 100 gives min(16, 86) =
    // 16, while a roomLeft of 10 gives min(16, -4), so nothing is held. The current copies are
    // still in open, so they are never picked.
    const std::vector<int> numbers = freeBelow(open, end, std::min(MostHeld, room - MostHeld));
    // The old copies close only after the numbers are chosen, so their numbers are never picked
    // again.
    closeHeld();
    if (numbers.empty())
        return;
    // Each copy is placed at its number only while that number is still free.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, nothing is held, because the old copies are already closed.
    if (null < 0)
        return;
    for (int fd : numbers)
    {
        // The /dev/null descriptor may itself take one of the chosen numbers and is then kept as
        // that copy; if another thread took a number meanwhile, F_DUPFD_CLOEXEC returns a higher
        // one, which is closed.
        const int placed = fd == null ? null : ::fcntl(null, F_DUPFD_CLOEXEC, fd);
        if (placed == fd)
            m_held.push_back(fd);
        else if (placed >= 0)
            ::close(placed);
    }
    if (std::find(m_held.begin(), m_held.end(), null) == m_held.end())
        ::close(null);
    std::sort(m_held.begin(), m_held.end());
    // Each hold restarts the full HoldTime.
    m_until = std::chrono::steady_clock::now() + HoldTime;
    if (!m_expiry.joinable())
        m_expiry = std::thread([this] { expire(); });
    guard.unlock();
    // The wake comes after the unlock; the expiry thread then reads the new m_until.
    m_changed.notify_all();
}

void DescriptorHold::letGoIfShort()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_held.empty() && roomLeft() < MostHeld)
        closeHeld();
}

void DescriptorHold::expire()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop)
    {
        // A wake before m_until, or a deadline that a new hold pushed back, only goes round the
        // loop again.
        if (m_held.empty())
            m_changed.wait(guard);
        else if (m_changed.wait_until(guard, m_until) == std::cv_status::timeout &&
                 std::chrono::steady_clock::now() >= m_until)
            closeHeld();
    }
}

void DescriptorHold::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeHeld();
}

void DescriptorHold::closeHeld()
{
    // The caller must hold m_lock.
    for (int fd : m_held)
        ::close(fd);
    m_held.clear();
}

std::vector<int> DescriptorHold::held() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}
