#include "Unpacker.h"

#include "ArchiveName.h"
#include "String.h"
#include "Utils.h"
#include "ZipListing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace Backend
{

namespace
{

// unzip's exit status for a disk that is (or was) full.
constexpr int kDiskFull = 50;

// The files that unzip names on its "inflating:" (compressed) and "extracting:" (stored) lines:
// the text after the label's colon, trimmed. A colon inside the path is kept.
std::list<std::string> unpackedPaths(const std::string& output)
{
    std::list<std::string> paths;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        String::trim(line);
        for (const char* label : {"inflating:", "extracting:"})
        {
            if (line.rfind(label, 0) == 0)
            {
                const std::string path = String::trim(line.substr(std::string(label).size()));
                if (!path.empty())
                    paths.push_back(path);
            }
        }
    }
    return paths;
}

// The system's reason that unzip gives under its "cannot create" line; "" when there is none.
std::string creationError(const std::string& output)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find("cannot create") != std::string::npos && std::getline(lines, line))
            return String::trim(line);
    }
    return "";
}

// unzip takes a file name as a wildcard pattern; escaped, it names exactly that file.
std::string literalPattern(const std::string& name)
{
    std::string pattern;
    for (char c : name)
    {
        if (std::strchr("*?[\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The size of the file at the path; -1 when there is none.
int64_t sizeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

} // namespace

Unpacker::Unpacker(const std::string& loggerName) : Basalt::Core::Logger(loggerName) {}

std::string Unpacker::copyFolder(const ArchiveName& archive, const std::string& stage)
{
    // Named by a hash of the archive's name in lower-case hex: the readers pick a file's kind by
    // the first file code ("FA307") in its path, so the folder must hold none.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : archive.name)
        hash = (hash ^ c) * 1099511628211ull;
    return Utils::combinePath(stage, String::format("%016llx", ull(hash)));
}

std::string Unpacker::copyFolderOf(const std::string& unpacked, const std::string& stage)
{
    const std::string root = Utils::combinePath(stage, "");
    const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
    if (unpacked.rfind(prefix, 0) != 0)
        return "";
    const size_t end = unpacked.find('/', prefix.size());
    return end == std::string::npos ? "" : unpacked.substr(0, end);
}

uint64_t Unpacker::bound(const std::string& folder)
{
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0)
        return 0;
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return std::min(maxContent, available > spaceReserve ? available - spaceReserve : 0);
}

bool Unpacker::unpack(const ArchiveName& archive, const std::string& destination,
                      std::list<std::string>& unpacked) const
{
    const std::string command =
        String::format("unzip -o -d %s %s", destination.c_str(), archive.path.c_str());
    if (!ZipListing::literalPath(archive.path))
    {
        log(Log::Error, "ERROR: Archive refused : %s (wildcard character in its path)", archive.path.c_str());
        return false;
    }
    ZipListing listing;
    switch (listing.read(archive.path))
    {
    case ZipListing::Result::NotStarted:
        log(Log::Error, "ERROR: Failed to execute command : %s", command.c_str());
        keep(archive, destination, std::strerror(listing.startError()));
        return false;
    case ZipListing::Result::Unreadable:
        log(Log::Error, "ERROR: Not a readable ZIP archive : %s", archive.path.c_str());
        return false;
    case ZipListing::Result::Listed:
        break;
    }
    const std::string refusal = listing.refusal();
    if (!refusal.empty())
    {
        log(Log::Error, "ERROR: Archive refused : %s (%s)", archive.path.c_str(), refusal.c_str());
        return false;
    }

    // The earlier copy goes first: its space counts as free, and nothing of it stays mixed in.
    Utils::removePath(destination);
    const uint64_t content = listing.contentSize();
    const uint64_t allowed = bound(Utils::getPathFromFilepath(destination));
    if (content > allowed)
    {
        keep(archive, destination,
             String::format("%llu bytes listed, %llu bytes allowed", ull(content), ull(allowed)));
        return false;
    }
    errno = 0;
    if (!Utils::makePath(destination))
    {
        keep(archive, destination, std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    log(Log::Debug, "Executing command : %s", command.c_str());
    std::list<std::string> paths;
    for (const auto& entry : listing.entries())
    {
        if (!ZipListing::isFolder(entry) && !unpackFile(archive, destination, entry.name, entry.size, paths))
            return false;
    }
    if (!insideFolder(paths, destination))
    {
        Utils::removePath(destination);
        return false;
    }
    unpacked.insert(unpacked.end(), paths.begin(), paths.end());
    return true;
}

bool Unpacker::unpackFile(const ArchiveName& archive, const std::string& destination,
                          const std::string& entry, uint64_t listed, std::list<std::string>& unpacked) const
{
    // One byte more than listed may be written, which proves the listing wrong.
    const Utils::Run run =
        Utils::run({"unzip", "-o", "-d", destination, archive.path, literalPattern(entry)}, listed + 1);
    log(Log::Debug, "Command response  : %s", run.output.c_str());
    const int64_t written = sizeOf(Utils::combinePath(destination, entry));
    if (written > static_cast<int64_t>(listed))
    {
        log(Log::Error, "ERROR: Archive refused : %s (%s unpacked to %lld bytes, listed with %llu)",
            archive.path.c_str(), entry.c_str(), static_cast<long long>(written), ull(listed));
        discard(archive, destination);
        return false;
    }
    std::string reason;
    if (run.error != 0)
        reason = std::strerror(run.error);
    else if (run.signal != 0)
        reason = strsignal(run.signal);
    else if (run.exitStatus == kDiskFull)
        reason = std::strerror(ENOSPC);
    else if (run.exitStatus != 0 && run.exitStatus != 1)
        reason = creationError(run.output);
    if (reason.empty() && run.exitStatus != 0 && run.exitStatus != 1)
        reason = String::format("unzip ended with status %d", run.exitStatus);
    if (reason.empty() && written != static_cast<int64_t>(listed))
        reason = String::format("%s unpacked to %lld bytes, listed with %llu", entry.c_str(),
                                static_cast<long long>(written), ull(listed));
    if (!reason.empty())
    {
        if (run.exitStatus > 0)
            log(Log::Error, "ERROR: Command failed with status %d : unzip -o -d %s %s", run.exitStatus,
                destination.c_str(), archive.path.c_str());
        keep(archive, destination, reason);
        return false;
    }
    const std::list<std::string> paths = unpackedPaths(run.output);
    unpacked.insert(unpacked.end(), paths.begin(), paths.end());
    return true;
}

void Unpacker::keep(const ArchiveName& archive, const std::string& destination,
                    const std::string& reason) const
{
    log(Log::Error, "ERROR: Could not unpack archive : %s (%s)", archive.name.c_str(), reason.c_str());
    Utils::removePath(destination);
}

void Unpacker::discard(const ArchiveName& archive, const std::string& destination) const
{
    Utils::removePath(destination);
    if (archive.conventional && Utils::deleteFile(archive.path))
        log(Log::Info, "Deleted file : %s", archive.name.c_str());
}

bool Unpacker::insideFolder(const std::list<std::string>& paths, const std::string& folder) const
{
    const std::string root = Utils::realPath(folder) + "/";
    for (const auto& path : paths)
    {
        if (Utils::realPath(path).rfind(root, 0) != 0)
        {
            log(Log::Error, "ERROR: Unpacked file outside the stage folder : %s", path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace Backend
