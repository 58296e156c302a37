#pragma once

#include "PluginProcessor.h"

#include <vector>

/**
    What the fuzzers that go in through a plug-in wrapper check on every input. The wrapper's
    instance carries over from input to input, as one instance serves a host for a whole session,
    so a failure may need the inputs before it to show again: a failed check prints the saved
    state it was about, then aborts.
*/
namespace SavedStateChecks
{
    /** Aborts unless the condition holds. */
    void require (bool condition);

    /** The same, printing which check failed on which saved state. */
    void require (bool condition, const char* check, const std::vector<char>& state);

    /** Every value in the saved block (the framework's binary XML, perhaps with more after it)
        is finite and one its parameter can hold: in range and on its step. The reference
        processor knows the ranges and steps. */
    void checkSavedValues (QernoAudioProcessor& reference, const std::vector<char>& state);
}
