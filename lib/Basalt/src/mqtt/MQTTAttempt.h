#pragma once

#include "AddressRace.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The round of connects of the MQTT client and the attempt under way in it. A round begins with
// the addresses that the broker's host name gives at its start; each attempt goes to the one
// address that a race over the addresses not yet tried found (or to the one that the broker's
// answer to a question led to), and the round ends once every address has had its turn or a
// session came. The next round resolves the name again. Any thread may call it.
//
// The library reports nothing but a code when an attempt fails, so an address that takes the TCP
// connection and never answers MQTT is told by the attempt's length: a failure for want of an
// answer after the whole connect time-out. Such an address is named, and left out of the round.
class MQTTAttempt
{
public:
    // What an address gave in the round.
    enum class Gave
    {
        // The TCP connect was refused.
        Refused,
        // The TCP connect was not answered within its time (a filter drops it).
        NoAnswer,
        // The TCP connect failed for a reason of this host (no route, no descriptor ...).
        Failed,
        // It took the TCP connection and gave no MQTT answer within the connect time-out.
        Silent,
        // It closed the MQTT connect without answering it.
        Closed,
        // A broker answered the connect with a refusal.
        Answered,
    };

    // Whether every address of the round has had its turn; true before the first round.
    bool roundOver() const;
    // Begins a round on the numeric addresses of the host (each once, in their order).
    void beginRound(const std::string& host, unsigned short port, const std::vector<std::string>& addresses);
    // Ends the round: a session came, or the name gave no address.
    void endRound();
    // The numeric addresses of the round that have not had their turn, in their order.
    std::vector<std::string> untried() const;
    // The connects that the last race gave up while pending, taken for the next race, and the
    // untried addresses that no race has started yet.
    AddressRace::Carried takeCarried();
    std::vector<std::string> unstarted() const;
    // Keeps the connects given up by a race for the next one of the round; a session or a new
    // round closes them.
    void carry(AddressRace::Carried connects);
    // The numeric address had its turn in the round and gave that.
    void gave(const std::string& address, Gave what);
    // What the round's addresses gave so far: "3 addresses of broker.test tried: 2 silent, 1 refused".
    std::string summary() const;

    // A new attempt at the address URL begins now; empty text for a URL handed to the library as
    // it is (not plain TCP).
    void begin(const std::string& addressUrl);
    // The address URL of the attempt; empty when the library was given the URL as it is.
    std::string address() const;
    // The address URL that took the session, empty until then.
    std::string session() const;
    // The attempt reached its session at that address URL: the round ends.
    void served(const std::string& addressUrl);
    // The attempt failed without a session; withoutAnswer tells a failure with no CONNACK (a close,
    // or none within the connect time-out), else a broker refused it. What the address gave, which
    // is recorded; a silent address is named.
    Gave failed(bool withoutAnswer, int timeoutMs);
    // Where the attempt was, for a line: " (broker.test at tcp://192.0.2.1:1883)", or empty text.
    std::string where() const;

    // The next connect goes to the address URL without a race, as the broker's answer led.
    void leadTo(const std::string& addressUrl);
    // The address URL that the last answer led to, once; empty text when none.
    std::string takeLead();
    bool hasLead() const;

private:
    static const char* nameOf(Gave what);
    // The numeric address of an address URL of the round's port.
    static std::string numericOf(const std::string& addressUrl);

    mutable std::mutex lock;
    std::string host;
    unsigned short port = 0;
    std::vector<std::string> addresses;
    std::map<std::string, size_t> indexOf;
    // What each address gave, by index; absent while it has not had its turn.
    std::map<size_t, Gave> given;
    bool over = true;
    AddressRace::Carried carried;
    std::string attemptUrl;
    std::string sessionUrl;
    std::string lead;
    std::chrono::steady_clock::time_point start;
};
