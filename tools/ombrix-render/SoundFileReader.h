#pragma once

#include <sndfile.h>

#include "AudioBlockSource.h"

/**
    Reads audio block by block through libsndfile: WAV (8 to 32-bit integer, 32 and 64-bit
    float), AIFF, FLAC, Ogg Vorbis, Opus and MP3 from a file, and all of them but FLAC from a
    pipe, a FIFO or standard input. The source is opened once, so a stream loses nothing.

    A stream that ends before the length its header promises is reported as truncated rather
    than taken as complete. All failures throw std::runtime_error with a message for the user.
*/
class SoundFileReader final : public AudioBlockSource
{
public:
    /** The file that stands for standard input on the command line's "-". */
    static juce::File standardInput()                   { return juce::File ("/dev/stdin"); }

    /** The formats that can be read from a pipe or FIFO, for messages. */
    static juce::String streamableFormats();

    /** Opens a file, a FIFO, or standardInput(). */
    explicit SoundFileReader (const juce::File& file);
    ~SoundFileReader() override;

    int getNumChannels() const override                 { return info.channels; }
    double getSampleRate() const override               { return (double) info.samplerate; }
    int getBitsPerSample() const override;
    bool isFloatingPoint() const override;

    /** The length the header declares, or -1 when the stream does not say (a pipe from ffmpeg). */
    juce::int64 getLengthInSamples() const override     { return declaredLength; }

    /** libsndfile's format code: container and sample type. */
    int getFormat() const noexcept                      { return info.format; }

    /** Reads up to numSamples frames into the start of every channel of destination and returns
        how many it read: fewer only at the end of the audio, 0 once it is over. Throws when the
        stream is damaged or ends before the length its header declares. */
    int read (juce::AudioBuffer<float>& destination, int numSamples) override;

    /** Bytes per frame of the format's uncompressed sample type, 0 for an encoded one. */
    static int bytesPerFrame (const SF_INFO& info) noexcept;

    /** Why libsndfile could not open a file, found without sf_strerror (nullptr): that reads one
        global error, which jobs running in parallel overwrite.
    */
    static std::string openFailure (const juce::File& file, bool forWriting);

    /** Frames read so far. */
    juce::int64 getPosition() const noexcept        { return position; }

private:
    SF_INFO info {};
    SNDFILE* file = nullptr;
    juce::int64 declaredLength = -1;
    juce::int64 position = 0;
    std::vector<float> interleaved;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoundFileReader)
};
