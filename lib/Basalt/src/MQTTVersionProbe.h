#pragma once

#include <string>
#include <vector>

// Asks a broker, over a connection of its own, how it answers an MQTT 5 CONNECT (no client id,
// clean start, no will, no credentials). The MQTT library reports a connection that could not be
// made and one that the broker closed after the CONNECT with the same code, so a failed attempt
// alone cannot tell a broker that refuses MQTT 5, a broker that is full or restarting, and no
// broker at all; this exchange can.
//
// The probe goes to every address of the host name in the resolver's order, the order in which
// the client's attempts try them; the first that takes the connection is asked. Only plain TCP
// addresses ("tcp://", "mqtt://" or none) are asked; any other scheme gives Unclear. A CONNACK that accepts
// the probe is followed by a DISCONNECT, so the broker ends the probe's session normally.
class MQTTVersionProbe
{
public:
    enum class Answer
    {
        // No connection could be made on any address (refused, unreachable, timed out).
        Unreached,
        // The broker answered with a CONNACK that does not refuse the protocol version.
        TakesMqtt5,
        // The broker answered with a CONNACK that refuses the protocol version: an MQTT 5 one
        // with reason 0x84, or one of the older form with return code 1.
        RefusesMqtt5,
        // The broker took the connection, then closed it without a CONNACK.
        ClosedUnanswered,
        // No answer within the time, an answer that is not a CONNACK, or a scheme not asked.
        Unclear,
    };

    static Answer ask(const std::string& url, int timeoutMs);
    static const char* name(Answer answer);

    // The numeric addresses of the host in the resolver's order.
    static std::vector<std::string> triedAddresses(const std::string& host);
    // The URL of each address of the host of a plain TCP URL, in the resolver's order
    // ("tcp://192.0.2.1:1883", "tcp://[2001:db8::1]:1883"): the MQTT library connects to one
    // address of a host name only, so a client hands it these to try one after the other. Empty
    // for another scheme (TLS checks the host name) or a host that gives no address.
    static std::vector<std::string> addressUrls(const std::string& url);
};
