#include "BypassDelay.h"

void BypassDelay::prepare (int numChannels, int maximumBlockSize, int delaySamples, int fadeLength)
{
    delay = juce::jmax (0, delaySamples);
    capacity = delay + juce::jmax (1, maximumBlockSize);
    line.setSize (juce::jmax (1, numChannels), capacity);
    line.clear();
    delayed.setSize (juce::jmax (1, numChannels), juce::jmax (1, maximumBlockSize));
    writePosition = 0;
    dryGain.reset (juce::jmax (1, fadeLength));
    dryGain.setCurrentAndTargetValue (0.0f);
}

void BypassDelay::pushInput (const juce::AudioBuffer<float>& input) noexcept
{
    const auto numChannels = juce::jmin (input.getNumChannels(), line.getNumChannels());
    auto numSamples = input.getNumSamples();
    auto offset = 0;

    // A block longer than the line keeps only its end, which is all a delayed read can reach.
    if (numSamples > capacity)
    {
        offset = numSamples - capacity;
        numSamples = capacity;
    }

    const auto first = juce::jmin (numSamples, capacity - writePosition);

    for (int c = 0; c < numChannels; ++c)
    {
        line.copyFrom (c, writePosition, input, c, offset, first);
        line.copyFrom (c, 0, input, c, offset + first, numSamples - first);
    }

    writePosition = (writePosition + numSamples) % capacity;
}

void BypassDelay::readDelayed (int numChannels, int length, int newerSamples) noexcept
{
    // The slice ends newerSamples + delay samples before the newest input.
    auto start = writePosition - length - newerSamples - delay;

    while (start < 0)
        start += capacity;

    const auto first = juce::jmin (length, capacity - start);

    for (int c = 0; c < numChannels; ++c)
    {
        delayed.copyFrom (c, 0, line, c, start, first);
        delayed.copyFrom (c, first, line, c, 0, length - first);
    }
}

void BypassDelay::mix (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& processed, bool bypassed) noexcept
{
    dryGain.setTargetValue (bypassed ? 1.0f : 0.0f);

    const auto numChannels = juce::jmin (output.getNumChannels(), processed.getNumChannels(), line.getNumChannels());
    const auto numSamples = juce::jmin (output.getNumSamples(), processed.getNumSamples());

    if (! dryGain.isSmoothing() && ! bypassed)
    {
        if (&output != &processed)
            for (int c = 0; c < numChannels; ++c)
                output.copyFrom (c, 0, processed, c, 0, numSamples);

        return;
    }

    // A block longer than prepared goes through the read buffer a slice at a time.
    for (int done = 0; done < numSamples;)
    {
        const auto length = juce::jmin (numSamples - done, delayed.getNumSamples(), capacity - delay);
        readDelayed (numChannels, length, numSamples - done - length);

        if (! dryGain.isSmoothing())
        {
            for (int c = 0; c < numChannels; ++c)
                output.copyFrom (c, done, delayed, c, 0, length);
        }
        else
        {
            for (int i = 0; i < length; ++i)
            {
                const auto gain = dryGain.getNextValue();

                for (int c = 0; c < numChannels; ++c)
                    output.setSample (c, done + i, processed.getSample (c, done + i) * (1.0f - gain)
                                                       + delayed.getSample (c, i) * gain);
            }
        }

        done += length;
    }
}
