#pragma once

#include <semaphore.h>

#include <cstdint>
#include <string>

// An unnamed, process-private counting semaphore. Waits are in milliseconds: a negative
// value waits for ever, 0 tries once. Timed waits run on the monotonic clock, so setting
// the system clock cannot shorten or stretch them.
class Semaphore
{
public:
    Semaphore(const std::string& name = "", unsigned initial = 0, unsigned max = 1);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Posts n times (0 counts as 1); the maximum is not enforced.
    bool Post(unsigned n = 1);
    bool Wait(int ms = -1);
    bool Try();
    uint32_t GetMaxCount() const;
    const std::string& GetName() const;

private:
    std::string name;
    sem_t* sem;
    uint32_t maxCount;
};
