#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Backend
{

// The room on a file system above a reserve, counted as the file system spends it: every file
// takes whole blocks (a file of one byte takes a block) and an inode, and every folder an inode
// and a block (ext4 gives each its first block of entries at once). The reserve is kept in both: its bytes in blocks, and in inodes the share
// of the file system's inodes that goes with those bytes, so that the reserve stays usable
// however many small files come before. A file system that counts no inodes is not held to
// inodes.
class DiskRoom
{
public:
    // What the file system of a folder has free for the service (statvfs).
    struct Space
    {
        // The free blocks in bytes.
        uint64_t bytes = 0;
        uint64_t blocks = 0;
        uint64_t blockSize = 1;
        uint64_t totalBlocks = 0;
        uint64_t inodes = 0;
        // 0 on a file system that counts no inodes.
        uint64_t totalInodes = 0;
        // The errno of the failed look; the counts are 0 then.
        int error = 0;
    };
    static Space space(const std::string& folder);

    DiskRoom(const Space& space, uint64_t reserveBytes);

    // The reserve in the file system's own units.
    uint64_t reserveBlocks() const { return m_reserveBlocks; }
    uint64_t reserveInodes() const { return m_reserveInodes; }
    // Free blocks, as bytes, above the reserve.
    uint64_t bytesAbove() const;
    // Whether one more file may be made without taking an inode of the reserve.
    bool inodeAbove() const { return inodesAbove() > 0; }

    // Why files of these sizes and that many folders do not fit above the reserve, naming the
    // blocks or the inodes they need; "" when they fit. The folders take folderBlocks, and at
    // least a block each.
    std::string shortage(const std::vector<uint64_t>& sizes, uint64_t folders = 0,
                         uint64_t folderBlocks = 0) const;

    // The sum of the sizes, the largest count when it would overflow.
    static uint64_t bytesOf(const std::vector<uint64_t>& sizes);
    // The blocks that a file of this size takes.
    static uint64_t blocksOf(uint64_t bytes, uint64_t blockSize);
    // An entry of an archive as far as the folders it makes go: its name, and whether its
    // attributes make it a folder whatever its name ends in.
    struct Entry
    {
        std::string_view name;
        bool folder = false;
    };
    // The number of folders that unpacking these entries makes: a name that ends in '/' or an
    // entry that is a folder by its attributes is one, and every '/' in a name ends the name of
    // a folder it lies in; each folder counts once.
    static uint64_t folders(const std::vector<Entry>& entries);
    // The blocks that those folders and the folder they are unpacked into take for their
    // entries: each entry its name and overhead, each folder at least one block.
    static uint64_t folderBlocks(const std::vector<Entry>& entries, uint64_t blockSize);

    // Why the free blocks or inodes have come into the reserve; "" while they have not.
    std::string crossed() const;

private:
    // Visits every folder that the entries make, once, and every other entry, each with the
    // number of folders above it and its last name; returns the number of folders.
    static uint64_t walkFolders(const std::vector<Entry>& entries,
                                const std::function<void(size_t, std::string_view, bool)>& visit);
    uint64_t blocksAbove() const;
    // UINT64_MAX on a file system that counts no inodes.
    uint64_t inodesAbove() const;

    Space m_space;
    uint64_t m_reserveBlocks;
    uint64_t m_reserveInodes;
};

} // namespace Backend
