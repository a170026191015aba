#pragma once

#include <functional>
#include <string>
#include <vector>

// Asks a broker, over a connection of its own, how it answers an MQTT 5 CONNECT (no client id,
// clean start, no will, no credentials). The MQTT library reports a connection that could not be
// made and one that the broker closed after the CONNECT with the same code, so a failed attempt
// alone cannot tell a broker that refuses MQTT 5, a broker that is full or restarting, and no
// broker at all; this exchange can.
//
// The probe goes where the client sends it: to the address that closed an attempt, or to the
// address of the session. Several addresses (those of a host name) are raced on the schedule that
// the connect's race keeps (RaceSchedule): asked a quarter second apart, the next at once when one
// ends without a clear answer, each within its own time; the first CONNACK is taken and the other
// questions are given up. An address that takes the connection and never answers thus costs the
// question no more than it costs the connect. Only plain TCP addresses ("tcp://", "mqtt://" or
// none) are asked; any other scheme gives Unclear. A CONNACK that accepts the probe is followed by
// a DISCONNECT, so the broker ends the probe's session normally.
//
// One question at a time in the process: a question waits until the one before has ended.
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

    // Asks every address of the URL's host, in the resolver's order.
    static Answer ask(const std::string& url, int timeoutMs);
    // Races the address URLs in their order, each for up to timeoutMs: the first CONNACK is the
    // broker's answer; without one, a close is (ClosedUnanswered), then a connection that said
    // nothing clear (Unclear), then none (Unreached). Ends with Unclear, at the latest one slice
    // (50 ms) later, once stopped holds: the session that the question was for has ended. The
    // address URL whose answer was taken goes to from, when given (none for Unreached); those that
    // took the connection and gave no answer within their whole time go to silent, when given.
    static Answer ask(const std::vector<std::string>& addressUrls, int timeoutMs,
                      const std::function<bool()>& stopped = {}, std::string* from = nullptr,
                      std::vector<std::string>* silent = nullptr);
    static const char* name(Answer answer);

    // The numeric addresses of the host in the resolver's order.
    static std::vector<std::string> triedAddresses(const std::string& host);
    // The URL of each address of the host of a plain TCP URL, in the resolver's order
    // ("tcp://192.0.2.1:1883", "tcp://[2001:db8::1]:1883"): where a question goes that follows
    // no attempt. Empty for another scheme (TLS checks the host name) or a host that gives no
    // address.
    static std::vector<std::string> addressUrls(const std::string& url);
};
