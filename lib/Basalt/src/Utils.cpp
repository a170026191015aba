/*
 * File, path and process helpers over POSIX calls: reading a whole file, testing and moving paths,
 * listing a directory's files or folders filtered by a wildcard pattern, and removing a tree.
 * removeTree walks the tree with one open folder descriptor at a time and checks each way back up
 * by device and inode. removePath judges success by whether the path is gone afterwards. Commands
 * run through ProgramRunner, and the dump helpers write bytes as hex to a stream.
 */
#include "Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <libgen.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ProgramRunner.h"
#include "String.h"

namespace
{
size_t lastSeparator(const std::string& path)
{
    // Both slash and backslash count as separators here, though combinePath adds only '/'.
    return path.find_last_of("/\\");
}

// Lists the entries of a directory that are (or are not) directories themselves.
bool listEntries(const std::string& dir, std::list<std::string>& list, const std::string& pattern,
                 bool directories)
{
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr)
    {
        return false;
    }
    while (const dirent* entry = readdir(handle))
    {
        const std::string name = entry->d_name;
        // Names starting with a dot are skipped, which covers "." and ".." and also hidden
        // entries.
        if (name.empty() || name[0] == '.')
        {
            continue;
        }
        const std::string full = Utils::combinePath(dir, name);
        // A link that cannot be followed is an entry too, and no directory.
        struct stat info;
        // stat follows links, so a link to a folder counts as a folder. The lstat fallback gives a
        // broken link the mode of a link, which lists it with the files.
        const bool found = stat(full.c_str(), &info) == 0 || lstat(full.c_str(), &info) == 0;
        if (!found || S_ISDIR(info.st_mode) != directories)
        {
            continue;
        }
        // The pattern is matched against the bare name, but the list receives the combined path.
        if (pattern.empty() || Utils::match(name, pattern))
        {
            list.push_back(full);
        }
    }
    closedir(handle);
    return true;
}

// The entries of the open folder, split into its folders and everything else; false when it
// cannot be read.
bool readFolder(int fd, std::vector<std::string>& folders, std::vector<std::string>& others)
{
    // closedir closes the descriptor handed to fdopendir, so the listing runs on a duplicate and
    // the caller keeps fd.
    const int copy = dup(fd);
    DIR* handle = copy < 0 ? nullptr : fdopendir(copy);
    if (handle == nullptr)
    {
        if (copy >= 0)
        {
            close(copy);
        }
        return false;
    }
    while (const dirent* entry = readdir(handle))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
        {
            continue;
        }
        struct stat info;
        // A link is never taken as a folder. fstatat does not follow it, so removeTree unlinks a
        // link to a folder instead of descending into it.
        const bool folder =
            entry->d_type == DT_DIR ||
            (entry->d_type == DT_UNKNOWN && fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISDIR(info.st_mode));
        (folder ? folders : others).push_back(name);
    }
    closedir(handle);
    return true;
}

// Opens the folder named relative to the open one without following a link; -1 when it cannot.
int openFolder(int at, const char* name, struct stat& info)
{
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-folder. fstat fills info
    // with the device and inode the walk records.
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &info) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the path and, for a folder, everything in it. However deep the tree, one descriptor is
// open at a time and no path longer than a name is formed: the walk keeps the names of the
// folders it went down, and comes back up through "..", which must be the folder it left. The
// first failure stays in errno.
bool removeTree(const std::string& path)
{
    struct stat info;
    // A path that is already missing counts as removed.
    if (lstat(path.c_str(), &info) != 0)
    {
        return errno == ENOENT;
    }
    // A file or a link, even one pointing at a folder, is unlinked, not followed.
    if (!S_ISDIR(info.st_mode))
    {
        return unlink(path.c_str()) == 0;
    }
    struct Level
    {
        std::string name;
        dev_t device;
        ino_t inode;
        // Its folders still to go down into.
        std::vector<std::string> folders;
    };
    int fd = openFolder(AT_FDCWD, path.c_str(), info);
    if (fd < 0)
    {
        return false;
    }
    // The levels are a stack from the root down. The root's name is the whole path and is used
    // only through rmdir at the end.
    std::vector<Level> levels{{path, info.st_dev, info.st_ino, {}}};
    int failure = 0;
    // Only the first error is kept; EIO stands in when errno was 0.
    const auto failed = [&failure] { failure = failure != 0 ? failure : (errno != 0 ? errno : EIO); };
    bool entered = true;
    while (fd >= 0)
    {
        Level& level = levels.back();
        std::vector<std::string> others;
        // entered makes each folder be read once, on arrival. Later passes over the same level go
        // on with the folders still listed in it.
        if (entered && !readFolder(fd, level.folders, others))
        {
            failed();
        }
        entered = false;
        for (const std::string& name : others)
        {
            // A failure here is recorded but does not stop the walk, which goes on with the other
            // entries.
            if (unlinkat(fd, name.c_str(), 0) != 0)
            {
                failed();
            }
        }
        // The walk is depth first: one child is entered, and the parent's remaining folders wait
        // in its Level.
        if (!level.folders.empty())
        {
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            const int child = openFolder(fd, name.c_str(), info);
            if (child < 0)
            {
                failed();
                // An unopenable child is left in place and the walk continues with this level's
                // other folders. Removing this level later then fails as not empty.
                continue;
            }
            close(fd);
            fd = child;
            levels.push_back({name, info.st_dev, info.st_ino, {}});
            entered = true;
            continue;
        }
        // Once the root's folders are all handled the walk ends; the root is removed below through
        // its path.
        if (levels.size() == 1)
        {
            break;
        }
        // The name is moved out before pop_back, because level refers to the element being
        // removed.
        const std::string name = std::move(level.name);
        levels.pop_back();
        // The child is closed only after ".." is opened from it, so one descriptor at most is open
        // between steps.
        const int parent = openFolder(fd, "..", info);
        close(fd);
        fd = -1;
        if (parent < 0 || info.st_dev != levels.back().device || info.st_ino != levels.back().inode)
        {
            // The tree was moved meanwhile: nothing outside it is touched.
            failed();
            if (parent >= 0)
            {
                close(parent);
            }
            break;
        }
        fd = parent;
        // This removes the child just left, now empty unless something in it failed to go.
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
        {
            failed();
        }
    }
    if (fd >= 0)
    {
        close(fd);
    }
    // The root is removed only when nothing failed.
    if (failure == 0 && rmdir(path.c_str()) != 0)
    {
        failed();
    }
    // errno ends as 0 on success.
    errno = failure;
    return failure == 0;
}

} // namespace

