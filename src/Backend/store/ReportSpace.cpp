#include "ReportSpace.h"

#include "Unpacker.h"

#include <algorithm>

namespace Backend
{

namespace
{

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

bool ReportSpace::room(std::ostream& out, size_t size)
{
    return t_current == nullptr || t_current->grant(out, size);
}

bool ReportSpace::grant(std::ostream& out, size_t size)
{
    if (size <= m_granted)
    {
        m_granted -= size;
        return true;
    }
    // What the stream still holds must be on the file system before it is asked.
    out.flush();
    if (!out)
        return false;
    const Unpacker::Space space = Unpacker::space(m_folder);
    const uint64_t above = space.bytes > m_reserve ? space.bytes - m_reserve : 0;
    if (space.error != 0 || size > above)
    {
        m_exhausted = m_exhausted || space.error == 0;
        m_granted = 0;
        out.setstate(std::ios::badbit);
        return false;
    }
    m_granted = std::min<uint64_t>(above, std::max<uint64_t>(kGrant, size)) - size;
    return true;
}

} // namespace Backend
