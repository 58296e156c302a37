#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/**
    What a bypassed processor lets through: its input, delayed by the processor's own latency, so
    that switching bypass never moves the track in time, with a short crossfade at every switch.

    Every block's input goes in through pushInput, bypassed or not, so the line always holds the
    recent past. prepare allocates; pushInput and mix allocate nothing and take no lock, and must
    never be given a block longer than the prepared size.
*/
class BypassDelay
{
public:
    BypassDelay() = default;

    /** Sizes the line for the given delay of the dry signal and clears it; the crossfade lasts
        fadeLength samples. Starts active (not bypassed).
    */
    void prepare (int numChannels, int maximumBlockSize, int delaySamples, int fadeLength);

    /** Records a block's input; call before the block is processed in place. */
    void pushInput (const juce::AudioBuffer<float>& input) noexcept;

    /** Writes what the listener hears into output: the processed block while active, the delayed
        input while bypassed, and a crossfade from one to the other after a switch. output may be
        processed itself.
    */
    void mix (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& processed, bool bypassed) noexcept;

private:
    void readDelayed (int numChannels, int length) noexcept;

    juce::AudioBuffer<float> line, delayed;
    int capacity = 0;
    int writePosition = 0;
    int delay = 0;
    juce::SmoothedValue<float> dryGain { 0.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassDelay)
};
