/*
 * Reads a ZIP archive with libzip, where every read passes through a FencedSource that records any
 * request outside the measured spans. open builds the fence and then libzip's archive, and
 * entries, entry and copy all work on that archive afterwards. When a breach is seen at open or
 * during a copy, the reason given is refusal(), which names the bytes asked for, in place of
 * libzip's own account. copy streams one entry into a descriptor and reads at most one byte past
 * the listed size. ended then tells whole, short, overrunning and mismatched content apart.
 */
#include "ZipArchive.h"

#include "String.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace Backend
{

namespace
{

// The MS-DOS attribute of a folder, which hosts without Unix modes set.
constexpr uint32_t kDosFolder = 0x10;

// Writes every byte; 0, or the errno of the failed write.
int writeAll(int file, const char* data, size_t size)
{
    // Partial writes advance the pointer and the loop goes on, and an interrupted write is
    // retried. A write that returns 0 gives EIO, so the loop cannot spin forever.
    while (size > 0)
    {
        const ssize_t written = ::write(file, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

} // namespace

ZipArchive::~ZipArchive()
{
    if (m_zip != nullptr)
        zip_discard(m_zip);
}

std::string ZipArchive::open(int fd, std::vector<FencedSource::Span> spans)
{
    m_fence = std::make_unique<FencedSource>(fd, std::move(spans));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = m_fence->source(&error);
    if (source != nullptr)
    {
        m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
        // On failure libzip leaves the source with the caller, so it is freed here.
        if (m_zip == nullptr)
            zip_source_free(source);
    }
    std::string reason = m_zip != nullptr ? "" : zip_error_strerror(&error);
    zip_error_fini(&error);
    // Checked even when libzip opened the archive: it may have recovered from a refused read, and
    // that opening still fails.
    if (m_fence->breached())
    {
        reason = refusal();
        if (m_zip != nullptr)
            zip_discard(m_zip);
        m_zip = nullptr;
    }
    return reason;
}

std::string ZipArchive::refusal() const
{
    // The message names the last byte as end - 1, so a span from 100 to 164 reads "100 to 163".
    const FencedSource::Span read = m_fence->breach();
    return String::format("libzip read bytes %llu to %llu, outside what was measured",
                          static_cast<unsigned long long>(read.begin),
                          static_cast<unsigned long long>(read.end - 1));
}

bool ZipArchive::breached(FencedSource::Span& read) const
{
    if (m_fence == nullptr || !m_fence->breached())
        return false;
    read = m_fence->breach();
    return true;
}

uint64_t ZipArchive::entries() const
{
    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    // A negative count is libzip's error and is reported as no entries.
    return count < 0 ? 0 : static_cast<uint64_t>(count);
}

bool ZipArchive::entry(uint64_t index, Entry& entry) const
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    uint8_t system = 0;
    uint32_t attributes = 0;
    // ZIP_FL_ENC_RAW keeps the name's bytes undecoded. The entry is given only when both the stat
    // and the attributes can be read.
    if (zip_stat_index(m_zip, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(m_zip, index, 0, &system, &attributes) != 0)
        return false;
    entry.name = stat.name;
    entry.size = stat.size;
    entry.compressedSize = stat.comp_size;
    entry.crc = stat.crc;
    entry.method = stat.comp_method;
    entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
    entry.kind = kindOf(stat.name, system, attributes);
    return true;
}

uint64_t ZipArchive::listingBytes(size_t nameBytes, size_t commentBytes, size_t extraFields,
                                  size_t extraBytes)
{
    constexpr uint64_t kRecord = 320;
    constexpr uint64_t kField = 64;
    // The comment's field overhead is charged only when there is a comment. For example, a 10-byte
    // name, no comment and 2 extra fields of 20 bytes give 320 + 10 + 128 + 20 = 478.
    return kRecord + nameBytes + (commentBytes > 0 ? kField + commentBytes : 0) + kField * extraFields +
           extraBytes;
}

bool ZipArchive::readable(uint16_t method)
{
    return zip_compression_method_supported(method, 0) != 0;
}

ZipArchive::Kind ZipArchive::kindOf(const char* name, uint8_t system, uint32_t attributes)
{
    const size_t length = std::strlen(name);
    // The Unix mode sits in the high 16 bits of the external attributes. A link is tested first,
    // so a link whose name ends in '/' is still a Link.
    const uint32_t mode = attributes >> 16;
    if ((mode & S_IFMT) == S_IFLNK)
        return Kind::Link;
    if ((length > 0 && name[length - 1] == '/') || (mode & S_IFMT) == S_IFDIR ||
        (system != ZIP_OPSYS_UNIX && (attributes & kDosFolder) != 0))
        return Kind::Folder;
    return Kind::File;
}

ZipArchive::Copy ZipArchive::ended(zip_file* content, bool failed, uint64_t total, uint64_t listedSize)
{
    // libzip's error is asked for only after a failed read; an end without failure counts as OK.
    const int error = failed ? zip_error_code_zip(zip_file_get_error(content)) : ZIP_ER_OK;
    // libzip tells a short content by its checksum, by its size or by the end of the archive,
    // or not at all.
    const bool ok = error == ZIP_ER_OK;
    // A short total takes precedence: with total 90 and listed size 100, a ZIP_ER_CRC gives Short,
    // not Mismatch.
    if (total < listedSize && (ok || error == ZIP_ER_CRC || error == ZIP_ER_INCONS || error == ZIP_ER_EOF))
        return {Outcome::Short, ""};
    if (ok)
        return {Outcome::Whole, ""};
    if (error == ZIP_ER_CRC)
        return {Outcome::Mismatch, ""};
    return {Outcome::Unreadable, zip_file_strerror(content)};
}

ZipArchive::Copy ZipArchive::copy(uint64_t index, uint64_t listedSize, int file,
                                  std::vector<char>& buffer) const
{
    zip_file_t* content = zip_fopen_index(m_zip, index, 0);
    if (content == nullptr)
        return {Outcome::Unreadable, m_fence->breached() ? refusal() : zip_strerror(m_zip)};
    Copy copy;
    uint64_t total = 0;
    for (;;)
    {
        // One byte more than the listing is asked for: a byte beyond it proves the lie, and
        // the read that finds the end has libzip check the checksum.
        const uint64_t wanted =
            std::min<uint64_t>(buffer.size(), listedSize - std::min(total, listedSize) + 1);
        const zip_int64_t got = zip_fread(content, buffer.data(), wanted);
        if (got <= 0)
        {
            copy = ended(content, got < 0, total, listedSize);
            break;
        }
        total += static_cast<uint64_t>(got);
        // Checked before writing, so bytes beyond the listed size never reach the file.
        if (total > listedSize)
        {
            copy = {Outcome::Beyond, ""};
            break;
        }
        const int error = writeAll(file, buffer.data(), static_cast<size_t>(got));
        if (error != 0)
        {
            copy = {Outcome::WriteFailed, std::strerror(error)};
            break;
        }
    }
    zip_fclose(content);
    // A breach during the copy replaces libzip's reason for an unreadable entry.
    if (copy.outcome == Outcome::Unreadable && m_fence->breached())
        copy.error = refusal();
    return copy;
}

} // namespace Backend
