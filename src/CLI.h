#pragma once

#include "Version.h"

#include <string>

// The program's command line: banner, usage text, option parser and the "--decrypt"
// conversion. Keeps no state; parse tells main what to do, and main ends the process.
class CLI
{
public:
    static constexpr const char* AppName = "veltamc";
    static constexpr const char* AppVersion = VELTAMC_VERSION;
    static constexpr const char* DefaultConfPath = "veltamc.conf";

    enum class Action
    {
        Run,
        Usage,
        Version,
        Decrypt,
        Error,
    };

    struct Options
    {
        int verbosity = 0;
        bool useStderr = false;
        bool useColor = false;
        // Both point into the command line (or at the built-in default).
        const char* confPath = DefaultConfPath;
        const char* decryptCipher = nullptr;
        Action action = Action::Run;
    };

    static constexpr int MaxVerbosity = 5;

    // "veltamc v<version> (<build date>, <build time>)" and a newline.
    static std::string appInfo();
    static std::string appUsage();
    // Reads the options in order; "-h" and "-V" end the reading at once. A bad option gives
    // Action::Error after getopt's own diagnostic on standard error.
    static Options parse(int argc, char** argv);
    // Prints plain text, hash and salt; 0 on success, -1 when the cipher cannot be converted.
    static int decryptOperatorPass(const char* cipher);
    // The operator-password key of a settings file, read without creating or repairing it;
    // empty when the file, its JSON or the key is missing.
    static std::string operatorPassKey(const std::string& confPath);
    // The build date as "May 21 2024".
    static std::string buildDate();
};
