#pragma once

#include "Logger.h"

#include <cstdint>
#include <list>
#include <string>

namespace Backend
{

struct ArchiveName;
class ZipListing;

// Unpacks one archive of the store into its copy under the stage folder, a folder of its own
// named by the archive's name: unpacking it again replaces the copy, so the stage holds one copy
// per archive.
//
// An archive is unpacked file by file with "unzip", each file limited to one byte more than its
// listed size, so a file that outgrows its listing shows and nothing grows beyond the listed
// sizes. The listed sizes together must stay within maxContent and within the free space of the
// stage's file system less spaceReserve.
//
// Only proof of a lie, a file that unpacked to more bytes than its listing says, deletes the
// archive. Every other failure (no space, a write error, unzip missing or killed, a folder that
// cannot be made) removes the copy and keeps the archive, which the next start tries again.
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

private:
    // The most the listed sizes may add up to: maxContent, and the free space of the folder's
    // file system less spaceReserve.
    static uint64_t bound(const std::string& folder);
    // Unpacks one file; false when the archive is not to be used (it is then dealt with).
    bool unpackFile(const ArchiveName& archive, const std::string& destination, const std::string& entry,
                    uint64_t listed, std::list<std::string>& unpacked) const;
    // Logs why the archive is kept and removes its copy.
    void keep(const ArchiveName& archive, const std::string& destination, const std::string& reason) const;
    // Deletes the copy and the archive: it lied about its content.
    void discard(const ArchiveName& archive, const std::string& destination) const;
    // Whether every path lies inside the folder once links and ".." are resolved.
    bool insideFolder(const std::list<std::string>& paths, const std::string& folder) const;
};

} // namespace Backend
