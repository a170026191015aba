#pragma once

#include <string>

// Asks a broker, over a connection of its own, whether it takes MQTT 5: it connects, sends an
// MQTT 5 CONNECT (no client id, clean start, no will, no credentials) and reads the answer. The
// MQTT library reports a connection that could not be made and one that the broker closed
// after the CONNECT with the same code, so a failed attempt alone cannot tell a broker that
// refuses MQTT 5 from no broker at all; this exchange can.
//
// Only plain TCP addresses ("tcp://", "mqtt://" or none) are asked; any other scheme gives
// Unclear. A CONNACK that accepts the probe is followed by a DISCONNECT, so the broker ends the
// probe's session normally.
class MQTTVersionProbe
{
public:
    enum class Answer
    {
        // No connection could be made (refused, unreachable, timed out before the connection).
        Unreached,
        // The broker answered the MQTT 5 CONNECT with an MQTT 5 CONNACK, whatever its reason.
        TakesMqtt5,
        // The broker refused the protocol version in its CONNACK, answered in the form of an
        // older version, or closed the connection after the CONNECT without answering.
        RefusesMqtt5,
        // No answer within the time, an answer that is not a CONNACK, or a scheme not asked.
        Unclear,
    };

    static Answer ask(const std::string& url, int timeoutMs);
    static const char* name(Answer answer);
};
