#pragma once

#include <juce_core/juce_core.h>

/**
    The temporary files that outputs are being written into. When the program is interrupted
    (Ctrl-C, a terminal closing, kill), the signal handler that removeOnInterrupt installs deletes
    them before the program ends, so no half-written file stays behind.
*/
class PartialFiles
{
public:
    /** Installs the handler for SIGINT, SIGTERM and SIGHUP. */
    static void removeOnInterrupt();

    /** Registers a file being written; returns its slot, or -1 when all slots are taken. */
    static int add (const juce::File& file);

    /** Forgets the file in slot (after it was renamed or deleted). */
    static void forget (int slot);
};
