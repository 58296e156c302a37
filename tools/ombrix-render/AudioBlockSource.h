#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/**
    Where ombrix-render's audio comes from: the samples of one stream, read front to back in
    blocks. The renderer never seeks and never asks for more than one block at a time, so a
    source can be a file or a pipe.

    Failures are thrown as std::runtime_error with a message for the user.
*/
class AudioBlockSource
{
public:
    virtual ~AudioBlockSource() = default;

    virtual double getSampleRate() const = 0;
    virtual int getNumChannels() const = 0;

    /** The stream's sample format, which the output keeps: bits per sample, float or integer. */
    virtual int getBitsPerSample() const = 0;
    virtual bool isFloatingPoint() const = 0;

    /** The length in samples, or -1 when it is known only at the end (a pipe). */
    virtual juce::int64 getLengthInSamples() const = 0;

    /** Reads up to numSamples samples into the start of every channel of destination (which has
        getNumChannels() channels and room for them) and returns how many it read; fewer than
        asked only at the end of the stream, 0 once it is over.
    */
    virtual int read (juce::AudioBuffer<float>& destination, int numSamples) = 0;
};
