/*
 * Replaces the C allocation functions so that each call counts itself before forwarding to glibc's
 * internal __libc_ entry points. A thread-local flag decides whether a call is counted, so only
 * threads that opted in are measured. The atomic totals gather counts from all threads.
 */
#include "AllocationCount.h"

#include <cerrno>
#include <cstddef>

namespace allocationcount
{
    thread_local bool countingThisThread = false;
    std::atomic<long> allocationsCounted { 0 };
    std::atomic<long long> bytesCounted { 0 };

    static void countAllocation (size_t bytes) noexcept
    {
        if (countingThisThread)
        {
            allocationsCounted.fetch_add (1, std::memory_order_relaxed);
            bytesCounted.fetch_add ((long long) bytes, std::memory_order_relaxed);
        }
    }
}

extern "C"
{
    // These are glibc's own allocators; calling them rather than malloc keeps the definitions
    // below from recursing into themselves.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);

    void* malloc (size_t size)                      { allocationcount::countAllocation (size); return __libc_malloc (size); }
    void* calloc (size_t count, size_t size)        { allocationcount::countAllocation (count * size); return __libc_calloc (count, size); }
    // A realloc counts as one allocation of its new size, whether it grows, shrinks or starts from
    // null.
    void* realloc (void* p, size_t size)            { allocationcount::countAllocation (size); return __libc_realloc (p, size); }
    void* aligned_alloc (size_t align, size_t size) { allocationcount::countAllocation (size); return __libc_memalign (align, size); }
    void* memalign (size_t align, size_t size)      { allocationcount::countAllocation (size); return __libc_memalign (align, size); }

    int posix_memalign (void** result, size_t align, size_t size)
    {
        allocationcount::countAllocation (size);
        *result = __libc_memalign (align, size);
        return *result != nullptr ? 0 : ENOMEM;
    }
}
