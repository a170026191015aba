#pragma once

#include "CentralDirectory.h"
#include "DiskRoom.h"
#include "Logger.h"
#include "UnpackedFile.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Backend
{

struct ArchiveName;
class ZipArchive;

// Unpacks one archive of the store into its copy under the stage folder, a folder of its own
// named by the archive's name: unpacking it again replaces the copy, so the stage holds one copy
// per archive.
//
// The archive is read here, through libzip: its central directory is the listing, and each
// entry's content is written by the service, held to its listed size and checked against its
// CRC-32. No program is run and nothing is asked of anyone. Before libzip reads the archive, its
// end records must name no disk but the first, every central directory that libzip would read
// (CentralDirectory::locate) must fill its place with whole records and stay within maxDirectory
// bytes, and the listing that libzip makes of it within maxListing bytes of memory. libzip then
// reads only the bytes so measured (CentralDirectory::measured, through a FencedSource): a read
// outside them keeps the archive unread, whatever the checks missed. Before anything is written,
// libzip's listing must be the central directory's own bytes, every entry must pass the rules of
// EntryRules, be readable and agree with its local header and its data descriptor if it has one,
// the listed sizes together must stay within maxContent, and the files and folders must fit on
// the stage's file system above spaceReserve, counted in its blocks and inodes (DiskRoom). While
// the copy is written, after every entry, the file system's own count of free blocks and inodes
// must stay above the reserve.
// The copy is written into a folder beside its place and takes that place only once it is
// whole, so a copy that a stop cut short is never taken for one.
//
// Only proof of a lie, content beyond what the listing gives, deletes the archive. Every other
// failure (an archive that cannot be read or is refused, no space, a write error, content short
// of its listing or with another checksum) removes the copy and keeps the archive, which the
// next start tries again.
class Unpacker : public Basalt::Core::Logger
{
public:
    static constexpr uint64_t maxContent = 1ull << 30;
    static constexpr uint64_t spaceReserve = 16ull << 20;
    static constexpr uint64_t maxDirectory = 16ull << 20;
    static constexpr uint64_t maxListing = 40ull << 20;

    // Logs under the name of the store that uses it.
    explicit Unpacker(const std::string& loggerName);

    // The folder of the archive's copy under the stage.
    static std::string copyFolder(const ArchiveName& archive, const std::string& stage);
    // The copy folder under the stage that holds an unpacked file; "" when the path is not
    // under the stage.
    static std::string copyFolderOf(const std::string& unpacked, const std::string& stage);

    // Unpacks the archive into the destination, replacing what was there, and appends its
    // files with what the archive lists for each; false when the archive was refused or could
    // not be unpacked.
    bool unpack(const ArchiveName& archive, const std::string& destination,
                std::list<UnpackedFile>& unpacked) const;

    // The free blocks, block size and free inodes of the folder's file system, or the errno of
    // the failed look.
    using Space = DiskRoom::Space;
    static Space space(const std::string& folder);
    // Why files of these sizes and the folders that the entries make (each folder an inode, and
    // the blocks its entries take) cannot be unpacked into the folder: more than maxContent
    // listed, or more blocks or inodes than its file system has free above spaceReserve. "" when
    // they can.
    static std::string roomFor(const std::vector<uint64_t>& fileSizes,
                               const std::vector<DiskRoom::Entry>& entries, const std::string& folder);
    // Why the file system of the folder has no more room: its free blocks or inodes have come
    // into the reserve; "" while they have not.
    static std::string reserveCrossed(const std::string& folder);

private:
    // What became of an archive.
    struct Verdict
    {
        enum Kind
        {
            Unpacked,
            // Not a ZIP archive that can be read.
            Unreadable,
            // An entry that no archive may hold: a link or a name outside the folder.
            Refused,
            // Not unpacked, for the reason given; kept for the next start.
            Kept,
            // An entry holds more than its listing: the archive is deleted.
            Lie,
        };
        Kind kind = Kept;
        std::string reason;
    };

    // What the archive lists for a file written: its size and CRC-32.
    struct Listed
    {
        uint64_t size;
        uint32_t crc;
    };
    // The names of the files written, one after the other, the end of each and what the archive
    // lists for each: held compact while libzip's listing takes its room, and made paths once
    // that is freed.
    struct Written
    {
        std::string names;
        std::vector<uint32_t> ends;
        std::vector<Listed> listed;
    };

    Verdict unpackInto(int fd, const std::string& destination, Written& files) const;
    // Whether the central directories that the end records give stay within the bounds; read
    // before libzip reads them.
    static Verdict bounded(int fd, const std::vector<CentralDirectory::Place>& places);
    // Opens the archive with libzip, which reads only what was measured of it: the end of the file
    // searched for end records, and in front of each place's last byte.
    static Verdict opened(int fd, const std::vector<CentralDirectory::Place>& places, ZipArchive& zip);
    // Makes the stage and the folder in which the copy is written, once the stage has room for
    // the entries.
    static Verdict placed(const ZipArchive& zip, const std::vector<uint64_t>& sizes, const std::string& stage,
                          const std::string& folder);
    // Checks libzip's listing against the central directory's own bytes and the rules; collects
    // the listed size of every entry.
    static Verdict checked(int fd, const std::vector<CentralDirectory::Place>& places, const ZipArchive& zip,
                           std::vector<uint64_t>& sizes);
    // The same for the directory at one place; false when its records are not libzip's listing.
    static bool listed(int fd, const CentralDirectory::Place& place, const ZipArchive& zip,
                       std::vector<uint64_t>& sizes, Verdict& verdict);
    // Room for the names of every file at once: a buffer that grows holds its old and its new
    // room together. Returns the largest listed size of a file.
    static uint64_t reserve(const ZipArchive& zip, Written& files);
    // Writes every entry into the folder.
    static Verdict written(const ZipArchive& zip, const std::string& folder, Written& files);
    static Verdict writtenFile(const ZipArchive& zip, uint64_t index, uint64_t size, const std::string& name,
                               const std::string& folder, std::vector<char>& buffer);
    // The entry could not be written: the system's reason.
    static Verdict failed(int error, const std::string& name);
    // Appends the path of each file once, in the order in which its name first came: an entry
    // named twice writes one file, which holds its last entry's content.
    static void appendOnce(const Written& files, const std::string& destination,
                           std::list<UnpackedFile>& unpacked);
    // Reports the verdict and deals with the archive; true when it was unpacked.
    bool judged(const Verdict& verdict, const ArchiveName& archive) const;
    // Deletes the archive: it lied about its content.
    void discard(const ArchiveName& archive) const;
};

} // namespace Backend
