#include "CLI.h"
#include "Helpers.h"
#include "Log.h"
#include "Manager.h"
#include "ProgramRunner.h"
#include "Utils.h"

#include <malloc.h>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace
{

// Runs the service, or the "--decrypt" conversion; returns the exit status.
int runProgram(const CLI::Options& options, std::unique_ptr<norva::Manager>& manager)
{
    Log::open(CLI::AppName, options.useStderr, options.useColor);
    Log::setLevel(static_cast<Log::Level>(options.verbosity));
    Log::info("%s v%s started", CLI::AppName, CLI::AppVersion);
    Log::info("Log level is : %d", options.verbosity);
    Log::info("App path is  : %s", Utils::getAppPath().c_str());

    if (options.action == CLI::Action::Decrypt)
    {
        Helpers::setOperatorPassKey(CLI::operatorPassKey(options.confPath));
        return CLI::decryptOperatorPass(options.decryptCipher);
    }
    // One heap for every thread: a request is parsed on an MQTT thread, and the allocator gives
    // the free top of a thread's own heap back to the system only when that thread frees a large
    // block, never on malloc_trim, so a parsed 1 MiB request would stay resident for good.
    mallopt(M_ARENA_MAX, 1);
    // Before any other thread starts, so that every thread inherits the block of the signals
    // that the thread started here waits for.
    ProgramRunner::endChildrenOnTermination();
    manager = std::make_unique<norva::Manager>(options.confPath);
    manager->run(true);
    manager.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::cout << CLI::appInfo() << std::flush;
    std::unique_ptr<norva::Manager> manager;
    try
    {
        const CLI::Options options = CLI::parse(argc, argv);
        switch (options.action)
        {
        case CLI::Action::Usage:
            std::cout << CLI::appUsage() << std::flush;
            return 0;
        case CLI::Action::Version:
            return 0;
        case CLI::Action::Error:
            throw std::runtime_error("Could not parse arguments");
        default:
            return runProgram(options, manager);
        }
    }
    catch (const std::exception& e)
    {
        manager.reset();
        std::cout << "ERROR: " << e.what() << std::endl;
        return 1;
    }
}
