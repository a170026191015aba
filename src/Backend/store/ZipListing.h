#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// The table of contents of a ZIP archive, as the "unzip" program lists it ("unzip -Z"), and the
// rules an archive from the back office must meet before it is unpacked: no symbolic link, no
// absolute name, no ".." component and at most maxContent bytes once unpacked.
class ZipListing
{
public:
    struct Entry
    {
        std::string name;
        uint64_t size = 0;
        bool link = false;
    };

    static constexpr uint64_t maxContent = 1ull << 30;

    // Whether "unzip" reads the archive path as it stands. It takes an archive path as a
    // wildcard pattern and prefers a file that the pattern matches to the file of that name, so
    // a path holding a wildcard character may open another archive than the one checked.
    static bool literalPath(const std::string& archive);

    // Lists the archive; false when "unzip" cannot list it (not a ZIP archive, missing file).
    bool read(const std::string& archive);
    // Reads the text of a listing; false when it does not hold as many entries as it announces.
    bool parse(const std::string& listing);

    const std::vector<Entry>& entries() const { return m_entries; }
    uint64_t contentSize() const;
    // Why the archive must not be unpacked; "" when it may be.
    std::string refusal() const;

private:
    static bool parseEntry(const std::string& line, Entry& entry);
    static bool escapes(const std::string& name);

    std::vector<Entry> m_entries;
};

} // namespace Backend
