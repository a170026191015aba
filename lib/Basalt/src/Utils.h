#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

// Files, paths, directories, programs and byte dumps. Static functions only, without
// state. Paths are plain texts with "/" as the separator; the splitting functions accept "\\"
// too. No function throws for a failed platform call: failures give false, an empty text or an
// empty list.
class Utils
{
public:
    // Files
    static std::vector<unsigned char> readFile(const std::string& path);
    static bool deleteFile(const std::string& path);
    static bool fileExists(const std::string& path);
    static bool moveFile(const std::string& from, const std::string& to);
    static bool pathExists(const std::string& path);
    static bool isSymlink(const std::string& path);
    static std::string readSymlink(const std::string& path);
    static std::string realPath(const std::string& path);
    static bool makePath(const std::string& path);
    // Removes the path, a folder with everything in it however deep; false, with errno set to the
    // first failure, when something of it stays.
    static bool removePath(const std::string& path);

    // Path texts
    static std::string combinePath(const std::string& first, const std::string& second);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string getPathFromFilepath(const std::string& path);
    static std::string getFileExtension(const std::string& path);
    static std::string changeFileExt(const std::string& path, const std::string& extension);
    // Whole-text wildcard match: "*" any run (also empty), "?" exactly one character.
    static bool match(const std::string& text, const std::string& pattern);

    // Directories: full paths of the entries whose names match the pattern (an empty pattern
    // takes every entry); hidden entries are never listed; unsorted.
    static bool listFilesInDir(const std::string& dir, std::list<std::string>& list,
                               const std::string& pattern);
    static bool listDirectoriesInDir(const std::string& dir, std::list<std::string>& list,
                                     const std::string& pattern);
    static std::list<std::string> listFiles(const std::string& dir, const std::string& pattern);
    static std::list<std::string> listDirectories(const std::string& dir, const std::string& pattern);

    // Process
    static std::string getAppPath();
    static std::string getCurrPath();
    static std::string changeToAppPath();
    static std::string changeToPath(const std::string& path);
    static std::string getProcessId();
    // Runs the program (args[0], a path or a name looked up in PATH) without a shell, with
    // standard input from /dev/null, standard output collected and no other inherited
    // descriptor but standard error. Returns what it wrote; "" when it cannot be started.
    static std::string execute(const std::vector<std::string>& args);
    // The same; exitStatus receives the program's exit code, or -1 when it could not be
    // started or did not end normally (killed by a signal).
    static std::string execute(const std::vector<std::string>& args, int& exitStatus);
    // The same, with every file the program writes limited to fileSizeLimit bytes (0: no limit):
    // a write beyond it ends the program (SIGXFSZ), which then did not end normally. With a
    // limit, what the program writes to standard error is collected with its output. The
    // program is run by ProgramRunner, which ends it before the service ends.
    static std::string execute(const std::vector<std::string>& args, int& exitStatus, uint64_t fileSizeLimit);

    // Bytes
    static void dump(const std::vector<unsigned char>& bytes, std::ostream& out, size_t bytesPerLine = 16,
                     bool ascii = true);
    static void printVector(const std::vector<unsigned char>& bytes, std::ostream& out);
    static std::vector<unsigned char> decToBCD(int value);
};
