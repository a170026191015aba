#pragma once

#include <chrono>
#include <thread>

// The bound of a test's wait in this build: the sanitizers make every program several times
// slower, so each wait is given a multiple of what a release build on a loaded machine needs.
// A wait still ends as soon as what it awaits has happened; only its bound grows.
constexpr int kWaitScale = VELTAMC_WAIT_SCALE;

template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> bound)
{
    return bound * kWaitScale;
}

// The same for a bound in milliseconds, as the calls that take one as a number want it.
constexpr int scaled(int milliseconds)
{
    return milliseconds * kWaitScale;
}

// Waits until the check holds, looking again every step (20 ms unless a wait needs to see the
// moment more closely), for at most the scaled bound; whether it holds in the end.
template <class Check>
bool waitUntil(Check check, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    while (!check())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return check();
        std::this_thread::sleep_for(step);
    }
    return true;
}
