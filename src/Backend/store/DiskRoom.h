#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Backend
{

// The room on a file system above a reserve, counted as the file system spends it: every file
// takes whole blocks (a file of one byte takes a block) and an inode, and so does every folder
// (an inode, no block). The reserve is kept in both: its bytes in blocks, and in inodes the share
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

    // Why files and folders of these sizes (0 for a folder) do not fit above the reserve, naming
    // the blocks or the inodes they need; "" when they fit.
    std::string shortage(const std::vector<uint64_t>& sizes) const;

    // The sum of the sizes, the largest count when it would overflow.
    static uint64_t bytesOf(const std::vector<uint64_t>& sizes);
    // The blocks that a file of this size takes.
    static uint64_t blocksOf(uint64_t bytes, uint64_t blockSize);
    // The number of folders that unpacking entries of these names makes: a name that ends in '/'
    // is a folder, and every '/' in a name ends the name of a folder it lies in; each folder
    // counts once.
    static uint64_t folders(std::vector<std::string_view> names);

private:
    uint64_t blocksAbove() const;
    // UINT64_MAX on a file system that counts no inodes.
    uint64_t inodesAbove() const;

    Space m_space;
    uint64_t m_reserveBlocks;
    uint64_t m_reserveInodes;
};

} // namespace Backend
