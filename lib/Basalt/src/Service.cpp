/*
 * Runs a service's onStart, task and onStop either inline or on an owned Thread, tracking the life
 * cycle in an atomic state. stop only asks the task to end; waitStop or the destructor joins the
 * worker, deletes it and sets Stopped.
 */
#include "Service.h"

#include "String.h"

#include <cstdarg>

namespace Basalt
{

Service::Service(const std::string& name) : serviceName(name), thread(nullptr), state(Created)
{
    log(Log::Info, "Initializing service...");
}

Service::~Service()
{
    if (state == Running && thread != nullptr)
    {
        // A worker that was never asked to stop would be joined for ever.
        stop();
    }
    if (state == Running || state == Stopping)
    {
        joinWorker();
    }
    log(Log::Info, "Service terminated. Bye!");
}

void Service::run(bool inCallerThread)
{
    if (state == Running || state == Stopping)
    {
        return;
    }
    // Set before the thread starts, so task loops that test isRunning see Running from their first
    // check.
    state = Running;
    if (inCallerThread)
    {
        log(Log::Info, "Running service...");
        onStart();
        task();
        onStop();
        // Inline, Stopped is set here, since no worker exists for joinWorker to join.
        state = Stopped;
        return;
    }
    log(Log::Info, "Running service in new thread...");
    thread = new Thread(&Service::threadTask, this);
    thread->run(nullptr);
}

void Service::threadTask(void* service)
{
    Service* self = static_cast<Service*>(service);
    self->log(Log::Info, "Thread started");
    self->onStart();
    self->task();
    self->onStop();
}

void Service::stop()
{
    if (state != Running)
    {
        return;
    }
    log(Log::Info, "Stopping service...");
    if (thread == nullptr)
    {
        // With no worker thread, nothing remains to join, so the state goes straight to Stopped.
        state = Stopped;
        log(Log::Info, "Service stopped");
        return;
    }
    thread->terminate();
    // Stopping makes isRunning false, which is what ends task loops; the state becomes Stopped
    // only once joinWorker has joined the thread.
    state = Stopping;
}

void Service::waitStop()
{
    if (state == Running || state == Stopping)
    {
        joinWorker();
    }
}

void Service::joinWorker()
{
    if (thread != nullptr)
    {
        thread->join();
        delete thread;
        thread = nullptr;
    }
    state = Stopped;
    log(Log::Info, "Service stopped");
}

bool Service::isRunning() const
{
    return state == Running;
}

bool Service::isStopped() const
{
    return state == Stopped;
}

const std::string& Service::name() const
{
    return serviceName;
}

void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const std::string text = String::vformat(format, args);
    va_end(args);
    log(level, text);
}

void Service::log(Log::Level level, const std::string& text) const
{
    // E.g. service "mqtt" logging "ready" prints "[mqtt] ready".
    Log::print(level, "[" + serviceName + "] " + text);
}

void Service::onStart() {}

void Service::onStop() {}

void Service::task() {}

} // namespace Basalt
