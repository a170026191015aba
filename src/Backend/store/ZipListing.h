#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// The table of contents of a ZIP archive, as the "unzip" program lists it ("unzip -Z" for names,
// sizes and links, "unzip -v" for the checksums), and the rules an archive from the back office
// must meet before it is unpacked: no symbolic link, no absolute name and no ".." component. The
// sizes and checksums in a listing are only what the archive declares; Unpacker holds each file
// to its own.
class ZipListing
{
public:
    struct Entry
    {
        std::string name;
        uint64_t size = 0;
        // The CRC-32 of the content.
        uint32_t crc = 0;
        bool link = false;
    };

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
    // The archive path as "unzip" is to be given it: a relative path that begins with '-' (a
    // storage folder so named) would be read as options, so it is given as "./<path>".
    static std::string pathArgument(const std::string& archive);

    // Lists the archive.
    Result read(const std::string& archive);
    // errno of the failed start when read() gave NotStarted.
    int startError() const { return m_startError; }
    // Reads the text of a listing; false when it does not hold as many entries as it announces.
    bool parse(const std::string& listing);
    // Reads the checksums of the entries from the text of a verbose listing ("unzip -v"), whose
    // entries come in the same order; false when it does not hold one for every entry.
    bool parseChecksums(const std::string& listing);

    const std::vector<Entry>& entries() const { return m_entries; }
    // The sum of the listed sizes, UINT64_MAX when it would overflow.
    uint64_t contentSize() const;
    static uint64_t contentSize(const std::vector<Entry>& entries);
    // Whether the entry is a folder (its name ends in '/'), which holds no bytes of its own.
    static bool isFolder(const Entry& entry);
    // Why the archive must not be unpacked; "" when it may be.
    std::string refusal() const;

private:
    static bool parseEntry(const std::string& line, Entry& entry);
    static bool parseChecksum(const std::string& line, uint32_t& crc);
    static bool escapes(const std::string& name);

    std::vector<Entry> m_entries;
    int m_startError = 0;
};

} // namespace Backend
