#pragma once

#include "DiskRoom.h"
#include "Logger.h"
#include "Utils.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Backend
{

struct ArchiveName;
class EntryStream;

// Unpacks one archive of the store into its copy under the stage folder, a folder of its own
// named by the archive's name: unpacking it again replaces the copy, so the stage holds one copy
// per archive.
//
// The archive is listed ("unzip -Z", "unzip -v") and its content streamed in one run
// ("unzip -p"), whatever its number of entries; the files are laid out here (EntryStream), each
// held to its own listed size. The listed sizes together must stay within maxContent, and the
// files and folders must fit on the stage's file system above spaceReserve, counted in its blocks
// and inodes (DiskRoom).
//
// Only proof of a lie, content beyond what the listing gives, deletes the archive. Every other
// failure (no space, a write error, unzip missing, failing or killed, content that falls short
// of its listing) removes the copy and keeps the archive, which the next start tries again.
class Unpacker : public Basalt::Core::Logger
{
public:
    static constexpr uint64_t maxContent = 1ull << 30;
    static constexpr uint64_t spaceReserve = 16ull << 20;

    // Logs under the name of the store that uses it.
    explicit Unpacker(const std::string& loggerName);

    // The folder of the archive's copy under the stage.
    static std::string copyFolder(const ArchiveName& archive, const std::string& stage);
    // The copy folder under the stage that holds an unpacked file; "" when the path is not
    // under the stage.
    static std::string copyFolderOf(const std::string& unpacked, const std::string& stage);

    // Unpacks the archive into the destination, replacing what was there, and appends the
    // paths of its files; false when the archive was refused or could not be unpacked.
    bool unpack(const ArchiveName& archive, const std::string& destination,
                std::list<std::string>& unpacked) const;

    // The free blocks, block size and free inodes of the folder's file system, or the errno of
    // the failed look.
    using Space = DiskRoom::Space;
    static Space space(const std::string& folder);
    // Why content of this size, unpacked as one file, cannot go into the folder (as the
    // overload below). "" when it can.
    static std::string roomFor(uint64_t content, const std::string& folder);
    // Why files and folders of these sizes (0 for a folder, each with an inode of its own)
    // cannot be unpacked into the folder: more than maxContent listed, or more blocks or inodes
    // than its file system has free above spaceReserve. "" when they can.
    static std::string roomFor(const std::vector<uint64_t>& entrySizes, const std::string& folder);

private:
    // Whether the streamed files and unzip's end make a good copy; deals with the archive when
    // not.
    bool accepted(const ArchiveName& archive, const std::string& destination, const std::string& command,
                  const Utils::Run& run, const EntryStream& files) const;
    // Logs why the archive is kept and removes its copy.
    void keep(const ArchiveName& archive, const std::string& destination, const std::string& reason) const;
    // Deletes the copy and the archive: it lied about its content.
    void discard(const ArchiveName& archive, const std::string& destination) const;
    // Whether every path lies inside the folder once links and ".." are resolved.
    bool insideFolder(const std::list<std::string>& paths, const std::string& folder) const;
};

} // namespace Backend
