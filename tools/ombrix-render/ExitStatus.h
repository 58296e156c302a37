#pragma once

/** ombrix-render's exit statuses, as --help, the manual page and the README state them. */
namespace ExitStatus
{
    /** Every file was cleaned, or its output was already there. */
    constexpr int allDone = 0;

    /** At least one file failed (each is named), or the plug-in could not be loaded. */
    constexpr int someFailed = 1;

    /** A mistake on the command line; nothing was processed. */
    constexpr int usageError = 2;

    /** Stopped by SIGTERM, SIGINT or SIGHUP before every file was done: the same command
        finishes the rest. 75 is EX_TEMPFAIL, which schedulers can be told to requeue on. */
    constexpr int interrupted = 75;
}
