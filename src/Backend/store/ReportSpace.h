#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace Backend
{

// Keeps a reserve free on the file system of the reports written on this thread while it lives,
// counted as the file system spends it (DiskRoom): a report takes an inode and whole blocks. The
// report writers ask newFile() before they make a report and room() before every line; a report
// that would take the file system below the reserve is not made or is stopped there, its stream
// set bad, and exhausted() tells the writer's caller why it failed. The file system is asked
// again whenever the room it last granted (at most kGrant bytes) is used up, so what others
// write meanwhile counts too.
class ReportSpace
{
public:
    static constexpr uint64_t kGrant = 1u << 20;

    // Watches the file system of the folder for the reports of this thread until it goes.
    ReportSpace(const std::string& folder, uint64_t reserve);
    ~ReportSpace();
    ReportSpace(const ReportSpace&) = delete;
    ReportSpace& operator=(const ReportSpace&) = delete;

    // Whether a report may be made, empty or truncated: an inode above the reserve. Always true
    // on a thread without a ReportSpace.
    static bool newFile();
    // Whether the stream of the report made last may take size more bytes; always true on a
    // thread without a ReportSpace. A refusal sets the stream's badbit.
    static bool room(std::ostream& out, size_t size);
    // Whether a report was stopped for the reserve.
    bool exhausted() const { return m_exhausted; }

private:
    bool create();
    bool grant(std::ostream& out, size_t size);
    // The bytes of the report's last block that it does not fill yet: the file system counts
    // them as taken already.
    uint64_t slack(uint64_t blockSize) const;

    std::string m_folder;
    uint64_t m_reserve;
    uint64_t m_granted = 0;
    uint64_t m_written = 0;
    bool m_exhausted = false;
    ReportSpace* m_outer;
};

} // namespace Backend
