#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

// A file of a shared folder, opened only when it is a regular file (or a link to one) and never in
// a way that can block: what the path names is looked at first, so a FIFO, a device, a socket or
// a folder is not opened at all; the open itself does not wait (O_NONBLOCK), and the descriptor is
// looked at again, so what is read is the very file that was checked. The descriptor is closed
// with the object.
class RegularFile
{
public:
    enum Access
    {
        Read,
        // Reading and writing; the file is created when missing, and never truncated here.
        ReadWrite
    };

    explicit RegularFile(const std::string& path, Access access = Read);
    ~RegularFile();

    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The open descriptor (close-on-exec, blocking again); -1 when the file is not open.
    int descriptor() const { return m_fd; }
    // The length when it was opened; -1 when the file is not open.
    int64_t size() const { return m_size; }
    // Why the file is not open: what the path is instead of a regular file (see notRegular), or
    // the system's reason.
    const std::string& reason() const { return m_reason; }
    // A path that opens this very file again, whatever becomes of its name meanwhile.
    std::string reopenPath() const;

    // What the path names when that is not a regular file, e.g. "a FIFO" or "a link to a character
    // device", or "a dangling link", found without opening it; "" for a regular file, a link to
    // one, and a path at which nothing can be found.
    static std::string notRegular(const std::string& path);
    // The kind of a file by its mode as lstat gives it, e.g. "a link" or "a FIFO".
    static std::string kindOf(mode_t mode);

private:
    int m_fd = -1;
    int64_t m_size = -1;
    std::string m_reason;
};
