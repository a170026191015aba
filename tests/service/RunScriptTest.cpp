// scripts/run.sh with the service of this build: the broker it checks and starts, what it says of a
// listener that is no broker, and how it ends the service and its broker when it is ended.

#include "ChildProcess.h"
#include "FailureLog.h"
#include "MosquittoBroker.h"
#include "ProcessTable.h"
#include "ServiceFixture.h"
#include "TcpPeer.h"
#include "TempDir.h"
#include "Waits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

using namespace servicetest;

namespace
{

// A port of a loopback address held bound but not listening, so that a connect there is refused
// and no other program takes it, while a broker that binds with SO_REUSEADDR (as mosquitto does)
// may listen on it.
class KeptPort
{
public:
    explicit KeptPort(const std::string& address)
    {
        const bool ipv6 = address.find(':') != std::string::npos;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (ipv6)
        {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        else
        {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
            length = sizeof(sockaddr_in);
        }
        fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd == -1 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1)
            throw std::runtime_error("KeptPort: " + address + ": " + std::strerror(errno));
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~KeptPort() { ::close(fd); }
    KeptPort(const KeptPort&) = delete;
    KeptPort& operator=(const KeptPort&) = delete;

    uint16_t port = 0;

private:
    int fd = -1;
};

bool ipv6Loopback()
{
    std::ifstream interfaces("/proc/net/if_inet6");
    for (std::string line; std::getline(interfaces, line);)
        if (line.rfind("00000000000000000000000000000001", 0) == 0)
            return true;
    return false;
}

// The script, copied into a folder of its own with the settings files, so that the service it
// runs keeps its files there; run with the service of this build (VELTAMC_BINARY), in a process
// group of its own as a terminal would start it, its output and the service's in one file.
class RunScript
{
public:
    RunScript() : log("scripts/run.sh output", [this] { return FailureLog::split(output()); })
    {
        std::filesystem::create_directories(dir / "scripts");
        std::filesystem::copy_file(VELTAMC_RUN_SCRIPT, dir / "scripts/run.sh");
    }
    ~RunScript()
    {
        if (pid > 0)
        {
            for (pid_t child : ProcessTable::childrenOf(pid))
                remember(child);
            ::kill(pid, SIGTERM);
            if (wait() == -1)
                end(SIGKILL);
        }
        // Whatever it left behind must not outlive the test.
        for (const auto& [child, program] : seen)
        {
            const std::vector<std::string> command = ProcessTable::commandLine(child);
            if (!command.empty() && command[0] == program && !ProcessTable::ending(child))
                ::kill(child, SIGKILL);
        }
    }
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    // A settings file of the folder with the broker's URL, the back office on closed ports.
    void settingsFile(const std::string& name, const std::string& brokerUrl) const
    {
        const std::string closed = "127.0.0.1:" + std::to_string(TcpPeer::closedPort());
        writeJson(dir / name, settings(brokerUrl, "norva/veltamc", closed, closed, closed, "./storage"));
    }

    void start(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {dir / "scripts/run.sh"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        std::vector<std::string> environment = {std::string("VELTAMC_BINARY=") + VELTAMC_BINARY};
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::strncmp(*variable, "VELTAMC_BINARY=", 15) != 0)
                environment.push_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(&variable[0]);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t byDefault;
        sigemptyset(&byDefault);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&byDefault, signal);
        posix_spawnattr_setsigdefault(&attributes, &byDefault);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0)
            throw std::runtime_error(std::string("cannot start scripts/run.sh: ") + std::strerror(result));
    }

