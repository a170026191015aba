/*
 * Splits one stream of concatenated entry contents into files under a folder, in listing order,
 * using each entry's listed size to find where one file ends. Each file's CRC-32 is checked
 * against its listed value. Callers feed bytes through take and then call finish once. The state
 * shared across calls is the next index, the current entry, its bytes left, its descriptor and its
 * running CRC. note keeps only the most serious outcome seen, together with its entry and errno.
 */
#include "EntryStream.h"

#include "Utils.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Backend
{

namespace
{

// The CRC-32 of ZIP archives (reflected polynomial 0xEDB88320), continued from crc over the bytes.
uint32_t crc32(uint32_t crc, const char* data, size_t size)
{
    static const std::array<uint32_t, 256> table = []
    {
        std::array<uint32_t, 256> values{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            values[i] = value;
        }
        return values;
    }();
    // Inverting before and after lets a running value carry across calls: starting from 0, feeding
    // "ab" and then "cd" gives the same CRC as feeding "abcd" at once.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace

EntryStream::EntryStream(const std::string& folder, const std::vector<ZipListing::Entry>& entries)
    : m_folder(folder), m_entries(entries)
{
}

EntryStream::~EntryStream()
{
    if (m_fd >= 0)
        close(m_fd);
}

uint64_t EntryStream::listedSize() const
{
    return ZipListing::contentSize(m_entries);
}

bool EntryStream::take(const char* data, size_t size)
{
    while (size > 0 && m_outcome != Outcome::Failed)
    {
        // Bytes left over after the last listed entry mark the stream Beyond, and none of them are
        // written.
        if (m_left == 0 && !next())
        {
            note(Outcome::Beyond, "");
            return false;
        }
        // For example, with 5 bytes left and 12 given, 5 finish this entry and the other 7 go to
        // the next one.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, m_left));
        if (!write(data, piece))
            return false;
        m_crc = crc32(m_crc, data, piece);
        m_left -= piece;
        data += piece;
        size -= piece;
        if (m_left == 0)
            complete();
    }
    return m_outcome != Outcome::Failed;
}

void EntryStream::finish()
{
    if (m_outcome == Outcome::Failed)
        return;
    // Entries that take no bytes still come after the last byte: empty files and folders.
    if (m_left == 0 && !next())
        return;
    if (m_current != nullptr)
        note(Outcome::Short, m_current->name);
}

bool EntryStream::next()
{
    while (m_next < m_entries.size() && m_outcome != Outcome::Failed)
    {
        const ZipListing::Entry& entry = m_entries[m_next++];
        // Folders take no bytes and are skipped. A failed open already recorded Failed, which ends
        // the loop.
        if (!open(entry) || ZipListing::isFolder(entry))
            continue;
        m_current = &entry;
        m_left = entry.size;
        m_crc = 0;
        if (m_left > 0)
            return true;
        // A zero-size file is closed at once, and its CRC of 0 is compared with the listed one.
        complete();
    }
    return false;
}

bool EntryStream::open(const ZipListing::Entry& entry)
{
    const std::string path = Utils::combinePath(m_folder, entry.name);
    const size_t slash = path.rfind('/');
    const std::string folder = ZipListing::isFolder(entry) ? path : path.substr(0, slash);
    errno = 0;
    if (folder != m_folder && !Utils::makePath(folder))
    {
        note(Outcome::Failed, entry.name, errno != 0 ? errno : EIO);
        return false;
    }
    if (ZipListing::isFolder(entry))
        return true;
    // A later entry of the same name replaces what an earlier one wrote.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0)
    {
        note(Outcome::Failed, entry.name, errno);
        return false;
    }
    // A repeated name is remembered only once in m_paths.
    if (m_made.insert(path).second)
        m_paths.push_back(path);
    return true;
}

bool EntryStream::write(const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(m_fd, data, size);
        // A write interrupted by a signal is retried; a write of zero bytes counts as EIO.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            note(Outcome::Failed, m_current->name, written < 0 ? errno : EIO);
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void EntryStream::complete()
{
    const int closed = close(m_fd);
    m_fd = -1;
    // A failed close outranks the CRC check, so a mismatch is not reported for a file that may be
    // incomplete.
    if (closed != 0)
        note(Outcome::Failed, m_current->name, errno);
    else if (m_crc != m_current->crc)
        note(Outcome::Mismatch, m_current->name);
    m_current = nullptr;
}

void EntryStream::note(Outcome outcome, const std::string& entry, int error)
{
    // An outcome that is equal or lower keeps the first entry and errno recorded.
    if (outcome <= m_outcome)
        return;
    m_outcome = outcome;
    m_entry = entry;
    m_error = error;
}

} // namespace Backend
