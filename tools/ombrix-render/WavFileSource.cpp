/*
 * Reads a WAV file through JUCE's WavAudioFormat in consecutive blocks, keeping its own position
 * so each read continues where the last stopped.
 */
#include "WavFileSource.h"

WavFileSource::WavFileSource (const juce::File& file)
{
    if (! file.existsAsFile())
        throw std::runtime_error ("no such file");

    auto stream = file.createInputStream();

    if (stream == nullptr)
        throw std::runtime_error ("cannot read the file");

    juce::WavAudioFormat wav;
    reader.reset (wav.createReaderFor (stream.release(), true));

    if (reader == nullptr)
        throw std::runtime_error ("not a readable WAV file");
}

int WavFileSource::read (juce::AudioBuffer<float>& destination, int numSamples)
{
    // Clamps to the samples that remain; at the end, count is 0 and no read is made.
    const auto count = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, reader->lengthInSamples - position);

    if (count > 0 && ! reader->read (&destination, 0, count, position, true, true))
        throw std::runtime_error ("reading the file failed");

    position += count;
    return count;
}