    std::string output() const
    {
        std::ifstream file(dir / "output");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    bool said(const std::string& text, int ms = 20000) const
    {
        return waitUntil([&] { return output().find(text) != std::string::npos; },
                         std::chrono::milliseconds(ms));
    }

    // The children of the script that run the program; all its children are remembered, to be
    // ended with the test should the script leave them behind.
    std::vector<pid_t> children(const std::string& program)
    {
        std::vector<pid_t> found;
        for (pid_t child : ProcessTable::childrenOf(pid))
        {
            const std::vector<std::string> command = ProcessTable::commandLine(child);
            if (!command.empty() && command[0] == program)
                found.push_back(child);
            remember(child);
        }
        return found;
    }

    // The script's exit status (a signal as 128 + its number), -1 when it has not ended within ms.
    int wait(int ms = 20000)
    {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(ms),
                       std::chrono::milliseconds(10)))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Sends the signal to the script, or to its whole group as a terminal's Ctrl-C does, and
    // returns its exit status.
    int end(int signal, bool group = false)
    {
        ::kill(group ? -pid : pid, signal);
        return wait();
    }

    pid_t id() const { return pid; }

    TempDir dir{"run-script"};

private:
    void remember(pid_t child)
    {
        const std::vector<std::string> command = ProcessTable::commandLine(child);
        if (!command.empty())
            seen.emplace_back(child, command[0]);
    }

    FailureLog::Source log;
    pid_t pid = -1;
    // The script's children and their programs, so that none is taken for another process.
    std::vector<std::pair<pid_t, std::string>> seen;
};

const char* const kNotBroker = "does not answer as an MQTT broker";
const char* const kStarting = "starting mosquitto on ";
// What a try of the service costs, as the script says it.
const std::string kRetries = "the service tries again 2 s after each failed try (a try at an address that "
                             "takes the connection and never answers costs its 5 s connect time-out first)";

