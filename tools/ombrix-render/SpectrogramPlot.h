#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

/**
    A before/after picture of one cleaned file: the input's and the output's spectrograms in
    the same colour scale, stacked, with a lane between them marking the 10 ms frames that the
    voice gate silenced.
*/
class SpectrogramPlot
{
public:
    static constexpr int width = 1200;
    static constexpr int height = 720;

    static juce::Image draw (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                             double sampleRate, const std::vector<bool>& silencedFrames, int frameLength,
                             const juce::String& title);

    /** Writes the picture as a PNG file; returns false when it cannot. */
    static bool write (const juce::File& file, const juce::Image& image);
};
