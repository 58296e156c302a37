/*
 * Keeps a circular line of recent input so that a bypassed block can output the input from delay
 * samples earlier, blended with the processed signal through a smoothed dry gain. pushInput writes
 * each block into the line before processing. mix then picks the matching delayed slice through
 * readDelayed and chooses pass-through, pure delay or a per-sample crossfade. prepare must run
 * first to size the line and the scratch buffer.
 */
#include "BypassDelay.h"

void BypassDelay::prepare (int numChannels, int maximumBlockSize, int delaySamples, int fadeLength)
{
    delay = juce::jmax (0, delaySamples);
    // The line holds the delay plus one block, so a full block's slice ending delay samples back
    // is still there: with delay 100 and blocks of 512, capacity is 612.
    capacity = delay + juce::jmax (1, maximumBlockSize);
    line.setSize (juce::jmax (1, numChannels), capacity);
    line.clear();
    delayed.setSize (juce::jmax (1, numChannels), juce::jmax (1, maximumBlockSize));
    writePosition = 0;
    dryGain.reset (juce::jmax (1, fadeLength));
    // A gain of 0 means active from the first block, with no fade.
    dryGain.setCurrentAndTargetValue (0.0f);
}

void BypassDelay::pushInput (const juce::AudioBuffer<float>& input) noexcept
{
    const auto numChannels = juce::jmin (input.getNumChannels(), line.getNumChannels());
    const auto numSamples = juce::jmin (input.getNumSamples(), delayed.getNumSamples());
    jassert (numSamples == input.getNumSamples());   // the processor cuts longer blocks into prepared ones

    const auto first = juce::jmin (numSamples, capacity - writePosition);

    for (int c = 0; c < numChannels; ++c)
    {
        line.copyFrom (c, writePosition, input, c, 0, first);
        // The wrapped remainder goes to the line's start; when nothing wraps its length is zero.
        line.copyFrom (c, 0, input, c, first, numSamples - first);
    }

    writePosition = (writePosition + numSamples) % capacity;
}

void BypassDelay::readDelayed (int numChannels, int length) noexcept
{
    // The slice ends delay samples before the newest input.
    auto start = writePosition - length - delay;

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
    const auto numSamples = juce::jmin (output.getNumSamples(), processed.getNumSamples(), delayed.getNumSamples());
    jassert (numSamples == output.getNumSamples());

    // While active and not fading, the processed block passes through and the line is not read.
    if (! dryGain.isSmoothing() && ! bypassed)
    {
        if (&output != &processed)
            for (int c = 0; c < numChannels; ++c)
                output.copyFrom (c, 0, processed, c, 0, numSamples);

        return;
    }

    readDelayed (numChannels, numSamples);

    if (! dryGain.isSmoothing())
    {
        for (int c = 0; c < numChannels; ++c)
            output.copyFrom (c, 0, delayed, c, 0, numSamples);

        return;
    }

    // During a fade the gain moves one step per sample, from processed towards delayed on bypass
    // and back again on release.
    for (int i = 0; i < numSamples; ++i)
    {
        const auto gain = dryGain.getNextValue();

        for (int c = 0; c < numChannels; ++c)
            output.setSample (c, i, processed.getSample (c, i) * (1.0f - gain) + delayed.getSample (c, i) * gain);
    }
}
