#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "AudioBlockSource.h"

/** A WAV file read front to back. */
class WavFileSource final : public AudioBlockSource
{
public:
    /** Opens the file; throws std::runtime_error when it is missing or not a readable WAV file. */
    explicit WavFileSource (const juce::File& file);

    double getSampleRate() const override                { return reader->sampleRate; }
    int getNumChannels() const override                  { return (int) reader->numChannels; }
    int getBitsPerSample() const override                { return (int) reader->bitsPerSample; }
    bool isFloatingPoint() const override                { return reader->usesFloatingPointData; }
    juce::int64 getLengthInSamples() const override      { return reader->lengthInSamples; }

    int read (juce::AudioBuffer<float>& destination, int numSamples) override;

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WavFileSource)
};
