#include "Unpacker.h"

#include "ArchiveName.h"
#include "EntryStream.h"
#include "String.h"
#include "Utils.h"
#include "ZipListing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace Backend
{

namespace
{

// The most of unzip's messages kept: enough for the reason, whatever an archive makes it say.
constexpr size_t kMessageLimit = 64 * 1024;

// The reason in unzip's messages: the first line that is neither a warning nor the continuation
// of one, its runs of blanks made one; "" when it said nothing.
std::string unzipReason(const std::string& messages)
{
    std::istringstream lines(messages);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == ' ' || line.rfind("warning", 0) == 0)
            continue;
        std::string reason;
        for (char c : String::trim(line))
        {
            if (!(c == ' ' && !reason.empty() && reason.back() == ' '))
                reason += c;
        }
        return reason;
    }
    return "";
}

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

} // namespace

Unpacker::Unpacker(const std::string& loggerName) : Basalt::Core::Logger(loggerName) {}

std::string Unpacker::copyFolder(const ArchiveName& archive, const std::string& stage)
{
    // Named by a hash of the archive's name in lower-case hex: a name of fixed length that holds
    // no file code ("FA307").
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

Unpacker::Space Unpacker::space(const std::string& folder)
{
    return DiskRoom::space(folder);
}

std::string Unpacker::roomFor(uint64_t content, const std::string& folder)
{
    return roomFor(std::vector<uint64_t>{content}, folder);
}

std::string Unpacker::roomFor(const std::vector<uint64_t>& entrySizes, const std::string& folder)
{
    const uint64_t content = DiskRoom::bytesOf(entrySizes);
    if (content > maxContent)
        return String::format("%llu bytes listed, more than the %llu bytes an archive may hold", ull(content),
                              ull(maxContent));
    return DiskRoom(space(folder), spaceReserve).shortage(entrySizes);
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
    // Each file and each folder made takes room of its own, the copy's folder included.
    std::vector<uint64_t> sizes;
    std::vector<std::string_view> names;
    for (const auto& entry : listing.entries())
    {
        names.push_back(entry.name);
        if (!ZipListing::isFolder(entry))
            sizes.push_back(entry.size);
    }
    sizes.resize(sizes.size() + DiskRoom::folders(names) + 1, 0);
    const std::string noRoom = roomFor(sizes, Utils::getPathFromFilepath(destination));
    if (!noRoom.empty())
    {
        keep(archive, destination, noRoom);
        return false;
    }
    errno = 0;
    if (!Utils::makePath(destination))
    {
        keep(archive, destination, std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    // One run streams every file's content; the files are laid out here, each held to its listing.
    log(Log::Debug, "Executing command : unzip -p %s", archive.path.c_str());
    EntryStream files(destination, listing.entries());
    const Utils::Run run = Utils::run(
        {"unzip", "-p", ZipListing::pathArgument(archive.path)},
        [&files](const char* data, size_t size) { return files.take(data, size); }, kMessageLimit);
    files.finish();
    log(Log::Debug, "Command response  : %s", run.output.c_str());
    if (!accepted(archive, destination, command, run, files) || !insideFolder(files.paths(), destination))
    {
        Utils::removePath(destination);
        return false;
    }
    unpacked.insert(unpacked.end(), files.paths().begin(), files.paths().end());
    return true;
}

bool Unpacker::accepted(const ArchiveName& archive, const std::string& destination,
                        const std::string& command, const Utils::Run& run, const EntryStream& files) const
{
    using Outcome = EntryStream::Outcome;
    if (files.outcome() == Outcome::Beyond)
    {
        log(Log::Error, "ERROR: Archive refused : %s (unpacks to more than the %llu bytes listed)",
            archive.path.c_str(), ull(files.listedSize()));
        discard(archive, destination);
        return false;
    }
    if (files.outcome() == Outcome::Failed)
    {
        keep(archive, destination,
             String::format("%s: %s", std::strerror(files.error()), files.entry().c_str()));
        return false;
    }
    std::string reason;
    if (run.error != 0)
    {
        log(Log::Error, "ERROR: Failed to execute command : %s", command.c_str());
        reason = std::strerror(run.error);
    }
    else if (run.signal != 0)
        reason = strsignal(run.signal);
    else if (run.exitStatus != 0 && run.exitStatus != 1)
    {
        log(Log::Error, "ERROR: Command failed with status %d : %s", run.exitStatus, command.c_str());
        reason = unzipReason(run.output);
        if (reason.empty())
            reason = String::format("unzip ended with status %d", run.exitStatus);
    }
    else if (files.outcome() == Outcome::Short)
        reason = files.entry() + " unpacked to fewer bytes than listed";
    else if (files.outcome() == Outcome::Mismatch)
        reason = files.entry() + " does not match the checksum listed for it";
    if (reason.empty())
        return true;
    keep(archive, destination, reason);
    return false;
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
