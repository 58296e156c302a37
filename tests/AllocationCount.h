#pragma once

#include <atomic>

/**
    Counts the allocations made on the threads that ask for it. AllocationCount.cpp defines malloc
    and its kin for the whole executable that links it; because the executable exports them, a
    plug-in module it loads allocates through them too.
*/
namespace allocationcount
{
    /** Whether this thread's allocations are counted now. */
    extern thread_local bool countingThisThread;

    /** Allocations counted since the last reset, on every thread, and the bytes they asked for. */
    extern std::atomic<long> allocationsCounted;
    extern std::atomic<long long> bytesCounted;

    /** Counts this thread's allocations for as long as it lives. */
    struct ScopedCount
    {
        ScopedCount()  { countingThisThread = true; }
        ~ScopedCount() { countingThisThread = false; }
    };
}
