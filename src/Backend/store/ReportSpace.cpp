/*
 * Rations disk room for reports written on the current thread. The innermost live ReportSpace
 * answers newFile and room, and with none both allow. create checks inodes once for each file, and
 * grant checks bytes only when a write outgrows the room already granted.
 */
#include "ReportSpace.h"

#include "DiskRoom.h"

#include <algorithm>

namespace Backend
{

namespace
{

// The constructor pushes itself here and the destructor restores the outer space, so spaces on one
// thread must end in reverse order.
thread_local ReportSpace* t_current = nullptr;

} // namespace

ReportSpace::ReportSpace(const std::string& folder, uint64_t reserve)
    : m_folder(folder), m_reserve(reserve), m_outer(t_current)
{
    t_current = this;
}

ReportSpace::~ReportSpace()
{
    t_current = m_outer;
}

bool ReportSpace::newFile()
{
    return t_current == nullptr || t_current->create();
}

bool ReportSpace::room(std::ostream& out, size_t size)
{
    return t_current == nullptr || t_current->grant(out, size);
}

bool ReportSpace::create()
{
    m_granted = 0;
    m_written = 0;
    const DiskRoom::Space space = DiskRoom::space(m_folder);
    // A failed look refuses nothing here: making the report meets the same fault and says so.
    if (space.error != 0 || DiskRoom(space, m_reserve).inodeAbove())
        return true;
    m_exhausted = true;
    return false;
}

bool ReportSpace::grant(std::ostream& out, size_t size)
{
    if (size <= m_granted)
    {
        m_granted -= size;
        m_written += size;
        return true;
    }
    // What the stream still holds must be on the file system before it is asked.
    out.flush();
    if (!out)
        return false;
    const DiskRoom::Space space = DiskRoom::space(m_folder);
    const uint64_t blocks = DiskRoom(space, m_reserve).bytesAbove();
    // Adds the unused tail of the last block written. With 4096-byte blocks and 5000 bytes
    // written, that is 3192 bytes. The sum stops at UINT64_MAX.
    const uint64_t above = blocks + std::min(slack(space.blockSize), UINT64_MAX - blocks);
    if (space.error != 0 || size > above)
    {
        m_exhausted = m_exhausted || space.error == 0;
        m_granted = 0;
        // badbit makes the stream's later writes fail as well.
        out.setstate(std::ios::badbit);
        return false;
    }
    m_granted = std::min<uint64_t>(above, std::max<uint64_t>(kGrant, size)) - size;
    m_written += size;
    return true;
}

uint64_t ReportSpace::slack(uint64_t blockSize) const
{
    return (blockSize - m_written % blockSize) % blockSize;
}

} // namespace Backend
