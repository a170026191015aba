#pragma once

#include "Log.h"
#include "Thread.h"

#include <atomic>
#include <string>

namespace Basalt
{

// Base of long-running workers: a name in front of every log line, a life cycle of four
// states and three hooks, run either on the caller's thread or on a worker thread it owns.
class Service
{
public:
    enum State : int
    {
        Created = 0,
        Running = 1,
        Stopping = 2,
        Stopped = 3,
    };

    explicit Service(const std::string& name);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void run(bool inCallerThread);
    // Ends the task loop after the current step; a worker thread is joined by waitStop.
    virtual void stop();
    void waitStop();
    bool isRunning() const;
    bool isStopped() const;
    const std::string& name() const;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void log(Log::Level level, const std::string& text) const;

protected:
    virtual void onStart();
    virtual void onStop();
    virtual void task();

    static void threadTask(void* service);

private:
    void joinWorker();

    const std::string serviceName;
    Thread* thread;
    std::atomic<int> state;
};

} // namespace Basalt