// Read through the descriptor: a stream would throw on a read error such as a directory's.
std::vector<unsigned char> Utils::readFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return {};
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;)
    {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            // A read error gives an empty result, the same as an empty or unopenable file.
            bytes.clear();
            break;
        }
        if (count == 0)
        {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    close(fd);
    return bytes;
}

bool Utils::deleteFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool Utils::fileExists(const std::string& path)
{
    // access follows links, so a broken link reports false.
    return access(path.c_str(), F_OK) == 0;
}

bool Utils::moveFile(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool Utils::pathExists(const std::string& path)
{
    struct stat info;
    // True only for a folder, following links.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Utils::isSymlink(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFLNK;
}

std::string Utils::readSymlink(const std::string& path)
{
    char target[1024];
    // readlink writes no terminator, so the length returned bounds the string. A path that is not
    // a link comes back unchanged.
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    if (length < 0)
    {
        return path;
    }
    return std::string(target, static_cast<size_t>(length));
}

std::string Utils::realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // When resolution fails, for example for a missing path, the input is returned as given.
    if (realpath(path.c_str(), resolved) == nullptr)
    {
        return path;
    }
    return resolved;
}

bool Utils::makePath(const std::string& path)
{
    if (path.empty())
    {
        return false;
    }
    // Create each level from the top down; levels that exist already are fine.
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1))
    {
        mkdir(path.substr(0, end).c_str(), 0777);
    }
    mkdir(path.c_str(), 0777);
    // mkdir errors are ignored; the result is whether a folder now stands at the path.
    return pathExists(path);
}

bool Utils::removePath(const std::string& path)
{
    // removeTree's own result is not used; what decides is whether the path is gone afterwards.
    removeTree(path);
    const int error = errno;
    struct stat info;
    const bool gone = lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    // Afterwards errno is 0 when the path is gone, removeTree's error otherwise, or EEXIST if that
    // was 0.
    errno = gone ? 0 : (error != 0 ? error : EEXIST);
    return gone;
}

std::string Utils::combinePath(const std::string& first, const std::string& second)
{
    if (second.empty())
    {
        return first;
    }
    std::string result = first;
    if (!result.empty() && result.back() != '/')
    {
        result += '/';
    }
    // A single leading slash of the second part is dropped. "a" + "/b" and "a/" + "b" both give
    // "a/b"; "" + "/b" gives "b".
    result.append(second, second[0] == '/' ? 1 : 0, std::string::npos);
    return result;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    const size_t separator = lastSeparator(path);
    // Without a separator the whole path is the file name.
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    const size_t separator = lastSeparator(path);
    // Without a separator the whole path comes back as well, not an empty text.
    return separator == std::string::npos ? path : path.substr(0, separator);
}

std::string Utils::getFileExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    // The extension keeps its dot: "x.tar.gz" gives ".gz", and a path without a dot gives "".
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& extension)
{
    // Without a dot the extension is simply appended. "a.txt" with ".log" gives "a.log".
    return path.substr(0, path.rfind('.')) + extension;
}

