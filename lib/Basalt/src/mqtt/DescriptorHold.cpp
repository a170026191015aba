#include "DescriptorHold.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

int DescriptorHold::lowestFree()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd;
}

void DescriptorHold::hold(int first, int count)
{
    release();
    if (first < 0)
        return;
    // Takes the lowest free number of all: the first of the range, when it is free.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return;
    const int end = first + count;
    std::lock_guard<std::mutex> guard(m_lock);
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
    for (int fd : m_held)
        ::close(fd);
    m_held.clear();
}

std::vector<int> DescriptorHold::held() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}
