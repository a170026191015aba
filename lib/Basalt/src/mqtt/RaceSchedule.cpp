/*
 * Runs a race of RaceSteps on the calling thread. Each turn either starts the next step, once its
 * stagger time has come, or polls every pending step until the nearest of the next start and their
 * deadlines. It then feeds poll's events to proceed and expires steps past their deadline. Steps
 * carried from an earlier race stay at the front of result.steps, so the winner's index counts
 * them too. The race ends at the first clear step, when every step has ended unclear, or when
 * stopped holds.
 */
#include "RaceSchedule.h"

#include <algorithm>
#include <chrono>

namespace
{
using Clock = std::chrono::steady_clock;

// Rounds up so a wait never ends before the moment (2.3 ms left gives 3), and gives 0 once it has
// passed.
int msecUntil(Clock::time_point moment)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}
} // namespace

RaceSchedule::Result RaceSchedule::run(size_t count, const Start& start, int stepMs, int staggerMsec,
                                       const std::function<bool()>& stopped)
{
    return run(count, start, stepMs, staggerMsec, stopped, Result());
}

RaceSchedule::Result RaceSchedule::run(size_t count, const Start& start, int stepMs, int staggerMsec,
                                       const std::function<bool()>& stopped, Result started)
{
    // Carried steps keep their places and deadlines, and count grows by them: with 2 carried and
    // count 3, the race ends at 5 steps and start is called with 0, 1 and 2.
    Result result = std::move(started);
    result.winner = None;
    const size_t carried = result.steps.size();
    count += carried;
    std::vector<Clock::time_point>& deadlines = result.deadlines;
    // Now, so the first new step starts on the first turn.
    Clock::time_point nextStart = Clock::now();
    const auto pendingAt = [&](size_t i) { return !result.steps[i]->ended(); };
    while (true)
    {
        if (stopped && stopped())
            return result;
        bool endedUnclear = false;
        // A start takes a turn of its own without polling; the winner check below still sees a
        // step that ended clear at once.
        if (result.steps.size() < count && Clock::now() >= nextStart)
        {
            result.steps.push_back(start(result.steps.size() - carried));
            deadlines.push_back(Clock::now() + std::chrono::milliseconds(stepMs));
            nextStart = Clock::now() + std::chrono::milliseconds(staggerMsec);
        }
        else
        {
            std::vector<pollfd> entries;
            std::vector<size_t> polled;
            Clock::time_point until = result.steps.size() < count ? nextStart : Clock::time_point::max();
            for (size_t i = 0; i < result.steps.size(); ++i)
            {
                if (!pendingAt(i))
                    continue;
                entries.push_back(result.steps[i]->waitFor());
                polled.push_back(i);
                until = std::min(until, deadlines[i]);
            }
            // Any clear step would already have returned, so here every step ended unclear and
            // winner stays None.
            if (polled.empty() && result.steps.size() == count)
                return result;
            int wait = until == Clock::time_point::max() ? SliceMsec : msecUntil(until);
            if (stopped)
                wait = std::min(wait, SliceMsec);
            ::poll(entries.data(), entries.size(), std::max(1, wait));
            const Clock::time_point now = Clock::now();
            for (size_t k = 0; k < polled.size(); ++k)
            {
                RaceStep& step = *result.steps[polled[k]];
                if (entries[k].revents != 0)
                    step.proceed(entries[k].revents);
                // Runs after proceed, so a step that ended on this poll's events is not expired as
                // well.
                if (!step.ended() && now >= deadlines[polled[k]])
                    step.expire();
                endedUnclear = endedUnclear || (step.ended() && !step.clear());
            }
        }
        // The lowest index wins, so an earlier address prevails when several end clear on the same
        // turn.
        for (size_t i = 0; i < result.steps.size(); ++i)
        {
            if (result.steps[i]->ended() && result.steps[i]->clear())
            {
                result.winner = i;
                return result;
            }
        }
        // An address that ended without a clear answer gives its turn to the next at once.
        const RaceStep& last = *result.steps.back();
        // The last step is checked as well because one started this turn was not polled and may
        // have ended at once in start.
        if (endedUnclear || (last.ended() && !last.clear()))
            nextStart = Clock::now();
    }
}
