#pragma once

#include <string>
#include <sys/types.h>

// A real mosquitto broker for tests, on a free ephemeral port of 127.0.0.1 that it holds from
// construction to destruction, between restarts too.
//
// The constructor writes the broker's own configuration into a fresh temporary directory
// (with a password file, made by mosquitto_passwd, when credentials are given: anonymous
// clients are then refused), starts the broker and waits until it accepts connections; it
// throws std::runtime_error when the broker cannot be started. stop() ends the broker and
// start() runs it again on the same port, for tests of reconnection after a broker restart.
// The destructor stops the broker and removes the directory.
//
//     MosquittoBroker broker;
//     client.setUrl(broker.url());                 // "tcp://127.0.0.1:<port>"
//     ...
//     broker.stop();  broker.start();              // same port, fresh broker
class MosquittoBroker
{
public:
    struct Credentials
    {
        std::string username;
        std::string password;
    };

    MosquittoBroker();
    explicit MosquittoBroker(const Credentials& credentials);
    // With lines of the broker's own configuration added, such as "max_packet_size 100000".
    MosquittoBroker(const Credentials& credentials, const std::string& extraConfig);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker (again) on its port and waits up to timeoutMs until it accepts
    // connections; true when it does. Does nothing but report true when already running.
    bool start(int timeoutMs = 15000);
    // Ends the broker (SIGTERM, SIGKILL after 5 s) and waits for it; clients see their
    // connection lost. Does nothing when it is not running.
    void stop();
    bool running() const { return m_pid > 0; }
    // The broker's process while it runs, -1 otherwise: a test may stop it (SIGSTOP) so that it
    // reads nothing while its connections stay.
    pid_t pid() const { return m_pid; }

    const std::string& host() const { return m_host; }
    unsigned short port() const { return m_port; }
    // The server URI for an MQTT client: "tcp://127.0.0.1:<port>".
    std::string url() const;
    // The temporary directory with the configuration and the broker's log ("mosquitto.log").
    const std::string& directory() const { return m_directory; }
    // The broker's log so far, for diagnostics of a failed test.
    std::string logText() const;

private:
    void writeConfig(const Credentials& credentials);
    bool accepting() const;
    void releasePort();

    std::string m_host = "127.0.0.1";
    unsigned short m_port = 0;
    std::string m_directory;
    std::string m_extraConfig;
    pid_t m_pid = -1;
    int m_portKeeper = -1;
};
