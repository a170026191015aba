#include "Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTAMC_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELTAMC_TSAN 1
#endif

#ifdef VELTAMC_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace
{

// ThreadSanitizer knows sem_post but not sem_clockwait: tell it that a count taken
// completes the post that made it, as it does for sem_wait.
void acquired(sem_t* sem)
{
#ifdef VELTAMC_TSAN
    __tsan_acquire(sem);
#else
    (void)sem;
#endif
}

} // namespace

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : name(name), sem(new sem_t), maxCount(max)
{
    if (sem_init(sem, 0, std::min(initial, max)) != 0)
    {
        delete sem;
        sem = nullptr;
    }
}

Semaphore::~Semaphore()
{
    if (sem != nullptr)
    {
        sem_destroy(sem);
        delete sem;
    }
}

bool Semaphore::Post(unsigned n)
{
    if (sem == nullptr)
    {
        return false;
    }
    for (unsigned i = 0; i < std::max(n, 1u); ++i)
    {
        if (sem_post(sem) != 0)
        {
            return false;
        }
    }
    return true;
}

bool Semaphore::Wait(int ms)
{
    if (sem == nullptr)
    {
        return false;
    }
    if (ms < 0)
    {
        return sem_wait(sem) == 0;
    }
    if (ms == 0)
    {
        return sem_trywait(sem) == 0;
    }
    // The deadline is on the monotonic clock, so a change of the system time leaves it alone.
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
    {
        return false;
    }
    const long long nanos = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(nanos / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    int result;
    do
    {
        result = sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        return false;
    }
    acquired(sem);
    return true;
}

bool Semaphore::Try()
{
    return sem != nullptr && sem_trywait(sem) == 0;
}

uint32_t Semaphore::GetMaxCount() const
{
    return maxCount;
}

const std::string& Semaphore::GetName() const
{
    return name;
}