bool Utils::match(const std::string& text, const std::string& pattern)
{
    // Greedy walk that remembers the last "*": on a mismatch the "*" takes one more character
    // and the walk resumes after it. Only the last "*" needs retrying, so the cost stays at
    // text length x pattern length at worst, with no recursion.
    size_t t = 0;
    size_t p = 0;
    size_t star = std::string::npos;
    size_t starText = 0;
    // Example "abc" with "a*c": 'a' matches; '*' is noted at text 1; 'c' fails against 'b', so the
    // '*' takes 'b' and the walk resumes at text 2, where 'c' matches.
    while (t < text.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            starText = t;
        }
        else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]))
        {
            ++p;
            ++t;
        }
        else if (star != std::string::npos)
        {
            p = star + 1;
            t = ++starText;
        }
        else
        {
            return false;
        }
    }
    // Trailing '*' match the empty rest. Otherwise the pattern must be used up, so an empty
    // pattern matches only empty text.
    while (p < pattern.size() && pattern[p] == '*')
    {
        ++p;
    }
    return p == pattern.size();
}

bool Utils::listFilesInDir(const std::string& dir, std::list<std::string>& list, const std::string& pattern)
{
    return listEntries(dir, list, pattern, false);
}

bool Utils::listDirectoriesInDir(const std::string& dir, std::list<std::string>& list,
                                 const std::string& pattern)
{
    return listEntries(dir, list, pattern, true);
}

std::list<std::string> Utils::listFiles(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> list;
    // A folder that cannot be opened gives an empty list, the same as one with no match.
    listFilesInDir(dir, list, pattern);
    return list;
}

std::list<std::string> Utils::listDirectories(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> list;
    listDirectoriesInDir(dir, list, pattern);
    return list;
}

std::string Utils::getAppPath()
{
    // getauxval gives 0 when the kernel passed no executable name. That name is the path given to
    // exec, which may be relative.
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr)
    {
        return "";
    }
    std::string copy = started;
    // dirname may write into its argument, so it works on a copy; realpath then makes the folder
    // absolute.
    const std::string directory = dirname(&copy[0]);
    char resolved[PATH_MAX];
    if (realpath(directory.c_str(), resolved) == nullptr)
    {
        return "";
    }
    return resolved;
}

std::string Utils::getCurrPath()
{
    char path[1024];
    // The empty text when getcwd fails, including for a path longer than the buffer.
    return getcwd(path, sizeof(path)) != nullptr ? path : "";
}

std::string Utils::changeToAppPath()
{
    // When getAppPath fails its empty text reaches chdir, which fails too, so "" comes back.
    return changeToPath(getAppPath());
}

std::string Utils::changeToPath(const std::string& path)
{
    return chdir(path.c_str()) == 0 ? path : "";
}

std::string Utils::getProcessId()
{
    return String::fromInteger(getpid());
}

std::string Utils::execute(const std::vector<std::string>& args)
{
    int exitStatus = 0;
    return execute(args, exitStatus);
}

std::string Utils::execute(const std::vector<std::string>& args, int& exitStatus)
{
    // A size limit of 0 is what ProgramRunner receives here.
    return execute(args, exitStatus, 0);
}

std::string Utils::execute(const std::vector<std::string>& args, int& exitStatus, uint64_t fileSizeLimit)
{
    ProgramRunner::Run result = ProgramRunner::run(args, fileSizeLimit);
    exitStatus = result.exitStatus;
    return std::move(result.output);
}

void Utils::dump(const std::vector<unsigned char>& bytes, std::ostream& out, size_t bytesPerLine, bool ascii)
{
    if (bytes.empty())
    {
        return;
    }
    // A width of 0 puts every byte on one line.
    const size_t perLine = bytesPerLine == 0 ? bytes.size() : bytesPerLine;
    // The stream's flags and fill are saved before hex output and restored at the end.
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    out << std::hex << std::setfill('0');
    for (size_t start = 0; start < bytes.size(); start += perLine)
    {
        const size_t count = std::min(perLine, bytes.size() - start);
        std::string column;
        for (size_t i = start; i < start + count; ++i)
        {
            out << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
            column += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        }
        if (ascii)
        {
            // Each byte takes three characters, so a short last line is padded to line up the text
            // column. With 16 per line and 5 bytes left, 33 spaces are added.
            out << std::string(3 * (perLine - count), ' ') << " | " << column;
        }
        out << '\n';
    }
    out.flags(flags);
    out.fill(fill);
}

void Utils::printVector(const std::vector<unsigned char>& bytes, std::ostream& out)
{
    out << "Size : " << std::dec << bytes.size() << '\n' << std::hex << std::setfill('0');
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        out << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
        // Sixteen bytes per line; a size that is a multiple of 16 ends with an empty line.
        if ((i + 1) % 16 == 0)
        {
            out << '\n';
        }
    }
    out << '\n' << std::dec;
}

std::vector<unsigned char> Utils::decToBCD(int value)
{
    if (value < 0)
    {
        return {};
    }
    std::vector<unsigned char> digits;
    // One decimal digit per byte, most significant first: 305 gives {3, 0, 5}, 0 gives {0}, and a
    // negative value gives an empty vector.
    do
    {
        digits.insert(digits.begin(), static_cast<unsigned char>(value % 10));
        value /= 10;
    } while (value > 0);
    return digits;
}
