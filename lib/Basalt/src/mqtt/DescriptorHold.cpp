#include "DescriptorHold.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

std::vector<int> DescriptorHold::openNumbers()
{
    std::vector<int> numbers;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return numbers;
    while (const dirent* entry = ::readdir(folder))
    {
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

void DescriptorHold::hold(int first, int count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeHeld();
    if (first < 0)
        return;
    // Takes the lowest free number of all: the first of the range, when it is free.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return;
    const int end = first + count;
    // Each copy takes the lowest free number from `from` on.
    for (int from = first, placed; from < end && (placed = ::fcntl(null, F_DUPFD_CLOEXEC, from)) >= 0;
         from = placed + 1)
    {
        if (placed >= end)
        {
            ::close(placed);
            break;
        }
        m_held.push_back(placed);
    }
    if (null >= first && null < end)
        m_held.push_back(null);
    else
        ::close(null);
    std::sort(m_held.begin(), m_held.end());
}

void DescriptorHold::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeHeld();
}

void DescriptorHold::closeHeld()
{
    for (int fd : m_held)
        ::close(fd);
    m_held.clear();
}

std::vector<int> DescriptorHold::held() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}
