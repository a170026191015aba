#pragma once

#include "FencedSource.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace Backend
{

// A ZIP archive read through libzip: its central directory is the listing, and each entry's
// content is read from it into a file, held to its listed size and checked against its CRC-32.
// libzip reads the archive only through a FencedSource, within the spans the service measured.
// Nothing is asked of anyone: an encrypted entry is never opened, as no password is set.
class ZipArchive
{
public:
    enum class Kind
    {
        File,
        Folder,
        Link,
    };

    // An entry as the central directory lists it.
    struct Entry
    {
        // The name's bytes as the archive holds them; owned by the archive.
        const char* name = nullptr;
        uint64_t size = 0;
        uint64_t compressedSize = 0;
        uint32_t crc = 0;
        uint16_t method = 0;
        bool encrypted = false;
        Kind kind = Kind::File;
    };

    enum class Outcome
    {
        // The content has its listed size and checksum.
        Whole,
        // The content goes on beyond its listed size: the archive lies about it.
        Beyond,
        // The content ends before its listed size.
        Short,
        // The content does not have its listed checksum.
        Mismatch,
        // libzip could not read the content; the error says why.
        Unreadable,
        // The file could not be written; the error is the system's.
        WriteFailed,
    };

    struct Copy
    {
        Outcome outcome = Outcome::Whole;
        std::string error;
    };

    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the archive read from the descriptor, which stays the caller's and open while the
    // archive is, within the spans given; "" on success, the reason otherwise.
    // An opening in which libzip asked for bytes outside the spans fails, whatever libzip made
    // of the refusal.
    std::string open(int fd, std::vector<FencedSource::Span> spans);
    // Whether libzip asked for bytes outside the spans, and which.
    bool breached(FencedSource::Span& read) const;
    uint64_t entries() const;
    // The entry's listing; false when libzip cannot give it.
    bool entry(uint64_t index, Entry& entry) const;
    // About the most memory that libzip's listing of one record takes (libzip 1.7 holds some 300
    // bytes for a record, and some 60 for each field of its extra data, besides their bytes).
    static uint64_t listingBytes(size_t nameBytes, size_t commentBytes, size_t extraFields,
                                 size_t extraBytes);
    // Whether libzip can read content compressed with the method.
    static bool readable(uint16_t method);
    // Writes the entry's content into the file, using the buffer for each piece.
    Copy copy(uint64_t index, uint64_t listedSize, int file, std::vector<char>& buffer) const;

private:
    // Which read libzip asked for outside the spans.
    std::string refusal() const;
    static Kind kindOf(const char* name, uint8_t system, uint32_t attributes);
    // What the end of an entry's content tells, with the read that found it failed or not.
    static Copy ended(zip_file* content, bool failed, uint64_t total, uint64_t listedSize);

    // Released after libzip's archive, which reads through it.
    std::unique_ptr<FencedSource> m_fence;
    zip* m_zip = nullptr;
};

} // namespace Backend
