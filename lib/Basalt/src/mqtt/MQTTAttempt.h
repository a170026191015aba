#pragma once

#include "AddressRace.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The round of connects of the MQTT client and the attempt under way in it. A round begins with
// the addresses that the broker's host name gives at its start; each attempt goes to the one
// address that a race over the addresses not yet tried found (RaceSchedule, AddressRace), to the
// one that the broker's answer to a question led to (MQTTVersionProbe), or, for a name of one
// address, to that address without a race; the round ends once every address has had its turn or
// a session came. The next round resolves the name again. Any thread may call it.
//
// Each address of a round is started once: a race is over the connects that the race before left
// pending and the addresses not started yet, read together (takeNextRace). An address that takes
// the TCP connection and gives no MQTT answer within the connect time-out, counted from the
// attempt's start, is left then by the client's own watch, whatever the library's timing; one that
// closes the connect and then takes the version question without answering it is left when the
// question's time-out, counted from that question's start, runs out. Each such address is named
// and costs the round its time-out once. The question after a closed connect, and the 3.1.1
// connect that its answer may lead to, go to that address alone and start at once: they are part
// of its turn, wait on no other address, and start none. So a round over n addresses of which s are
// silent or leave the question unanswered ends within s x 5 s + n x 0.25 s + 5 s, whatever their
// order.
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
    // The number of distinct addresses of the round.
    size_t addressCount() const;
    // Ends the round: a session came, or the name gave no address.
    void endRound();
    // What the next race of the round is over: the connects that the last race gave up while
    // pending, taken for it, and the untried addresses that no race has started yet. Read together,
    // so that no address is started twice in a round.
    struct NextRace
    {
        AddressRace::Carried carried;
        std::vector<std::string> unstarted;
    };
    NextRace takeNextRace();
    // Keeps the connects given up by a race for the next one of the round; a session or a new
    // round closes them.
    void carry(AddressRace::Carried connects);
    // The numeric address had its turn in the round and gave that.
    void gave(const std::string& address, Gave what);
    // What the round's addresses gave so far: "3 addresses of broker.test tried: 2 silent, 1 refused".
    std::string summary() const;

    // A new attempt at the address URL begins now; empty text for a URL handed to the library as
    // it is (not plain TCP). raced tells that a race of the round found the address taking TCP.
    void begin(const std::string& addressUrl, bool raced = true);
    // Whether a race found the address of the attempt (a round of one address has none).
    bool raced() const;
    // The attempt under way ends: the first of the library's report and the client's own time-out
    // takes it. Whether this call did; false for the library's report of an attempt that the
    // time-out ended.
    bool end();
    // When the attempt at an address URL under way has had its time-out since its start; the
    // largest time point when none is under way.
    std::chrono::steady_clock::time_point deadline(int timeoutMs) const;
    // Ends the attempt at an address URL that has had no report within its time-out; whether it did.
    bool expire(int timeoutMs);
    // Whether the time-out ended the attempt under way before the library reported it.
    bool givenUp() const;
    // The address of the attempt is cleared: its failure was the TCP connect's, which names it.
    void nowhere();
    // The address URL of the attempt; empty when the library was given the URL as it is.
    std::string address() const;
    // The address URL that took the session, empty until then.
    std::string session() const;
    // The attempt reached its session at that address URL: the round ends.
    void served(const std::string& addressUrl);
    // The question that followed a closed attempt took the connection at each of these address
    // URLs (the attempt's own) and had no answer within its whole time: each is named and has had
    // its turn, as silent.
    void silentToQuestion(const std::vector<std::string>& addressUrls, int timeoutMs);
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
    static void nameSilent(const std::string& addressUrl, int timeoutMs);
    std::vector<std::string> untriedLocked() const;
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
    bool attemptRaced = true;
    // Whether an attempt is under way, not yet ended by a report or the time-out.
    bool pending = false;
    bool expired = false;
    std::string sessionUrl;
    std::string lead;
    std::chrono::steady_clock::time_point start;
};
