/*
 * Turns the first SIGINT, SIGTERM or SIGHUP into a flag that workers poll between blocks, and a
 * second one into an immediate exit after removing the temporary outputs.
 */
#include "Interruption.h"
#include "ExitStatus.h"
#include "PartialFiles.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace
{
    std::atomic<bool> stopRequested { false };
    static_assert (std::atomic<bool>::is_always_lock_free, "read and written from a signal handler");

    void onSignal (int)
    {
        // exchange returns the earlier value, so only a signal that arrives after the flag was
        // already set ends the program at once.
        if (stopRequested.exchange (true))
            Interruption::endNow();
    }
}

void Interruption::handleSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);

    // Interrupted reads and writes restart: the workers notice the request between blocks.
    action.sa_flags = SA_RESTART;

    for (auto signalNumber : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signalNumber, &action, nullptr);
}

bool Interruption::requested() noexcept
{
    return stopRequested.load (std::memory_order_relaxed);
}

void Interruption::endNow() noexcept
{
    PartialFiles::removeAll();
    ::_exit (ExitStatus::interrupted);
}
