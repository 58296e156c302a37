#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "AudioBlockSink.h"

/**
    A WAV file written through a hidden ".NAME.partial" file beside it, which finish moves into
    place, so an interrupted run never leaves a truncated file under the output's name.
*/
class WavFileSink final : public AudioBlockSink
{
public:
    /** Starts the partial file; throws std::runtime_error when it cannot. */
    WavFileSink (const juce::File& file, double sampleRate, int numChannels, int bitsPerSample);
    ~WavFileSink() override;

    void write (const juce::AudioBuffer<float>& source, int startSample, int numSamples) override;
    void finish() override;

private:
    juce::File file, partial;
    std::unique_ptr<juce::AudioFormatWriter> writer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WavFileSink)
};
