#pragma once

#include <juce_core/juce_core.h>

/**
    The temporary files that outputs are being written into, so that a program that has to end
    at once (see Interruption) can remove them and leave no half-written file behind.
*/
class PartialFiles
{
public:
    /** Registers a file being written; returns its slot, or -1 when all slots are taken. */
    static int add (const juce::File& file);

    /** Forgets the file in slot (after it was renamed or deleted). */
    static void forget (int slot);

    /** Deletes every registered file. Async-signal-safe. */
    static void removeAll() noexcept;
};
