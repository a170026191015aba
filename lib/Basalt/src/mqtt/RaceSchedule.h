#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// The one schedule by which the MQTT client asks the addresses of its broker's host something:
// whether one takes a TCP connection (AddressRace) and how one answers an MQTT 5 CONNECT
// (MQTTVersionProbe). Each keeps only what it does at one address, as a RaceStep; the schedule
// starts the steps in the addresses' order a quarter second apart, the next at once when one ends
// without a clear answer, gives each a time-out of its own counted from its own start, takes the
// first clear answer and gives up the steps still pending.
//
// A race of n addresses thus lasts at most (n - 1) quarter seconds plus one time-out. A round of
// connects is a series of such races (MQTTAttempt, where the round's bound is stated).
class RaceStep
{
public:
    virtual ~RaceStep() = default;
    // What the step waits for while it is pending.
    virtual pollfd waitFor() const = 0;
    // Goes on after poll gave these events (never called with none).
    virtual void proceed(short events) = 0;
    // The step's own time is up while it was pending.
    virtual void expire() = 0;
    virtual bool ended() const = 0;
    // Whether the step ended with the answer the race is for.
    virtual bool clear() const = 0;
};

class RaceSchedule
{
public:
    static constexpr int StaggerMsec = 250;
    // The longest a wait lasts before stopped is looked at again.
    static constexpr int SliceMsec = 50;
    static constexpr size_t None = static_cast<size_t>(-1);

    // Starts the step of an address; it may have ended at once.
    using Start = std::function<std::unique_ptr<RaceStep>(size_t index)>;

    struct Result
    {
        // Every step started, in the addresses' order; those given up are still pending.
        std::vector<std::unique_ptr<RaceStep>> steps;
        // When each step's own time is up.
        std::vector<std::chrono::steady_clock::time_point> deadlines;
        // The index of the step whose answer was clear, or None.
        size_t winner = None;
    };

    // Races count addresses, each step for up to stepMs, until one answers clearly or every one
    // has ended; or until stopped holds (looked at at least once a slice), with no winner. The
    // steps of started, given up by an earlier race while pending, go on first with their own
    // deadlines; start is called with the index among the count new ones.
    static Result run(size_t count, const Start& start, int stepMs, int staggerMsec,
                      const std::function<bool()>& stopped, Result started);
    static Result run(size_t count, const Start& start, int stepMs, int staggerMsec = StaggerMsec,
                      const std::function<bool()>& stopped = {});
};
