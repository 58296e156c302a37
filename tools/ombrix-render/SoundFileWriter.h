#pragma once

#include <sndfile.h>

#include "AudioBlockSink.h"

/**
    Writes audio block by block through libsndfile: WAV, AIFF, FLAC or Ogg Vorbis to a file,
    chosen by its extension, or a WAV stream to standard output.

    A file is written under a temporary name beside it and only takes its own name in finish(),
    so a run that fails or is interrupted never leaves a partial file behind. All failures throw
    std::runtime_error with a message for the user.
*/
class SoundFileWriter final : public AudioBlockSink
{
public:
    /** The file that stands for standard output on the command line's "-": a WAV stream. */
    static juce::File standardOutput()                  { return juce::File ("/dev/stdout"); }

    /** Why the file cannot be written ("cannot write MP3 files ..."), or an empty string when it can. */
    static juce::String refusalFor (const juce::File& file);

    /** The libsndfile format for the file, keeping the input format's sample type where the
        output format stores one (a 24-bit input gives a 24-bit output). */
    static int formatFor (const juce::File& file, int inputFormat);

    /** Creates the output. knownLength, when not -1, lets a WAV stream on standard output declare
        its true length in its header; otherwise it declares "to the end of the stream". */
    SoundFileWriter (const juce::File& file, int format, double sampleRate, int numChannels, juce::int64 knownLength);

    /** Removes the temporary file unless finish() completed. */
    ~SoundFileWriter() override;

    void write (const juce::AudioBuffer<float>& source, int startSample, int numSamples) override;

    /** Completes the header and gives the file its name. */
    void finish() override;

private:
    struct StandardOutput;

    void open (const juce::File& output, SF_INFO& info, juce::int64 knownLength);
    void close();
    void discard();
    [[noreturn]] void fail (const std::string& what);

    juce::File target, temporary;
    int partialSlot = -1;
    SNDFILE* file = nullptr;
    int numChannels = 0;
    std::unique_ptr<StandardOutput> stream;
    std::vector<float> interleaved;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoundFileWriter)
};
