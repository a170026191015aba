#pragma once

#include "FencedSource.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// What libzip does not tell of a ZIP archive, read from the archive's own bytes with bounded
// reads: where its end records put the central directory, how large that is and how many records
// it holds (so that an archive too large to list is turned away before libzip reads it), each
// record's name as its bytes (libzip shows a NUL in a name as a blank), and whether each entry's
// local header agrees with its record (libzip reads an entry by its record alone, and its own
// check of the local headers refuses two entries of one name).
class CentralDirectory
{
public:
    // Where an end record puts a central directory.
    struct Place
    {
        uint64_t offset = 0;
        uint64_t size = 0;
        // The number of records the end record announces.
        uint64_t entries = 0;
        // What of the end records names a disk other than the first, which libzip reads as the
        // first; "" when they name none.
        std::string otherDisk;
        // Given by a zip64 end record, and where that stands.
        bool zip64 = false;
        uint64_t zip64End = 0;
    };

    // One record of the central directory, as far as it is checked here.
    struct Record
    {
        std::string name;
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        uint64_t compressedSize = 0;
        uint64_t size = 0;
        uint64_t localOffset = 0;
        // What else the record holds: its comment, and the fields of its extra data.
        size_t commentBytes = 0;
        size_t extraFields = 0;
        size_t extraBytes = 0;
    };

    // The places that the end records of the archive give, in the order in which the records
    // stand in the file: every one that libzip (1.7) reads a central directory at, found by its
    // rules: the archive's own, and any that a comment or trailing bytes imitate well enough.
    // libzip reads the directory of each and keeps one. Empty when there is none.
    static std::vector<Place> locate(int fd);

    // The bytes that libzip may read of the archive, all measured here: the end of the file that
    // locate searches for end records, each zip64 end record, and for each place the entries in
    // front of its directory and the directory to its last byte.
    static std::vector<FencedSource::Span> measured(int fd, const std::vector<Place>& places);

    // Why the records at the place do not fill exactly the bytes that its end record gives (a
    // place smaller than one record, a record that runs past their end, bytes that are no record
    // left over, no record where the end record announces some), or are not as many as it
    // announces, as libzip counts them; "" when they are, and for a place that holds no record
    // and announces none. libzip may read on past the end of such a directory.
    static std::string misfit(int fd, const Place& place);

    // Walks the records at the place, reading the archive through the descriptor.
    CentralDirectory(int fd, const Place& place);

    // Reads the next record; false at the end of the directory, or at a record that is not whole
    // (then malformed() is true).
    bool next(Record& record);
    bool malformed() const { return m_malformed; }

    // What the entry's local header gives otherwise than its record ("name", "method",
    // "encryption", "checksum", "size", "compressed size"), or "header" when there is no local
    // header where the record puts it; "" when the two agree. An entry written with a data
    // descriptor (flag bit 3) may leave these fields at 0 there; only those it gives are compared.
    std::string localDisagreement(const Record& record) const;
    // For an entry whose local header announces a data descriptor, what the descriptor after its
    // content gives otherwise than its record ("checksum", "compressed size", "size"), or
    // "descriptor" when there is none; "" when they agree, and for an entry without one.
    std::string descriptorDisagreement(const Record& record) const;

private:
    // The entry's local header with its name and extra data; empty when there is none where the
    // record puts it.
    std::vector<uint8_t> localHeader(const Record& record) const;

    // Why the last record read was not whole.
    enum class Fault
    {
        None,
        NotWhole,
        NoRecord,
        NoZip64Field,
    };

    // Makes count bytes from the read position available; false when the directory ends first.
    bool fill(size_t count);
    // The file offset of the read position.
    uint64_t position() const;

    int m_fd;
    uint64_t m_end;
    // The file offset of the buffer's first byte, and the read position in the buffer.
    uint64_t m_bufferOffset;
    std::vector<uint8_t> m_buffer;
    size_t m_position = 0;
    bool m_malformed = false;
    Fault m_fault = Fault::None;
};

} // namespace Backend
