#pragma once

#include <cstdint>
#include <vector>

struct zip_source;
struct zip_error;

namespace Backend
{

// The bytes of an archive that libzip may read, served from its descriptor: only spans that the
// service measured beforehand. A read that begins, ends or crosses outside them is refused and the
// refusal is kept: every later read fails too, and the caller learns of it whatever libzip makes
// of the error (libzip gives up one end record's directory on a failed read and tries the next).
class FencedSource
{
public:
    // The bytes from begin up to, not including, end.
    struct Span
    {
        uint64_t begin = 0;
        uint64_t end = 0;
    };

    // The descriptor stays the caller's and must stay open while libzip reads.
    FencedSource(int fd, std::vector<Span> spans);
    FencedSource(const FencedSource&) = delete;
    FencedSource& operator=(const FencedSource&) = delete;

    // A libzip source that reads through this object, which must outlive it; nullptr with the
    // error set when libzip cannot make one.
    zip_source* source(zip_error* error);

    // Whether a read was refused, and the bytes that it asked for.
    bool breached() const { return m_breached; }
    Span breach() const { return m_breach; }

    // Carries out one of libzip's commands (zip_source_callback).
    int64_t command(void* data, uint64_t length, int command);

private:
    int64_t read(void* data, uint64_t length);
    // Whether the bytes lie within one span.
    bool inside(const Span& bytes) const;
    int64_t failed(int zipError, int systemError);

    int m_fd;
    uint64_t m_size;
    // Sorted, and joined where they touch or overlap.
    std::vector<Span> m_spans;
    uint64_t m_position = 0;
    bool m_breached = false;
    Span m_breach;
    // The last error, as libzip's code and the system's.
    int m_zipError = 0;
    int m_systemError = 0;
};

} // namespace Backend
