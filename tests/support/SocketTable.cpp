/*
 * Reports a process's IPv4 TCP sockets from /proc. socketInodes collects the socket inode numbers
 * from the process's descriptor links, and tcpTable parses every row of the network namespace's
 * TCP table into an Entry. ownEntries keeps the rows whose inode is in that set, and listeningPort
 * picks the first listening one from them. connectBeforeTheWaker stops the process with SIGSTOP,
 * checks listeningPort, and resumes it, until a port appears or 10 s pass; it then connects while
 * the process is still stopped.
 */
#include "SocketTable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
// The address of an "0100007F:1F90" field: the kernel writes the address's bytes as one number of
// this host's order.
std::string dotted(const std::string& field)
{
    in_addr address{};
    // Parsed base 16 as one number, "0100007F" becomes 0x0100007F; on a little-endian host its
    // bytes in memory are 7F 00 00 01, which inet_ntop prints as 127.0.0.1.
    address.s_addr = static_cast<in_addr_t>(std::stoul(field.substr(0, field.find(':')), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}
} // namespace

namespace SocketTable
{

std::set<std::string> socketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    // A process that is gone or unreadable gives an empty set.
    if (!fds)
        return inodes;
    while (const dirent* entry = readdir(fds))
    {
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        // readlink writes no terminator, so the zeroed buffer and the size less one keep a NUL at
        // the end. "." and ".." are not links and fail here. For "socket:[12345]", skipping 8 and
        // dropping 9 of its 14 characters leaves "12345".
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target).rfind("socket:[", 0) == 0)
            inodes.insert(std::string(target + 8, std::strlen(target) - 9));
    }
    closedir(fds);
    return inodes;
}

std::vector<Entry> tcpTable(pid_t pid)
{
    std::vector<Entry> entries;
    // A file that cannot be opened makes the first getline fail, so the result is empty.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    // The first line is the column header.
    std::getline(table, line);
    while (std::getline(table, line))
    {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        // For "0100007F:1F90", the part after the colon parses as 0x1F90 = 8080.
        const auto afterColon = [](const std::string& text, int base)
        { return std::stoull(text.substr(text.find(':') + 1), nullptr, base); };
        // The queues field is "tx:rx": tx comes before the colon and rx after it.
        entries.push_back({static_cast<unsigned>(afterColon(local, 16)),
                           static_cast<unsigned>(afterColon(remote, 16)),
                           static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                           std::stoull(queues.substr(0, queues.find(':')), nullptr, 16),
                           afterColon(queues, 16), inode, dotted(remote)});
    }
    return entries;
}

std::vector<Entry> ownEntries(pid_t pid)
{
    const std::set<std::string> inodes = socketInodes(pid);
    std::vector<Entry> own;
    // The table holds every socket of the namespace, so only rows whose inode the process holds
    // are kept.
    for (const Entry& entry : tcpTable(pid))
        if (inodes.count(entry.inode) != 0)
            own.push_back(entry);
    return own;
}

unsigned short listeningPort(pid_t pid)
{
    for (const Entry& entry : ownEntries(pid))
        if (entry.state == kListening)
            return static_cast<unsigned short>(entry.localPort);
    return 0;
}

int connectBeforeTheWaker(pid_t pid, const std::vector<uint8_t>& sent)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    unsigned short port = 0;
    while (port == 0 && std::chrono::steady_clock::now() < deadline)
    {
        // waitpid with WUNTRACED returns only once the process is actually stopped, and it works
        // only for a child of the caller.
        if (kill(pid, SIGSTOP) != 0 || waitpid(pid, &status, WUNTRACED) != pid)
            return -1;
        port = listeningPort(pid);
        if (port == 0)
        {
            // There is no port yet, so the process runs for another 50 us before the next stop.
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    if (port == 0)
        return -1;
    const std::vector<Entry> table = tcpTable(pid);
    // The process is still stopped here. Any socket in the namespace whose remote port is the
    // listening port means a client is already connected.
    const bool taken =
        std::any_of(table.begin(), table.end(), [&](const Entry& entry) { return entry.remotePort == port; });
    int fd = -1;
    if (!taken)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake from the backlog while the process is stopped. A
        // short send counts as failure, and the socket is closed.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            (!sent.empty() &&
             send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())))
        {
            close(fd);
            fd = -1;
        }
    }
    // The process is resumed on every path that leaves the loop with a port, including when the
    // port was taken.
    kill(pid, SIGCONT);
    return fd;
}

} // namespace SocketTable
