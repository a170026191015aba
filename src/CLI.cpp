/*
 * Gives the program's banner and usage text and parses the command line with getopt_long into
 * Options. It also runs the "--decrypt" conversion and reads the operator pass key from a settings
 * file. parse stops at the first -h, -V or bad option; otherwise it chooses Decrypt when a cipher
 * was given and Run when not. Every function is static and independent of the others.
 */
#include "CLI.h"

#include "Helpers.h"
#include "Settings.h"

#include <getopt.h>

#include <iostream>
#include <sstream>

namespace
{

const char* const kExampleCipher = "3C9A0E71B24F86D5";
const char* const kOperatorPassKey = "backend/operatorPassKey";

} // namespace

std::string CLI::buildDate()
{
    // As the compiler gives it: a one-digit day padded with a blank ("Dec  4 2026").
    return __DATE__;
}

std::string CLI::appInfo()
{
    // Both the date and the time are those at which this file was compiled.
    return std::string(AppName) + " v" + AppVersion + " (" + buildDate() + ", " + __TIME__ + ")\n";
}

std::string CLI::appUsage()
{
    std::ostringstream text;
    text << "Usage:\n"
         << "  " << AppName << " [options] /path/to/files/\n"
         << "Options:\n"
         << "  -h, --help    : Print this screen and exit.\n"
         << "  -V, --version : Print version and exit.\n"
         << "  -v, --verbose : Increases verbosity level of log messages.\n"
         << "  -e, --stderr  : Print messages to stderr as well as syslog.\n"
         << "  -c, --color   : Use VT100 terminal color codes for messages.\n"
         << "  -f, --conf    : Configuration file. Default is '" << DefaultConfPath << "'.\n"
         << "  -d, --decrypt : Decrypts the operator password, converts to SHA256 hash/salt and exits.\n"
         << "Example:\n"
         << "  " << AppName << " -ecvv --conf " << DefaultConfPath << "\n"
         << "  " << AppName << " --decrypt " << kExampleCipher << "\n"
         << "\n";
    return text.str();
}

CLI::Options CLI::parse(int argc, char** argv)
{
    // The closing all-null entry ends the table for getopt_long. In the short string, "f:" and
    // "d:" each take an argument.
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},       {"stderr", no_argument, nullptr, 'e'},
        {"color", no_argument, nullptr, 'c'},         {"conf", required_argument, nullptr, 'f'},
        {"decrypt", required_argument, nullptr, 'd'}, {nullptr, 0, nullptr, 0},
    };
    Options options;
    // 0 makes getopt start afresh, so the command line can be parsed more than once.
    optind = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, "hVvecf:d:", longOptions, nullptr)) != -1)
    {
        switch (option)
        {
        case 'h':
            options.action = Action::Usage;
            return options;
        case 'V':
            options.action = Action::Version;
            return options;
        case 'v':
            // Repeats past the cap are ignored: "-vvvvvvv" gives a verbosity of 5.
            if (options.verbosity < MaxVerbosity)
                ++options.verbosity;
            break;
        case 'e':
            options.useStderr = true;
            break;
        case 'c':
            options.useColor = true;
            break;
        case 'f':
            options.confPath = optarg;
            break;
        case 'd':
            options.decryptCipher = optarg;
            break;
        // This covers '?', which getopt returns for an unknown option or one missing its argument.
        default:
            options.action = Action::Error;
            return options;
        }
    }
    // Any -d makes the action Decrypt whatever else was given. With "-d A -d B", only B is kept.
    options.action = options.decryptCipher ? Action::Decrypt : Action::Run;
    return options;
}

int CLI::decryptOperatorPass(const char* cipher)
{
    const std::vector<std::string> result = Helpers::convertOperatorPassword(cipher);
    // The result is read as hash, salt and plain text at indices 0, 1 and 2. Fewer than three
    // items, or an empty hash, counts as failure.
    if (result.size() < 3 || result[0].empty())
    {
        std::cerr << "ERROR: Could not decrypt the provided cipher" << std::endl;
        return -1;
    }
    std::cout << "Plain : " << result[2] << std::endl;
    std::cout << "Hash  : " << result[0] << std::endl;
    std::cout << "Salt  : " << result[1] << std::endl;
    return 0;
}

std::string CLI::operatorPassKey(const std::string& confPath)
{
    SettingStore settings;
    try
    {
        // A loading error thrown as an exception is swallowed, so a broken file gives the same
        // empty result as a missing key.
        if (settings.loadJSON(confPath) && settings.exists(kOperatorPassKey))
            return settings.get(kOperatorPassKey).toString();
    }
    catch (const std::exception&)
    {
    }
    return std::string();
}
