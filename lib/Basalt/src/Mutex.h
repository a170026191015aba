#pragma once

#include <pthread.h>

// A plain, non-recursive lock; usable with std::lock_guard<Mutex>.
class Mutex
{
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool unlock();
    bool trylock();

private:
    pthread_mutex_t mutex;
};
