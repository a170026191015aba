#pragma once

#include <cstdint>
#include <vector>

// Fills a broker that has a max_connections bound: MQTT 3.1.1 sessions without keep-alive,
// opened one after another until the broker closes a new connection unanswered, as it does
// when it is full. Each is held until freed or the destructor.
//
//     MosquittoBroker broker(MosquittoBroker::Credentials{}, "max_connections 3");
//     FullBroker full(broker.port());              // no room left
//     full.free(2);                                // room for two connections
class FullBroker
{
public:
    explicit FullBroker(uint16_t port, int most = 20);
    ~FullBroker();
    FullBroker(const FullBroker&) = delete;
    FullBroker& operator=(const FullBroker&) = delete;

    // Fills the broker again; whether it is full.
    bool fill();
    // Closes count of the held sessions, cleanly, and waits until the broker has let each go.
    void free(int count);
    // The sessions held now.
    int held() const { return static_cast<int>(m_sockets.size()); }

private:
    // A new session, or -1 when the broker closed the connection (full) or did not answer.
    int open();

    uint16_t m_port;
    int m_most;
    int m_opened = 0;
    std::vector<int> m_sockets;
};
