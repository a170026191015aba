#pragma once

#include <string>
#include <vector>

// An address that drops every connect, as a host behind a filter does: a listener on the IPv4
// address and port whose accept queue is full and never served, so the kernel drops each further
// handshake and a client's connect waits until its own time-out. Port 0 takes a free one.
//
//     MqttFront serving(broker.port(), "127.0.0.3", 0);
//     DroppingAddress dropping("127.0.0.2", serving.port());
class DroppingAddress
{
public:
    // Throws std::runtime_error when the address and port cannot be taken.
    DroppingAddress(const std::string& address, unsigned short port);
    ~DroppingAddress();
    DroppingAddress(const DroppingAddress&) = delete;
    DroppingAddress& operator=(const DroppingAddress&) = delete;

    unsigned short port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    std::vector<int> m_fillers;
};
