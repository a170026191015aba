#pragma once

#include <chrono>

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
