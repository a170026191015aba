#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads exactly n bytes from the socket. Before each read, `readable(fd)` waits in the caller's
// own way (a bound, a stop flag) until there is something to read, and says whether there is;
// false when it gives up, or on close or error.
template <class Readable>
bool readExactly(int fd, uint8_t* bytes, size_t n, Readable readable)
{
    for (size_t done = 0; done < n;)
    {
        if (!readable(fd))
            return false;
        const ssize_t got = ::recv(fd, bytes + done, n - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The wait of a reader that gives each piece at most ms.
inline auto readableWithin(int ms)
{
    return [ms](int fd)
    {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, ms) > 0;
    };
}
