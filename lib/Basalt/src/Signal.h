#pragma once

#include "Mutex.h"
#include "Semaphore.h"

#include <functional>
#include <map>
#include <mutex>

// A thread-safe notification: slots run on the emitting thread, in the order of their
// ids, under the signal's mutex; then the latch is posted once so that another thread
// can wait for an emission. A slot must not emit, connect to or disconnect from the
// signal that calls it.
template <typename... Args>
class Signal
{
public:
    using Slot = std::function<void(Args...)>;

    Signal() : latch("", 0, 1) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    int connect(const Slot& slot)
    {
        std::lock_guard<Mutex> lock(mutex);
        slots[++lastId] = slot;
        return lastId;
    }

    template <class T>
    int connect_member(T* object, void (T::*member)(Args...))
    {
        return connect([object, member](Args... args) { (object->*member)(args...); });
    }

    void disconnect(int id)
    {
        std::lock_guard<Mutex> lock(mutex);
        slots.erase(id);
    }

    // An exception of a slot reaches the caller; later slots and the latch are skipped.
    void emit(Args... args)
    {
        {
            std::lock_guard<Mutex> lock(mutex);
            for (const auto& entry : slots)
            {
                Slot slot = entry.second;
                slot(args...);
            }
        }
        latch.Post(1);
    }

    Semaphore latch;

private:
    std::map<int, Slot> slots;
    int lastId = 0;
    Mutex mutex;
};
