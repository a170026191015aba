/*
 * Runs a plain callback, or the virtual task when none is given, on its own pthread. run claims
 * the active flag by compare-exchange before the thread exists, and threadFunction sets and clears
 * it around the call. joinable records whether the handle still needs a join or a detach.
 * terminate and terminated are a stop latch over a semaphore that is separate from the thread's
 * lifetime: nothing here stops the thread itself.
 */
#include "Thread.h"

#include <sched.h>
#include <unistd.h>

Thread::Thread(Callback callback, void* data)
    : callback(callback), data(data), active(0), joinable(false), handle(0), terminateLatch("", 0, 1)
{
}

Thread::~Thread()
{
    // An unjoined thread is detached, not waited for, so the destructor returns at once and the
    // thread's resources are freed when it ends.
    if (joinable && pthread_detach(handle) == 0)
    {
        joinable = false;
    }
}

bool Thread::run(void* data)
{
    // Claimed before the thread exists, so two quick calls never start two threads.
    int idle = 0;
    if (!active.compare_exchange_strong(idle, 1))
    {
        return false;
    }
    // Data given at construction wins; run's argument is used only when none was given.
    if (this->data == nullptr)
    {
        this->data = data;
    }
    if (pthread_create(&handle, nullptr, &Thread::threadFunction, this) != 0)
    {
        active = 0;
        return false;
    }
    joinable = true;
    return true;
}

void* Thread::threadFunction(void* thread)
{
    Thread* self = static_cast<Thread*>(thread);
    self->active = 1;
    if (self->callback != nullptr)
    {
        self->callback(self->data);
    }
    else
    {
        self->task(self->data);
    }
    // Cleared when the callback returns, so running() turns false even while the handle is still
    // joinable.
    self->active = 0;
    return nullptr;
}

void* Thread::task(void*)
{
    return nullptr;
}

bool Thread::join()
{
    // A thread joining itself is refused rather than left to deadlock. joinable is cleared first
    // and restored if pthread_join fails.
    if (!joinable || pthread_equal(handle, pthread_self()))
    {
        return false;
    }
    joinable = false;
    if (pthread_join(handle, nullptr) != 0)
    {
        joinable = true;
        return false;
    }
    return true;
}

bool Thread::detach()
{
    if (!joinable || pthread_detach(handle) != 0)
    {
        return false;
    }
    joinable = false;
    return true;
}

bool Thread::running() const
{
    return active == 1;
}

bool Thread::terminate()
{
    return terminateLatch.Post(1);
}

bool Thread::terminated(int ms)
{
    // A wait of 0 is a single try, as the semaphore itself treats it.
    return terminateLatch.Wait(ms);
}

bool Thread::yield()
{
    return sched_yield() == 0;
}

int Thread::sleep(int ms)
{
    return usleep(static_cast<useconds_t>(ms) * 1000);
}
