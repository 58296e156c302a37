/*
 * Writes a WAV file through JUCE's WavAudioFormat into a hidden ".NAME.partial" sibling, which
 * finish renames onto the target. The writer owns the stream, and destroying it completes the
 * header. The destructor deletes the partial file unless finish has already released the writer.
 */
#include "WavFileSink.h"

WavFileSink::WavFileSink (const juce::File& fileToWrite, double sampleRate, int numChannels, int bitsPerSample)
    : file (fileToWrite),
      partial (fileToWrite.getSiblingFile ("." + fileToWrite.getFileName() + ".partial"))
{
    // Clears any existing partial file so the new one starts empty.
    partial.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (partial.createOutputStream());

    if (stream == nullptr)
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());

    juce::WavAudioFormat wav;
    writer.reset (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels, bitsPerSample, {}, 0));

    if (writer == nullptr)
    {
        stream.reset();
        partial.deleteFile();
        throw std::runtime_error ("cannot write " + std::to_string (bitsPerSample) + "-bit WAV");
    }

    // writer owns the stream only after it was created, so the stream is released here and not
    // earlier.
    stream.release();
}

WavFileSink::~WavFileSink()
{
    if (writer != nullptr)
    {
        writer.reset();
        partial.deleteFile();
    }
}

void WavFileSink::write (const juce::AudioBuffer<float>& source, int startSample, int numSamples)
{
    jassert (writer != nullptr);

    if (! writer->writeFromAudioSampleBuffer (source, startSample, numSamples))
        throw std::runtime_error ("writing " + file.getFullPathName().toStdString() + " failed");
}

void WavFileSink::finish()
{
    // The writer completes the header when it is destroyed.
    writer.reset();

    // writer is already null here, so the destructor would not remove the partial file after a
    // failed rename; it is removed now.
    if (! partial.moveFileTo (file))
    {
        partial.deleteFile();
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
    }
}
