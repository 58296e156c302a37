#include "SoundFileReader.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // A pipe, a FIFO or a socket: read once, front to back, with no second start.
    bool isStream (const juce::File& source)
    {
        struct stat status {};
        const auto found = source == SoundFileReader::standardInput() ? ::fstat (STDIN_FILENO, &status) == 0
                                                                      : ::stat (source.getFullPathName().toRawUTF8(), &status) == 0;
        return found && (S_ISFIFO (status.st_mode) || S_ISSOCK (status.st_mode));
    }

    // libsndfile reads a WAV file whose data chunk declares more than the file holds (a copy cut
    // short) as the shorter file it is, and says so only in its log: "data : 96000 (should be
    // 30000)". The declared bytes, or 0 when it said nothing of the kind.
    juce::int64 dataBytesDeclaredBeyondTheEnd (SNDFILE* file)
    {
        char log[8192] {};
        sf_command (file, SFC_GET_LOG_INFO, log, (int) sizeof (log) - 1);
        juce::StringArray lines;
        lines.addLines (log);

        for (const auto& line : lines)
            if (line.startsWith ("data : ") && line.contains ("(should be "))
                return line.fromFirstOccurrenceOf ("data : ", false, false).getLargeIntValue();

        return 0;
    }
}

std::string SoundFileReader::openFailure (const juce::File& file, bool forWriting)
{
    if (file.getFullPathName().startsWith ("/dev/"))
        return "libsndfile could not take it";

    if (! forWriting && ! file.exists())
        return "no such file";

    if (forWriting ? ! file.getParentDirectory().hasWriteAccess() : ! file.hasReadAccess())
        return "permission denied";

    return forWriting ? "libsndfile could not create it" : "an unknown or damaged format";
}

juce::String SoundFileReader::streamableFormats()
{
    // FLAC's decoder in libsndfile seeks while it opens a file.
    return "WAV, AIFF, Ogg Vorbis, Ogg Opus and MP3 (FLAC only from a file)";
}

SoundFileReader::SoundFileReader (const juce::File& source)
{
    file = source == standardInput() ? sf_open_fd (STDIN_FILENO, SFM_READ, &info, 0)
                                     : sf_open (source.getFullPathName().toRawUTF8(), SFM_READ, &info);

    if (file == nullptr && isStream (source))
        throw std::runtime_error (std::string ("not a readable audio stream (") + openFailure (source, false)
                                  + "): a pipe or FIFO can carry " + streamableFormats().toStdString());

    if (file == nullptr)
        throw std::runtime_error (std::string ("not a readable audio file (") + openFailure (source, false) + ")");

    if (info.channels <= 0 || info.samplerate <= 0)
    {
        sf_close (file);
        throw std::runtime_error ("no audio in it");
    }

    declaredLength = info.frames;

    // A stream written before its length was known (ffmpeg into a pipe, say) declares the
    // largest data chunk a WAV can hold; its true length is wherever the stream ends.
    if (const auto frameBytes = bytesPerFrame (info);
        info.frames == SF_COUNT_MAX || (frameBytes > 0 && info.frames == (sf_count_t) (0xffffffffu / (unsigned) frameBytes)))
        declaredLength = -1;
    else if (frameBytes > 0)
        declaredLength = juce::jmax (declaredLength, dataBytesDeclaredBeyondTheEnd (file) / frameBytes);
}

int SoundFileReader::bytesPerFrame (const SF_INFO& info) noexcept
{
    switch (info.format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:  return info.channels;
        case SF_FORMAT_PCM_16:  return 2 * info.channels;
        case SF_FORMAT_PCM_24:  return 3 * info.channels;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:   return 4 * info.channels;
        case SF_FORMAT_DOUBLE:  return 8 * info.channels;
        default:                return 0;
    }
}

int SoundFileReader::getBitsPerSample() const
{
    const auto frameBytes = bytesPerFrame (info);
    return frameBytes > 0 ? 8 * frameBytes / info.channels : 0;
}

bool SoundFileReader::isFloatingPoint() const
{
    const auto subtype = info.format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

SoundFileReader::~SoundFileReader()
{
    sf_close (file);
}

int SoundFileReader::read (juce::AudioBuffer<float>& destination, int numSamples)
{
    const auto channels = info.channels;
    interleaved.resize ((size_t) (numSamples * channels));

    // sf_readf_float returns short counts on a pipe before its end; only 0 means the end.
    int got = 0;

    while (got < numSamples)
    {
        const auto n = (int) sf_readf_float (file, interleaved.data() + (size_t) (got * channels), numSamples - got);

        if (sf_error (file) != SF_ERR_NO_ERROR)
            throw std::runtime_error ("reading failed after " + std::to_string (position + got) + " frames: " + sf_strerror (file));

        if (n <= 0)
            break;

        got += n;
    }

    position += got;

    if (got < numSamples && declaredLength >= 0 && position < declaredLength)
        throw std::runtime_error ("truncated: the audio ends after " + std::to_string (position) + " of the "
                                  + std::to_string (declaredLength) + " frames its header declares");

    for (int c = 0; c < destination.getNumChannels() && c < channels; ++c)
    {
        auto* samples = destination.getWritePointer (c);

        for (int i = 0; i < got; ++i)
            samples[i] = interleaved[(size_t) (i * channels + c)];
    }

    return got;
}
