#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/**
    Where ombrix-render's cleaned audio goes: blocks written front to back, then finish. A sink
    that is destroyed without finish leaves nothing behind that looks like a finished output.

    Failures are thrown as std::runtime_error with a message for the user.
*/
class AudioBlockSink
{
public:
    virtual ~AudioBlockSink() = default;

    /** Appends numSamples samples of every channel of source, from startSample on. */
    virtual void write (const juce::AudioBuffer<float>& source, int startSample, int numSamples) = 0;

    /** Completes the output; nothing may be written afterwards. */
    virtual void finish() = 0;
};
