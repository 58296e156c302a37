#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace wavfile
{
    /** The samples of a WAV file, in its own channels; an empty buffer if it cannot be read.
        With details given, the caller also gets the file's reader (format, depth, rate) to own.
    */
    inline juce::AudioBuffer<float> read (const juce::File& file, juce::AudioFormatReader** details = nullptr)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return {};

        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);

        if (details != nullptr)
            *details = reader.release();

        return buffer;
    }
}
