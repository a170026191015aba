/*
 * Serves libzip the bytes of an archive descriptor through a source callback, and refuses any read
 * that does not lie wholly within one of the allowed spans. The constructor measures the file
 * once, then sorts and joins the spans. After that, libzip drives everything through command(),
 * which keeps one position that OPEN, SEEK and READ move. Every failure goes through failed(),
 * which keeps the codes that a later ERROR command hands back to libzip. Once one read is refused,
 * every later read is refused too.
 */
#include "FencedSource.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace Backend
{

namespace
{

zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    // Forwards libzip's call to the object that source() gave as user data.
    return static_cast<FencedSource*>(self)->command(data, length, command);
}

} // namespace

FencedSource::FencedSource(int fd, std::vector<Span> spans) : m_fd(fd), m_size(0)
{
    struct stat info;
    // When fstat fails the size stays 0, so every read then returns 0 bytes, as at the end of the
    // file.
    if (fstat(fd, &info) == 0)
        m_size = static_cast<uint64_t>(info.st_size);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (const Span& span : spans)
    {
        // Empty or reversed spans are dropped.
        if (span.begin >= span.end)
            continue;
        // Sorting first means comparing with the last kept span is enough: [0,10) and [10,20)
        // become [0,20), and a later [5,8) changes nothing.
        if (!m_spans.empty() && span.begin <= m_spans.back().end)
            m_spans.back().end = std::max(m_spans.back().end, span.end);
        else
            m_spans.push_back(span);
    }
}

zip_source* FencedSource::source(zip_error* error)
{
    return zip_source_function_create(callback, this, error);
}

int64_t FencedSource::command(void* data, uint64_t length, int command)
{
    switch (static_cast<zip_source_cmd_t>(command))
    {
    case ZIP_SOURCE_OPEN:
        m_position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return read(data, length);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT:
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
        if (stat == nullptr)
            return failed(ZIP_ER_INVAL, 0);
        zip_stat_init(stat);
        // Only the size is marked valid in the stat.
        stat->size = m_size;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(*stat);
    }
    case ZIP_SOURCE_ERROR:
    {
        zip_error_t error;
        // Hands libzip the codes that the last failed() call kept.
        zip_error_init_with_code(&error, m_zipError);
        error.sys_err = m_systemError;
        const zip_int64_t written = zip_error_to_data(&error, data, length);
        zip_error_fini(&error);
        return written;
    }
    case ZIP_SOURCE_SEEK:
    {
        zip_error_t error;
        zip_error_init(&error);
        const zip_int64_t position = zip_source_seek_compute_offset(m_position, m_size, data, length, &error);
        // When the helper refuses the seek, the position stays where it was.
        if (position < 0)
            return failed(zip_error_code_zip(&error), 0);
        m_position = static_cast<uint64_t>(position);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<int64_t>(m_position);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        return failed(ZIP_ER_OPNOTSUPP, 0);
    }
}

int64_t FencedSource::read(void* data, uint64_t length)
{
    if (m_breached)
        return failed(ZIP_ER_READ, EACCES);
    // The read is clamped to the bytes left before the measured size; at or past the end it
    // returns 0 without looking at the spans.
    const uint64_t count = m_position < m_size ? std::min(length, m_size - m_position) : 0;
    if (count == 0)
        return 0;
    const Span bytes{m_position, m_position + count};
    // The whole clamped range must fit in one joined span, so a read that begins inside a span but
    // runs into a gap is refused. The range is kept so the caller can report it.
    if (!inside(bytes))
    {
        m_breached = true;
        m_breach = bytes;
        return failed(ZIP_ER_READ, EACCES);
    }
    uint64_t done = 0;
    while (done < count)
    {
        const ssize_t got = pread(m_fd, static_cast<char*>(data) + done, static_cast<size_t>(count - done),
                                  static_cast<off_t>(m_position + done));
        // Interrupted reads are retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(ZIP_ER_READ, errno);
        // The file ended sooner than measured: only the bytes read so far are returned, and the
        // position moves by them alone.
        if (got == 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    m_position += done;
    return static_cast<int64_t>(done);
}

bool FencedSource::inside(const Span& bytes) const
{
    return std::any_of(m_spans.begin(), m_spans.end(),
                       [&](const Span& span) { return span.begin <= bytes.begin && bytes.end <= span.end; });
}

int64_t FencedSource::failed(int zipError, int systemError)
{
    m_zipError = zipError;
    m_systemError = systemError;
    return -1;
}

} // namespace Backend
