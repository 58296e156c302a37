#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <sndfile.h>

/**
    Writes audio block by block through libsndfile: WAV, AIFF, FLAC or Ogg Vorbis to a file,
    chosen by its extension, or a WAV stream to standard output.

    A file is written under a temporary name beside it and only takes its own name in finish(),
    so a run that fails or is interrupted never leaves a partial file behind. All failures throw
    std::runtime_error with a message for the user.
*/
class SoundFileWriter
{
public:
    /** Why the path cannot be written ("cannot write MP3 ..."), or an empty string when it can.
        "-" (standard output) is always a WAV stream. */
    static juce::String refusalFor (const juce::String& path);

    /** The libsndfile format for the path, keeping the input format's sample type where the
        output format stores one (a 24-bit input gives a 24-bit output). */
    static int formatFor (const juce::String& path, int inputFormat);

    /** Creates the output. knownLength, when not -1, lets a WAV stream on standard output declare
        its true length in its header; otherwise it declares "to the end of the stream". */
    SoundFileWriter (const juce::String& path, int format, double sampleRate, int numChannels, juce::int64 knownLength);

    /** Removes the temporary file unless finish() completed. */
    ~SoundFileWriter();

    void write (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples);

    /** Completes the header and gives the file its name. */
    void finish();

private:
    struct StandardOutput;

    void close();
    [[noreturn]] void fail (const std::string& what);

    juce::File target, temporary;
    SNDFILE* file = nullptr;
    int numChannels = 0;
    std::unique_ptr<StandardOutput> standardOutput;
    std::vector<float> interleaved;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoundFileWriter)
};
