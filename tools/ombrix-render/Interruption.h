#pragma once

/**
    A request to stop, from SIGTERM (a scheduler's time limit or preemption), SIGINT (Ctrl-C) or
    SIGHUP (a terminal closing). The program then takes no new file and abandons the ones it is
    cleaning; their temporary outputs are removed. A second signal does not wait: the temporary
    outputs are removed at once and the program ends with ExitStatus::interrupted.
*/
class Interruption
{
public:
    /** Installs the handler for SIGINT, SIGTERM and SIGHUP. */
    static void handleSignals();

    /** True once a stop was asked for. Cheap enough to ask at every block. */
    static bool requested() noexcept;

    /** Removes the temporary outputs and ends the program with ExitStatus::interrupted now,
        whatever the other threads are doing. Async-signal-safe. */
    [[noreturn]] static void endNow() noexcept;
};
