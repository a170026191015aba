#pragma once

#include "Mutex.h"
#include "Semaphore.h"
#include "Service.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// A message on a service's queue; the handler delivers it to its target.
class BaseMessage
{
public:
    explicit BaseMessage(const std::string& name = "") : name(name), id(getUniqueId()) {}
    BaseMessage(const BaseMessage&) = default;
    virtual ~BaseMessage() = default;

    virtual std::unique_ptr<BaseMessage> clone() const { return std::make_unique<BaseMessage>(*this); }
    virtual void handler() const {}

    // Ids start at 1 and never repeat within the process.
    static int64_t getUniqueId()
    {
        static std::atomic<int64_t> global_id{0};
        return global_id.fetch_add(1) + 1;
    }

    std::string name;
    int64_t id;
};

// Carries one value to one service, which handles it in T::onMessage.
template <typename P, typename T>
class Message : public BaseMessage
{
public:
    Message(const std::string& name, const P& value, T* target)
        : BaseMessage(name), value(value), target(target)
    {
    }
    ~Message() override = default;

    std::unique_ptr<BaseMessage> clone() const override { return std::make_unique<Message>(*this); }
    void handler() const override { target->onMessage(value); }

    P value;
    T* target;
};

// A bounded queue whose semaphore counts the queued items. Senders are refused, never
// blocked, when it is full.
template <typename T>
class Queue
{
public:
    explicit Queue(int capacity) : semaphore("", 0, static_cast<unsigned>(capacity)) {}

    enum class Push
    {
        Queued,
        Full,
        PostFailed,
    };

    // On PostFailed the item stays queued and is taken with a later count.
    Push push(T item)
    {
        {
            std::lock_guard<Mutex> lock(mutex);
            if (items.size() >= semaphore.GetMaxCount())
            {
                return Push::Full;
            }
            items.push_back(std::move(item));
        }
        return semaphore.Post(1) ? Push::Queued : Push::PostFailed;
    }

    // Waits up to ms for an item; false when none came.
    bool pop(int ms, T& item)
    {
        if (!semaphore.Wait(ms))
        {
            return false;
        }
        std::lock_guard<Mutex> lock(mutex);
        item = std::move(items.front());
        items.pop_front();
        return true;
    }

private:
    Semaphore semaphore;
    Mutex mutex;
    std::deque<T> items;
};

// A service whose task handles queued messages one at a time, in arrival order, on its
// own thread, and calls onIdle after each idle time-out without a message.
template <typename T>
class MsgService : public Basalt::Service
{
public:
    MsgService(const std::string& name, int capacity, int idleTimeout)
        : Basalt::Service(name), queue(capacity), idleTimeout(idleTimeout)
    {
    }

    // Messages still queued are freed without being handled.
    ~MsgService() override
    {
        stop();
        waitStop();
    }

    // Any thread; the value is copied into the message. False when it was not queued: dropped
    // silently when not running, with a log line when the queue is full.
    template <typename P>
    bool sendMsg(const P& value)
    {
        auto message = std::make_unique<Message<P, T>>("", value, static_cast<T*>(this));
        if (!isRunning())
        {
            return false;
        }
        if (queue.push(std::move(message)) != Queue<std::unique_ptr<BaseMessage>>::Push::Queued)
        {
            log(Log::Error, "Failed to store message in queue");
            return false;
        }
        return true;
    }

protected:
    void task() override
    {
        while (isRunning())
        {
            std::unique_ptr<BaseMessage> message;
            if (queue.pop(idleTimeout, message))
            {
                handle(*message);
            }
            else
            {
                onIdle();
            }
        }
    }

    virtual void onIdle() {}

private:
    // A failing handler must not end the worker: the message is logged and dropped.
    void handle(const BaseMessage& message)
    {
        try
        {
            message.handler();
        }
        catch (const std::exception& e)
        {
            log(Log::Error, "ERROR: Message handler failed : %s", e.what());
        }
        catch (...)
        {
            log(Log::Error, "ERROR: Message handler failed : unknown exception");
        }
    }

    Queue<std::unique_ptr<BaseMessage>> queue;
    int idleTimeout;
};
