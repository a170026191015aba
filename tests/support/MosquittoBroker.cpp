#include "MosquittoBroker.h"

#include "Loopback.h"
#include "Waits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace
{
// Binds a socket to a free port of 127.0.0.1 and keeps it, bound but not listening, so that the
// port stays the broker's while the broker is down: no connection from another process is
// given it as its own port and no other bind takes it. The broker, which binds its listener
// with SO_REUSEADDR, shares it. The socket, or -1 with the port left 0.
int keepFreePort(unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd == -1 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1)
    {
        if (fd != -1)
            ::close(fd);
        port = 0;
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Starts the program with its output appended to the log file (when one is given).
pid_t spawn(const std::vector<std::string>& arguments, const std::string& logFile)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!logFile.empty())
    {
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Waits up to timeoutMs for the process to end; true when it did (and was reaped).
bool reaped(pid_t pid, int timeoutMs)
{
    return waitUntil(
        [pid]
        {
            const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
            return result == pid || (result == -1 && errno == ECHILD);
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}
} // namespace

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Credentials{}) {}

MosquittoBroker::MosquittoBroker(const Credentials& credentials) : MosquittoBroker(credentials, "") {}

MosquittoBroker::MosquittoBroker(const Credentials& credentials, const std::string& extraConfig)
    : m_extraConfig(extraConfig)
{
    char pattern[] = "/tmp/mosquitto-test-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("MosquittoBroker: cannot create a temporary directory");
    m_directory = pattern;
    m_portKeeper = keepFreePort(m_port);
    if (m_portKeeper != -1)
    {
        writeConfig(credentials);
        if (start())
            return;
    }
    const std::string log = logText();
    releasePort();
    std::filesystem::remove_all(m_directory);
    throw std::runtime_error("MosquittoBroker: the broker did not start on port " + std::to_string(m_port) +
                             ": " + log);
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
    releasePort();
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

void MosquittoBroker::writeConfig(const Credentials& credentials)
{
    const std::string passwordFile = m_directory + "/passwd";
    std::ofstream config(m_directory + "/mosquitto.conf", std::ios::trunc);
    config << "listener " << m_port << " " << m_host << "\n"
           << "persistence false\n"
           << "log_dest stderr\n"
           << m_extraConfig << "\n";
    // Run as root, the broker would otherwise switch to its own user and lose access to
    // this private directory.
    if (::geteuid() == 0)
        config << "user root\n";
    if (credentials.username.empty())
    {
        config << "allow_anonymous true\n";
        return;
    }
    config << "allow_anonymous false\n"
           << "password_file " << passwordFile << "\n";
    const pid_t pid =
        spawn({"mosquitto_passwd", "-b", "-c", passwordFile, credentials.username, credentials.password},
              m_directory + "/mosquitto.log");
    if (pid == -1 || !reaped(pid, 5000))
        throw std::runtime_error("MosquittoBroker: mosquitto_passwd failed");
}

bool MosquittoBroker::start(int timeoutMs)
{
    if (running())
        return true;
    // The log is appended to across restarts: only what this start writes counts.
    const size_t logStart = logText().size();
    m_pid = spawn({"mosquitto", "-c", m_directory + "/mosquitto.conf"}, m_directory + "/mosquitto.log");
    if (m_pid == -1)
        return false;
    bool ended = false;
    // The broker says "running" only once its listener is bound; before that, a connection
    // could reach another process that holds the port and the broker is about to fail.
    const bool running = waitUntil(
        [&]
        {
            ended = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            return ended || (logText().find(" running", logStart) != std::string::npos && accepting());
        },
        std::chrono::milliseconds(timeoutMs));
    if (ended)
    {
        m_pid = -1;
        return false;
    }
    if (running)
        return true;
    stop();
    return false;
}

void MosquittoBroker::stop()
{
    if (!running())
        return;
    ::kill(m_pid, SIGTERM);
    if (!reaped(m_pid, 5000))
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

void MosquittoBroker::releasePort()
{
    if (m_portKeeper != -1)
        ::close(m_portKeeper);
    m_portKeeper = -1;
}

bool MosquittoBroker::accepting() const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_port);
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

std::string MosquittoBroker::url() const
{
    return "tcp://" + m_host + ":" + std::to_string(m_port);
}

std::string MosquittoBroker::logText() const
{
    std::ifstream log(m_directory + "/mosquitto.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
}
