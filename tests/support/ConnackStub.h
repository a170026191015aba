#pragma once

#include "TcpPeer.h"

#include <string>

// A stand-in MQTT server that answers every CONNECT with a CONNACK carrying the chosen
// return code (MQTT 3.1.1: 1 bad protocol version ... 5 not authorised, or any other byte)
// and then waits for the client to close. It speaks nothing else, so it serves tests of
// refused connections that a real broker cannot be made to give.
class ConnackStub
{
public:
    explicit ConnackStub(int returnCode);

    // The server URI for an MQTT client: "tcp://127.0.0.1:<port>".
    std::string url() const;
    // The number of connections accepted so far.
    int accepted() const { return m_peer.accepted(); }

private:
    TcpPeer m_peer;
};
