#include "DiskRoom.h"

#include "String.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/statvfs.h>

namespace Backend
{

namespace
{

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
// What an entry of a folder takes besides its name (rounded up to 4 bytes), and what a folder
// takes for "." and "..", as ext4 lays them out.
constexpr uint64_t kFolderEntryBytes = 8;
constexpr uint64_t kFolderOwnBytes = 24;

// Sums and products that stop at the largest count instead of wrapping: a listing may claim any
// sizes.
uint64_t sum(uint64_t a, uint64_t b)
{
    return a > kMost - b ? kMost : a + b;
}

uint64_t product(uint64_t a, uint64_t b)
{
    return b != 0 && a > kMost / b ? kMost : a * b;
}

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// The inodes that go with the reserve's bytes: the same share of the file system's inodes as the
// reserve is of its bytes.
uint64_t inodeShare(const DiskRoom::Space& space, uint64_t reserveBytes)
{
    const long double totalBytes = static_cast<long double>(space.totalBlocks) * space.blockSize;
    if (reserveBytes >= totalBytes)
        return space.totalInodes;
    const long double share =
        std::ceil(static_cast<long double>(space.totalInodes) * reserveBytes / totalBytes);
    return share >= static_cast<long double>(space.totalInodes) ? space.totalInodes
                                                                : static_cast<uint64_t>(share);
}

} // namespace

DiskRoom::Space DiskRoom::space(const std::string& folder)
{
    struct statvfs fs;
    Space space;
    if (statvfs(folder.c_str(), &fs) != 0)
    {
        space.error = errno;
        return space;
    }
    // The free and total counts are in fragments (f_frsize); f_bsize stands in where a file
    // system leaves that 0.
    space.blockSize = std::max<uint64_t>(1, fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    space.blocks = fs.f_bavail;
    space.totalBlocks = fs.f_blocks;
    space.bytes = product(space.blocks, space.blockSize);
    space.inodes = fs.f_favail;
    space.totalInodes = fs.f_files;
    return space;
}

DiskRoom::DiskRoom(const Space& space, uint64_t reserveBytes)
    : m_space(space), m_reserveBlocks(blocksOf(reserveBytes, space.blockSize)),
      m_reserveInodes(space.totalInodes == 0 ? 0 : inodeShare(space, reserveBytes))
{
}

uint64_t DiskRoom::bytesAbove() const
{
    return product(blocksAbove(), m_space.blockSize);
}

uint64_t DiskRoom::blocksAbove() const
{
    return m_space.blocks > m_reserveBlocks ? m_space.blocks - m_reserveBlocks : 0;
}

uint64_t DiskRoom::inodesAbove() const
{
    if (m_space.totalInodes == 0)
        return kMost;
    return m_space.inodes > m_reserveInodes ? m_space.inodes - m_reserveInodes : 0;
}

std::string DiskRoom::shortage(const std::vector<uint64_t>& sizes, uint64_t folders,
                               uint64_t folderBlocks) const
{
    if (m_space.error != 0)
        return std::strerror(m_space.error);
    uint64_t blocks = std::max(folders, folderBlocks);
    for (uint64_t size : sizes)
        blocks = sum(blocks, blocksOf(size, m_space.blockSize));
    const uint64_t inodes = sum(sizes.size(), folders);
    const std::string listed = folders == 0 ? String::format("%llu bytes listed", ull(bytesOf(sizes)))
                                            : String::format("%llu bytes listed and %llu folder(s)",
                                                             ull(bytesOf(sizes)), ull(folders));
    if (blocks > blocksAbove())
        return String::format("%s: %s need %llu blocks of %llu bytes, %llu blocks free, %llu of them kept in "
                              "reserve",
                              std::strerror(ENOSPC), listed.c_str(), ull(blocks), ull(m_space.blockSize),
                              ull(m_space.blocks), ull(m_reserveBlocks));
    if (inodes > inodesAbove())
        return String::format("%s: %llu inodes needed, %llu inodes free, %llu of them kept in reserve",
                              std::strerror(ENOSPC), ull(inodes), ull(m_space.inodes), ull(m_reserveInodes));
    return "";
}

std::string DiskRoom::crossed() const
{
    if (m_space.error != 0)
        return std::strerror(m_space.error);
    if (m_space.blocks < m_reserveBlocks)
        return String::format("%s: %llu blocks of %llu bytes free, %llu of them kept in reserve",
                              std::strerror(ENOSPC), ull(m_space.blocks), ull(m_space.blockSize),
                              ull(m_reserveBlocks));
    if (m_space.totalInodes != 0 && m_space.inodes < m_reserveInodes)
        return String::format("%s: %llu inodes free, %llu of them kept in reserve", std::strerror(ENOSPC),
                              ull(m_space.inodes), ull(m_reserveInodes));
    return "";
}

uint64_t DiskRoom::bytesOf(const std::vector<uint64_t>& sizes)
{
    uint64_t bytes = 0;
    for (uint64_t size : sizes)
        bytes = sum(bytes, size);
    return bytes;
}

uint64_t DiskRoom::blocksOf(uint64_t bytes, uint64_t blockSize)
{
    if (blockSize == 0)
        return bytes;
    return bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0);
}

uint64_t DiskRoom::folders(const std::vector<Entry>& entries)
{
    return walkFolders(entries, [](size_t, std::string_view, bool) {});
}

uint64_t DiskRoom::folderBlocks(const std::vector<Entry>& entries, uint64_t blockSize)
{
    // The bytes of each folder's entries, the folder unpacked into first, and the folders on the
    // path of the name in hand.
    std::vector<uint64_t> bytes{0};
    std::vector<size_t> path{0};
    walkFolders(entries,
                [&](size_t depth, std::string_view child, bool folder)
                {
                    path.resize(depth + 1);
                    bytes[path[depth]] += kFolderEntryBytes + (child.size() + 3) / 4 * 4;
                    if (!folder)
                        return;
                    path.push_back(bytes.size());
                    bytes.push_back(0);
                });
    uint64_t blocks = 0;
    for (uint64_t folder : bytes)
        blocks = sum(blocks, std::max<uint64_t>(1, blocksOf(kFolderOwnBytes + folder, blockSize)));
    return blocks;
}

uint64_t DiskRoom::walkFolders(const std::vector<Entry>& entries,
                               const std::function<void(size_t, std::string_view, bool)>& visit)
{
    // A folder by its attributes is counted as the name with its '/': "d" then lies with "d/x".
    std::vector<std::string> slashed;
    for (const Entry& entry : entries)
    {
        if (entry.folder && (entry.name.empty() || entry.name.back() != '/'))
            slashed.push_back(std::string(entry.name) + "/");
    }
    std::vector<std::string_view> names(slashed.begin(), slashed.end());
    for (const Entry& entry : entries)
    {
        if (!entry.folder || (!entry.name.empty() && entry.name.back() == '/'))
            names.push_back(entry.name);
    }
    // Sorted, the names under a folder lie together: a folder is new where a name's path first
    // parts from the name before it.
    std::sort(names.begin(), names.end());
    uint64_t count = 0;
    std::string_view before;
    for (std::string_view name : names)
    {
        const size_t common =
            std::mismatch(name.begin(), name.end(), before.begin(), before.end()).first - name.begin();
        size_t start = 0, depth = 0;
        for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start))
        {
            if (slash >= common)
            {
                ++count;
                visit(depth, name.substr(start, slash - start), true);
            }
            start = slash + 1;
            ++depth;
        }
        if (start < name.size())
            visit(depth, name.substr(start), false);
        before = name;
    }
    return count;
}

} // namespace Backend
