/*
 * Validates a saved state block: it must parse as the framework's binary XML, and each child
 * naming a known parameter must hold a finite value the parameter can represent. Any failed check
 * aborts; the three-argument require first prints the check's name and the state bytes.
 */
#include "SavedStateChecks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace SavedStateChecks
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    void require (bool condition, const char* check, const std::vector<char>& state)
    {
        if (condition)
            return;

        std::fprintf (stderr, "check failed: %s\nsaved state (%d bytes): ", check, (int) state.size());

        for (const auto c : state)
            std::fprintf (stderr, (c >= 32 && c < 127) ? "%c" : "\\x%02x", (unsigned char) c);

        std::fprintf (stderr, "\n");
        std::abort();
    }

    void checkSavedValues (QernoAudioProcessor& reference, const std::vector<char>& state)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.data(), (int) state.size());
        require (xml != nullptr, "the saved XML reads back", state);

        for (auto* child : xml->getChildIterator())
        {
            auto* parameter = reference.apvts.getParameter (child->getStringAttribute ("id"));

            if (parameter == nullptr || ! child->hasAttribute ("value"))
                continue;

            const auto value = (float) child->getDoubleAttribute ("value");
            require (std::isfinite (value), "saved values are finite", state);
            // The round trip through the normalised form clamps and snaps the value, so exact
            // equality holds only for a value in range and on its step. With a range ending at
            // 500, a saved 900 comes back as 500 and fails.
            require (juce::exactlyEqual (parameter->convertFrom0to1 (parameter->convertTo0to1 (value)), value),
                     "saved values are in range and on their step", state);
        }
    }
}
