// libFuzzer target: a block of any size and content handed to setStateInformation must leave the
// processor answering, with every parameter finite and in range, and a block it writes again that
// loads back to the same values.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "PluginProcessor.h"
#include "TestProbe.h"

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    void checkParameters (QernoAudioProcessor& processor)
    {
        for (auto* parameter : processor.getParameters())
        {
            const auto normalised = parameter->getValue();
            require (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f);

            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            require (ranged != nullptr);

            const auto plain = processor.apvts.getRawParameterValue (ranged->getParameterID())->load();
            const auto& range = ranged->getNormalisableRange();
            require (std::isfinite (plain) && plain >= range.start && plain <= range.end);
        }
    }

    std::vector<float> plainValues (QernoAudioProcessor& processor)
    {
        std::vector<float> values;

        for (auto* parameter : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                values.push_back (processor.apvts.getRawParameterValue (ranged->getParameterID())->load());

        return values;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // JUCE's shared objects (string pool, timer thread) are made once here, not counted as leaks.
    QernoAudioProcessor warmUp;
    juce::MemoryBlock block;
    warmUp.getStateInformation (block);
    warmUp.setStateInformation (block.getData(), (int) block.getSize());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    QernoAudioProcessor processor;
    processor.setStateInformation (data, (int) size);
    checkParameters (processor);

    // The values must reach the engine finite: at 8 kHz the ramps have no steps.
    processor.prepareToPlay (8000.0, 16);
    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    require (std::isfinite (TestProbe::cleanSmoother (processor.engine).getCurrentValue()));
    require (std::isfinite (TestProbe::speedSmoother (processor.engine).getCurrentValue()));
    require (std::isfinite (TestProbe::cutoffSmoother (processor.engine).getCurrentValue()));

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            require (std::isfinite (buffer.getSample (c, i)));

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    require (saved.getSize() >= 9);

    QernoAudioProcessor reloaded;
    reloaded.setStateInformation (saved.getData(), (int) saved.getSize());
    checkParameters (reloaded);
    require (plainValues (reloaded) == plainValues (processor));
    return 0;
}
