#pragma once

// What a test that measures the service's memory can rely on in this build.

#include "ProcessMemory.h"
#include "Waits.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>

// A sanitizer's allocator keeps freed memory in quarantine: what a sanitized process gives back
// says nothing about the service's own, so only a build without one compares such figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif

// A test that measures memory, not threads, runs in the release and AddressSanitizer stages
// only: under ThreadSanitizer it would take many times as long and show nothing of threads.
constexpr bool kThreadSanitizer = VELTAMC_THREAD_SANITIZER;
constexpr const char* kMeasuresMemory = "it measures memory, not threads";

// The resident size of the process as soon as it is at most `most` bytes, or its last reading
// when it has not come down that far within the bound (scaled).
inline uint64_t residentOnceAtMost(pid_t pid, uint64_t most, std::chrono::milliseconds bound)
{
    uint64_t now = 0;
    waitUntil(
        [&]
        {
            now = ProcessMemory::of(pid).rss;
            return now <= most;
        },
        bound, std::chrono::milliseconds(50));
    return now;
}