TEST(RunScriptTest, EndedBySignalEndsServiceThenItsBroker)
{
    struct Case
    {
        const char* name;
        int signal;
        bool group;
    };
    const Case cases[] = {
        {"SIGTERM, as a supervisor", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGINT to the script", SIGINT, false},
        {"Ctrl-C: SIGINT to the whole group", SIGINT, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KeptPort kept("127.0.0.1");
        RunScript script;
        const std::string port = std::to_string(kept.port);
        script.settingsFile("veltamc.conf", "127.0.0.1:" + port);
        script.start({"-evv"});
        ASSERT_TRUE(script.said("Connected to tcp://127.0.0.1:" + port));
        const std::vector<pid_t> services = script.children(VELTAMC_BINARY);
        const std::vector<pid_t> brokers = script.children("mosquitto");
        ASSERT_EQ(services.size(), 1u);
        ASSERT_EQ(brokers.size(), 1u);

        // A watcher of the service's status sees its will only when the broker outlives it.
        ChildProcess watcher({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t",
                              "norva/veltamc/status", "-C", "2", "-W", std::to_string(scaled(30))},
                             script.dir / "status", script.dir / "status.err");
        const auto watched = [&] { return std::ifstream(script.dir / "status").peek() != EOF; };
        ASSERT_TRUE(waitUntil(watched, std::chrono::milliseconds(10000)));

        EXPECT_EQ(script.end(c.signal, c.group), 128 + c.signal);
        // Ended first, the service never saw its broker go.
        EXPECT_EQ(script.output().find("Connection lost"), std::string::npos);
        EXPECT_EQ(ProcessTable::state(services[0]), 0) << ProcessTable::describe(services[0]);
        EXPECT_EQ(ProcessTable::state(brokers[0]), 0) << ProcessTable::describe(brokers[0]);
        watcher.wait(30000);
        std::ifstream status(script.dir / "status");
        const std::string seen((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
        EXPECT_NE(seen.find("{ \"service\": false }"), std::string::npos) << seen;
    }
}

// The service ended by another hand (here SIGINT, which it ends on like SIGTERM): the script ends
// its broker and exits with the service's status.
TEST(RunScriptTest, ServiceThatEndsTakesItsBrokerAlong)
{
    KeptPort kept("127.0.0.1");
    RunScript script;
    const std::string port = std::to_string(kept.port);
    script.settingsFile("veltamc.conf", "127.0.0.1:" + port);
    script.start({"-evv"});
    ASSERT_TRUE(script.said("Connected to tcp://127.0.0.1:" + port));
    const std::vector<pid_t> services = script.children(VELTAMC_BINARY);
    const std::vector<pid_t> brokers = script.children("mosquitto");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(brokers.size(), 1u);
    ::kill(services[0], SIGINT);
    EXPECT_EQ(script.wait(), 128 + SIGINT);
    EXPECT_EQ(ProcessTable::state(brokers[0]), 0) << ProcessTable::describe(brokers[0]);
}

TEST(RunScriptTest, ListenerThatIsNoBrokerIsNamed)
{
    struct Case
    {
        const char* name;
        TcpPeer::Handler listener;
    };
    const Case cases[] = {
        {"answers in another protocol",
         [](TcpPeer::Connection& c)
         {
             c.receive(14);
             c.send("HTTP/1.0 400 Bad Request\r\n\r\n");
         }},
        {"closes at once", [](TcpPeer::Connection&) {}},
        {"says nothing", [](TcpPeer::Connection& c) { c.waitClosed(scaled(10000)); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TcpPeer peer;
        peer.serve(c.listener);
        RunScript script;
        const std::string address = "127.0.0.1:" + std::to_string(peer.port());
        script.settingsFile("veltamc.conf", address);
        script.start({"-e"});
        ASSERT_TRUE(script.said(address + " is held by "));
        EXPECT_TRUE(script.said(kNotBroker));
        EXPECT_TRUE(script.said("End it, or set \"mqtt/url\" in veltamc.conf to the broker's address"));
        EXPECT_TRUE(script.said(kRetries + " until a broker answers there."));
        // The service runs all the same, and no broker was started beside the listener.
        ASSERT_TRUE(script.said("veltamc v"));
        EXPECT_EQ(script.children("mosquitto").size(), 0u);
        EXPECT_EQ(script.children(VELTAMC_BINARY).size(), 1u);
        EXPECT_EQ(script.end(SIGTERM), 128 + SIGTERM);
    }
}

TEST(RunScriptTest, BrokerThatAnswersIsUsedAsItIs)
{
    struct Case
    {
        const char* name;
        MosquittoBroker::Credentials credentials;
    };
    const Case cases[] = {
        {"accepts the script's CONNECT", {}},
        {"refuses it (a password is needed): a broker all the same", {"user", "secret"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MosquittoBroker broker(c.credentials);
        RunScript script;
        script.settingsFile("veltamc.conf", "127.0.0.1:" + std::to_string(broker.port()));
        script.start({"-evv"});
        ASSERT_TRUE(script.said("veltamc v"));
        if (c.credentials.username.empty())
        {
            EXPECT_TRUE(script.said("Connected to " + broker.url()));
        }
        EXPECT_EQ(script.output().find(kNotBroker), std::string::npos);
        EXPECT_EQ(script.output().find(kStarting), std::string::npos);
        EXPECT_EQ(script.children("mosquitto").size(), 0u);
        EXPECT_EQ(script.end(SIGTERM), 128 + SIGTERM);
    }
}

TEST(RunScriptTest, BrokerOfThisMachineIsStartedWhereTheServiceLooks)
{
    struct Case
    {
        const char* url; // "%" stands for the port
        const char* address;
        const char* served;
    };
    std::vector<Case> cases = {
        {"127.0.0.1:%", "127.0.0.1", "tcp://127.0.0.1:%"},
        {"localhost:%", "127.0.0.1", "tcp://127.0.0.1:%"},
        {"mqtt://localhost:%/ignored", "127.0.0.1", "tcp://127.0.0.1:%"},
        {"tcp://127.0.0.2:%", "127.0.0.2", "tcp://127.0.0.2:%"},
    };
    if (ipv6Loopback())
    {
        cases.push_back({"[::1]:%", "::1", "tcp://[::1]:%"});
        cases.push_back({"tcp://[::1]:%", "::1", "tcp://[::1]:%"});
    }
    const auto withPort = [](std::string text, uint16_t port)
    {
        const size_t at = text.find('%');
        return at == std::string::npos ? text : text.replace(at, 1, std::to_string(port));
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        KeptPort kept(c.address);
        RunScript script;
        script.settingsFile("veltamc.conf", withPort(c.url, kept.port));
        script.start({"-evv"});
        const std::string shown = std::string(c.address).find(':') != std::string::npos
                                      ? "[" + std::string(c.address) + "]"
                                      : std::string(c.address);
        EXPECT_TRUE(script.said(kStarting + shown + ":" + std::to_string(kept.port)));
        EXPECT_TRUE(script.said("Connected to " + withPort(c.served, kept.port)));
        EXPECT_EQ(script.end(SIGTERM), 128 + SIGTERM);
    }
}

TEST(RunScriptTest, BrokerElsewhereIsNotStarted)
{
    RunScript script;
    script.settingsFile("veltamc.conf", "no-such-host.invalid:1883");
    script.start({"-e"});
    EXPECT_TRUE(script.said("does not answer: " + kRetries + " until it does"));
    ASSERT_TRUE(script.said("veltamc v"));
    EXPECT_EQ(script.output().find(kStarting), std::string::npos);
    EXPECT_EQ(script.children("mosquitto").size(), 0u);
    EXPECT_EQ(script.end(SIGTERM), 128 + SIGTERM);
}

// The settings file checked is the one that the service reads: veltamc.conf names one broker,
// other.conf another, and the service connects to the broker that the script started.
TEST(RunScriptTest, OptionsAreReadAsTheServiceReadsThem)
{
    struct Case
    {
        std::vector<std::string> options;
        bool other;
    };
    const Case cases[] = {
        {{"-evvf", "other.conf"}, true},
        {{"-evvfother.conf"}, true},
        {{"-evv", "--conf", "other.conf"}, true},
        {{"-evv", "--conf=other.conf"}, true},
        {{"-evv", "--con", "other.conf"}, true},
        {{"-evv", "-f", "other.conf", "-f", "veltamc.conf"}, false},
        {{"ignored", "-evv", "-f", "other.conf"}, true},
        {{"-evv", "--", "-f", "other.conf"}, false},
    };
    for (const Case& c : cases)
    {
        std::string name;
        for (const std::string& option : c.options)
            name += option + " ";
        SCOPED_TRACE(name);
        KeptPort first("127.0.0.1");
        KeptPort second("127.0.0.1");
        RunScript script;
        script.settingsFile("veltamc.conf", "127.0.0.1:" + std::to_string(first.port));
        script.settingsFile("other.conf", "127.0.0.1:" + std::to_string(second.port));
        const std::string port = std::to_string(c.other ? second.port : first.port);
        script.start(c.options);
        EXPECT_TRUE(script.said(kStarting + std::string("127.0.0.1:") + port));
        EXPECT_TRUE(script.said("Connected to tcp://127.0.0.1:" + port));
        EXPECT_EQ(script.children("mosquitto").size(), 1u);
        EXPECT_EQ(script.end(SIGTERM), 128 + SIGTERM);
    }
}

// A command line with which the service does not connect gets no broker, and the script ends
// with the service's own status.
TEST(RunScriptTest, NoBrokerWhenTheServiceDoesNotConnect)
{
    struct Case
    {
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {{"-h"}, 0},      {{"-e", "--version"}, 0}, {{"--decrypt", "3C9A0E71B24F86D5"}, 255},
        {{"--bogus"}, 1}, {{"-e", "-f"}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options[0]);
        KeptPort kept("127.0.0.1");
        RunScript script;
        script.settingsFile("veltamc.conf", "127.0.0.1:" + std::to_string(kept.port));
        script.start(c.options);
        EXPECT_EQ(script.wait(), c.status);
        EXPECT_EQ(script.output().find(kStarting), std::string::npos);
    }
}

} // namespace
