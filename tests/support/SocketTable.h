#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// What /proc tells of a process's TCP sockets on IPv4: for tests and benchmarks that watch the
// real binary's connections from outside (what waits in a socket, which port listens).
namespace SocketTable
{

// An entry of the IPv4 TCP table, with the bytes that wait in its queues: written and not yet
// acknowledged by the other side (tx), arrived and not yet read by the owner (rx).
struct Entry
{
    unsigned localPort;
    unsigned remotePort;
    unsigned state;
    uint64_t txQueue;
    uint64_t rxQueue;
    std::string inode;
    // The other side's IPv4 address, dotted.
    std::string remoteAddress;
};

constexpr unsigned kEstablished = 0x01;
constexpr unsigned kSynSent = 0x02;
constexpr unsigned kListening = 0x0A;

// The inodes of the sockets the process holds.
std::set<std::string> socketInodes(pid_t pid);
// The IPv4 TCP table of the process's network namespace, every process's sockets in it.
std::vector<Entry> tcpTable(pid_t pid);
// The entries of that table that are the process's own.
std::vector<Entry> ownEntries(pid_t pid);
// The port of the process's listening TCP socket, 0 while it has none.
unsigned short listeningPort(pid_t pid);
// Connects to the waker's port of a service just started before the waker's own client does, and
// sends the bytes (none: it holds the connection silent). The service runs in slices of 50 us,
// stopped between them: at each stop, once its port listens while no connection to it exists,
// the stranger connects. The stranger's socket; -1 when the waker's client came first or no port
// listened within 10 s.
int connectBeforeTheWaker(pid_t pid, const std::vector<uint8_t>& sent);

} // namespace SocketTable
