#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs programs as children of the service and ends them before the service ends: a child is
// listed from its start until it has ended (ChildRegistry), and the signals that end the service
// are taken by a thread of their own, which ends the listed children first. Static functions
// only; safe to call from any thread.
class ProgramRunner
{
public:
    // How a program ended.
    struct Run
    {
        std::string output;
        // The exit code; -1 when the program could not be started or was killed.
        int exitStatus = -1;
        // The signal that ended it, 0 when none did.
        int signal = 0;
        // errno of the failed start, 0 when it started.
        int error = 0;
    };

    // Runs the program (args[0], a path or a name looked up in PATH) without a shell, with
    // standard input from /dev/null, standard output collected and no other inherited
    // descriptor but standard error, and waits for its end. Every file it writes is limited to
    // fileSizeLimit bytes (0: no limit): a write beyond it ends the program (SIGXFSZ). With a
    // limit, what it writes to standard error is collected with its output.
    // The program never outlives the process, whatever ends it (kill -9 too): the kernel kills it
    // when the thread that called run() ends, and run() waits for it on that thread, so that is
    // only when the process ends.
    static Run run(const std::vector<std::string>& args, uint64_t fileSizeLimit);

    // From now on a SIGTERM, SIGINT, SIGHUP, SIGQUIT or SIGUSR1 that ends the process first kills
    // every program that run() is running and waits until each has ended; then the process ends
    // by that signal. run() starts no program after that. The signals are taken by a thread of
    // their own and blocked in every other: call it once, before any thread is started, so that
    // every thread inherits the block.
    static void endChildrenOnTermination();
};
