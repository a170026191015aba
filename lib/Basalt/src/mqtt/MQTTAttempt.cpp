/*
 * Tracks one round of connects over a host's resolved addresses, and the one attempt under way in
 * it, with all state behind a single mutex. The round keeps its addresses in first-seen order, an
 * index per address, and what each address gave. gave ends the round once every address has a
 * result, and served or endRound ends it early. begin arms the attempt with its start time, and
 * whichever of end or expire comes first disarms it. failed and silentToQuestion map a URL back to
 * its numeric address before recording it.
 */
#include "MQTTAttempt.h"

#include "Log.h"

#include <algorithm>

bool MQTTAttempt::roundOver() const
{
    std::lock_guard<std::mutex> guard(lock);
    return over;
}

void MQTTAttempt::beginRound(const std::string& name, unsigned short at,
                             const std::vector<std::string>& found)
{
    std::lock_guard<std::mutex> guard(lock);
    host = name;
    port = at;
    addresses.clear();
    indexOf.clear();
    given.clear();
    // Connects kept from the previous round are dropped here.
    carried = {};
    // An address listed twice has one turn.
    for (const std::string& address : found)
    {
        // A second copy fails to emplace: ["a","b","a"] gives addresses [a,b].
        if (indexOf.emplace(address, addresses.size()).second)
            addresses.push_back(address);
    }
    // An empty list leaves the round over at once, which nextAddress reports as a name that cannot
    // be resolved.
    over = addresses.empty();
}

size_t MQTTAttempt::addressCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return addresses.size();
}

void MQTTAttempt::endRound()
{
    std::lock_guard<std::mutex> guard(lock);
    over = true;
}

// The caller must hold the lock.
std::vector<std::string> MQTTAttempt::untriedLocked() const
{
    std::vector<std::string> left;
    for (size_t i = 0; i < addresses.size(); ++i)
    {
        if (given.count(i) == 0)
            left.push_back(addresses[i]);
    }
    return left;
}

MQTTAttempt::NextRace MQTTAttempt::takeNextRace()
{
    std::lock_guard<std::mutex> guard(lock);
    NextRace next;
    next.unstarted = untriedLocked();
    // Carried addresses are dropped from the unstarted list: untried {a,b,c} with b carried gives
    // {a,c}.
    for (const std::string& address : carried.addresses)
        next.unstarted.erase(std::remove(next.unstarted.begin(), next.unstarted.end(), address),
                             next.unstarted.end());
    next.carried = std::move(carried);
    // A second call before the next carry gets no carried connects.
    carried = {};
    return next;
}

void MQTTAttempt::carry(AddressRace::Carried connects)
{
    std::lock_guard<std::mutex> guard(lock);
    carried = std::move(connects);
}

void MQTTAttempt::gave(const std::string& address, Gave what)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = indexOf.find(address);
    // An address outside the round, including the empty text from numericOf, records nothing.
    if (found == indexOf.end())
        return;
    // A second result for the same address overwrites the first without raising the count.
    given[found->second] = what;
    over = over || given.size() == addresses.size();
}

const char* MQTTAttempt::nameOf(Gave what)
{
    switch (what)
    {
    case Gave::Refused:
        return "refused";
    case Gave::NoAnswer:
        return "no answer";
    case Gave::Failed:
        return "failed here";
    case Gave::Silent:
        return "silent";
    case Gave::Closed:
        return "closed";
    case Gave::Answered:
        return "refused in MQTT";
    }
    // Returned only for a value outside the enumerators.
    return "";
}

std::string MQTTAttempt::summary() const
{
    std::lock_guard<std::mutex> guard(lock);
    if (addresses.empty())
        return host + " gave no address";
    // The map keeps enumerator order: given {Silent, Refused, Silent} over three addresses reads
    // "3 of 3 addresses of h tried: 1 refused, 2 silent".
    std::map<Gave, size_t> counts;
    for (const auto& entry : given)
        ++counts[entry.second];
    std::string text = std::to_string(given.size()) + " of " + std::to_string(addresses.size()) +
                       (addresses.size() == 1 ? " address of " : " addresses of ") + host + " tried";
    const char* separator = ": ";
    for (const auto& count : counts)
    {
        text += separator + std::to_string(count.second) + " " + nameOf(count.first);
        separator = ", ";
    }
    return text;
}

