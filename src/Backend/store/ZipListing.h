#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// The table of contents of a ZIP archive, as the "unzip" program lists it ("unzip -Z"), and the
// rules an archive from the back office must meet before it is unpacked: no symbolic link, no
// absolute name, no ".." component, and at most maxContent bytes written once unpacked.
//
// The sizes in a listing are only what the archive declares. What unzip writes is bounded by a
// file-size limit on it (fileSizeLimit: one byte more than the largest declared file, so that a
// file that outgrows its declaration shows), and the archive is refused unless every file may
// reach that limit within maxContent bytes altogether.
class ZipListing
{
public:
    struct Entry
    {
        std::string name;
        uint64_t size = 0;
        bool link = false;
    };

    static constexpr uint64_t maxContent = 256ull << 20;

    enum class Result
    {
        Listed,
        // "unzip" ran and could not list it: not a ZIP archive, or a missing file.
        Unreadable,
        // "unzip" could not be started.
        NotStarted,
    };

    // Whether "unzip" reads the archive path as it stands. It takes an archive path as a
    // wildcard pattern and prefers a file that the pattern matches to the file of that name, so
    // a path holding a wildcard character may open another archive than the one checked.
    static bool literalPath(const std::string& archive);

    // Lists the archive.
    Result read(const std::string& archive);
    // Reads the text of a listing; false when it does not hold as many entries as it announces.
    bool parse(const std::string& listing);

    const std::vector<Entry>& entries() const { return m_entries; }
    uint64_t contentSize() const;
    // The file-size limit under which unzip unpacks the archive.
    uint64_t fileSizeLimit() const;
    // The most that unzip may write under that limit: the files times the limit.
    uint64_t writableSize() const;
    // Whether the entry is a folder (its name ends in '/'), which holds no bytes of its own.
    static bool isFolder(const Entry& entry);
    // Why the archive must not be unpacked; "" when it may be.
    std::string refusal() const;

private:
    static bool parseEntry(const std::string& line, Entry& entry);
    static bool escapes(const std::string& name);

    std::vector<Entry> m_entries;
};

} // namespace Backend
