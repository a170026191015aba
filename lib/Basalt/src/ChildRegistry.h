#pragma once

#include <sys/types.h>

#include <functional>

// The programs that Utils runs, listed from their start until they have ended (before they are
// reaped, so that a listed id never belongs to another process), so that the process can end
// them before it ends itself. Static functions only; safe to call from any thread.
class ChildRegistry
{
public:
    // Runs `start` (which forks and returns the child's id, or -1 with errno set) and lists the
    // child; once end() has begun, starts nothing and returns -1 with errno ECANCELED.
    static pid_t start(const std::function<pid_t()>& start);
    // Takes an ended child off the list; call it before the child is reaped.
    static void forget(pid_t pid);
    // Kills every listed child and returns once each has ended. From then on no child is started
    // and none is taken off the list: the caller is about to end the process.
    static void end();
};