void MQTTAttempt::begin(const std::string& addressUrl, bool raced)
{
    std::lock_guard<std::mutex> guard(lock);
    attemptUrl = addressUrl;
    attemptRaced = raced;
    // Clears expired and sessionUrl and restarts the clock, so nothing from the last attempt
    // carries over.
    pending = true;
    expired = false;
    sessionUrl.clear();
    start = std::chrono::steady_clock::now();
}

bool MQTTAttempt::raced() const
{
    std::lock_guard<std::mutex> guard(lock);
    return attemptRaced;
}

bool MQTTAttempt::end()
{
    std::lock_guard<std::mutex> guard(lock);
    // Only the first of end and expire returns true for an attempt.
    const bool ended = pending;
    pending = false;
    return ended;
}

std::chrono::steady_clock::time_point MQTTAttempt::deadline(int timeoutMs) const
{
    std::lock_guard<std::mutex> guard(lock);
    // The largest time point lets the watch thread wait without a deadline.
    if (!pending || attemptUrl.empty())
        return std::chrono::steady_clock::time_point::max();
    return start + std::chrono::milliseconds(timeoutMs);
}

bool MQTTAttempt::expire(int timeoutMs)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!pending || attemptUrl.empty() ||
        std::chrono::steady_clock::now() < start + std::chrono::milliseconds(timeoutMs))
        return false;
    pending = false;
    expired = true;
    return true;
}

bool MQTTAttempt::givenUp() const
{
    std::lock_guard<std::mutex> guard(lock);
    return expired;
}

void MQTTAttempt::nowhere()
{
    std::lock_guard<std::mutex> guard(lock);
    attemptUrl.clear();
}

std::string MQTTAttempt::address() const
{
    std::lock_guard<std::mutex> guard(lock);
    return attemptUrl;
}

std::string MQTTAttempt::session() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sessionUrl;
}

void MQTTAttempt::served(const std::string& addressUrl)
{
    std::lock_guard<std::mutex> guard(lock);
    sessionUrl = addressUrl;
    over = true;
    carried = {};
}

MQTTAttempt::Gave MQTTAttempt::failed(bool withoutAnswer, int timeoutMs)
{
    std::string url;
    Gave what = Gave::Answered;
    {
        std::lock_guard<std::mutex> guard(lock);
        url = attemptUrl;
        // With a timeout of 5000 ms, waiting 5200 ms gives Silent and 1200 ms gives Closed; a
        // broker's refusal stays Answered.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (withoutAnswer)
            what = waited.count() >= timeoutMs ? Gave::Silent : Gave::Closed;
    }
    // gave is called after the lock is released, because it takes the same non-recursive mutex.
    gave(numericOf(url), what);
    if (what == Gave::Silent)
        nameSilent(url, timeoutMs);
    return what;
}

void MQTTAttempt::silentToQuestion(const std::vector<std::string>& addressUrls, int timeoutMs)
{
    for (const std::string& url : addressUrls)
    {
        gave(numericOf(url), Gave::Silent);
        nameSilent(url, timeoutMs);
    }
}

void MQTTAttempt::nameSilent(const std::string& addressUrl, int timeoutMs)
{
    // Integer seconds: 5000 ms shows as 5.
    Log::warning("[MQTTClient] %s took the connection and gave no MQTT answer within %d s: it costs "
                 "each round of connects that long, and the round goes on at once with the addresses "
                 "not tried yet",
                 addressUrl.c_str(), timeoutMs / 1000);
}

std::string MQTTAttempt::where() const
{
    std::lock_guard<std::mutex> guard(lock);
    if (attemptUrl.empty())
        return "";
    return " (" + host + " at " + attemptUrl + ")";
}

void MQTTAttempt::leadTo(const std::string& addressUrl)
{
    std::lock_guard<std::mutex> guard(lock);
    lead = addressUrl;
}

std::string MQTTAttempt::takeLead()
{
    std::lock_guard<std::mutex> guard(lock);
    std::string taken;
    // The swap leaves lead empty, so each lead is taken once.
    taken.swap(lead);
    return taken;
}

bool MQTTAttempt::hasLead() const
{
    std::lock_guard<std::mutex> guard(lock);
    return !lead.empty();
}

std::string MQTTAttempt::numericOf(const std::string& addressUrl)
{
    std::string numeric;
    unsigned short ignored = 0;
    // parse returns non-empty text for a URL that is not plain TCP; that case gives empty text
    // here, which gave ignores.
    if (!AddressRace::parse(addressUrl, numeric, ignored).empty())
        return "";
    return numeric;
}
