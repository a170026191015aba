#pragma once

#include "TcpPeer.h"

#include <mutex>
#include <string>
#include <vector>

// A stand-in MQTT server that answers every CONNECT with a CONNACK carrying the chosen
// refusal (given as its MQTT 3.1.1 return code: 1 bad protocol version ... 5 not authorised,
// or any other byte) and then waits for the client to close. An MQTT 5 CONNECT gets the MQTT 5
// form and reason code of the same refusal, as a real broker would answer; a stub that does
// not speak MQTT 5 refuses such a CONNECT as a 3.1.1 broker does and serves only 3.1.1 ones.
// It speaks nothing else, so it serves tests of refused connections that a real broker
// cannot be made to give.
class ConnackStub
{
public:
    // With an MQTT 5 reason of 0 or more, an MQTT 5 CONNECT gets that reason code as it stands.
    explicit ConnackStub(int returnCode, bool speaksMqtt5 = true, int mqtt5Reason = -1);

    // The server URI for an MQTT client: "tcp://127.0.0.1:<port>".
    std::string url() const;
    // The number of connections accepted so far.
    int accepted() const { return m_peer.accepted(); }
    // The protocol level of each CONNECT so far (4 for MQTT 3.1.1, 5 for MQTT 5).
    std::vector<int> levels() const;

private:
    mutable std::mutex m_lock;
    std::vector<int> m_levels;
    TcpPeer m_peer;
};
