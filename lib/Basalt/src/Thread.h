#pragma once

#include "Semaphore.h"

#include <pthread.h>

#include <atomic>

// One worker thread that runs a plain function, or the virtual task when no function
// is given. The owner joins it before deleting it; a thread never joined is detached.
class Thread
{
public:
    using Callback = void (*)(void*);

    explicit Thread(Callback callback = nullptr, void* data = nullptr);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool run(void* data = nullptr);
    bool join();
    bool detach();
    bool running() const;
    bool terminate();
    bool terminated(int ms = 0);

    static bool yield();
    static int sleep(int ms);

protected:
    virtual void* task(void* data);

private:
    static void* threadFunction(void* thread);

    Callback callback;
    void* data;
    std::atomic<int> active;
    bool joinable;
    pthread_t handle;
    Semaphore terminateLatch;
};
