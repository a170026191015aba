#pragma once

#include "RaceSchedule.h"

#include <functional>
#include <string>
#include <vector>

// Reaches one address of a host as dual-stack clients do: TCP connects to the host's addresses,
// in the resolver's order, on the schedule of RaceSchedule (a quarter second apart, the next one
// at once when one fails, each with a time-out of its own); the first address whose connect
// completes is taken and the other connects are given up. An address that drops the connect thus
// costs at most that quarter second, and every address gets its turn however many come before it.
//
// The race only finds the address: its connection is closed, and the caller connects there.
//
//     const AddressRace::Result result = AddressRace::run("broker.example", 1883, 5000);
//     if (result.answered())
//         connectTo(result.address, 1883);
//     else
//         Log::error("%s", result.failure.c_str());
class AddressRace
{
public:
    // The pause between the starts of two attempts.
    static constexpr int StaggerMsec = RaceSchedule::StaggerMsec;

    enum class Outcome
    {
        // An address took the connection.
        Answered,
        // The host name gives no address.
        Unresolved,
        // Every address refused the connection.
        Refused,
        // Every connect failed at once, not every one for a refusal: the failure names the
        // system's reasons (no such address here, an invalid argument, no descriptor left ...).
        Failed,
        // No address took the connection within its time-out.
        NoAnswer,
    };

    // An address whose connect ended without taking the connection, and the system's error
    // number (ETIMEDOUT when it ran out of time).
    struct Failure
    {
        std::string address;
        int error = 0;
    };

    // The connects that a race gave up while they were pending, with their addresses: they stay
    // open, and go on first in the next race given them, each with its own time-out.
    struct Carried
    {
        std::vector<std::string> addresses;
        RaceSchedule::Result connects;
    };

    struct Result
    {
        Outcome outcome = Outcome::NoAnswer;
        // The numeric address that took the connection.
        std::string address;
        // The addresses that the race did not reach before one answered, in the resolver's order.
        std::vector<std::string> unreached;
        // The addresses whose connect ended without the connection, in their order; an address
        // given up when another answered is not among them.
        std::vector<Failure> failed;
        // The connects given up while pending when another address answered.
        Carried carried;
        // The number of addresses that the race started.
        size_t tried = 0;
        // What failed, as a log line tells it; empty when an address answered.
        std::string failure;
        bool answered() const { return outcome == Outcome::Answered; }
    };

    // Races the addresses of the host, each for up to attemptMs: the race lasts until an address
    // answers or the last one has had its time.
    static Result run(const std::string& host, unsigned short port, int attemptMs,
                      int staggerMsec = StaggerMsec);
    // Races the numeric addresses given, in their order, after the connects carried from an
    // earlier race; host names them in the failure. Once stopped holds (looked at at least once a
    // slice), the race ends: the connects still pending count as unanswered, and none is carried.
    static Result run(const std::vector<std::string>& addresses, const std::string& host, unsigned short port,
                      int attemptMs, int staggerMsec = StaggerMsec, Carried carried = {},
                      const std::function<bool()>& stopped = {});

    // The numeric addresses of the host in the resolver's order (IPv4 and IPv6, as a TCP client
    // asks for them; a link-local IPv6 one with its zone, "fe80::1%eth0"); empty, with the
    // resolver's reason in why when given, when there is none.
    static std::vector<std::string> resolve(const std::string& host, std::string* why = nullptr);

    // Starts a non-blocking TCP connect to the numeric address (an IPv6 one may carry its zone):
    // the socket, with connectedNow set when it connected at once, or -1 with the system's error
    // number in error.
    static int startConnect(const std::string& address, unsigned short port, bool& connectedNow, int& error);

    // Host and port of a plain TCP broker address as the service takes it: "host:port",
    // "tcp://host:port" or "mqtt://host:port", the port 1883 when none is named, an IPv6 host in
    // brackets (a link-local one with its zone: "[fe80::1%eth0]"). Why the text is not one ("the
    // scheme ssl:// is not plain TCP", "the port 70000 is out of range", "the host [::1 has no
    // closing bracket"), or empty text.
    static std::string parse(const std::string& url, std::string& host, unsigned short& port);
    // Whether the text is an IPv6 address, with a zone ("fe80::1%eth0") or without.
    static bool isIpv6(const std::string& text);
    // The URL of the numeric address and port as the MQTT library takes it: "tcp://192.0.2.1:1883",
    // "tcp://[2001:db8::1]:1883".
    static std::string addressUrl(const std::string& address, unsigned short port);
};
